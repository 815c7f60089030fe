// The window trackers against real servers: headless sway holding 20 xterms
// (the focused window and its class, as a dictation asks them), and Xvfb
// (the class alone, as the terminal checks ask it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/sway.hpp"
#include "support/x_window_manager.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"
#include "window/sway.hpp"
#include "window/x11.hpp"

namespace {

using namespace std::chrono_literals;
using namespace parlox;

// Runs one swaymsg command against the given socket, for at most 5 s. A run that yields no result
// comes back as an empty string, so a caller that polls can simply ask again.
std::string swaymsg(const std::string& socket, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"swaymsg", "-s", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 5s;
    auto r = run_process(o);
    return r ? r->out : std::string();
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The benchmark library may call this several times while it settles the iteration count, and each
// call starts its own sway and xterms. Only the loop over `state` is timed.
void BM_SwayFocusedWindowAndClass(benchmark::State& state) {
    if (!testing::HeadlessSway::available() || !testing::have_program("xterm")) {
        state.SkipWithError("needs root, sway, Xwayland and xterm");
        return;
    }
    testing::HeadlessSway sway(15s, true);
    std::string socket;
    // Asks every 20 ms, for up to 10 s, until sway's socket path is no longer empty.
    for (auto until = std::chrono::steady_clock::now() + 10s; socket.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        socket = sway.ipc_socket();
    }
    constexpr int kWindows = 20;
    for (int i = 0; i < kWindows; ++i) swaymsg(socket, {"exec", "xterm -class Bench" + std::to_string(i)});
    // The exec replies don't wait for the windows, so the tree is polled until it holds 20
    // "window_properties" keys, which sway writes for X11 windows. A failed query counts as 0 and
    // is retried.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         count_of(swaymsg(socket, {"-t", "get_tree"}), "\"window_properties\"") < kWindows; std::this_thread::sleep_for(100ms)) {
        if (std::chrono::steady_clock::now() > until) {
            state.SkipWithError("the xterms did not all appear");
            return;
        }
    }
    window::SwayTracker tracker(socket, window::kTrackerTimeLimit);
    for (auto _ : state) {
        auto id = tracker.focused_window();
        auto cls = tracker.focused_window_class();
        if (!id || !cls) state.SkipWithError("no focused window");
        benchmark::DoNotOptimize(cls);
    }
}
BENCHMARK(BM_SwayFocusedWindowAndClass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_X11FocusedWindowClass(benchmark::State& state) {
    if (!testing::Xvfb::available()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    testing::Xvfb xvfb;
    testing::XWindowManager wm(xvfb.display());
    const auto w = wm.map_window();
    // The explicit length keeps both NULs (5 + 1 + 5 + 1 = 12); without it the string would end
    // after "xterm".
    wm.set_wm_class(w, std::string("xterm\0XTerm\0", 12));
    wm.set_active(w);
    auto tracker = window::new_x11_tracker(xvfb.display());
    if (!tracker) {
        state.SkipWithError(tracker.error().full_text().c_str());
        return;
    }
    for (auto _ : state) {
        auto cls = (*tracker)->focused_window_class();
        if (!cls) state.SkipWithError("no class");
        benchmark::DoNotOptimize(cls);
    }
}
// Five repetitions of at least 1 s each, of which only the aggregates are printed.
BENCHMARK(BM_X11FocusedWindowClass)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
