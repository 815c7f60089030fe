// One recording-pill frame at 120 × 48, one agents' panel frame with four
// rows at scales 1 and 2, and one pill frame on X11 (drawn, converted and
// sent to a private Xvfb):
//   cmake --build build --target overlay_bench && taskset -c 0 build/bench/overlay_bench
#include <benchmark/benchmark.h>

#include "config/overlay_palette.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/renderer.hpp"
#include "overlay/x11/recording_window.hpp"
#include "support/xvfb.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;

namespace {

void BM_RecordingFrame(benchmark::State& state) {
    auto [stx, srx] = runtime::make_unbounded_channel<std::uint8_t>();
    auto [ltx, lrx] = runtime::make_unbounded_channel<float>();
    const auto t0 = Clock::time_point{} + 1000s;
    auto r = new_overlay_renderer(std::move(srx), std::move(lrx), 120, 48, config::ember_palette(), false, t0);
    stx.try_send(static_cast<std::uint8_t>(state.range(0)));
    auto now = t0 + 400ms;
    render_overlay_frame(*r, now);
    float level = 0;
    for (auto _ : state) {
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
    runtime::Watch<AgentList> list{{
        {"coder", "Reading src/overlay/agent_render.cpp", t0 - 65s, std::nullopt, RowKind::Working},
        {"reviewer", "Waiting for your approval", t0 - 3700s, std::nullopt, RowKind::Waiting},
        {"docs", std::nullopt, t0 - 5s, std::nullopt, RowKind::Recording},
        {"ops", "Reading the reply aloud", t0 - 20s, std::nullopt, RowKind::Speaking},
    }};
    runtime::Watch<float> level{0.4f};
    auto host = new_agent_overlay_host(list.subscribe(), level.subscribe(),
                                       static_cast<config::AgentOverlayStyle>(state.range(1)),
                                       config::AgentOverlayCorner::BottomRight);
    (void)set_agent_overlay_scale(*host, static_cast<float>(state.range(0)));
    auto now = t0;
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

}  // namespace

BENCHMARK_MAIN();
