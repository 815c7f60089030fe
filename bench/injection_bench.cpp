// The modifier check typing runs before every character, and the cache
// refresh before every injection, over four keyboards with nothing held;
// and how soon a wait for held modifiers ends after their release.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "daemon/injection/keyboard_cache.hpp"
#include "daemon/injection/modifier_wait.hpp"
#include "support/fake_evdev_device.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace parlox;
using namespace std::chrono_literals;

// The daemon's cache pointed at four fake keyboards, once per process.
void four_keyboards() {
    static auto dir = std::make_unique<testing::TempDir>();
    static testing::FakeEvdevDevices devices;
    static const bool pointed = [] {
        for (const char* name : {"event0", "event1", "event2", "event3"}) {
            testing::write_file(*dir / name, "");
            devices.script(*dir / name, testing::fake_keyboard(name));
        }
        return daemon::injection::point_process_keyboard_cache({.dir = dir->path(), .open = devices.opener()});
    }();
    if (!pointed) std::abort();
    daemon::injection::refresh_keyboard_cache();
    if (daemon::injection::process_keyboard_cache().count_open_keyboards() != 4) std::abort();
}

void BM_ModifierStopCheck(benchmark::State& state) {
    four_keyboards();
    const daemon::injection::ModifierWait wait = daemon::injection::LimitedWait{10s};
    for (auto _ : state) {
        if (daemon::injection::modifier_stop_check(wait)) std::abort();
    }
}
BENCHMARK(BM_ModifierStopCheck)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_RefreshKeyboardCache(benchmark::State& state) {
    four_keyboards();
    for (auto _ : state) daemon::injection::refresh_keyboard_cache();
}
BENCHMARK(BM_RefreshKeyboardCache)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// How late a limited wait on the real clock ends after the modifiers are let
// go 50 ms in: the release is seen at the next 15-ms poll and the wait then
// settles 25 ms, so about 25-40 ms on a quiet machine.
void BM_ModifierReleaseLateness(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const daemon::injection::WaitSources sources{
            .modifier_held = [start] { return std::chrono::steady_clock::now() - start < 50ms; },
            .clock = daemon::injection::WaitClock::system(),
        };
        const auto outcome = daemon::injection::wait_for_modifier_release(daemon::injection::LimitedWait{10s}, sources);
        if (outcome.kind != daemon::injection::ModifierWaitOutcome::Kind::Waited) std::abort();
        const auto late = std::chrono::steady_clock::now() - start - 50ms;
        state.SetIterationTime(std::chrono::duration<double>(late).count());
    }
}
BENCHMARK(BM_ModifierReleaseLateness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
