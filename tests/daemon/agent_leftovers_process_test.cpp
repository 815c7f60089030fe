// parloxd without a systemd user manager, so that agent turns start
// directly: a turn child deaf to SIGINT and SIGTERM and its grandchild are
// ended by the next start after parloxd was killed, while a process that
// took a recorded pid is left alone; a grandchild that holds a finished
// turn's pipes ends with the turn.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "agent/process/direct_turns.hpp"
#include "agent/store.hpp"
#include "agent/process/turn_scope.hpp"
#include "daemon_fixture.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_programs.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::ChildProcess;
using parlox::testing::eventually;
using parlox::testing::process_alive;
using parlox::testing::read_file;
using parlox::testing::kNoUserBusSystemdRun;
using parlox::testing::write_file;
using parlox::testing::write_program;

// Reads its prompt; then, as the files in $FAKE_RECORD say, stays for good
// with a grandchild, both deaf to SIGINT and SIGTERM ("stubborn"), or
// answers and leaves a grandchild on its pipes ("linger").
constexpr const char* kFakeCodex = R"(#!/bin/sh
rec=$FAKE_RECORD
cat > /dev/null
if [ -e "$rec/stubborn" ]; then
    trap '' INT TERM
    sh -c 'while :; do sleep 1; done' &
    echo $! > "$rec/grandchild.tmp" && mv "$rec/grandchild.tmp" "$rec/grandchild"
    echo $$ > "$rec/child.tmp" && mv "$rec/child.tmp" "$rec/child"
    while :; do sleep 1; done
fi
if [ -e "$rec/linger" ]; then
    sleep 300 &
    echo $! > "$rec/grandchild.tmp" && mv "$rec/grandchild.tmp" "$rec/grandchild"
fi
cat <<'JSONL'
{"type":"thread.started","thread_id":"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70"}
{"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Done. <spoken>Done.</spoken>"}}
{"type":"turn.completed","usage":{"input_tokens":1}}
JSONL
)";

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

class AgentLeftovers : public ::testing::Test {
protected:
    void SetUp() override {
        write_program(home_.root() / "bin" / "systemd-run", kNoUserBusSystemdRun);
        write_program(home_.root() / "codex", kFakeCodex);
        fs::create_directories(record());
        fs::create_directories(home_.root() / "project");
        fs::create_directories(home_.root() / "config" / "parlox");
        write_file(home_.root() / "config" / "parlox" / "config.toml",
                   "[[agents]]\nname = \"coder\"\nharness = \"codex\"\ndir = \"" + (home_.root() / "project").string() +
                       "\"\ncommand = \"" + (home_.root() / "codex").string() + "\"\n");
    }
    void TearDown() override {
        if (daemon_) log_ += stop_parloxd(*daemon_);
        for (const pid_t pid : started_) {
            if (pid > 1 && process_alive(pid)) ::kill(pid, SIGKILL);
        }
        if (HasFailure()) std::cerr << "parloxd's log:\n" << log_;
    }

    fs::path record() const { return home_.root() / "record"; }
    fs::path turn_file() const { return home_.root() / "data" / "parlox" / "turn-processes.json"; }

    void start() {
        auto env = home_.env("info,parloxd::agent=debug");
        env.push_back("PATH=" + (home_.root() / "bin").string() + ":/usr/bin:/bin");
        env.push_back("FAKE_RECORD=" + record().string());
        daemon_ = start_parloxd(env);
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stdout(1s);
    }
    void send_turn() {
        const auto sent = run_parlox({"agent", "coder", "--text", "hi"}, home_.parlox_env(), 30s);
        ASSERT_TRUE(sent) << sent.error().full_text();
        ASSERT_EQ(sent->exit_code, 0) << sent->out << sent->err;
    }
    bool logged(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                log_ += daemon_->read_all_stdout(50ms);
                return log_.find(text) != std::string::npos;
            },
            limit);
    }
    pid_t wait_for_pid(const std::string& name) {
        EXPECT_TRUE(eventually([&] { return fs::exists(record() / name); }, 20s)) << name;
        const pid_t pid = fs::exists(record() / name) ? pid_in(record() / name) : 0;
        started_.push_back(pid);
        return pid;
    }

    DaemonHome home_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string log_;
    std::vector<pid_t> started_;
};

TEST_F(AgentLeftovers, AStubbornTurnOfAKilledDaemonIsEndedByTheNextStartAndAReusedPidIsLeftAlone) {
    write_file(record() / "stubborn", "");
    start();
    send_turn();
    const pid_t child = wait_for_pid("child");
    const pid_t grandchild = wait_for_pid("grandchild");
    ASSERT_GT(child, 1);
    ASSERT_GT(grandchild, 1);
    // The turn is on record before anything else can happen to the daemon.
    ASSERT_TRUE(eventually([&] {
        if (!fs::exists(turn_file())) return false;
        const auto turns = agent::parse_direct_turns(read_file(turn_file()));
        return turns && turns->size() == 1 && turns->front().leader.pid == child;
    }));
    // So is the running turn in agents.json, which follows the store in the
    // background: what the next start reads to say the turn was cut.
    ASSERT_TRUE(eventually([&] {
        const auto loaded = agent::load_agent_store(home_.root() / "data" / "parlox" / "agents.json");
        const auto it = loaded.store.agents.find("coder");
        return it != loaded.store.agents.end() && it->second.turn_running;
    }));

    daemon_->signal(SIGKILL);
    ASSERT_TRUE(daemon_->wait(10s).has_value());
    log_ += daemon_->read_all_stdout(1s);
    daemon_.reset();
    // The SIGINT that parloxd's end sends it changes nothing.
    ASSERT_TRUE(process_alive(child));
    ASSERT_TRUE(process_alive(grandchild));

    // Another program under a recorded pid: its start time is not the
    // turn's, so it is never signalled.
    ChildProcess other(ChildProcess::Options{.argv = {"sleep", "300"}});
    auto turns = agent::parse_direct_turns(read_file(turn_file()));
    ASSERT_TRUE(turns);
    const auto other_status = agent::read_process_status("/proc", other.pid());
    ASSERT_TRUE(other_status);
    turns->push_back(agent::DirectTurn{"coder", {other.pid(), other_status->start_time + 100}, agent::current_boot_id()});
    write_file(turn_file(), agent::direct_turns_json(*turns));

    start();
    ASSERT_TRUE(logged("agents: stopping what an earlier turn of 'coder' left running without a scope (process group " +
                       std::to_string(child) + ")"));
    ASSERT_TRUE(logged("agents: process " + std::to_string(other.pid()) +
                       " of an earlier turn of 'coder' is another program now; left alone"));
    // Interrupted, terminated 3 s later, killed 2 s after that.
    EXPECT_TRUE(eventually([&] { return !process_alive(child) && !process_alive(grandchild); }, 20s));
    EXPECT_TRUE(eventually([&] { return !fs::exists(turn_file()); }));
    EXPECT_TRUE(process_alive(other.pid()));
    EXPECT_TRUE(logged("Agent 'coder': parlox restarted during that turn"));
    EXPECT_EQ(log_.find("did not exit"), std::string::npos) << log_;
}

TEST_F(AgentLeftovers, AGrandchildHoldingAFinishedTurnsPipesEndsWithTheTurn) {
    write_file(record() / "linger", "");
    start();
    send_turn();
    const pid_t grandchild = wait_for_pid("grandchild");
    ASSERT_GT(grandchild, 1);
    ASSERT_TRUE(logged("agent 'coder': Codex exited with exit status: 0 (1 text part(s))"));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, 15s));
    EXPECT_TRUE(logged("has exited; ending what it left running"));
    // Nothing of the turn is left to look for at the next start.
    EXPECT_TRUE(eventually([&] { return !fs::exists(turn_file()); }));
    EXPECT_TRUE(logged("reaches every process that stayed in that group, but not one that left it (setsid)"));
}

}  // namespace
}  // namespace parlox::daemon::testing
