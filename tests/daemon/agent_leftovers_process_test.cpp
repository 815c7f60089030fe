// parloxd without a systemd user manager, so that agent turns start
// directly: a turn child deaf to SIGINT and SIGTERM and its grandchild are
// ended by the next start after parloxd was killed, while a process that
// took a recorded pid, or another program's group that took a recorded
// group id, is left alone; a grandchild that holds a finished turn's pipes
// ends with the turn.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/process/direct_turns.hpp"
#include "build_paths.hpp"
#include "agent/store.hpp"
#include "agent/process/turn_scope.hpp"
#include "daemon_fixture.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_programs.hpp"
#include "util/utf8.hpp"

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
    turns->push_back(agent::DirectTurn{"coder", {other.pid(), other_status->start_time + 100}, agent::current_boot_id(), ""});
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
    EXPECT_TRUE(logged("reaches every process that stayed in that group, but not one that left it (setsid); the next "
                       "start, only those that kept the turn's environment"));
}

// Runs `argv` as the first process after the init of a private pid and
// mount namespace (with its own /proc), so that pids are few and can be
// chosen through ns_last_pid. The init reaps whatever is left to it; when
// `argv` ends, the init ends and the kernel ends everything else in the
// namespace. Its exit status, or -1.
int run_in_pid_namespace(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds limit) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Only system calls after the fork.
    const pid_t outer = ::fork();
    if (outer == 0) {
        ::setpgid(0, 0);
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(90);
        const pid_t init = ::fork();
        if (init == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(92);
            const pid_t script = ::fork();
            if (script == 0) {
                ::execve(args[0], args.data(), envp.data());
                ::_exit(93);
            }
            for (;;) {
                int status = 0;
                const pid_t ended = ::waitpid(-1, &status, 0);
                if (ended == script) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 94);
                if (ended < 0 && errno != EINTR) ::_exit(95);
            }
        }
        int status = 0;
        if (init < 0 || ::waitpid(init, &status, 0) != init) ::_exit(96);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 97);
    }
    if (outer < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(outer, &status, WNOHANG);
        if (ended == outer) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-outer, SIGKILL);  // the init with it, and so the namespace
            ::waitpid(outer, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// A turn deaf to SIGINT and SIGTERM, and its grandchild: both sleep, so
// that nothing forks while the test chooses the next pid.
constexpr const char* kStubbornCodex = R"SH(#!/bin/sh
cat > /dev/null
trap '' INT TERM
sleep 100000 &
echo $! > "$PWD/grandchild.tmp" && mv "$PWD/grandchild.tmp" "$PWD/grandchild"
echo $$ > "$PWD/child.tmp" && mv "$PWD/child.tmp" "$PWD/child"
exec sleep 100000
)SH";

// Two turns on record, parloxd killed, the coder turn's group ended and its
// id taken by another program's group whose leader exited, parloxd started
// again. Every step bounded; what it saw goes to $R/steps.
constexpr const char* kReusedGroupScenario = R"SH(#!/bin/sh
set -u
say() { echo "$*" >> "$R/steps"; }
wait_for() {
    i=0
    while ! eval "$1"; do
        i=$((i + 1))
        if [ $i -gt 600 ]; then say "timed out: $1"; exit 3; fi
        sleep 0.05
    done
}
"$PARLOXD" > "$R/first.log" 2>&1 &
daemon=$!
wait_for '[ -S "$XDG_RUNTIME_DIR/parlox.sock" ]'
for agent in coder helper; do
    "$PARLOX" agent $agent --text hi >> "$R/steps" 2>&1 || { say "agent $agent refused"; exit 4; }
done
wait_for '[ -e "$R/coder/grandchild" ] && [ -e "$R/helper/grandchild" ]'
coder=$(cat "$R/coder/child")
helper=$(cat "$R/helper/child")
wait_for 'grep -q "\"pid\": $coder," "$TURNS" && grep -q "\"pid\": $helper," "$TURNS"'
kill -9 $daemon
wait $daemon
# The coder turn's group ends, as a turn's group does when its work is done.
kill -9 -$coder
wait_for '! kill -0 -$coder 2>/dev/null'
# Another program takes the id: its leader starts two members and exits.
tries=0
while :; do
    tries=$((tries + 1))
    [ $tries -gt 50 ] && { say "pid $coder not taken"; exit 5; }
    echo $((coder - 1)) > /proc/sys/kernel/ns_last_pid
    setsid sh -c 'sleep 100000 & echo $! > "$R/m1"; sleep 100000 & echo $! > "$R/m2"; echo done > "$R/other"' &
    other=$!
    wait $other
    [ $other -eq $coder ] && break
    [ -e "$R/m1" ] && kill -9 $(cat "$R/m1") $(cat "$R/m2") 2>/dev/null
    rm -f "$R/m1" "$R/m2" "$R/other"
done
m1=$(cat "$R/m1")
m2=$(cat "$R/m2")
[ "$(cut -d' ' -f5 /proc/$m1/stat)" = "$coder" ] || { say "the members are not in group $coder"; exit 6; }
say "group $coder taken by $m1 $m2"
"$PARLOXD" > "$R/second.log" 2>&1 &
daemon=$!
wait_for 'grep -q "holds only another program" "$R/second.log"'
wait_for '! kill -0 $helper 2>/dev/null && ! kill -0 $(cat "$R/helper/grandchild") 2>/dev/null'
wait_for '[ ! -e "$TURNS" ]'
for m in $m1 $m2; do
    kill -0 $m 2>/dev/null && say "alive $m" || say "gone $m"
done
kill -TERM $daemon
wait $daemon
exit 0
)SH";

TEST_F(AgentLeftovers, AReusedGroupIdOfAKilledDaemonsTurnIsLeftAloneInAPrivatePidNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private pid namespace, whose next pid is chosen through ns_last_pid, needs root";
    }
    const fs::path root = home_.root();
    write_program(root / "stubborn-codex", kStubbornCodex);
    write_program(root / "scenario", kReusedGroupScenario);
    std::string config;
    for (const char* agent : {"coder", "helper"}) {
        fs::create_directories(root / agent);
        config += std::string("[[agents]]\nname = \"") + agent + "\"\nharness = \"codex\"\ndir = \"" +
                  (root / agent).string() + "\"\ncommand = \"" + (root / "stubborn-codex").string() + "\"\n";
    }
    write_file(root / "config" / "parlox" / "config.toml", config);
    auto env = home_.env("info,parloxd::agent=debug");
    env.push_back("PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
    env.push_back("R=" + root.string());
    env.push_back("TURNS=" + turn_file().string());
    env.push_back(std::string("PARLOXD=") + PARLOXD_PATH);
    env.push_back(std::string("PARLOX=") + PARLOX_PATH);

    const int status = run_in_pid_namespace({(root / "scenario").string()}, env, 120s);
    const auto text = [&](const char* name) { return fs::exists(root / name) ? read_file(root / name) : std::string(); };
    log_ = text("first.log") + "\n--- after the kill ---\n" + text("second.log");
    ASSERT_EQ(status, 0) << text("steps");
    const std::string steps = text("steps");
    const std::string m1 = read_file(root / "m1"), m2 = read_file(root / "m2");
    EXPECT_NE(steps.find("alive " + std::string(utf8::trim(m1))), std::string::npos) << steps;
    EXPECT_NE(steps.find("alive " + std::string(utf8::trim(m2))), std::string::npos) << steps;
    const std::string coder = std::string(utf8::trim(read_file(root / "coder" / "child")));
    const std::string helper = std::string(utf8::trim(read_file(root / "helper" / "child")));
    const std::string second = text("second.log");
    EXPECT_NE(second.find("agents: process group " + coder +
                          " of an earlier turn of 'coder' holds only another program's processes now; left alone"),
              std::string::npos);
    EXPECT_NE(second.find("agents: stopping what an earlier turn of 'helper' left running without a scope (process "
                          "group " + helper + ")"),
              std::string::npos);
    EXPECT_EQ(second.find("did not exit"), std::string::npos);
}

}  // namespace
}  // namespace parlox::daemon::testing
