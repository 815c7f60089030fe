// The record of turns started without a scope: its file, read strictly, and
// what a later start finds of a recorded turn among real processes (its
// child, what stayed in its group, a pid that another program took).

#include "agent/process/direct_turns.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::testing::ChildProcess;
using parlox::testing::eventually;
using parlox::testing::TempDir;

namespace {

TEST(DirectTurnsFile, WrittenAsItIsReadAndReadStrictly) {
    const std::vector<DirectTurn> turns = {{"coder", {4711, 123456789}, "0a1b-boot", "5e"}, {"web", {99, 7}, "", ""}};
    const std::string text = direct_turns_json(turns);
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"turns\": [\n    {\n      \"agent\": \"coder\",\n      \"pid\": 4711,\n"
              "      \"start_time\": 123456789,\n      \"boot\": \"0a1b-boot\",\n      \"mark\": \"5e\"\n    },\n"
              "    {\n      \"agent\": \"web\",\n      \"pid\": 99,\n      \"start_time\": 7,\n      \"boot\": \"\",\n"
              "      \"mark\": \"\"\n    }\n  ]\n}\n");
    EXPECT_EQ(parse_direct_turns(text), turns);

    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"version":1,"turns":[],"later":true})", true},
        {R"({"version":1,"turns":[{"agent":"a","pid":5,"start_time":1,"boot":"b","extra":0}]})", true},
        // Written before marks: read, and never proven the turn's.
        {R"({"version":1,"turns":[{"agent":"a","pid":5,"start_time":1,"boot":"b"}]})", true},
        {R"({"version":1,"turns":[{"agent":"a","pid":5,"start_time":1,"boot":"b","mark":7}]})", false},
        {R"({"turns":[]})", false},
        {R"({"version":1,"turns":[{"agent":"a","pid":1,"start_time":1,"boot":"b"}]})", false},  // never pid 1
        {R"({"version":1,"turns":[{"agent":"a","pid":-5,"start_time":1,"boot":"b"}]})", false},
        {R"({"version":1,"turns":[{"agent":"a","start_time":1,"boot":"b"}]})", false},
        {R"({"version":1,"turns":{}})", false},
        {"not json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_direct_turns(c.text).has_value(), c.valid) << c.text;
    const std::string mark = new_turn_mark();
    EXPECT_EQ(mark.size(), 32u);
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos) << mark;
    EXPECT_NE(new_turn_mark(), mark);
}

TEST(DirectTurnsFile, BesideAgentsJson) {
    EXPECT_EQ(direct_turns_path("/home/u/.local/share/parlox/agents.json"),
              "/home/u/.local/share/parlox/turn-processes.json");
}

constexpr const char* kMark = "0123456789abcdef0123456789abcdef";

// A child that leads its own group and session, as a turn child leads its
// group, started with the turn's mark or without one.
std::unique_ptr<ChildProcess> group_leader(const std::string& script, bool marked = true) {
    std::vector<std::string> argv = {"setsid", "env"};
    if (marked) argv.push_back(std::string(kTurnMarkVariable) + "=" + kMark);
    argv.insert(argv.end(), {"sh", "-c", script});
    return std::make_unique<ChildProcess>(ChildProcess::Options{.argv = std::move(argv)});
}

DirectTurn recorded(pid_t pid, std::int64_t start_shift = 0) {
    const auto status = read_process_status("/proc", pid);
    if (!status) throw std::runtime_error("process " + std::to_string(pid) + " is not there");
    return DirectTurn{"coder", {pid, status->start_time + start_shift}, current_boot_id(), kMark};
}

// The whole group goes with the test, also when an expectation throws.
struct GroupEnd {
    pid_t group;
    ~GroupEnd() { ::kill(-group, SIGKILL); }
};

TEST(DirectTurnLeftovers, OnlyTheTurnsOwnProcessesCountAsLeft) {
    TempDir dir;
    const std::string go = (dir / "go").string();
    // The leader puts a member in the background and waits for "go".
    auto leader = group_leader("sleep 300 & echo $! > " + (dir / "member").string() + "; while [ ! -e " + go +
                               " ]; do sleep 0.02; done");
    GroupEnd group_end{leader->pid()};
    // The file exists from the shell's redirection on, a moment before the pid is in it.
    ASSERT_TRUE(eventually([&] { return parlox::testing::read_file(dir / "member").ends_with('\n'); }));
    const DirectTurn turn = recorded(leader->pid());
    const pid_t member = std::stoi(parlox::testing::read_file(dir / "member"));

    EXPECT_EQ(leftover_of("/proc", turn), Leftover::Ours);
    // Both, and the leader's own short sleeps of the moment.
    const auto found = turn_processes("/proc", turn);
    EXPECT_NE(std::ranges::find(found, leader->pid()), found.end());
    EXPECT_NE(std::ranges::find(found, member), found.end());
    // Another start time: the pid is someone else's, whatever its group holds.
    EXPECT_EQ(leftover_of("/proc", recorded(leader->pid(), 1)), Leftover::Reused);
    EXPECT_EQ(leftover_of("/proc", recorded(leader->pid(), -1)), Leftover::Reused);
    // Another mark, or none (a file from before marks): not the turn's.
    for (const std::string other : {"ffffffffffffffffffffffffffffffff", ""}) {
        DirectTurn unproven = turn;
        unproven.mark = other;
        EXPECT_EQ(leftover_of("/proc", unproven), Leftover::Foreign) << other;
        EXPECT_TRUE(turn_processes("/proc", unproven).empty()) << other;
    }

    // The leader gone, what stayed in its group is still the turn's...
    parlox::testing::write_file(go, "");
    ASSERT_TRUE(leader->wait(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(parlox::testing::process_alive(member));
    EXPECT_EQ(leftover_of("/proc", turn), Leftover::Ours);
    EXPECT_EQ(turn_processes("/proc", turn), std::vector<pid_t>{member});
    // ...unless it is older than the turn: then the group is not the turn's.
    DirectTurn later = turn;
    later.leader.start_time = read_process_status("/proc", member)->start_time + 1;
    EXPECT_EQ(leftover_of("/proc", later), Leftover::Foreign);

    ::kill(member, SIGKILL);
    ASSERT_TRUE(eventually([&] { return leftover_of("/proc", turn) == Leftover::Gone; }));
}

TEST(DirectTurnLeftovers, AGroupThatHoldsAnotherProgramsProcessesIsNotTheTurns) {
    // A group of that id, its processes without the mark, its leader gone:
    // what a reused group id looks like (`cat file | less` after cat ends).
    TempDir dir;
    auto leader = group_leader("sleep 300 & echo $! > " + (dir / "member").string(), false);
    GroupEnd group_end{leader->pid()};
    const DirectTurn turn = recorded(leader->pid());
    ASSERT_TRUE(leader->wait(std::chrono::seconds(10)).has_value());
    const pid_t member = std::stoi(parlox::testing::read_file(dir / "member"));
    ASSERT_TRUE(parlox::testing::process_alive(member));
    EXPECT_EQ(leftover_of("/proc", turn), Leftover::Foreign);
    EXPECT_TRUE(turn_processes("/proc", turn).empty());
}

}  // namespace
