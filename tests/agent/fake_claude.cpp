/*
 * Steers a fake claude script through files in a temporary folder: a test sets what the script
 * finds there and reads back its calls and pids. The environment names that folder in
 * FAKE_CLAUDE_DIR, and setup() hands this environment to the code under test. The destructor uses
 * the same files to find and kill the processes that are left.
 */
#include "fake_claude.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "agent/claude/tracker.hpp"
#include "fake_service_manager.hpp"
#include "turn_fixture.hpp"

namespace parlox::agent::testing {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::write_file;

FakeClaude::FakeClaude() = default;

// Runs before the folder members are destroyed, so the pid files can still be read here.
FakeClaude::~FakeClaude() {
    // The runs the fake started and the grandchild it may have left.
    std::vector<std::string> pids = file_lines(dir() / "all-pids");
    for (const std::string name : {"grandchild", "agents-pid"}) {
        if (auto pid = get(name)) pids.push_back(*pid);
    }
    for (const auto& text : pids) {
        // A text that is no number skips that entry; an exception must not leave a destructor.
        try {
            const pid_t pid = std::stoi(text);
            // For kill, 0 and negative numbers mean whole groups, and 1 is init, so these are left
            // out.
            if (pid > 1 && process_running(pid)) ::kill(pid, SIGKILL);
        } catch (const std::exception&) {
        }
    }
}

void FakeClaude::set(const std::string& file, const std::string& content) const { write_file(dir() / file, content); }

void FakeClaude::remove(const std::string& file) const { fs::remove(dir() / file); }

std::optional<std::string> FakeClaude::get(const std::string& file) const {
    if (!fs::exists(dir() / file)) return std::nullopt;
    return read_file(dir() / file);
}

std::vector<std::string> FakeClaude::calls() const { return file_lines(dir() / "calls"); }

std::size_t FakeClaude::count_calls(const std::string& call) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::ranges::count(all, call));
}

std::optional<pid_t> FakeClaude::run_pid(const std::string& bg_id) const {
    const auto text = get("pid-" + bg_id);
    if (!text) return std::nullopt;
    return static_cast<pid_t>(std::stoi(*text));
}

std::vector<std::string> FakeClaude::environment() const {
    return {"PATH=" + std::string(std::getenv("PATH")),
            "HOME=" + work().string(),
            "FAKE_CLAUDE_DIR=" + dir().string(),
            "KEEP_ME=1",
            "CLAUDECODE=1",
            "CLAUDE_CODE_ENTRYPOINT=cli",
            "PARLOX_LOG=debug",
            "PARLOX_OPENAI_API_KEY=sk-not-for-children"};
}

std::shared_ptr<ClaudeSetup> FakeClaude::setup(runtime::BlockingPool& pool, ServiceTools tools) const {
    auto s = std::make_shared<ClaudeSetup>();
    s->pool = &pool;
    // The lambdas hold copies and do not refer back to this object. The pool is kept as a pointer
    // and must outlive the setup.
    s->environment = [env = environment()] { return env; };
    s->env = [home = work()](const std::string& name) -> std::optional<std::string> {
        // Names other than HOME read as unset, whatever the tester's own environment holds.
        if (name == "HOME") return home.string();
        return std::nullopt;
    };
    s->tools = std::move(tools);
    return s;
}

std::shared_ptr<config::ResolvedAgent> FakeClaude::agent() const {
    auto a = std::make_shared<config::ResolvedAgent>(test_agent(config::Harness::Claude, "helper"));
    a->dir = work();
    a->command = fixture_path("fake-claude.sh").string();
    return a;
}

bool process_running(pid_t pid) { return read_process_identity(pid).has_value(); }

SleepProcess::SleepProcess(const std::string& seconds) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // If exec fails, the child leaves by _exit, so it does not run the test program's exit
    // handlers.
    if (pid_ == 0) {
        ::execlp("sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

// Kills first, since waiting alone would last as long as the sleep. After kill_it the pid is still
// held by the zombie, so the second signal cannot reach another process.
SleepProcess::~SleepProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void SleepProcess::kill_it() const { ::kill(pid_, SIGKILL); }

}  // namespace parlox::agent::testing
