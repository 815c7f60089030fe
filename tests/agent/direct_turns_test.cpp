// The record of turns started without a scope: its file, read strictly, and
// what a later start finds of a recorded turn among real processes (its
// child, what stayed in its group, a pid that another program took).

#include "agent/process/direct_turns.hpp"

#include <gtest/gtest.h>
#include <signal.h>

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
    const std::vector<DirectTurn> turns = {{"coder", {4711, 123456789}, "0a1b-boot"}, {"web", {99, 7}, ""}};
    const std::string text = direct_turns_json(turns);
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"turns\": [\n    {\n      \"agent\": \"coder\",\n      \"pid\": 4711,\n"
              "      \"start_time\": 123456789,\n      \"boot\": \"0a1b-boot\"\n    },\n    {\n      \"agent\": \"web\",\n"
              "      \"pid\": 99,\n      \"start_time\": 7,\n      \"boot\": \"\"\n    }\n  ]\n}\n");
    EXPECT_EQ(parse_direct_turns(text), turns);

    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"version":1,"turns":[],"later":true})", true},
        {R"({"version":1,"turns":[{"agent":"a","pid":5,"start_time":1,"boot":"b","extra":0}]})", true},
        {R"({"turns":[]})", false},
        {R"({"version":1,"turns":[{"agent":"a","pid":1,"start_time":1,"boot":"b"}]})", false},  // never pid 1
        {R"({"version":1,"turns":[{"agent":"a","pid":-5,"start_time":1,"boot":"b"}]})", false},
        {R"({"version":1,"turns":[{"agent":"a","start_time":1,"boot":"b"}]})", false},
        {R"({"version":1,"turns":{}})", false},
        {"not json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_direct_turns(c.text).has_value(), c.valid) << c.text;
}

TEST(DirectTurnsFile, BesideAgentsJson) {
    EXPECT_EQ(direct_turns_path("/home/u/.local/share/parlox/agents.json"),
              "/home/u/.local/share/parlox/turn-processes.json");
}

// A child that leads its own group and session, as a turn child leads its group.
std::unique_ptr<ChildProcess> group_leader(const std::string& script) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{.argv = {"setsid", "sh", "-c", script}});
}

DirectTurn recorded(pid_t pid, std::int64_t start_shift = 0) {
    const auto status = read_process_status("/proc", pid);
    if (!status) throw std::runtime_error("process " + std::to_string(pid) + " is not there");
    return DirectTurn{"coder", {pid, status->start_time + start_shift}, current_boot_id()};
}

TEST(DirectTurnLeftovers, OnlyTheTurnsOwnProcessesCountAsLeft) {
    TempDir dir;
    const std::string go = (dir / "go").string();
    // The leader puts a member in the background and waits for "go".
    auto leader = group_leader("sleep 300 & echo $! > " + (dir / "member").string() + "; while [ ! -e " + go +
                               " ]; do sleep 0.02; done");
    // The whole group goes with the test, also when an expectation throws.
    struct GroupEnd {
        pid_t group;
        ~GroupEnd() { ::kill(-group, SIGKILL); }
    } group_end{leader->pid()};
    // The file exists from the shell's redirection on, a moment before the pid is in it.
    ASSERT_TRUE(eventually([&] { return parlox::testing::read_file(dir / "member").ends_with('\n'); }));
    const DirectTurn turn = recorded(leader->pid());
    const pid_t member = std::stoi(parlox::testing::read_file(dir / "member"));

    EXPECT_EQ(leftover_of("/proc", turn), Leftover::Ours);
    // Another start time: the pid is someone else's, whatever its group holds.
    EXPECT_EQ(leftover_of("/proc", recorded(leader->pid(), 1)), Leftover::Reused);
    EXPECT_EQ(leftover_of("/proc", recorded(leader->pid(), -1)), Leftover::Reused);

    // The leader gone, what stayed in its group is still the turn's...
    parlox::testing::write_file(go, "");
    ASSERT_TRUE(leader->wait(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(parlox::testing::process_alive(member));
    EXPECT_EQ(leftover_of("/proc", turn), Leftover::Ours);
    // ...unless it is older than the turn: then the group is not the turn's.
    DirectTurn later = turn;
    later.leader.start_time = read_process_status("/proc", member)->start_time + 1;
    EXPECT_EQ(leftover_of("/proc", later), Leftover::Gone);

    ::kill(member, SIGKILL);
    ASSERT_TRUE(eventually([&] { return leftover_of("/proc", turn) == Leftover::Gone; }));
}

}  // namespace
