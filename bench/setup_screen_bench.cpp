// The setup wizard's two costs: the microphone window analysis over ten
// seconds of audio (it runs twice a second) and one wizard frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cli/tui/app.hpp"
#include "cli/tui/screens/mic/analysis.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox;
using namespace parlox::cli::tui;

// Ten seconds of a 220 Hz tone in bursts over faint noise.
std::vector<std::int16_t> ten_seconds() {
    // Must stay zero-filled to the full window length, as the loop below assigns by index.
    std::vector<std::int16_t> samples(kMicWindowSamples);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A linear congruential step that relies on unsigned wraparound. The fixed seed of 1 gives
        // the same samples on every run.
        noise = noise * 1664525u + 1013904223u;
        // Bursts alternate every 8000 samples, half a second at 16,000 per second: samples 0 to
        // 7999 carry the tone, 8000 to 15999 only noise.
        const bool burst = (i / 8000) % 2 == 0;
        const double tone = burst ? 8000.0 * std::sin(2.0 * 3.14159265 * 220.0 * double(i) / 16000.0) : 0.0;
        // The top byte less 128 gives noise from -128 to 127, so with the tone's peak of 8000 the
        // sum stays well within 16 bits. For sample 0 the tone is 0 and the top byte 60, giving
        // -68.
        samples[i] = static_cast<std::int16_t>(tone + double(int(noise >> 24) - 128));
    }
    return samples;
}

void BM_MicWindow(benchmark::State& state) {
    const std::vector<std::int16_t> samples = ten_seconds();
    // The benchmark argument, 0 or 1, becomes the analysis's second parameter, so both settings
    // are timed on identical audio.
    for (auto _ : state) benchmark::DoNotOptimize(analyse_mic_window(samples, state.range(0) != 0));
}
BENCHMARK(BM_MicWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SetupFrame(benchmark::State& state) {
    char pattern[] = "/tmp/parlox-setup-bench-XXXXXX";
    const fs::path base = ::mkdtemp(pattern);
    // Every path lies under the temporary folder, so the wizard works on these files and not on
    // the user's own configuration.
    const ConfigPaths paths{base / "config.toml", base / "vocabulary.txt",
                            config::ProfilePaths{base / "config.toml", base / "profiles", base / "active-profile"}};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded below.
    std::ofstream(paths.config) << "[general]\nbackend = \"groq\"\nlanguage = \"de\"\n";
    auto loaded = load_config_document(paths);
    auto opened = setup_open(paths);
    if (!loaded || !opened) {
        state.SkipWithError("config.toml did not load");
        return;
    }
    TuiPaths tui;
    tui.files = paths;
    App app(true, config_editor_new(std::move(*loaded)), tui, EnvSnapshot{{"HOME", base.string()}},
            service::InitSystem::None);
    (void)show_setup(app, std::move(*opened));
    (void)setup_handle_key(*app.setup, key::Enter, true);  // Start fresh
    // Set directly instead of being reached through the steps between.
    app.setup->step = setup_step::Review;  // the costliest frame: answers, changes, notes
    // The colour level is fixed so that the frame does not depend on the terminal the benchmark
    // runs in.
    const Theme theme = theme_from_env(config::OverlayConfig{}, ColorLevel::Ansi16, 0);
    const DrawContext context{theme, unicode_glyphs()};
    tuikit::Buffer buffer(tuikit::Rect{0, 0, 100, 34});
    for (auto _ : state) {
        // Each frame starts from an empty buffer of the same 100 by 34 cells, so nothing drawn
        // earlier remains; this reset is part of the measured time.
        buffer = tuikit::Buffer(buffer.area());
        draw_app(app, buffer, context);
        benchmark::DoNotOptimize(buffer);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
}
BENCHMARK(BM_SetupFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
