#pragma once

// The Claude Code driver's record and what it remembers of the processes of
// background runs, so that a turn is never sent while the last run of its
// session still runs: after `claude stop` a run may stay listed, and its
// process may live on, for a while.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/runner.hpp"
#include "agent/claude/sessions.hpp"
#include "agent/driver.hpp"
#include "config/agent_config.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace parlox::agent {

// A process known by its pid and its start time, so that a reused pid is
// not taken for it.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat
    bool operator==(const ProcessIdentity&) const = default;
};

// None when the stat file cannot be read, the process is dead or a zombie,
// or its start time does not parse.
std::optional<ProcessIdentity> read_process_identity(std::int32_t pid,
                                                     const std::filesystem::path& proc_root = "/proc");

// The processes seen for each bg id.
struct SessionProcesses {
    std::mutex mutex;
    std::map<std::string, std::vector<ProcessIdentity>, std::less<>> by_bg;
};

// Copies share the process map and copy the waits.
struct ClaudeSessionTracker {
    explicit ClaudeSessionTracker(std::shared_ptr<const ClaudeSetup> s);

    std::shared_ptr<SessionProcesses> processes;
    std::chrono::steady_clock::duration list_poll = std::chrono::milliseconds(250);
    // How long after a stop a run may stay listed or alive.
    std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(10);
    std::chrono::steady_clock::duration exit_poll = std::chrono::milliseconds(50);
    // After the last process of a stopped run exited.
    std::chrono::steady_clock::duration settle_pause = std::chrono::milliseconds(250);
    // How long a bg id may take to appear in the session list.
    std::chrono::steady_clock::duration copy_list_deadline = std::chrono::seconds(5);
    std::shared_ptr<const ClaudeSetup> setup;

    // The entry's process, when it has a pid not yet known for the bg id.
    void remember_session_process(std::string_view bg_id, const SessionEntry& entry) const;
    // Some remembered process of the bg id still runs (same start time).
    bool session_process_alive(std::string_view bg_id) const;
    void forget_session_processes(std::string_view bg_id) const;
    bool has_session_processes(std::string_view bg_id) const;
};

// What the run of `bg_id` does by the list; a listed run's process is
// remembered on the way, an unlisted run is Idle.
Activity listed_activity(const ClaudeSessionTracker& tracker, const SessionList& list, std::string_view bg_id);

// The session list with the waits' limit (5 s); a failure is logged at
// debug level and gives none.
runtime::Task<std::optional<SessionList>> list_for_wait(const config::ResolvedAgent& agent,
                                                        const ClaudeSessionTracker& tracker);
// Lists until the run of `bg_id` is listed (with a process, when
// `with_process`), remembering its process, or until the copy deadline;
// true when it was found.
runtime::Task<bool> wait_until_listed(const config::ResolvedAgent& agent, const ClaudeSessionTracker& tracker,
                                      std::string bg_id, bool with_process);

// Ok(true): the run had already gone; Ok(false): it went while waited for;
// the error: it still runs at the stop deadline.
using StoppedResult = std::expected<bool, std::string>;
runtime::Task<StoppedResult> ensure_last_run_stopped(const config::ResolvedAgent& agent,
                                                     const ClaudeSessionTracker& tracker, std::string bg_id);
// `claude stop`, then ensure_last_run_stopped; a failed stop is only logged.
runtime::Task<StoppedResult> stop_and_wait(const config::ResolvedAgent& agent, const ClaudeSessionTracker& tracker,
                                           std::string bg_id);
// True once the remembered processes are gone; false at the stop deadline
// counted from `started`.
runtime::Task<bool> wait_for_session_exit(const ClaudeSessionTracker& tracker, std::string bg_id,
                                          std::chrono::steady_clock::time_point started);
// Waits (up to the copy deadline) for the run to be listed with a process,
// then stops it.
runtime::Task<DriverStatus> stop_when_listed(const config::ResolvedAgent& agent, const ClaudeSessionTracker& tracker,
                                             std::string bg_id);

// The one driver of every Claude agent, made once at start-up. Launch tasks
// belong to `launches`, so that a launch finishes when its turn is dropped
// and is aborted at shutdown.
struct ClaudeDriver {
    ClaudeDriver(runtime::Executor executor, const std::filesystem::path& hook_program,
                 const std::filesystem::path& socket_path, std::shared_ptr<const ClaudeSetup> setup);
    ClaudeDriver(const ClaudeDriver&) = delete;
    ClaudeDriver& operator=(const ClaudeDriver&) = delete;

    // What Claude Code's hooks run.
    std::string hook_command;
    // Session-list poll of the turn watch.
    std::chrono::steady_clock::duration watch_interval = std::chrono::seconds(10);
    // After a run reports "done", before its transcript is read.
    std::chrono::steady_clock::duration done_grace = std::chrono::seconds(2);
    ClaudeSessionTracker tracker;
    // Launches go through systemd-run when the daemon runs inside a service.
    bool scoped = false;
    runtime::TaskGroup launches;
};

}  // namespace parlox::agent
