// The Claude Code side's readers on outputs of realistic size: a session
// list of 500 runs, the last reply of a 20 MB transcript, and one tick of
// the transcript tail on a 50 MB transcript that grew by 10 KB.
//   cmake --build build --target claude_bench && taskset -c 0 build/bench/claude_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/claude/sessions.hpp"
#include "agent/claude/tail.hpp"
#include "agent/claude/transcript.hpp"
#include "ipc/timestamp.hpp"

using namespace parlox;
using namespace parlox::agent;

namespace {

// A line of plain text comes before the JSON array, so the parser has to find where the array
// begins. The number added to each session id starts at 100000000000 and so keeps 12 digits, the
// width of a UUID's last group.
std::string session_list(int runs) {
    std::string out = "Claude Code background sessions\n[";
    for (int i = 0; i < runs; ++i) {
        if (i) out += ",";
        out += R"({"id":"bg-)" + std::to_string(i) + R"(","kind":"background","sessionId":"0e3c5a52-8d0f-4f53-9a5e-)" +
               std::to_string(100000000000 + i) + R"(","name":"parlox-helper","cwd":"/home/u/src/project-)" +
               std::to_string(i) + R"(","pid":)" + std::to_string(10000 + i) +
               R"(,"state":"done","status":"idle","startedAt":"2026-03-01T10:00:00.000Z","waitingFor":null})";
    }
    return out + "]\n";
}

void BM_ParseSessionList500(benchmark::State& state) {
    const std::string out = session_list(500);
    for (auto _ : state) {
        auto list = parse_session_list(out);
        // "bg-499" is the last of the 500 entries, so the lookup's target sits at the far end of
        // the list.
        auto entry = find_session_entry(*list, "bg-499");
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(BM_ParseSessionList500)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Assistant lines with text and tool calls, user lines carrying tool results
// of a few kilobytes: about 20 MB.
std::string transcript_20mb() {
    std::string text;
    const std::string result(3000, 'r');
    // Each pass adds one assistant line and one user line with a 3000-byte result. The size is
    // tested before the pair, so the text ends on a whole line, less than one pair past 20,000,000
    // bytes.
    for (int i = 0; text.size() < 20'000'000; ++i) {
        // The offsets keep the fields at a fixed width: minutes run from 10 to 59, one step per
        // 6000 passes, and milliseconds from 100 to 999. Pass 901 is stamped 10:10:00.101.
        const std::string stamp = "2026-03-01T10:" + std::to_string(10 + i / 6000 % 50) + ":00." +
                                  std::to_string(100 + i % 900) + "Z";
        text += R"({"parentUuid":"p","isSidechain":false,"type":"assistant","timestamp":")" + stamp +
                R"(","message":{"role":"assistant","content":[{"type":"text","text":"Looking at the build output )" +
                std::to_string(i) +
                R"( now; the failing test is in the parser."},{"type":"tool_use","id":"t","name":"Bash",)"
                R"("input":{"command":"make test"}}]}})"
                "\n";
        text += R"({"parentUuid":"p","isSidechain":false,"type":"user","timestamp":")" + stamp +
                R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
                result + R"("}]}})" + "\n";
    }
    return text;
}

void BM_AssistantTextSince20MB(benchmark::State& state) {
    const std::string text = transcript_20mb();
    // value() throws if the time does not parse, so a bad constant stops the run before anything
    // is timed.
    const auto since = ipc::LocalTime::parse_rfc3339_fixed("2026-03-01T10:30:00Z").value().time;
    for (auto _ : state) {
        auto reply = assistant_text_since(text, since);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AssistantTextSince20MB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The transcript above, 50 MB of it, then 10 KB of new lines: text for
// the user, then tool uses.
void BM_TailTick50MB(benchmark::State& state) {
    // mkstemp replaces the X's in this array and creates the file. Only the name is needed after
    // that, so the descriptor is closed and the file is opened again as a stream.
    char name[] = "/tmp/claude-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    ::close(fd);
    const std::filesystem::path path(name);
    // Counts the bytes of the old part alone, so it ends up as the offset at which the new lines
    // begin.
    std::uint64_t old_size = 0;
    {
        // The block ends the stream's life, which flushes the file before the first timed read.
        std::ofstream out(path, std::ios::binary);
        const std::string chunk = transcript_20mb();
        // Whole chunks of just over 20,000,000 bytes are written, so two are not enough and the
        // old part ends a little above 60,000,000.
        while (old_size < 50'000'000) {
            out << chunk;
            old_size += chunk.size();
        }
        // The new lines are counted in `added`, not in old_size, which would otherwise move past
        // them and leave the tick nothing to read. Their time of 11:00 lies after the turn's start
        // at 10:30.
        for (std::size_t added = 0; added < 10'000;) {
            const std::string line =
                R"({"type":"assistant","isSidechain":false,"timestamp":"2026-03-01T11:00:00Z","message":{"content":[)"
                R"({"type":"text","text":"Checking. <spoken>Running the tests now.</spoken>"},)"
                R"({"type":"tool_use","id":"t","name":"Bash","input":{"command":"make test"}}]}})"
                "\n";
            out << line;
            added += line.size();
        }
    }
    auto [sink, events] = new_turn_sink();
    const auto since = ipc::LocalTime::parse_rfc3339_fixed("2026-03-01T10:30:00Z").value().time;
    for (auto _ : state) {
        // A new tail on each iteration puts the offset back to old_size, so each tick reads the
        // same new lines instead of finding the end of the file.
        TranscriptTail tail{.offset = old_size, .turn_started_at = since};
        auto chunk = read_transcript_from(path, tail.offset);
        feed_transcript_chunk(tail, *chunk, sink);
        benchmark::DoNotOptimize(tail.offset);
        state.PauseTiming();
        // The sink is shared by all iterations, so its events are drained here, off the clock;
        // otherwise they would pile up from tick to tick.
        while (events.try_recv()) {
        }
        state.ResumeTiming();
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_TailTick50MB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
