// The spoken form of a long agent reply, the part of saving the agent
// sessions that the daemon's loop waits for, a turn child's output read and
// parsed, the start of a turn up to its prompt, and the walk of a turn
// child's process tree.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/codex.hpp"
#include "agent/display.hpp"
#include "agent/process/driver.hpp"
#include "agent/process/output.hpp"
#include "agent/spoken.hpp"
#include "agent/store.hpp"
#include "agent/store_writer.hpp"
#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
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
    // The size is tested before each section, so the reply ends on a whole section and overshoots
    // 51,200 bytes by less than one of them.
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
    // The byte count is the input's size, not that of the spoken text, so the reported rate is
    // Markdown read per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_FinalSpokenText50KB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Even numbers make codex records and odd ones claude records, eight of each, with the optional
// fields set here filled in for both kinds so that the store has some weight to it.
AgentStore sixteen_records() {
    AgentStore store;
    for (int i = 0; i < 16; ++i) {
        AgentRecord r = new_record(i % 2 ? "claude" : "codex", "/home/user/projects/app-" + std::to_string(i));
        // Adding 10 keeps the suffix at two digits: i = 0 gives 10 and i = 15 gives 25, so each id
        // has the 36 characters of a UUID.
        r.session_id = "6f1c2a7e-4b3d-4c2e-9a8f-0d1e2f3a4b" + std::to_string(10 + i);
        r.bg_id = "bg-" + std::to_string(i);
        // Reads the session id back through the optional, so it has to come after the assignment
        // above.
        r.transcript_path = "/home/user/.claude/projects/-home-user-projects-app/" + *r.session_id + ".jsonl";
        r.turn_started_at = utc_now();
        store.agents.emplace("agent-" + std::to_string(i), std::move(r));
    }
    return store;
}

// The clock is read inside the task, around persist_store alone, so what block_on costs to start
// and finish the task stays out of the figure. The writer, the store and `took` are references:
// the caller must keep them alive until the task is done, which block_on does by waiting.
runtime::Task<void> timed_persist(StoreWriter& writer, const AgentStore& store, Clock::duration& took) {
    const auto start = Clock::now();
    writer.persist_store(store);
    took = Clock::now() - start;
    co_return;
}

// Only the caller's side is timed: the save itself is a no-op on the pool.
void BM_PersistStoreCaller(benchmark::State& state) {
    runtime::Runtime rt;
    // Declared after the runtime and before the writer, so on the way out the writer goes first,
    // then the group, then the runtime whose executor it was given.
    runtime::TaskGroup jobs(rt.executor(), "agents.json writes");
    StoreWriter writer(rt.blocking(), jobs, "/nonexistent/agents.json",
                       [](const std::optional<std::filesystem::path>&, const AgentStore&) -> Status { return {}; });
    const AgentStore store = sixteen_records();
    for (auto _ : state) {
        Clock::duration took{};
        rt.block_on(timed_persist(writer, store, took));
        // UseManualTime below makes this the only time that counts, and it is taken in seconds
        // whatever unit the report uses.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    // Waits up to 30 seconds for the queued writes before the writer and the runtime are torn
    // down; a join that reports failure ends the run instead of leaving jobs behind.
    if (!rt.block_on(jobs.join(Clock::now() + std::chrono::seconds(30)))) std::abort();
}
BENCHMARK(BM_PersistStoreCaller)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// 100 MB of 1 KiB lines as Codex prints them: mostly finished commands with
// their output, each command also started, and now and then a message.
std::filesystem::path codex_stream_file() {
    // The static runs the lambda once per process, so the five repetitions read the same file and
    // only the first call pays for writing it. The process id in the name keeps parallel runs
    // apart and lets main build the same name again to remove it.
    static const std::filesystem::path file = [] {
        const auto path = std::filesystem::temp_directory_path() / ("agent_bench_codex_" + std::to_string(::getpid()) + ".jsonl");
        std::ofstream out(path, std::ios::binary);
        // Fills the end of `head` with 'o' until head and tail make 1023 bytes, and the newline
        // makes 1024. A head of 120 and a tail of 40 bytes get 863 of filler. The head must end
        // inside an open JSON string, or the filler breaks the line's syntax, and the two together
        // must not pass 1023 bytes, as the subtraction is unsigned and would wrap.
        const auto padded = [](std::string head, const std::string& tail) {
            const std::size_t room = 1023 - head.size() - tail.size();
            head.append(room, 'o');
            return head + tail + "\n";
        };
        std::size_t written = 0;
        // At 1024 bytes a line, 97,656 lines are still 256 bytes short, so the loop stops after
        // 97,657 lines and 100,000,768 bytes.
        for (int i = 0; written < 100'000'000; ++i) {
            const std::string id = std::to_string(i);
            std::string line;
            // Tested before the even and odd cases because 199 is odd: each 200th line is a
            // message in place of a finished command.
            if (i % 200 == 199) {
                line = padded(R"({"type":"item.completed","item":{"id":"item_)" + id + R"(","type":"agent_message","text":"Checked step )" + id + " ",
                              R"(."}})");
            } else if (i % 2 == 0) {
                line = padded(R"({"type":"item.started","item":{"id":"item_)" + id + R"(","type":"command_execution","command":"make test )",
                              R"(","status":"in_progress"}})");
            } else {
                line = padded(R"({"type":"item.completed","item":{"id":"item_)" + id + R"(","type":"command_execution","command":"make test","aggregated_output":")",
                              R"(","exit_code":0,"status":"completed"}})");
            }
            out << line;
            written += line.size();
        }
        // The stream is a local of the lambda, so it is flushed and closed on return, before a
        // child can open the file.
        return path;
    }();
    return file;
}

// mallinfo2 counts blocks inside the arenas and blocks mapped on their own separately. Both are
// summed because a big buffer usually gets its own mapping and would be missing from uordblks.
std::size_t heap_in_use() {
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// The Codex parser, with the heap looked at every 256 lines.
class SampledCodex final : public ProcessHarness {
public:
    // `base` is the heap in use before the stream is read; extra_mib() reports growth over it, so
    // the sampler has to be made right before the run it measures.
    explicit SampledCodex(std::size_t base) : base_(base) {}
    std::string_view harness_display_name() const override { return codex_.harness_display_name(); }
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent& a, const AgentSession& s,
                                                               std::string_view p) const override {
        return codex_.build_turn_command(a, s, p);
    }
    bool is_inherited_env_var(std::string_view name) const override { return codex_.is_inherited_env_var(name); }
    std::vector<ProcessEvent> parse_output_line(std::string_view line) const override {
        // Samples before the line is parsed, so it sees what earlier lines left allocated. Over
        // 97,657 lines that makes 381 samples; a rise that comes and goes between two of them is
        // not seen.
        if (++lines_ % 256 == 0) peak_ = std::max(peak_, heap_in_use());
        return codex_.parse_output_line(line);
    }
    std::optional<std::string> diagnose_stderr(std::string_view n, const std::vector<std::string>& l) const override {
        return codex_.diagnose_stderr(n, l);
    }
    // The comparison guards an unsigned subtraction: with fewer than 256 lines peak_ is still 0,
    // and the result is 0 instead of a wrapped number. A base of 10 MiB and a peak of 12.5 MiB
    // give 2.5.
    double extra_mib() const { return static_cast<double>(peak_ > base_ ? peak_ - base_ : 0) / (1024.0 * 1024.0); }

private:
    // The callback answers nullopt whatever it is asked, so the parser's setup does not vary with
    // the machine.
    CodexHarness codex_{[](const std::string&) { return std::optional<std::string>(); }};
    std::size_t base_;
    // Mutable because parse_output_line is const in the interface. The counters are plain
    // integers, so one instance must not be fed from two threads at once.
    mutable std::size_t lines_ = 0;
    mutable std::size_t peak_ = 0;
};

// Lets `cat` stand in for Codex: its pipes and exit go to the same wait that a turn uses, and the
// number of stdout lines comes back for the caller to check. `harness` and `file` are references
// and must outlive the task.
runtime::Task<std::size_t> read_codex_stream(runtime::Executor ex, const ProcessHarness& harness,
                                             const std::filesystem::path& file) {
    auto child = runtime::AsyncChild::spawn(
        ex, runtime::ChildOptions{.argv = {"cat", file.string()}, .pipe_stdout = true, .pipe_stderr = true});
    if (!child) std::abort();
    // The receiving end is not read here but stays in scope until the wait is over.
    auto [sink, events] = new_turn_sink();
    // The harness goes in as a plain pointer, and `child` stays in the coroutine's frame across
    // the await below, so both outlive the wait.
    auto waited = wait_turn_process(TurnWait{
        .executor = ex,
        .stdout_pipe = std::move(child->stdout_pipe()),
        .stderr_pipe = std::move(child->stderr_pipe()),
        .exit = child->wait(),
        .tally = TurnTally(AgentSession{}),
        .sink = sink,
        .harness = &harness,
        .agent_name = "bench",
    });
    TurnExit exit = co_await std::move(waited);
    co_return exit.stdout_lines;
}

// The goal: under 1 s, with under 3 MiB of extra heap.
void BM_TurnOutput100MBCodexLines(benchmark::State& state) {
    // Made before the loop, so writing 100 MB is not part of the time.
    const auto file = codex_stream_file();
    runtime::Runtime rt;
    double extra = 0;
    for (auto _ : state) {
        // A new sampler for each pass takes a new baseline, so memory kept from an earlier pass is
        // not counted as growth.
        const SampledCodex harness(heap_in_use());
        const std::size_t lines = rt.block_on(read_codex_stream(rt.executor(), harness, file));
        // The file holds 97,657 lines; a count under 97,000 means that the stream was cut short,
        // and its time would look too good.
        if (lines < 97'000) std::abort();
        extra = std::max(extra, harness.extra_mib());
    }
    state.counters["extra_heap_MiB"] = extra;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
// One iteration reads the whole file once; the spread comes from the five repetitions.
BENCHMARK(BM_TurnOutput100MBCodexLines)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

// Its program is `cat`: the prompt comes back as the first line, which
// becomes a Progress event.
class EchoHarness final : public ProcessHarness {
public:
    std::string_view harness_display_name() const override { return "Codex"; }
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent&, const AgentSession&,
                                                               std::string_view prompt) const override {
        // The newline completes the line that `cat` sends back, so a reader that works by lines
        // can report it while the child still runs.
        return TurnCommand{.prompt = std::string(prompt) + "\n"};
    }
    bool is_inherited_env_var(std::string_view) const override { return false; }
    // The line's content is ignored: any line at all proves that the prompt reached the child and
    // came back.
    std::vector<ProcessEvent> parse_output_line(std::string_view) const override {
        return {ProcessEvent::ToolStarted{"read"}};
    }
    std::optional<std::string> diagnose_stderr(std::string_view, const std::vector<std::string>&) const override {
        return std::nullopt;
    }
};

// Starts a turn as a task of its own and stops the clock at the first event, which EchoHarness
// yields for the echoed prompt. The join comes after the clock has stopped, so the child's exit is
// not timed, yet no turn overlaps the next iteration's.
runtime::Task<Clock::duration> turn_to_prompt(runtime::Executor ex, ProcessDriver& driver,
                                              std::shared_ptr<const config::ResolvedAgent> agent) {
    auto [sink, events] = new_turn_sink();
    // `hooks_tx` is not used again but stays in scope, so the sending end of the hook channel
    // lives until the turn has been joined.
    auto [hooks_tx, hooks] = runtime::make_unbounded_channel<HookMessage>();
    const auto start = Clock::now();
    auto turn = runtime::spawn_task(ex, "turn", driver.run_turn(agent, AgentSession{}, TurnRequest{.prompt = "hello"},
                                                                TurnChannels{std::move(hooks), sink}));
    auto first = events.recv();
    // An empty result means that the events ended without one, so there is no time to report.
    if (!co_await std::move(first)) std::abort();
    const Clock::duration took = Clock::now() - start;
    auto joined = turn.join();
    if (!co_await std::move(joined)) std::abort();
    co_return took;
}

// From run_turn to the prompt in the child (and back: `cat` echoes it), a
// direct start. The goal: under 5 ms.
void BM_RunTurnToPromptWritten(benchmark::State& state) {
    runtime::Runtime rt;
    auto sweeper = std::make_shared<ScopeSweeper>(std::nullopt, rt.blocking());
    ProcessDriver driver(rt.executor(), std::make_shared<EchoHarness>(), sweeper);
    auto agent = std::make_shared<config::ResolvedAgent>();
    agent->name = "bench";
    agent->dir = std::filesystem::temp_directory_path();
    agent->command = "cat";
    agent->harness = config::Harness::Codex;
    for (auto _ : state) {
        const Clock::duration took = rt.block_on(turn_to_prompt(rt.executor(), driver, agent));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_RunTurnToPromptWritten)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// A shell and 199 children of it: what the stop walks before each signal.
// The goal: under 5 ms a walk.
void BM_DescendantsWalk200(benchmark::State& state) {
    // The shell prints only after its loop has started all 199 sleeps, and `wait` then keeps it
    // alive as their parent, so the tree holds still while it is walked.
    auto tree = spawn_process({.argv = {"sh", "-c",
                                        "i=0; while [ $i -lt 199 ]; do sleep 600 & i=$((i + 1)); done; echo ready; wait"},
                               .pipe_stdout = true});
    if (!tree) std::abort();
    char buf[8];
    // Blocks until "ready" arrives, which is the sign that the tree is complete; end of file or an
    // error means that the shell failed.
    if (::read(tree->stdout_fd.get(), buf, sizeof buf) <= 0) std::abort();
    // Declared before `access`, which keeps a plain pointer to it, so the pool is destroyed last.
    runtime::BlockingPool pool(1);
    auto access = std::make_shared<const ServiceAccess>(ServiceAccess{.pool = &pool});
    for (auto _ : state) {
        // Made anew on each pass, so a walk does not start from the descendants found by the one
        // before.
        TurnProcess process(tree->pid, nullptr, access);
        process.refresh_descendants();
        // A walk that misses one of the 199 sleeps would be timed for less work than the name
        // promises.
        if (process.descendants().size() < 199) std::abort();
    }
    ::kill(-tree->pid, SIGKILL);
    // The negative pid above signals a whole process group, so it needs the shell to lead its own
    // group; then the sleeps die with it. Only the shell is this process's child, so only it is
    // reaped here.
    int status = 0;
    ::waitpid(tree->pid, &status, 0);
}
BENCHMARK(BM_DescendantsWalk200)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

// The overlay rows of 16 agents in every state (goal: under 10 us).
void BM_OverlayRows16(benchmark::State& state) {
    using namespace std::chrono_literals;
    using E = parlox::agent::AgentOverlayEvent;
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("agent-" + std::to_string(i));
    parlox::agent::AgentOverlayModel model = parlox::agent::new_overlay_model(names);
    // One fixed time serves for the events, the highlight and each call of overlay_rows, so the
    // rows do not change as the benchmark runs.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) {
        const std::string& n = names[static_cast<std::size_t>(i)];
        // Each agent gets background work first, and three of every four get another event on top:
        // 0, 4, 8 and 12 keep the background work alone.
        parlox::agent::apply_overlay_event(model, E::BackgroundWork{n, t0 - 100s});
        if (i % 4 == 1) parlox::agent::apply_overlay_event(model, E::ActivityText{n, "Running the test suite"});
        if (i % 4 == 2) parlox::agent::apply_overlay_event(model, E::WaitingForYou{n, t0 - 10s});
        // The last argument is true for agents 3 and 11 and false for 7 and 15, so both outcomes
        // of an ended turn are present.
        if (i % 4 == 3) parlox::agent::apply_overlay_event(model, E::TurnEnded{n, t0 - 1s, i % 8 == 3});
    }
    parlox::agent::set_overlay_highlight(model, std::pair{names[0], parlox::agent::RowKind::Recording}, t0);
    for (auto _ : state) {
        auto rows = parlox::agent::overlay_rows(model, t0);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_OverlayRows16)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// The log is set up before any benchmark runs, since the turns write to it. Initialize takes the
// library's own flags out of argv before the run.
int main(int argc, char** argv) {
    // Each turn logs its start and end; only trouble belongs beside the figures.
    parlox::log::init(parlox::log::Options{.filter_value = "warn", .color = false, .stream = stderr});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The error code picks the overload of remove that does not throw. The file is absent when a
    // filter left the Codex benchmark out, and that is no failure.
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                                ("agent_bench_codex_" + std::to_string(::getpid()) + ".jsonl"),
                            ignored);
}
