// The transcript tail: complete lines taken once, progress phrases and
// interims from what a run writes, the timestamp filter, side chains, a
// shrunk file and reads that stop at the limit; then the task itself on a
// transcript that appears and grows.
#include "agent/claude/tail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent_printers.hpp"
#include "ipc/timestamp.hpp"
#include "runtime/pair.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/temp_dir.hpp"
#include "transcript_values.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::agent::testing::at;
using parlox::agent::testing::kTurnStart;
using parlox::agent::testing::parsed;
using namespace std::chrono_literals;
using parlox::agent::testing::drain;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Builds one transcript line with its newline. The content goes in as raw JSON, an empty stamp
// leaves the timestamp out, and extra is put in as it is, so it has to bring its own closing
// comma.
std::string line(std::string_view content, std::string_view stamp = kTurnStart, std::string_view extra = "") {
    std::string out = R"({"type":"assistant",)" + std::string(extra);
    if (!stamp.empty()) out += R"("timestamp":")" + std::string(stamp) + R"(",)";
    return out + R"("message":{"content":)" + std::string(content) + "}}\n";
}
std::string tool(std::string_view name) { return R"([{"type":"tool_use","name":")" + std::string(name) + R"("}])"; }
// The words are not escaped, so they must hold no quotes or backslashes.
std::string text(std::string_view said) { return R"([{"type":"text","text":")" + std::string(said) + R"("}])"; }

// Puts the carriage return before the last character, so the line must already end in a newline;
// on an empty string the position would wrap around.
std::string crlf(std::string l) {
    l.insert(l.size() - 1, "\r");
    return l;
}

const std::string kSpoken = "Looking. <spoken>Checking the tests first.</spoken>";

struct Fed {
    TranscriptTail tail;
    std::vector<TurnEvent> events;
};

Fed feed_all(const std::string& bytes, bool quiet = false) {
    auto [sink, events] = new_turn_sink();
    Fed out{TranscriptTail{.turn_started_at = at(kTurnStart), .quiet = quiet}, {}};
    feed_transcript_chunk(out.tail, TranscriptChunk{bytes, 0, false}, sink);
    out.events = drain(events);
    return out;
}

using Events = std::vector<TurnEvent>;

TEST(AgentClaudeTail, WhatTheLinesOfARunReport) {
    struct Case {
        std::string name;
        std::string bytes;
        bool quiet;
        Events expected;
    };
    const std::string spoken_then_tool = line(text(kSpoken)) + line(tool("Bash"));
    // A text with a spoken pair is held back until a tool follows. In the second case Bash reports
    // its phrase and then releases the held text, and Read finds nothing left to release. Grep and
    // Glob share a phrase, which is not repeated, so they give one event. The turn starts at
    // 10:00:00Z: 12:00:00+02:00 is the same instant and is taken, 09:59:59Z is not.
    const std::vector<Case> cases = {
        {"two tools with one phrase", line(tool("Grep")) + line(tool("Glob")), false,
         {TurnEvent::Progress{"Searching the code"}}},
        {"an interim once a tool follows, and only once", spoken_then_tool + line(tool("Read")), false,
         {TurnEvent::Progress{"Running a command"}, TurnEvent::Interim{kSpoken},
          TurnEvent::Progress{"Reading files"}}},
        {"text and tool in one line",
         line(R"([{"type":"text","text":")" + kSpoken + R"("},{"type":"tool_use","name":"Edit"}])"), false,
         {TurnEvent::Progress{"Editing files"}, TurnEvent::Interim{kSpoken}}},
        {"no tool after the text: nothing yet", line(text(kSpoken)), false, {}},
        {"a text without a spoken pair keeps the pending one",
         line(text(kSpoken)) + line(text("Just thinking.")) + line(tool("Bash")), false,
         {TurnEvent::Progress{"Running a command"}, TurnEvent::Interim{kSpoken}}},
        {"quiet: progress but no interim", spoken_then_tool, true, {TurnEvent::Progress{"Running a command"}}},
        {"one second before the start is left out, the start itself taken",
         line(tool("Bash"), "2026-03-01T09:59:59Z") + line(tool("Read"), kTurnStart), false,
         {TurnEvent::Progress{"Reading files"}}},
        {"another offset, the same instant", line(tool("Read"), "2026-03-01T12:00:00+02:00"), false,
         {TurnEvent::Progress{"Reading files"}}},
        {"side chains are left out", line(tool("Bash"), kTurnStart, R"("isSidechain":true,)"), false, {}},
        {"no timestamp, another type, bad JSON, blank texts",
         line(tool("Bash"), "") + R"({"type":"user","timestamp":"2026-03-01T10:00:00Z","message":{"content":)" +
             tool("Bash") + "}}\n{not json\n" + line(text("   ")),
         false, {}},
        {"a line of bad bytes, then a CRLF line", "\xff\xfe\n" + crlf(line(tool("Bash"))), false,
         {TurnEvent::Progress{"Running a command"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = feed_all(c.bytes, c.quiet);
        EXPECT_EQ(fed.events, c.expected);
        // All the inputs end in a newline, so the offset has to reach the end of the bytes, even
        // when lines were left out or could not be parsed.
        EXPECT_EQ(fed.tail.offset, c.bytes.rfind('\n') + 1);
    }
}

TEST(AgentClaudeTail, ALineCutMidWayIsTakenOnceWhenItsRestArrives) {
    auto [sink, events] = new_turn_sink();
    TranscriptTail tail{.turn_started_at = at(kTurnStart)};
    const std::string first = line(tool("Bash"));
    const std::string second = line(tool("Read"));
    // The first line is whole, but of the second only 20 bytes are there, without a newline, so
    // the offset may go no further than the end of the first.
    const std::string cut = first + second.substr(0, 20);
    feed_transcript_chunk(tail, TranscriptChunk{cut, 0, false}, sink);
    EXPECT_EQ(tail.offset, first.size());
    EXPECT_EQ(drain(events), Events{TurnEvent::Progress{"Running a command"}});

    // Nothing new but the same half line: nothing happens, the offset stays.
    feed_transcript_chunk(tail, TranscriptChunk{second.substr(0, 20), first.size(), false}, sink);
    EXPECT_EQ(tail.offset, first.size());
    EXPECT_TRUE(drain(events).empty());

    // The line comes again from its first byte, not from byte 20: an offset that had moved into
    // the half line would have lost its beginning.
    feed_transcript_chunk(tail, TranscriptChunk{second, first.size(), false}, sink);
    EXPECT_EQ(tail.offset, first.size() + second.size());
    EXPECT_EQ(drain(events), Events{TurnEvent::Progress{"Reading files"}});
}

TEST(AgentClaudeTail, AShrunkFileIsReadAgainFromTheStartWithoutItsPendingText) {
    TempDir dir;
    const fs::path file = dir.path() / "t.jsonl";
    auto [sink, events] = new_turn_sink();
    TranscriptTail tail{.turn_started_at = at(kTurnStart)};
    // This has to be longer than the rewrite below, so that the stored offset lies past the new
    // end of the file. The second text has no spoken pair and leaves the first one pending.
    write_file(file, line(text(kSpoken)) + line(text("More words.")));
    auto chunk = read_transcript_from(file, tail.offset);
    ASSERT_TRUE(chunk) << chunk.error();
    feed_transcript_chunk(tail, *chunk, sink);
    ASSERT_EQ(tail.pending_interim, kSpoken);

    // Rewritten shorter: read from 0, the pending text is gone.
    write_file(file, line(tool("Bash")));
    chunk = read_transcript_from(file, tail.offset);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->start, 0u);
    feed_transcript_chunk(tail, *chunk, sink);
    // Had the pending text survived, Bash would have released it as an interim here.
    EXPECT_EQ(drain(events), Events{TurnEvent::Progress{"Running a command"}});
    EXPECT_EQ(tail.offset, line(tool("Bash")).size());
}

TEST(AgentClaudeTail, ReadsStopAtTheLimitAndALineLongerThanOneReadIsPassedOver) {
    TempDir dir;
    const fs::path file = dir.path() / "t.jsonl";
    // With 300 letters inside, this line cannot fit in one read of 160 bytes, while a tool line
    // does.
    const std::string long_line = line(text(std::string(300, 'x')));
    write_file(file, line(tool("Bash")) + long_line + line(tool("Read")));
    auto [sink, events] = new_turn_sink();
    TranscriptTail tail{.turn_started_at = at(kTurnStart)};
    const std::uint64_t size = fs::file_size(file);
    // Feeding has to move the offset on even when a chunk holds no complete line, or this loop
    // would not end; the bound of 100 reads turns that into a failure.
    for (int reads = 0; tail.offset < size; ++reads) {
        ASSERT_LT(reads, 100) << "the tail does not move on";
        auto chunk = read_transcript_from(file, tail.offset, 160);
        ASSERT_TRUE(chunk) << chunk.error();
        EXPECT_LE(chunk->bytes.size(), 160u);
        feed_transcript_chunk(tail, *chunk, sink);
    }
    EXPECT_EQ(drain(events), (Events{TurnEvent::Progress{"Running a command"}, TurnEvent::Progress{"Reading files"}}));
}

TEST(AgentClaudeTail, AFifoOrAMissingFileIsAnErrorAtOnce) {
    TempDir dir;
    const fs::path fifo = dir.path() / "f.jsonl";
    // Nobody opens the other end, so a plain blocking open for reading would hang here instead of
    // failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto from_fifo = read_transcript_from(fifo, 0);
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error(), fifo.string() + " is not a regular file");
    const auto missing = read_transcript_from(dir.path() / "none.jsonl", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (dir.path() / "none.jsonl").string() + ": No such file or directory");
}

TEST(AgentClaudeTail, TheTaskFindsTheSessionsFileOnceItAppearsAndFollowsIt) {
    TempDir config;
    runtime::Runtime rt;
    ClaudeSetup setup;
    setup.pool = &rt.blocking();
    // Answers for the config folder alone, so lookups made through it find the temporary folder
    // and none of the machine's own settings.
    setup.env = [dir = config.path()](const std::string& name) -> std::optional<std::string> {
        if (name == "CLAUDE_CONFIG_DIR") return dir.string();
        return std::nullopt;
    };
    auto [sink, events] = new_turn_sink();
    TailInputs inputs{.period = 20ms,
                      .turn_started_at = at(kTurnStart),
                      .quiet = false,
                      .session = AgentSession{.session_id = "s-1"},
                      .sink = sink};
    // The task is given the session id but not the folder p, so it has to find the file by its
    // name.
    const fs::path file = config.path() / "projects" / "p" / "s-1.jsonl";

    // Folds two optionals into one: a timeout and an empty recv both give nullopt.
    auto next_event = [&]() -> runtime::Task<std::optional<TurnEvent>> {
        auto receiving = runtime::with_timeout(20s, events.recv());
        auto got = co_await std::move(receiving);
        co_return got ? *got : std::nullopt;
    };
    // Both lambdas are coroutines that reach their captures through the closure, so the closures
    // must outlive the tasks; as named locals they last until block_on has returned.
    auto script = [&]() -> runtime::Task<std::vector<TurnEvent>> {
        std::vector<TurnEvent> seen;
        // A few ticks find nothing; then the file appears.
        co_await runtime::sleep_for(60ms);
        fs::create_directories(file.parent_path());
        write_file(file, line(text(kSpoken)) + line(tool("Bash")));
        for (int i = 0; i < 2; ++i) {
            auto e = co_await next_event();
            // An event that did not come is skipped, so it shows up as a short list in the final
            // comparison.
            if (e) seen.push_back(*e);
        }
        // The temporary stream closes at the end of the statement, which flushes the line before
        // the wait begins. Appending keeps the lines already read, so the file grows and the
        // stored offset still fits it.
        std::ofstream(file, std::ios::app) << line(tool("Read"));
        auto e = co_await next_event();
        if (e) seen.push_back(*e);
        co_return seen;
    };
    // The tail runs beside the script, which writes the file and collects the events, so both have
    // to make progress on the same runtime.
    auto racing = runtime::first_of(tail_claude_transcript(setup, std::move(inputs)), script());
    auto ended = rt.block_on(std::move(racing));
    ASSERT_TRUE(ended.b);
    EXPECT_EQ(*ended.b, (Events{TurnEvent::Progress{"Running a command"}, TurnEvent::Interim{kSpoken},
                                TurnEvent::Progress{"Reading files"}}));
}

}  // namespace
