// The interface's key pages, from `?` written to a pty (200x60) until the last
// byte of the frame that shows them (median and p99): the App, the dispatch,
// the dialog's lines, the frame and the diff, through the real loop on the
// real terminal back end.
//
//   cmake --build build --target tui_app_bench && build/bench/tui_app_bench
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pty_frames.hpp"

#include "cli/tui/mod.hpp"
#include "tuikit/tty.hpp"

namespace {

using bench::frame_marker;
using bench::read_frame;

using namespace parlox::cli::tui;

// The terminal back end with a marker written after every frame it shows.
class MarkingBackend final : public tuikit::Backend {
public:
    MarkingBackend(tuikit::TtyBackend& tty, int fd) : tty_(tty), fd_(fd) {}
    std::expected<tuikit::Size, tuikit::Error> size() override { return tty_.size(); }
    std::expected<void, tuikit::Error> present(const tuikit::Buffer* shown, const tuikit::Buffer& next) override {
        auto done = tty_.present(shown, next);
        (void)tuikit::write_all(fd_, frame_marker);
        return done;
    }
    std::expected<tuikit::PollResult, tuikit::Error> poll(std::chrono::milliseconds timeout,
                                                          std::span<const int> extra) override {
        return tty_.poll(timeout, extra);
    }
    std::optional<tuikit::Event> next_event() override { return tty_.next_event(); }

private:
    tuikit::TtyBackend& tty_;
    int fd_;
};

class NoHandOver final : public HandOver {
public:
    void release() override {}
    std::expected<void, std::string> take_back() override { return {}; }
};

void BM_KeyPagesFrame(benchmark::State& state) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 60;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("parlox-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ConfigPaths paths{dir / "config.toml", dir / "vocabulary.txt",
                      parlox::config::ProfilePaths{dir / "config.toml", dir / "profiles", dir / "active-profile"}};
    std::ofstream(paths.config) << "[general]\nlanguage = \"en\"\n";
    auto loaded = config_screen_open(paths);
    if (!loaded) {
        state.SkipWithError("config.toml did not load");
        return;
    }
    TuiPaths where;
    where.files = paths;
    App app(false, config_editor_new(std::move(*loaded)), where, EnvSnapshot{{"LANG", "C.UTF-8"}},
            parlox::service::InitSystem::None);

    tuikit::TtyBackend tty(slave, slave);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread loop([&] {
        if (!tty.init()) return;
        MarkingBackend backend(tty, slave);
        tuikit::Terminal terminal(backend);
        ResultsChannel results;
        auto launcher = inert_launcher();
        NoHandOver hand_over;
        EffectContext effects{hand_over, *launcher, SystemPrograms{}, {}, {}};
        LoopParts parts{app, backend, terminal, effects, results, ColorLevel::Ansi16, 0, unicode_glyphs()};
        parts.after_pass = [&] { return !stop.load(); };
        started = true;
        (void)run_loop(parts);
        tty.restore();
    });

    std::string pending;
    std::vector<double> samples;
    if (!read_frame(master, pending)) state.SkipWithError("the loop did not draw");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (::write(master, "?", 1) != 1 || !read_frame(master, pending)) {
            state.SkipWithError("no frame for ?");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
        // Any key closes the pages.
        if (::write(master, "x", 1) != 1 || !read_frame(master, pending)) {
            state.SkipWithError("no frame for x");
            break;
        }
    }
    stop = true;
    (void)!::write(master, "x", 1);  // one more pass sees the flag
    loop.join();
    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(dir);
    bench::report_latency(state, std::move(samples));
}
BENCHMARK(BM_KeyPagesFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
