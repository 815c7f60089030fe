// The interface's key pages, from `?` written to a pty (200x60) until the last
// byte of the frame that shows them, and `j` and `k` on the Config screen's
// rows until the last byte of theirs (median and p99): the App, the
// dispatch, the drawing, the frame and the diff, through the real loop on
// the real terminal back end.
//
//   cmake --build build --target tui_app_bench && build/bench/tui_app_bench
#include <poll.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pty_frames.hpp"

#include "cli/tui/mod.hpp"
#include "tuikit/renderer.hpp"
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

// The App through the real loop on a 200x60 pty, its config.toml the
// smallest; keys written to the pty, frames read back up to their marker.
class LoopOnPty {
public:
    explicit LoopOnPty(benchmark::State& state) {
        winsize ws{};
        ws.ws_col = 200;
        ws.ws_row = 60;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
            state.SkipWithError("no pty");
            return;
        }
        dir_ = std::filesystem::temp_directory_path() / ("parlox-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ConfigPaths paths{dir_ / "config.toml", dir_ / "vocabulary.txt",
                          parlox::config::ProfilePaths{dir_ / "config.toml", dir_ / "profiles", dir_ / "active-profile"}};
        std::ofstream(paths.config) << "[general]\nlanguage = \"en\"\n";
        auto loaded = config_screen_open(paths);
        if (!loaded) {
            state.SkipWithError("config.toml did not load");
            return;
        }
        TuiPaths where;
        where.files = paths;
        app_.emplace(false, config_editor_new(std::move(*loaded)), where, EnvSnapshot{{"LANG", "C.UTF-8"}},
                     parlox::service::InitSystem::None);
        loop_ = std::thread([this] {
            tuikit::TtyBackend tty(slave_, slave_);
            if (!tty.init()) return;
            MarkingBackend backend(tty, slave_);
            tuikit::Terminal terminal(backend);
            ResultsChannel results;
            auto launcher = inert_launcher();
            NoHandOver hand_over;
            EffectContext effects{hand_over, *launcher, SystemPrograms{}, {}, {}};
            LoopParts parts{*app_, backend, terminal, effects, results, ColorLevel::Ansi16, 0, unicode_glyphs()};
            parts.after_pass = [&] {
                timespec now{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                cpu_seconds_ = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
                return !stop_.load();
            };
            (void)run_loop(parts);
            tty.restore();
        });
        if (!read_frame(master_, pending_)) state.SkipWithError("the loop did not draw");
        first_cpu_ = cpu_seconds_.load();
    }
    ~LoopOnPty() {
        if (loop_.joinable()) {
            stop_ = true;
            (void)!::write(master_, "x", 1);  // one more pass sees the flag
            loop_.join();
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // The loop's own CPU time since its first frame, in seconds.
    double cpu_seconds() const { return cpu_seconds_.load() - first_cpu_; }
    // The key written, then its frame read: the time between, or none.
    std::optional<double> key(char c) {
        const auto start = std::chrono::steady_clock::now();
        if (::write(master_, &c, 1) != 1 || !read_frame(master_, pending_)) return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    int master_ = -1, slave_ = -1;
    std::filesystem::path dir_;
    std::optional<App> app_;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_seconds_{0.0};  // the loop thread's, at its last pass
    double first_cpu_ = 0.0;
    std::thread loop_;
    std::string pending_;
};

void BM_KeyPagesFrame(benchmark::State& state) {
    LoopOnPty loop(state);
    std::vector<double> samples;
    for (auto _ : state) {
        const std::optional<double> seconds = loop.key('?');
        if (!seconds) {
            state.SkipWithError("no frame for ?");
            break;
        }
        state.SetIterationTime(*seconds);
        samples.push_back(*seconds * 1e6);
        // Any key closes the pages.
        if (!loop.key('x')) {
            state.SkipWithError("no frame for x");
            break;
        }
    }
    bench::report_latency(state, std::move(samples));
}
BENCHMARK(BM_KeyPagesFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

// j and k in turn on the Config screen's rows: the cursor one row down and
// back, the frame a diff of a few rows.
void BM_RowKeyFrame(benchmark::State& state) {
    LoopOnPty loop(state);
    std::vector<double> samples;
    char next = 'j';
    for (auto _ : state) {
        const std::optional<double> seconds = loop.key(next);
        if (!seconds) {
            state.SkipWithError("no frame for the key");
            break;
        }
        next = next == 'j' ? 'k' : 'j';
        state.SetIterationTime(*seconds);
        samples.push_back(*seconds * 1e6);
    }
    // What a key costs the loop itself, free of the wake-ups around it.
    if (!samples.empty()) state.counters["loop_cpu_us"] = loop.cpu_seconds() * 1e6 / static_cast<double>(samples.size());
    bench::report_latency(state, std::move(samples));
}
BENCHMARK(BM_RowKeyFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same keys' work alone, on the calling thread: the key handled, the
// App drawn and diffed into the bytes a terminal would get, with no
// terminal, wake-up or write.
class EncodingBackend final : public tuikit::Backend {
public:
    std::expected<tuikit::Size, tuikit::Error> size() override { return tuikit::Size{200, 60}; }
    std::expected<void, tuikit::Error> present(const tuikit::Buffer* shown, const tuikit::Buffer& next) override {
        bytes.clear();
        renderer_.render(shown, next, bytes);
        return {};
    }
    std::expected<tuikit::PollResult, tuikit::Error> poll(std::chrono::milliseconds, std::span<const int>) override {
        return tuikit::PollResult{};
    }
    std::optional<tuikit::Event> next_event() override { return std::nullopt; }
    std::string bytes;

private:
    tuikit::Renderer renderer_;
};

void BM_RowKeyWork(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("parlox-bench-work-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ConfigPaths paths{dir / "config.toml", dir / "vocabulary.txt",
                      parlox::config::ProfilePaths{dir / "config.toml", dir / "profiles", dir / "active-profile"}};
    std::ofstream(paths.config) << "[general]\nlanguage = \"en\"\n";
    auto loaded = config_screen_open(paths);
    if (!loaded) return state.SkipWithError("config.toml did not load");
    TuiPaths where;
    where.files = paths;
    App app(false, config_editor_new(std::move(*loaded)), where, EnvSnapshot{{"LANG", "C.UTF-8"}},
            parlox::service::InitSystem::None);
    EncodingBackend backend;
    tuikit::Terminal terminal(backend);
    const auto frame = [&] {
        static const parlox::config::OverlayConfig no_overlay;
        const parlox::config::Config& shown = theme_config(app);
        const Theme theme = theme_from_env(shown.overlay ? *shown.overlay : no_overlay,
                                           ColorLevel::Ansi16, 0);
        const DrawContext context{theme, unicode_glyphs()};
        (void)terminal.draw([&](tuikit::Buffer& b) { draw_app(app, b, context); });
    };
    frame();
    char32_t next = U'j';
    std::size_t bytes = 0;
    // The first range: that many KiB of other memory read between keys, as
    // the terminal and other programs would leave the caches. The second:
    // that many microseconds asleep between keys, as a person types: the
    // core idles in between and the key's work starts cold.
    std::vector<char> other(static_cast<std::size_t>(state.range(0)) * 1024, 1);
    const auto idle = std::chrono::microseconds(state.range(1));
    for (auto _ : state) {
        if (!other.empty() || idle.count() > 0) {
            state.PauseTiming();
            long sum = 0;
            for (std::size_t i = 0; i < other.size(); i += 64) sum += other[i]++;
            benchmark::DoNotOptimize(sum);
            if (idle.count() > 0) std::this_thread::sleep_for(idle);
            state.ResumeTiming();
        }
        tuikit::KeyEvent key;
        key.ch = next;
        (void)handle_event(app, app_event::KeyPressed{key});
        frame();
        bytes += backend.bytes.size();
        next = next == U'j' ? U'k' : U'j';
    }
    state.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RowKeyWork)->Args({0, 0})->Args({8192, 0})->Args({0, 1000})->Iterations(2000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
