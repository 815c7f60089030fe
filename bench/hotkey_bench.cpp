// From a key record written to an event node (a FIFO here) to the bound
// command on the hotkey channel: the listener's read, decode and match.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "hotkey/evdev_device.hpp"
#include "hotkey/keyboard_listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/fifo_keyboard.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace parlox;

void BM_RecordToChannel(benchmark::State& state) {
    testing::TempDir dir;
    testing::FifoKeyboard keyboard(dir / "event0");

    runtime::Runtime rt({.blocking_threads = 1, .own_thread = true});
    auto [tx, rx] = runtime::make_channel<ipc::Command>(16);
    // The real opener: the listener asks the node for nothing but its events.
    auto device = hotkey::open_evdev_device(keyboard.path());
    if (!device) std::abort();
    std::vector<hotkey::HotkeyBinding> bindings = {{{{125}, 32}, ipc::cmd::Toggle{}}};
    runtime::TaskGroup tasks(rt.executor(), "bench");
    tasks.spawn("listener", hotkey::keyboard_listener(std::move(*device), "bench", bindings, tx));

    keyboard.press(125);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        keyboard.press(32);
        auto got = rx.recv_for(std::chrono::seconds(5));
        const auto end = std::chrono::steady_clock::now();
        if (!got) std::abort();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        keyboard.release(32);
    }
    tasks.abort_all();
    rt.block_on(tasks.join(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}
BENCHMARK(BM_RecordToChannel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
