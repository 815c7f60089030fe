// The agent's tree on every pass of the loop: the whole App's nodes on a
// History of 500 dictations built, made to fit and encoded (goal: 1 ms a
// pass); the Config screen on its largest page (goal: 0.5 ms); and a 3 MB
// tree trimmed to one line (goal: 20 ms).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <agentbridge/wire.hpp>

#include "big_tree.hpp"
#include "cli/tui/tree.hpp"

namespace {

using namespace parlox::cli::tui;

std::optional<App> make_app() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("parlox-tree-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ConfigPaths paths{dir / "config.toml", dir / "vocabulary.txt",
                      parlox::config::ProfilePaths{dir / "config.toml", dir / "profiles", dir / "active-profile"}};
    std::ofstream(paths.config) << "[general]\nlanguage = \"en\"\n";
    auto loaded = config_screen_open(paths);
    std::filesystem::remove_all(dir);
    if (!loaded) return std::nullopt;
    TuiPaths where;
    where.files = paths;
    return App(false, config_editor_new(std::move(*loaded)), where, EnvSnapshot{{"LANG", "C.UTF-8"}},
               parlox::service::InitSystem::None);
}

// The whole App's tree built, fitted and encoded, once a pass.
void encode_passes(benchmark::State& state, const App& app) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        ViewNode root("app", NodeRole::App);
        root.children = agent_view_tree(app);
        agentbridge::PrepareReport report;
        const std::string encoded = agentbridge::fit_and_encode(root, report);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_TreeWithHistory(benchmark::State& state) {
    std::optional<App> app = make_app();
    if (!app) {
        state.SkipWithError("config.toml did not load");
        return;
    }
    push_screen(*app, Screen::History);
    app->history.loaded = true;
    for (int i = 0; i < 500; ++i) {
        HistoryRow row;
        row.time = "2026-01-01 10:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50);
        row.when = "Jan  1 10:00";
        row.backend = "groq";
        row.duration_secs = 4.2 + i % 50;
        row.text = "a dictation of a few sentences, as the history keeps it, number " + std::to_string(i);
        app->history.entries.push_back(std::move(row));
    }
    encode_passes(state, *app);
}
BENCHMARK(BM_TreeWithHistory)->Unit(benchmark::kMicrosecond);

void BM_HistoryKeys(benchmark::State& state) {
    std::vector<HistoryRow> entries(500);
    for (int i = 0; i < 500; ++i) entries[i].time = "2026-01-01 10:00:" + std::to_string(i);
    for (auto _ : state) benchmark::DoNotOptimize(history_entry_keys(entries));
}
BENCHMARK(BM_HistoryKeys)->Unit(benchmark::kMicrosecond);

// The Config screen on "Backend & keys" (23 rows): its tree built and
// encoded on every pass (goal: 0.5 ms).
void BM_ConfigBackendAndKeys(benchmark::State& state) {
    std::optional<App> app = make_app();
    if (!app) {
        state.SkipWithError("config.toml did not load");
        return;
    }
    app->config.page = 1;
    app->config.pages_focused = false;
    encode_passes(state, *app);
}
BENCHMARK(BM_ConfigBackendAndKeys)->Unit(benchmark::kMicrosecond);

void BM_TrimThreeMegabytes(benchmark::State& state) {
    ViewNode big("app", NodeRole::App);
    big.children.push_back(agentbridge::testing::big_list());
    for (auto _ : state) {
        state.PauseTiming();
        ViewNode tree = big;
        state.ResumeTiming();
        agentbridge::PrepareReport report;
        const std::string encoded = agentbridge::fit_and_encode(tree, report);
        benchmark::DoNotOptimize(encoded.data());
    }
}
BENCHMARK(BM_TrimThreeMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
