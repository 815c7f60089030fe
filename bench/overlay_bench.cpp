// One recording-pill frame at 120 × 48, one agents' panel frame with four
// rows at scales 1 and 2, one pill frame on X11 (drawn, converted and sent
// to a private Xvfb), and on a private session bus one LevelChanged emit and
// the LevelChanged signals a listener hears in a second; on the stand-in
// compositor, the time from a state change written to the relay's channel
// and wake socket to the first buffer that shows it:
//   cmake --build build --target overlay_bench && taskset -c 0 build/bench/overlay_bench
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <thread>

#include "config/overlay_palette.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/gnome.hpp"
#include "overlay/renderer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "support/dbus_daemon.hpp"
#include "overlay/x11/recording_window.hpp"
#include "support/stand_in_compositor.hpp"
#include "support/xvfb.hpp"
#include "wayland_runs.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;

namespace {

// Measures the two overlays from drawing to delivery, with renderers, windows, buses and the
// compositor set up before the timed loop. The drawing cases push states and levels through the
// channels or watches that the overlay reads, and advance a time of their own by one frame per
// iteration, so animations move without waiting. The D-Bus cases emit on a private bus, once in a
// tight loop and once at the broadcaster's own pace. The compositor case measures real time and
// reports it by hand. Xvfb and D-Bus cases are skipped with an error when their server is not
// available.
void BM_RecordingFrame(benchmark::State& state) {
    auto [stx, srx] = runtime::make_unbounded_channel<std::uint8_t>();
    auto [ltx, lrx] = runtime::make_unbounded_channel<float>();
    const auto t0 = Clock::time_point{} + 1000s;
    auto r = new_overlay_renderer(std::move(srx), std::move(lrx), 120, 48, config::ember_palette(), false, t0);
    // The benchmark argument is the state byte itself, so each Arg measures the picture of one
    // state.
    stx.try_send(static_cast<std::uint8_t>(state.range(0)));
    auto now = t0 + 400ms;
    // One frame before the loop keeps the handling of the state message out of the timing.
    render_overlay_frame(*r, now);
    float level = 0;
    for (auto _ : state) {
        // The level climbs in steps of 0.05 and falls back to 0.1 once it is above 0.9, so each
        // frame gets another level than the one before and cannot reuse a settled picture.
        level = level > 0.9f ? 0.1f : level + 0.05f;
        ltx.try_send(level);
        now += 16ms;
        render_overlay_frame(*r, now);
        benchmark::DoNotOptimize(r->pixmap.data());
    }
}
BENCHMARK(BM_RecordingFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_AgentFrame(benchmark::State& state) {
    using agent::RowKind;
    const auto t0 = AgentClock::time_point{} + 1000s;
    // The start times lie between 5 s and 3700 s before t0, and the third row has no detail text,
    // so the four rows differ in what there is to lay out.
    runtime::Watch<AgentList> list{{
        {"coder", "Reading src/overlay/agent_render.cpp", t0 - 65s, std::nullopt, RowKind::Working},
        {"reviewer", "Waiting for your approval", t0 - 3700s, std::nullopt, RowKind::Waiting},
        {"docs", std::nullopt, t0 - 5s, std::nullopt, RowKind::Recording},
        {"ops", "Reading the reply aloud", t0 - 20s, std::nullopt, RowKind::Speaking},
    }};
    runtime::Watch<float> level{0.4f};
    // The second argument is cast straight to the style enum, so 0 and 1 must remain valid values
    // of it.
    auto host = new_agent_overlay_host(list.subscribe(), level.subscribe(),
                                       static_cast<config::AgentOverlayStyle>(state.range(1)),
                                       config::AgentOverlayCorner::BottomRight);
    (void)set_agent_overlay_scale(*host, static_cast<float>(state.range(0)));
    auto now = t0;
    // The panel first sees its rows at t0. The loop then starts a second later, so the slide-in is
    // over and the settled panel is measured.
    render_agent_frame(*host, now);
    now += 1s;
    for (auto _ : state) {
        now += 33ms;
        benchmark::DoNotOptimize(render_agent_frame(*host, now));
    }
}
BENCHMARK(BM_AgentFrame)->ArgNames({"scale", "face"})->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);

// The server runs on other cores than the benchmark's when it is pinned.
void BM_X11RecordingFrame(benchmark::State& state) {
    if (!parlox::testing::Xvfb::available()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    // Declared before the window, so the server is destroyed after it: locals go in reverse order.
    parlox::testing::Xvfb x(parlox::testing::Xvfb::Options{.screen = "1920x1080x24"});
    auto [stx, srx] = runtime::make_unbounded_channel<std::uint8_t>();
    auto [ltx, lrx] = runtime::make_unbounded_channel<float>();
    config::OverlayConfig config;
    config.width = 120;
    config.height = 48;
    const auto t0 = Clock::now();
    auto window = x11::RecordingWindow::open(std::move(srx), std::move(lrx), config,
                                             x11::WindowOptions{.display = x.display()}, t0);
    if (!window) {
        state.SkipWithError(window.error().text().c_str());
        return;
    }
    stx.try_send(1);
    // The state is already in the channel when the frame at t0 is drawn; the second one, 400 ms
    // on, brings the pill past its opening before timing begins.
    auto now = t0 + 400ms;
    (void)(*window)->frame(t0);
    (void)(*window)->frame(now);
    float level = 0;
    for (auto _ : state) {
        level = level > 0.9f ? 0.1f : level + 0.05f;
        ltx.try_send(level);
        now += 16ms;
        benchmark::DoNotOptimize((*window)->frame(now));
    }
}
BENCHMARK(BM_X11RecordingFrame)->Unit(benchmark::kMicrosecond);

void BM_LevelChangedEmit(benchmark::State& state) {
    if (!parlox::testing::DbusDaemon::available()) {
        state.SkipWithError("dbus-daemon is not installed");
        return;
    }
    parlox::testing::DbusDaemon bus;
    runtime::Runtime rt;
    auto object = rt.block_on(OverlayObject::open(rt.executor(), rt.blocking(), {.bus_address = bus.address()}));
    if (!object) {
        state.SkipWithError(object.error().full_text().c_str());
        return;
    }
    // The benchmark loop runs inside a coroutine so that it can yield to the runtime between
    // emits. State and object are passed as parameters instead of captures, because a coroutine's
    // frame keeps its parameters but not the lambda's captures. The references stay valid since
    // block_on waits for the end.
    rt.block_on([](benchmark::State& s, OverlayObject& o) -> runtime::Task<void> {
        float level = 0;
        std::size_t n = 0;
        for (auto _ : s) {
            level = level > 0.9f ? 0.1f : level + 0.05f;
            benchmark::DoNotOptimize(o.emit_level(level));
            // Now and then the loop writes out what sd-bus still holds.
            if (++n % 64 == 0) co_await runtime::sleep_for(std::chrono::milliseconds(0));
        }
    }(state, **object));
}
BENCHMARK(BM_LevelChangedEmit)->Unit(benchmark::kMicrosecond);

// Lets the real broadcaster run against a listener on its own connection and counts what arrives,
// so the result includes the broadcaster's pacing and not just the cost of an emit.
void BM_LevelChangedPerSecond(benchmark::State& state) {
    if (!parlox::testing::DbusDaemon::available()) {
        state.SkipWithError("dbus-daemon is not installed");
        return;
    }
    parlox::testing::DbusDaemon bus;
    // The runtime needs its own thread here: the benchmark's thread sleeps while it counts and
    // does not drive the tasks.
    runtime::Runtime rt(runtime::Runtime::Options{.own_thread = true});
    runtime::Watch<ipc::ActivityState> indicator{ipc::ActivityState::Idle};
    runtime::Watch<float> level{0.3f};
    auto listener = sdbus::createSessionBusConnectionWithAddress(bus.address());
    // Atomic because the match handler counts on the listener's event loop thread while this
    // thread reads.
    std::atomic<std::size_t> heard{0};
    auto match = listener->addMatch("type='signal',interface='org.parlox.Overlay',member='LevelChanged'",
                                    [&](sdbus::Message&) { ++heard; });
    listener->enterEventLoopAsync();
    // The coroutine only spawns the broadcaster and hands back its handle, so block_on returns
    // while the broadcaster keeps running. The handle is needed to abort it at the end.
    auto task = rt.block_on([](runtime::BlockingPool& pool, std::string address,
                               OverlayBroadcastInput input) -> runtime::Task<runtime::TaskHandle<void>> {
        auto ex = co_await runtime::this_executor();
        co_return runtime::spawn_task(ex, "broadcaster",
                                      gnome_overlay_broadcaster(ex, pool, {.bus_address = address}, std::move(input),
                                                                std::nullopt));
    }(rt.blocking(), bus.address(), {"carbon", config::OverlayPosition::BottomCenter, indicator.subscribe(),
                                      level.subscribe()}));
    while (heard == 0) std::this_thread::sleep_for(1ms);
    // At least one signal has been heard by now, so start-up time does not lower the count.
    for (auto _ : state) {
        const std::size_t from = heard;
        std::this_thread::sleep_for(1s);
        state.counters["per_second"] = static_cast<double>(heard - from);
    }
    task.abort();
    listener->leaveEventLoop();
}
// An iteration sleeps a whole second and overwrites the counter, so a single one is enough.
BENCHMARK(BM_LevelChangedPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

// Idle to recording, from the write to the commit (as the compositor
// receives it, frames paced at 60 Hz) of the first buffer drawn after it
// (arg 0), or of the first one that is not transparent (arg 1: the opening
// pill's first visible frame).
void BM_WaylandStateToCommit(benchmark::State& state) {
    using parlox::testing::StandInCompositor;
    using Layers = std::vector<StandInCompositor::Layer>;
    const bool visible = state.range(0) == 1;
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    overlay::testing::Pill pill(compositor.wayland_display());
    // Waits for the pill's first buffer, so that the surface exists before timing starts and the
    // later checks may index layer 0.
    compositor.wait_for([](const Layers& ls) { return !ls.empty() && ls[0].buffer_commits > 0; });
    for (auto _ : state) {
        const auto from = std::chrono::steady_clock::now();
        pill.state(1);
        auto shown = [&](const Layers& ls) {
            return !ls[0].commit_times.empty() && ls[0].commit_times.back() > from &&
                   (!visible || !overlay::testing::all_zero(ls[0].pixels));
        };
        if (!compositor.wait_for(shown)) {
            state.SkipWithError("the pill never showed");
            break;
        }
        // The copy holds a commit later than the start, because the wait above succeeded; that
        // makes the dereference of upper_bound below valid.
        const auto times = compositor.layers()[0].commit_times;
        auto at = times.back();
        // More commits may have come in before the wait returned, so the last one is not always
        // the first after the change. With commits at 10, 20 and 36 ms and a start at 15 ms,
        // upper_bound picks 20.
        if (!visible) at = *std::upper_bound(times.begin(), times.end(), from);
        state.SetIterationTime(std::chrono::duration<double>(at - from).count());
        // Back to idle and fully transparent, so the next iteration again measures a change from a
        // hidden pill.
        pill.state(0);
        compositor.wait_for([](const Layers& ls) { return overlay::testing::all_zero(ls[0].pixels); });
    }
}
// Manual time counts only what SetIterationTime reports, which leaves the return to idle out of
// the result.
BENCHMARK(BM_WaylandStateToCommit)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
