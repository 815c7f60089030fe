// The hooks worker: follows the raw activity and, when a voice recording
// starts or ends, pauses or resumes the media players and runs the user's
// `on_record_start` / `on_record_stop` shell commands.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "config/types.hpp"
#include "ipc/activity_state.hpp"
#include "mpris/mpris.hpp"
#include "runtime/blocking.hpp"
#include "runtime/child_process.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"

namespace parlox::hooks {

inline constexpr std::chrono::seconds kHookLimit{30};

struct HooksOptions {
    mpris::MprisOptions mpris;
    // A hook still running after this is killed with its process group.
    std::chrono::steady_clock::duration hook_limit = kHookLimit;
};

// The hooks still running, each with its watcher task. At the daemon's stop
// they are let go, neither waited for nor killed.
class HookProcesses {
public:
    HookProcesses(runtime::Executor ex, std::chrono::steady_clock::duration limit);
    // Starts `sh -c <command>` (environment, working folder and the three
    // standard streams are the daemon's) and returns at once. A blank command
    // runs nothing; one that cannot start is warned about.
    void run_hook(const std::string& command);
    // Lets every running hook go, then ends the watchers.
    runtime::Task<void> stop(runtime::Deadline deadline);
    // Hooks whose end has not been seen yet.
    std::size_t running() const { return watchers_.size(); }

private:
    runtime::Task<void> watch_hook(std::string command, runtime::AsyncChild child);

    runtime::Executor executor_;
    std::chrono::steady_clock::duration limit_;
    std::set<runtime::AsyncChild*> running_;
    runtime::TaskGroup watchers_;
};

// The worker's body: until it is stopped, each change of the activity into
// or out of `recording` runs the media step (on the blocking pool) and then
// the hook of that edge.
runtime::Task<void> hooks_worker(config::HooksConfig settings, runtime::Watch<ipc::ActivityState>::Receiver activity,
                                 HooksOptions options, runtime::BlockingPool& pool, HookProcesses& hooks);

// The worker and the hooks it started, stopped with the daemon.
class HooksWorker final : public runtime::Subsystem {
public:
    HooksWorker(runtime::Executor ex, runtime::BlockingPool& pool, HooksOptions options);
    std::string_view subsystem_name() const override { return "hooks worker"; }
    void start(config::HooksConfig settings, runtime::Watch<ipc::ActivityState>::Receiver activity);
    runtime::Task<void> stop(runtime::Deadline deadline) override;

private:
    runtime::BlockingPool& pool_;
    HooksOptions options_;
    HookProcesses hooks_;
    runtime::TaskGroup worker_;
};

}  // namespace parlox::hooks
