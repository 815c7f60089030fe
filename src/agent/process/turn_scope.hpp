#pragma once

// The scope unit a turn child runs in, the record of a started child that
// tells whether everything it started has ended, and the escalating stop:
// SIGINT, then SIGTERM, then SIGKILL, each to the child's group, to every
// process ever seen below it (also those that left the group) and to its
// scope, until all of it has ended.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process/systemctl.hpp"
#include "runtime/child_process.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace parlox::agent {

// A transient scope unit of the user manager.
class TurnScope {
public:
    TurnScope(std::string unit, std::shared_ptr<const ServiceAccess> access);
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;

    const std::string& unit() const { return unit_; }
    // The scope's control-group folder, once learned.
    std::optional<std::filesystem::path> cgroup_path() const;
    // Learns the control group (once, and only on a unified hierarchy).
    runtime::Task<void> show();
    // Sends "SIGINT", "SIGTERM" or "SIGKILL" to every process of the unit.
    runtime::Task<void> kill(std::string signal_name);
    // Asks the user manager to stop the unit, without waiting for it.
    runtime::Task<void> stop();
    // The control group still holds a process (false while it is unknown).
    bool has_processes() const;

private:
    std::string unit_;
    std::shared_ptr<const ServiceAccess> access_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> cgroup_;
};

// A process told apart from a later one that reuses its id.
struct ProcessId {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks since boot
    bool operator==(const ProcessId&) const = default;
};

// The status of /proc/<pid>/stat under `proc_root`: its state, process
// group and start time; none when it cannot be read or parsed (the process
// is gone).
struct ProcessStatus {
    char state = '?';
    pid_t group = 0;
    std::uint64_t start_time = 0;
};
std::optional<ProcessStatus> read_process_status(const std::filesystem::path& proc_root, pid_t pid);

// Whether a process under `proc_root` that is not a zombie is in group
// `group` and started at `min_start` (clock ticks since boot) or later;
// `likely_members` are looked at first. A /proc that cannot be listed counts
// as a living member.
bool group_has_living_member(const std::filesystem::path& proc_root, pid_t group, std::uint64_t min_start = 0,
                             const std::vector<pid_t>& likely_members = {});

// The processes under `proc_root` that are not zombies, are in group `group`
// and started at `min_start` or later; none when /proc cannot be listed.
std::vector<pid_t> living_group_members(const std::filesystem::path& proc_root, pid_t group, std::uint64_t min_start);

// Whether the environment `pid` was started with holds `entry` ("NAME=value")
// as one of its entries; false when it cannot be read (another user's
// process, gone, or larger than any environment of ours).
bool process_environment_has(const std::filesystem::path& proc_root, pid_t pid, std::string_view entry);

// One step of a stop: the signal, its name for the log, and the wait after it.
struct StopStep {
    int signal = 0;
    const char* name = "";
    std::chrono::steady_clock::duration wait{};
};
// INT, TERM and KILL with the three waits.
std::vector<StopStep> escalating_steps(const StopWaits& waits);
// For what is left once the program itself has exited: TERM and KILL with
// the last two waits. An interrupt asks a program to stop its work; the
// program is gone, and a shell's background job ignores it anyway.
std::vector<StopStep> leftover_steps(const StopWaits& waits);

// Step by step: when `ended` holds the steps end; otherwise `send` gets the
// step and `ended` is asked every `poll` until it holds or the step's wait
// has passed. True once `ended` held.
runtime::Task<bool> signal_until_ended(std::vector<StopStep> steps, std::chrono::steady_clock::duration poll,
                                       std::function<bool()> ended, std::function<void(const StopStep&)> send);

// One started turn child. `pid` leads the child's own process group.
class TurnProcess {
public:
    TurnProcess(pid_t pid, std::unique_ptr<TurnScope> scope, std::shared_ptr<const ServiceAccess> access);
    TurnProcess(const TurnProcess&) = delete;
    TurnProcess& operator=(const TurnProcess&) = delete;

    pid_t pid() const { return pid_; }
    TurnScope* scope() const { return scope_.get(); }
    const ServiceAccess& access() const { return *access_; }

    // The child's exit, once it has been reaped (published once).
    void publish_exit(Result<ExitStatus> exit);
    bool exit_published() const;
    std::optional<Result<ExitStatus>> exit() const;
    // Changes when the exit is published.
    runtime::Watch<std::optional<Result<ExitStatus>>>::Receiver watch_exit() const { return exit_.subscribe(); }

    // Adds the processes now found below the child (or below those already
    // recorded, once the child is gone).
    void refresh_descendants();
    // The recorded descendants still alive (same start time, not a zombie).
    std::vector<pid_t> live_descendants() const;
    std::vector<ProcessId> descendants() const;
    void add_descendant(ProcessId id);
    // The child and everything it started have ended.
    bool has_ended() const;
    // The child has exited and nothing is left in its group nor among its
    // recorded descendants (the scope is not asked).
    bool group_has_ended() const;
    // To the child's group; never to a group of 1 or less, or the daemon's.
    void signal_group(int signal) const;
    // To every living recorded descendant but pid 1 and the daemon.
    void signal_descendants(int signal) const;

    // The result of the first escalating stop.
    runtime::OnceCell<std::optional<std::string>>& stop_result() { return stop_result_; }

    // Called once, the first time the child and everything it started are
    // known to have ended (after a stop or the end of its leftovers).
    void on_ended(std::function<void()> hook);
    void note_ended();

private:
    std::vector<pid_t> live_descendants_locked() const;

    pid_t pid_;
    std::unique_ptr<TurnScope> scope_;
    std::shared_ptr<const ServiceAccess> access_;
    runtime::Watch<std::optional<Result<ExitStatus>>> exit_{std::nullopt};
    mutable std::mutex descendants_mutex_;
    std::vector<ProcessId> descendants_;
    runtime::OnceCell<std::optional<std::string>> stop_result_;
    std::mutex ended_mutex_;
    std::function<void()> on_ended_;
};

// Waits for the child's end through its pidfd and publishes it on the
// process. Aborted, it kills the child's group, reaps the child and still
// publishes; even a task that never ran publishes an unknown exit.
runtime::Task<void> reap_turn_child(std::shared_ptr<TurnProcess> process, runtime::AsyncChild child);

// The child's exit as a task: for the turn's output waiter.
runtime::Task<Result<ExitStatus>> wait_for_exit(std::shared_ptr<TurnProcess> process);

// Stops the child and everything it started, escalating after each wait;
// none when it all ended, else "its process {pid} or one it started did not
// exit". Runs once per process: later calls get the first result without
// signalling again; a stop whose caller went away half-way starts afresh.
runtime::Task<std::optional<std::string>> stop_turn_scope(std::shared_ptr<TurnProcess> process, StopWaits waits);

// The turn child of each agent, at most one each; shared by the driver and
// its background tasks.
class RunningTurns {
public:
    std::shared_ptr<TurnProcess> get(std::string_view agent) const;
    // Replaces any earlier entry.
    void insert(const std::string& agent, std::shared_ptr<TurnProcess> process);
    // Removes the entry only while it is still this very process.
    void remove_if_same(std::string_view agent, const TurnProcess* process);
    std::vector<std::pair<std::string, std::shared_ptr<TurnProcess>>> all() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TurnProcess>, std::less<>> turns_;
};

// Stops a turn nobody reads any more in a task of `jobs`, logs when
// something did not exit, and removes it from `running`. False when `jobs`
// no longer takes tasks (the daemon is stopping).
bool stop_unread_turn(runtime::TaskGroup& jobs, std::shared_ptr<TurnProcess> process, std::string agent,
                      std::shared_ptr<RunningTurns> running, StopWaits waits);

}  // namespace parlox::agent
