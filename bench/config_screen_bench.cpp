// The Config screen's frame: the Backend & keys page (23 rows) built and
// drawn at 200x60 into a buffer, and a j press followed by a frame.
//   cmake --build build --target config_screen_bench && build/bench/config_screen_bench
#include <benchmark/benchmark.h>

#include "cli/tui/screens/config.hpp"
#include "config/load.hpp"
#include "cli/tui/theme.hpp"
#include "tomldoc/parse.hpp"

namespace {

using namespace parlox::cli::tui;

// Goes from TOML text through the decoded config to the editor's screen state, so both benchmarks
// start from the same page.
ConfigScreen backend_page() {
    auto config = parlox::config::decode_config_table(
        *tomldoc::parse_table("[general]\nbackend = \"groq\"\n[groq]\napi_key = \"gsk-1234567890\"\n"));
    auto loaded = config_screen_from_config(config_paths(), *config);
    ConfigScreen s = config_editor_new(std::move(*loaded));
    // A fixed environment replaces the caller's own, and draw() hands it to the settings pane.
    s.environment = {{"HOME", "/tmp"}, {"PATH", "/usr/bin"}};
    s.page = 1;
    s.pages_focused = false;
    return s;
}

void draw(const ConfigScreen& s, tuikit::Buffer& buffer, const DrawContext& context) {
    // The box is centred: 50 columns are left on either side of its 100, and 13 rows above and
    // below its 34. The panes fill columns 51 to 148, leaving one free at each edge, and the
    // footer goes on row 47, just under the box.
    const tuikit::Rect box{50, 13, 100, 34};
    draw_config_pages(s, buffer, tuikit::Rect{51, 15, 24, 30}, context);
    draw_config_settings(s, s.environment, nullptr, buffer, tuikit::Rect{75, 15, 74, 30}, context, true, false);
    draw_config_footer(s, buffer, tuikit::Rect{box.x, static_cast<std::uint16_t>(box.y + box.height), 100, 1}, context);
}

const Theme& theme() {
    static const Theme t = theme_from_env(parlox::config::OverlayConfig{}, ColorLevel::TrueColor, 0);
    return t;
}

void BM_BackendPageFrame(benchmark::State& state) {
    const ConfigScreen s = backend_page();
    const DrawContext context{theme(), unicode_glyphs()};
    for (auto _ : state) {
        // A new buffer each time makes its allocation and clearing part of the frame's cost.
        tuikit::Buffer buffer(tuikit::Rect{0, 0, 200, 60});
        draw(s, buffer, context);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_BackendPageFrame)->Unit(benchmark::kMicrosecond);

void BM_DownThenFrame(benchmark::State& state) {
    ConfigScreen s = backend_page();
    const DrawContext context{theme(), unicode_glyphs()};
    // Presses 1 to 22 go down from the first row to the last, and the 23rd returns to the top. The
    // 23 must follow the page's row count.
    int presses = 0;
    for (auto _ : state) {
        // Down to the last row, then back to the top.
        config_handle_key(s, ++presses % 23 == 0 ? key::First : key::Down);
        tuikit::Buffer buffer(tuikit::Rect{0, 0, 200, 60});
        draw(s, buffer, context);
        benchmark::DoNotOptimize(buffer);
    }
}
// A fixed count gives every repetition the same mix of rows: 43 full rounds of 23 presses, then 11
// more.
BENCHMARK(BM_DownThenFrame)->Iterations(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
