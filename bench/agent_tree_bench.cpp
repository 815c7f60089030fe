// The agent's tree on every pass of the loop: the whole App's nodes with a
// History list of 500 dictations built, made to fit and encoded (goal: 1 ms
// a pass); and a 3 MB tree trimmed to one line (goal: 20 ms).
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

void BM_TreeWithHistory(benchmark::State& state) {
    std::optional<App> app = make_app();
    if (!app) {
        state.SkipWithError("config.toml did not load");
        return;
    }
    push_screen(*app, Screen::History);
    for (int i = 0; i < 500; ++i) {
        parlox::ipc::HistoryEntry e;
        e.timestamp.time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'700'000'000 + i * 60));
        e.backend = "groq";
        e.duration_secs = 4.2 + i % 50;
        e.text = "a dictation of a few sentences, as the history keeps it, number " + std::to_string(i);
        app->history.entries.push_back(std::move(e));
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // What the History view will add under the screen node.
        std::vector<ViewNode> nodes = agent_view_tree(*app);
        const std::vector<std::string> keys = history_entry_keys(app->history.entries);
        ViewNode list("history", NodeRole::List);
        for (std::size_t i = 0; i < app->history.entries.size(); ++i) {
            list.children.push_back(history_row_node(app->history.entries[i], keys[i], "Tue 14:20", i, 0, true, false));
        }
        nodes[1].children.push_back(std::move(list));
        ViewNode root("app", NodeRole::App);
        root.children = std::move(nodes);
        agentbridge::PrepareReport report;
        const std::string encoded = agentbridge::fit_and_encode(root, report);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TreeWithHistory)->Unit(benchmark::kMicrosecond);

void BM_HistoryKeys(benchmark::State& state) {
    std::vector<parlox::ipc::HistoryEntry> entries(500);
    for (int i = 0; i < 500; ++i) entries[i].timestamp.time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'700'000'000 + i * 60));
    for (auto _ : state) benchmark::DoNotOptimize(history_entry_keys(entries));
}
BENCHMARK(BM_HistoryKeys)->Unit(benchmark::kMicrosecond);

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
