#pragma once

// The fake `claude` of tests/agent/fixtures/fake-claude.sh in a folder of
// its own, the setup that points the Claude Code side at it, and an agent
// "helper" whose command it is. Every process the fake leaves behind is
// killed when the fixture goes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/claude/runner.hpp"
#include "config/agent_config.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/temp_dir.hpp"

namespace parlox::agent::testing {

class FakeClaude {
public:
    FakeClaude();
    ~FakeClaude();
    FakeClaude(const FakeClaude&) = delete;
    FakeClaude& operator=(const FakeClaude&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    // One of the fake's files (see the script).
    void set(const std::string& file, const std::string& content) const;
    void remove(const std::string& file) const;
    std::optional<std::string> get(const std::string& file) const;
    // The fake's calls, one line each ("agents --json --all", "stop b1", …).
    std::vector<std::string> calls() const;
    std::size_t count_calls(const std::string& call) const;
    // The pid of the run the fake started for `bg_id`.
    std::optional<pid_t> run_pid(const std::string& bg_id) const;

    // The daemon's environment as the children's source: the fake's folder,
    // PATH and HOME, and markers no child may inherit.
    std::vector<std::string> environment() const;
    std::shared_ptr<ClaudeSetup> setup(runtime::BlockingPool& pool, ServiceTools tools = {}) const;
    // "helper" in a folder of its own, running the fake.
    std::shared_ptr<config::ResolvedAgent> agent() const;
    const std::filesystem::path& work() const { return work_.path(); }

private:
    parlox::testing::TempDir dir_;
    parlox::testing::TempDir work_;
};

// Runs `body` on the loop to its end, or throws at `limit`.
template <typename T>
T run_on(runtime::Runtime& rt, runtime::Task<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto limited = runtime::with_timeout(limit, std::move(body));
    auto outcome = rt.block_on(std::move(limited));
    if (!outcome) throw std::runtime_error("did not end: " + outcome.error().full_text());
    return std::move(*outcome);
}

// A live process (not dead, not a zombie).
bool process_running(pid_t pid);

// A `sleep` child of the test itself, killed and reaped when it goes.
class SleepProcess {
public:
    explicit SleepProcess(const std::string& seconds = "60");
    ~SleepProcess();
    SleepProcess(const SleepProcess&) = delete;
    SleepProcess& operator=(const SleepProcess&) = delete;
    pid_t pid() const { return pid_; }
    // SIGKILL without reaping: it stays a zombie until it goes.
    void kill_it() const;

private:
    pid_t pid_ = -1;
};

}  // namespace parlox::agent::testing
