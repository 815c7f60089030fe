// The History screen's two costs: the history job turning a 10,000- and a
// 100,000-entry history.jsonl (about 2.5 and 25 MB) into rows (first_ms: until
// the newest rows went ahead to the screen), and one frame of the list with
// 30 rows drawn from those rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/tui/app.hpp"
#include "cli/tui/worker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox;
using namespace parlox::cli::tui;

// Each benchmark makes its own Folder as its first local, so the directory outlives everything
// declared after it and is removed on each way out, early returns included.
struct Folder {
    fs::path base;
    Folder() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/parlox-history-bench-XXXXXX";
        base = ::mkdtemp(pattern);
    }
    ~Folder() {
        // With the error_code overload a failed removal is ignored; the throwing one could end the
        // process from inside a destructor.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// Entries share one timestamp and differ in their number and duration: i % 50 gives 4.2 for entry
// 0, 53.2 for entry 49 and 4.2 again for entry 50.
ipc::HistoryEntry sample(int i) {
    auto when = ipc::LocalTime::parse_rfc3339_fixed("2026-03-04T09:15:30+01:00");
    std::string text = "Dictation number " + std::to_string(i) +
                       ": please send the quarterly report to the team before Friday and book the meeting room "
                       "for Tuesday afternoon, then remind me about the dentist.";
    return ipc::HistoryEntry{*when, std::move(text), "groq", "en", 4.2 + i % 50};
}

void BM_HistoryJob(benchmark::State& state) {
    Folder folder;
    const fs::path file = folder.base / "history.jsonl";
    {
        // The inner block closes the stream, which flushes it, before the size is taken and the
        // file is read back.
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < state.range(0); ++i) out << ipc::history_entry_line(sample(i)) << '\n';
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(file));
    double first_ms = 0;  // until the newest rows went ahead
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        // The callback adds the time since this pass began to a sum over all passes; the rows
        // handed to it are not used.
        HistoryEntries read = read_history_entries(file, [&](HistoryEntries&&) {
            first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        });
        // A short or failed read would pass for a fast one, so the run is marked as an error.
        if (read.error || read.entries.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("the history did not read whole");
        }
        benchmark::DoNotOptimize(read);
    }
    // kAvgIterations divides the sum by the iteration count, giving the mean per read.
    state.counters["first_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HistoryJob)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_HistoryFrame(benchmark::State& state) {
    Folder folder;
    const ConfigPaths paths{folder.base / "config.toml", folder.base / "vocabulary.txt",
                            config::ProfilePaths{folder.base / "config.toml", folder.base / "profiles",
                                                 folder.base / "active-profile"}};
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_config_document runs.
    std::ofstream(paths.config) << "[general]\nlanguage = \"en\"\n";
    auto loaded = load_config_document(paths);
    if (!loaded) {
        state.SkipWithError(loaded.error().message.c_str());
        return;
    }
    TuiPaths tui;
    tui.files = paths;
    App app(false, config_editor_new(std::move(*loaded)), tui, EnvSnapshot{}, service::InitSystem::None);
    // The history state is filled by hand, before the timed loop, so building rows is not part of
    // the frame's cost.
    app.history.loaded = true;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 200; ++i) app.history.entries.push_back(build_history_row(sample(i), now));
    // Index 40 of the 200 rows lies beyond the first 30.
    app.history.cursor = 40;
    const Theme theme = theme_from_env(config::OverlayConfig{}, ColorLevel::Ansi16, 0);
    const DrawContext context{theme, unicode_glyphs()};
    tuikit::Buffer buffer(tuikit::Rect{0, 0, 100, 35});  // 30 list rows
    for (auto _ : state) {
        // Each pass draws into a new buffer, whose construction is counted in the frame time.
        buffer = tuikit::Buffer(buffer.area());
        history_screen(app, buffer, buffer.area(), context);
        benchmark::DoNotOptimize(buffer);
    }
    // Looks at the count left by the last frame: the time stands for 30 rows only if the 35-line
    // area still leaves that many for the list.
    if (app.history.list_rows_shown != 30u) state.SkipWithError("the frame did not show 30 rows");
}
BENCHMARK(BM_HistoryFrame)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
