// The Claude Code command runner, session list and `claude stop`, against
// the fake claude of fixtures/fake-claude.sh.
#include "agent/claude/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "agent_printers.hpp"
#include "fake_claude.hpp"
#include "fake_service_manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// gtest builds a new fixture for each test, so they all start with their own runtime, fake and
// agent. Members are built in the order they are declared, and setup_ is made from both rt_ and
// fake_, so those two must stay above it.
class AgentClaudeCommands : public ::testing::Test {
public:
    // Drives a task to its end on rt_ and returns its value. The default of 60 s lies far above
    // the 5 s list limit, so a slow list runs into its own limit and not into this one.
    template <typename T>
    T on_loop(runtime::Task<T> body, std::chrono::seconds limit = 60s) {
        return run_on(rt_, std::move(body), limit);
    }

    SessionListResult list(const config::ResolvedAgent& agent) {
        return on_loop(list_claude_sessions(*setup_, agent, setup_->timings.claude_list_limit));
    }

    runtime::Runtime rt_;
    FakeClaude fake_;
    std::shared_ptr<ClaudeSetup> setup_ = fake_.setup(rt_.blocking());
    std::shared_ptr<config::ResolvedAgent> agent_ = fake_.agent();
};

TEST_F(AgentClaudeCommands, AListThatOutlivesItsLimitIsKilledAndNamesTheCommand) {
    fake_.set("list-sleep", "60");
    const auto started = Clock::now();
    const auto result = list(*agent_);
    // The limit is 5 s and the fake would sleep for 60 s; 30 s leaves room for a slow machine but
    // is too short to sit out the sleep.
    EXPECT_LT(Clock::now() - started, 30s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Agent 'helper': `" + agent_->command + " agents` did not finish in 5 seconds");
    // The pid goes to group_alive below, so the check rests on the fake leading a process group of
    // its own, with the sleep it started in that group.
    const pid_t fake_pid = std::stoi(fake_.get("agents-pid").value());
    bool gone = false;
    // Killed processes may take a moment to vanish after the list returns, so this looks again
    // every 10 ms for up to 20 s.
    for (const auto until = Clock::now() + 20s; !gone && Clock::now() < until; ::usleep(10'000)) {
        gone = !group_alive(fake_pid);
    }
    EXPECT_TRUE(gone) << "the fake and its sleep are gone";
}

TEST_F(AgentClaudeCommands, ARunThatCannotStartSaysWhy) {
    auto gone = fake_.agent();
    gone->dir = fake_.work() / "gone";
    // Whatever the spawn reports, a missing folder is told as such.
    for (const std::string& command : {agent_->command, (fake_.work() / "no-claude").string()}) {
        gone->command = command;
        const auto result = list(*gone);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Agent 'helper': its dir " + gone->dir.string() + " does not exist.");
    }

    // This needs a config apart from the one changed above: with the missing dir still in it, the
    // folder would be reported and not the command.
    auto missing = fake_.agent();
    missing->command = (fake_.work() / "no-claude").string();
    const auto result = list(*missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Agent 'helper': `" + missing->command +
                                  "` was not found. Install Claude Code, or set command in [[agents]] to its full "
                                  "path (a systemd user service may not have ~/.local/bin on PATH).");
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(AgentClaudeCommands, TheChildGetsNoMarkersOfAnEnclosingSessionNorParloxVariables) {
    ASSERT_TRUE(list(*agent_));
    const auto env = file_lines(fake_.dir() / "env");
    // An empty file would let the loop below pass without checking a single variable.
    ASSERT_FALSE(env.empty());
    for (const auto& line : env) {
        EXPECT_FALSE(line.starts_with("CLAUDECODE=")) << line;
        EXPECT_FALSE(line.starts_with("CLAUDE_CODE_ENTRYPOINT=")) << line;
        EXPECT_FALSE(line.starts_with("PARLOX_")) << line;
    }
    // Other variables still have to reach the child, and a count of exactly 1 also rules out one
    // that is passed twice.
    EXPECT_EQ(std::ranges::count(env, "KEEP_ME=1"), 1);
    EXPECT_EQ(std::ranges::count(env, "HOME=" + fake_.work().string()), 1);
    EXPECT_EQ(fake_.calls(), std::vector<std::string>{"agents --json --all"});
}

// A reader sees the end of a pipe only when the last writer has closed it. The fake itself is done
// early, but its grandchild keeps the pipes open, so the runner has to go by the child's exit and
// must not wait for the pipes to end.
TEST_F(AgentClaudeCommands, AGrandchildHoldingThePipesCostsOnlyTheShortDrain) {
    fake_.set("list-grandchild", "");
    fake_.set("state", R"([{"id":"b1","pid":7}])");
    const auto started = Clock::now();
    const auto result = list(*agent_);
    // The grandchild keeps the pipes for 30 s; the limit is 5 s.
    EXPECT_LT(Clock::now() - started, 4s);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 1u);
    // Shows that the grandchild was really started; without it the timing would prove nothing.
    EXPECT_TRUE(fake_.get("grandchild"));
}

TEST_F(AgentClaudeCommands, AFailedListAndTextBeforeTheListThroughTheFake) {
    fake_.set("list-prefix", "Claude Code 2.1 (3 sessions)\n");
    fake_.set("state", R"([{"id":"b1","kind":"background","pid":12,"state":"working"}])");
    const auto listed = list(*agent_);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(find_session_entry(*listed, "b1")->pid, 12);

    // The prefix and the state from above stay set, so the exit code is what separates this run
    // from the one that just succeeded. The message does not carry the 3.
    fake_.set("list-exit", "3");
    const auto failed = list(*agent_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "`claude agents --json --all` failed: ");
}

TEST(AgentClaudeList, TheListIsTheOneArrayFromTheFirstBracket) {
    struct Case {
        std::string out;
        std::optional<std::size_t> entries;
        std::string error_start;
    };
    // Text before the first bracket is skipped and whitespace may follow the array, but nothing
    // else. The second case counts 3 because numbers and strings are elements too. In the case
    // with two arrays the first fills columns 1 and 2 and a space is column 3, so the stray
    // bracket stands at column 4.
    const std::vector<Case> cases = {
        {"Loading sessions…\n[]\n", 0, ""},
        {"[{\"id\":\"a\"}, 3, \"x\"]  \n\t", 3, ""},
        {"{\"id\":\"b1\"}\n", std::nullopt, "`claude agents --json` printed no JSON list"},
        {"", std::nullopt, "`claude agents --json` printed no JSON list"},
        {"[{\"id\":\"b1\"}", std::nullopt, "`claude agents --json` printed invalid JSON: "},
        {"[] []", std::nullopt, "`claude agents --json` printed invalid JSON: trailing characters at line 1 column 4"},
        {"[]\ndone", std::nullopt, "`claude agents --json` printed invalid JSON: "},
    };
    for (const auto& c : cases) {
        const auto result = parse_session_list(c.out);
        if (c.entries) {
            ASSERT_TRUE(result) << c.out << ": " << result.error();
            EXPECT_EQ(result->size(), *c.entries) << c.out;
        } else {
            ASSERT_FALSE(result) << c.out;
            EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.out << ": " << result.error();
        }
    }
}

SessionList list_of(std::string_view text) { return parse_session_list(text).value(); }

TEST(AgentClaudeList, AnEntryIsTheFirstNonInteractiveRunOfThatId) {
    // The bare string, the 5 and the entry with a numeric id are passed over, then the interactive
    // run, then b2. The element with pid 3 is taken, since a kind of 7 is not the string
    // interactive, and it wins over the later one with pid 4.
    const auto list = list_of(R"([
        "b1", 5, {"id": 1},
        {"id": "b1", "kind": "interactive", "pid": 1},
        {"id": "b2", "pid": 2},
        {"id": "b1", "kind": 7, "pid": 3, "sessionId": "s-1", "state": "blocked", "waitingFor": "approval", "status": "busy"},
        {"id": "b1", "pid": 4}
    ])");
    const auto entry = find_session_entry(list, "b1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (SessionEntry{"s-1", "blocked", "approval", 3, true, true}));
    EXPECT_FALSE(find_session_entry(list, "b9"));
    EXPECT_FALSE(find_session_entry(list_of(R"([{"id":"b1","kind":"interactive"}])"), "b1"));
}

TEST(AgentClaudeList, OnlyAPlainIntegerPidIsAPid) {
    struct Case {
        std::string pid;
        std::optional<std::int32_t> value;
        bool has_pid;
    };
    // Presence and value are told apart: null counts as no pid, while a string, a negative number
    // or an object is a pid that is there but has no usable value. The range ends at 2147483647,
    // the largest signed 32-bit number; 4294967296 would become 0 if it were just cut to 32 bits.
    const std::vector<Case> cases = {
        {"0", 0, true},
        {"2147483647", 2147483647, true},
        {"null", std::nullopt, false},
        {"\"12\"", std::nullopt, true},
        {"-1", std::nullopt, true},
        {"2147483648", std::nullopt, true},
        {"4294967296", std::nullopt, true},
        {"12.0", std::nullopt, true},
        {"{}", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto entry = find_session_entry(list_of(R"([{"id":"b1","pid":)" + c.pid + "}]"), "b1");
        ASSERT_TRUE(entry) << c.pid;
        EXPECT_EQ(entry->pid, c.value) << c.pid;
        EXPECT_EQ(entry->has_pid, c.has_pid) << c.pid;
    }
    EXPECT_FALSE(find_session_entry(list_of(R"([{"id":"b1"}])"), "b1")->has_pid);
    // A session id that would read as an option is not taken.
    EXPECT_FALSE(find_session_entry(list_of(R"([{"id":"b1","sessionId":"--help"}])"), "b1")->session_id);
}

TEST(AgentClaudeList, WhatARunDoes) {
    struct Case {
        std::string element;
        EntryState state;
        Activity activity;
    };
    // Without a pid a run is Ended even when its state says working or blocked, and Ended keeps
    // that word. With a pid the state decides, compared by exact case, so a capital Working is
    // Other. A pid of "x" still counts as present. A busy status makes a Done or Other run
    // Working, but not a stopped one.
    const std::vector<Case> cases = {
        {R"({"id":"b1","state":"working"})", EntryState::Ended{"working"}, Activity::Idle},
        {R"({"id":"b1","pid":null,"state":"blocked"})", EntryState::Ended{"blocked"}, Activity::Idle},
        {R"({"id":"b1","pid":5})", EntryState::Other{}, Activity::Idle},
        {R"({"id":"b1","pid":5,"status":"busy"})", EntryState::Other{}, Activity::Working},
        {R"({"id":"b1","pid":5,"state":"working"})", EntryState::Working{}, Activity::Working},
        {R"({"id":"b1","pid":"x","state":"working"})", EntryState::Working{}, Activity::Working},
        {R"({"id":"b1","pid":5,"state":"blocked","waitingFor":"permission"})", EntryState::Blocked{"permission"},
         Activity::Blocked},
        {R"({"id":"b1","pid":5,"state":"blocked"})", EntryState::Blocked{std::nullopt}, Activity::Blocked},
        {R"({"id":"b1","pid":5,"state":"done","status":"busy"})", EntryState::Done{}, Activity::Working},
        {R"({"id":"b1","pid":5,"state":"done","status":"idle"})", EntryState::Done{}, Activity::Idle},
        {R"({"id":"b1","pid":5,"state":"stopped","status":"busy"})", EntryState::Ended{"stopped"}, Activity::Idle},
        {R"({"id":"b1","pid":5,"state":"failed"})", EntryState::Ended{"failed"}, Activity::Idle},
        {R"({"id":"b1","pid":5,"state":"Working"})", EntryState::Other{}, Activity::Idle},
    };
    for (const auto& c : cases) {
        const auto entry = find_session_entry(list_of("[" + c.element + "]"), "b1");
        EXPECT_EQ(classify_entry(entry), c.state) << c.element;
        EXPECT_EQ(entry_activity(entry), c.activity) << c.element;
    }
    EXPECT_EQ(classify_entry(std::nullopt), EntryState(EntryState::NotListed{}));
    EXPECT_EQ(entry_activity(std::nullopt), Activity::Idle);
}

TEST_F(AgentClaudeCommands, StopSaysWhatClaudeSaidAndNeverPassesAnOption) {
    LogCapture log("parloxd::agent=debug");
    EXPECT_TRUE(on_loop(stop_claude_session(*setup_, *agent_, "b1")));
    EXPECT_TRUE(log.contains("agent 'helper': stopped bg b1"));

    fake_.set("stop-fails", "");
    const auto failed = on_loop(stop_claude_session(*setup_, *agent_, "b2"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "`claude stop b2` failed: no run b2");

    // Claude could read the first of these as an option. Both ids are turned down before a process
    // starts, as the calls below show: they hold b1 and the failed b2, and nothing else.
    EXPECT_FALSE(on_loop(stop_claude_session(*setup_, *agent_, "--all")));
    EXPECT_FALSE(on_loop(stop_claude_session(*setup_, *agent_, "")));
    EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"stop b1", "stop b2"}));
}

}  // namespace
