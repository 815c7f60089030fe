/*
 * Pins down, byte for byte, the text the command line prints for daemon replies, both plain and
 * with terminal escape sequences. The formatters for activity, history, agents and recording
 * status are called directly, and format_reply is checked for whole replies. Tests that print
 * clock times use a fixture that changes the process-wide TZ variable for one test and then puts
 * it back.
 */
#include "cli/reply_printing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace parlox::cli {
namespace {

using ipc::ActivityState;
using ipc::AgentInfo;
using ipc::AgentPhase;
using ipc::HistoryEntry;
using ipc::LocalTime;
using ipc::RecordingStatus;

// Two hours ahead of UTC all year, so the expected wall-clock times are fixed.
class FixedZone : public ::testing::Test {
protected:
    // POSIX writes TZ offsets with the sign reversed: XST-2 lies east of UTC, so 08:00Z prints as
    // 10:00. The tzset call makes the C library take up the new value.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string before setenv runs, because the pointer from getenv may not outlive
        // a change to the variable.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "XST-2", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The instant of `text`, whatever offset it was written with.
    static LocalTime at(const std::string& text) {
        auto t = LocalTime::parse_rfc3339_fixed(text);
        // Not fatal, since ASSERT_TRUE cannot be used in a function that returns a value. On a bad
        // text the test is marked failed and goes on with a default time.
        EXPECT_TRUE(t) << text;
        return t ? *t : LocalTime{};
    }

private:
    // Empty when TZ was not set at all, in which case TearDown removes the variable instead of
    // setting it to a blank value.
    std::optional<std::string> saved_;
};

TEST(ActivityLabel, PlainAndStyled) {
    EXPECT_EQ(format_activity_state(ActivityState::Transcribing, false), "transcribing");
    // Bold comes first, then the colour, and a single reset closes both. Idle, below, is bold
    // without a colour.
    EXPECT_EQ(format_activity_state(ActivityState::Transcribing, true), "\x1b[1m\x1b[33mtranscribing\x1b[0m");
    EXPECT_EQ(format_activity_state(ActivityState::Idle, true), "\x1b[1midle\x1b[0m");
    EXPECT_EQ(format_activity_state(ActivityState::Recording, true), "\x1b[1m\x1b[32mrecording\x1b[0m");
    EXPECT_EQ(format_activity_state(ActivityState::Synthesizing, true), "\x1b[1m\x1b[36msynthesizing\x1b[0m");
    EXPECT_EQ(format_activity_state(ActivityState::Speaking, true), "\x1b[1m\x1b[32mspeaking\x1b[0m");
}

TEST_F(FixedZone, HistoryBlocksInLocalTime) {
    // The second entry is 08:30:05 in UTC and so prints as 10:30:05. Its own two leading blanks
    // follow the two of the indent, and 12.34 seconds is shown with one decimal.
    const std::vector<HistoryEntry> entries{
        {at("2026-03-01T08:00:00Z"), "hello world", "groq", "en", 2.0},
        // Written with another offset: the same rule applies to the instant.
        {at("2026-03-01T13:30:05+05:00"), "  second  ", "local-whisper", "auto", 12.34},
    };
    EXPECT_EQ(format_history_entries(entries, false),
              "2026-03-01 10:00:00  [groq | en | 2.0s]\n"
              "  hello world\n"
              "\n"
              "2026-03-01 10:30:05  [local-whisper | auto | 12.3s]\n"
              "    second  \n"
              "\n");
    // The time and the bracket are dimmed separately; the blanks between them and the transcribed
    // text stay unstyled.
    EXPECT_EQ(format_history_entries({entries[0]}, true),
              "\x1b[2m2026-03-01 10:00:00\x1b[0m  \x1b[2m[groq | en | 2.0s]\x1b[0m\n"
              "  hello world\n"
              "\n");
}

TEST(HistoryReply, EmptyListSaysSoOnce) {
    EXPECT_EQ(format_reply(ipc::reply::History{}, false), "No transcription history.\n");
}

TEST_F(FixedZone, HistoryReplySaysHowManyOlderEntriesItLeftOut) {
    const HistoryEntry e{at("2026-03-01T08:00:00Z"), "hello world", "groq", "en", 2.0};
    EXPECT_EQ(format_reply(ipc::reply::History{{e}, 4999}, false),
              "2026-03-01 10:00:00  [groq | en | 2.0s]\n"
              "  hello world\n"
              "\n"
              "… older entries not shown: 4999\n");
    // With no entry to show but 3 left out, the sentence about an empty history would be untrue,
    // so only the count appears.
    EXPECT_EQ(format_reply(ipc::reply::History{{}, 3}, false), "… older entries not shown: 3\n");
}

TEST(AgentsTable, ColumnsAndLastCell) {
    const std::vector<AgentInfo> agents{
        {"c", "claude", AgentPhase::Working, "sess-1", std::nullopt},
        {"reviewers", "opencode-x", AgentPhase::NeedsYou, "sess-2", "bg-7"},
        {"x", "codex", AgentPhase::Idle, std::nullopt, std::nullopt},
    };
    // Columns are two blanks apart. The last cell prefers the fifth field, so bg-7 hides sess-2;
    // next comes the session, and a dash if both are absent.
    EXPECT_EQ(format_agents(agents, false),
              "c          claude      working    sess-1\n"
              "reviewers  opencode-x  needs-you  bg-7\n"
              "x          codex       idle       -\n");
    // Narrow names: the columns keep their minimum widths of 4 and 7.
    EXPECT_EQ(format_agents({{"a", "cx", AgentPhase::Idle, std::nullopt, std::nullopt},
                             {"b", "cl", AgentPhase::Idle, "s", std::nullopt}},
                            false),
              "a     cx       idle       -\n"
              "b     cl       idle       s\n");
    // Styling wraps the filled phase cell, blanks included.
    EXPECT_EQ(format_agents({agents[0]}, true), "c     claude   \x1b[1m\x1b[33mworking  \x1b[0m  sess-1\n");
    // The five blanks that fill idle to 9 characters are added before the styling, so escape bytes
    // do not count towards the width.
    EXPECT_EQ(format_agents({agents[2]}, true), "x     codex    \x1b[1midle     \x1b[0m  -\n");
    EXPECT_EQ(format_agents({}, false), "No agents configured. Add an [[agents]] entry to config.toml.\n");
}

TEST(AgentsTable, WidthInBytesFillingInCharacters) {
    // "żółw" is 4 characters in 7 bytes: the column is 7 wide, and the name
    // itself gets 3 blanks.
    const std::vector<AgentInfo> agents{{"żółw", "claude", AgentPhase::Idle, std::nullopt, std::nullopt},
                                        {"ab", "claude", AgentPhase::Idle, std::nullopt, std::nullopt}};
    EXPECT_EQ(format_agents(agents, false),
              "żółw     claude   idle       -\n"
              "ab       claude   idle       -\n");
}

TEST_F(FixedZone, RecordingStatusLine) {
    RecordingStatus idle;
    idle.id = "r1";
    idle.title = "Standup";
    idle.queued = {"a", "b"};
    // Id and title are set but not shown while idle. The line has no line break at its end, unlike
    // the history and agents output.
    EXPECT_EQ(format_recording_status(idle, false), "Idle  (2 queued)");
    EXPECT_EQ(format_recording_status(idle, true), "\x1b[1mIdle\x1b[0m  (2 queued)");

    RecordingStatus rec;
    rec.phase = ipc::RecordingPhase::Recording;
    rec.started_at = at("2026-03-01T07:05:59Z");
    rec.title = "Planning";
    rec.id = "2026-03-01-planning";
    // 07:05:59 in UTC becomes 09:05: the seconds are cut off, not rounded.
    EXPECT_EQ(format_recording_status(rec, false), "Recording since 09:05 (Planning)  id 2026-03-01-planning");
    EXPECT_EQ(format_recording_status(rec, true),
              "\x1b[1m\x1b[32mRecording\x1b[0m since 09:05 (Planning)  id 2026-03-01-planning");
    rec.title = "";
    rec.started_at.reset();
    // An empty title drops its parentheses and a missing start drops the "since" part, while the
    // id stays.
    EXPECT_EQ(format_recording_status(rec, false), "Recording  id 2026-03-01-planning");

    RecordingStatus busy;
    busy.phase = ipc::RecordingPhase::Processing;
    busy.summarizing = true;
    busy.waiting = {"x1", "x2"};
    busy.started_at = at("2026-03-01T07:05:59Z");  // shown only while recording
    // The summarizing flag changes only the word, as the phase is still Processing. Waiting
    // recordings are listed, whereas queued ones are only counted.
    EXPECT_EQ(format_recording_status(busy, false), "Summarizing  (2 waiting for the network: x1, x2)");
    busy.summarizing = false;
    EXPECT_EQ(format_recording_status(busy, true),
              "\x1b[1m\x1b[33mProcessing\x1b[0m  (2 waiting for the network: x1, x2)");
}

TEST(ReplyText, EachKindOnStandardOutput) {
    EXPECT_EQ(format_reply(ipc::reply::Ok{ActivityState::Transcribing}, false), "transcribing\n");
    EXPECT_EQ(format_reply(ipc::reply::Info{}, false), "unknown\n");
    ipc::reply::Info info;
    info.info.state = ActivityState::Speaking;
    EXPECT_EQ(format_reply(info, false), "speaking\n");
    EXPECT_EQ(format_reply(ipc::reply::Profile{"work", false, {}}, false), "already on work\n");
    EXPECT_EQ(format_reply(ipc::reply::Profile{"work", true, {}}, false), "switching to work\n");
    EXPECT_EQ(format_reply(ipc::reply::Profile{"base", true, {"a", "b"}}, false),
              "switching to base (skipped a, b: they do not load)\n");
    // Only the text goes to this output; the file name and both flags leave no trace in it.
    EXPECT_EQ(format_reply(ipc::reply::Transcript{"the text", "a.wav", false, false}, false), "the text\n");
    EXPECT_EQ(format_reply(ipc::reply::Agents{}, false),
              "No agents configured. Add an [[agents]] entry to config.toml.\n");
}

}  // namespace
}  // namespace parlox::cli
