// The spoken form of a long agent reply, and the part of saving the agent
// sessions that the daemon's loop waits for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/spoken.hpp"
#include "agent/store.hpp"
#include "agent/store_writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace {

using namespace parlox;
using namespace parlox::agent;
using Clock = std::chrono::steady_clock;

// About 50 KB of what coding agents answer with: headings, prose with
// links, paths and inline code, lists, fenced code and tables, and no
// spoken tags, so the whole text is turned into sentences.
std::string markdown_reply() {
    std::string out;
    for (int section = 0; out.size() < 50 * 1024; ++section) {
        const std::string n = std::to_string(section);
        out += "## Change " + n + "\n\n";
        out += "I looked at `parse_config()` in src/config/load" + n + ".cpp and found that the **reader** skipped "
               "the last line when it had no newline. See [the notes](docs/notes.md) and "
               "https://example.com/issues/" + n + " for the background, e.g. the 3.5 release.\n";
        out += "The fix is small; it keeps ~/work/app and ./build untouched, and and/or km/h stay as they are.\n\n";
        out += "- Fixed the `read_line` loop\n- [x] Added tests for `empty input`\n- Ran `cargo test --all --release now`\n";
        out += "1. First step\n2) Second step\n\n";
        out += "```cpp\nfor (auto& line : lines) {\n    consume(line);\n}\n```\n\n";
        out += "| file | lines |\n|---|---|\n| load.cpp | 12 |\n\n";
        out += "> Note: <b>nothing</b> else changed.\n\n---\n\n";
    }
    return out;
}

void BM_FinalSpokenText50KB(benchmark::State& state) {
    const std::string reply = markdown_reply();
    for (auto _ : state) {
        std::string said = final_spoken_text(reply);
        benchmark::DoNotOptimize(said);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_FinalSpokenText50KB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

AgentStore sixteen_records() {
    AgentStore store;
    for (int i = 0; i < 16; ++i) {
        AgentRecord r = new_record(i % 2 ? "claude" : "codex", "/home/user/projects/app-" + std::to_string(i));
        r.session_id = "6f1c2a7e-4b3d-4c2e-9a8f-0d1e2f3a4b" + std::to_string(10 + i);
        r.bg_id = "bg-" + std::to_string(i);
        r.transcript_path = "/home/user/.claude/projects/-home-user-projects-app/" + *r.session_id + ".jsonl";
        r.turn_started_at = utc_now();
        store.agents.emplace("agent-" + std::to_string(i), std::move(r));
    }
    return store;
}

runtime::Task<void> timed_persist(StoreWriter& writer, const AgentStore& store, Clock::duration& took) {
    const auto start = Clock::now();
    writer.persist_store(store);
    took = Clock::now() - start;
    co_return;
}

// Only the caller's side is timed: the save itself is a no-op on the pool.
void BM_PersistStoreCaller(benchmark::State& state) {
    runtime::Runtime rt;
    runtime::TaskGroup jobs(rt.executor(), "agents.json writes");
    StoreWriter writer(rt.blocking(), jobs, "/nonexistent/agents.json",
                       [](const std::optional<std::filesystem::path>&, const AgentStore&) -> Status { return {}; });
    const AgentStore store = sixteen_records();
    for (auto _ : state) {
        Clock::duration took{};
        rt.block_on(timed_persist(writer, store, took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    if (!rt.block_on(jobs.join(Clock::now() + std::chrono::seconds(30)))) std::abort();
}
BENCHMARK(BM_PersistStoreCaller)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
