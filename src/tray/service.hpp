// The tray's life in the daemon: up to ten attempts at registering the item,
// then the loop that follows the activity and the recorder's status, until
// the session bus goes away: then the attempts begin again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ipc/activity_state.hpp"
#include "ipc/payloads.hpp"
#include "runtime/blocking.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "tray/item.hpp"
#include "tray/model.hpp"

namespace parlox::tray {

inline constexpr int kRegisterAttempts = 10;

using Sleeper = std::function<runtime::Task<void>(std::chrono::steady_clock::duration)>;

struct TrayOptions {
    ItemOptions item;
    // Between attempts; none: the loop's timer.
    Sleeper sleep;
};

// What the start-up hands over. The model's state and recorder status are
// read afresh at each attempt.
struct TrayInputs {
    runtime::Watch<ipc::ActivityState>::Receiver indicator;
    runtime::Watch<ipc::RecordingStatus>::Receiver recorder;
    TrayModel model;
};

// "1s", "2s", "10s": how a retry delay is written.
std::string retry_delay_text(std::chrono::steady_clock::duration delay);

// The daemon's Quit: SIGTERM to itself, so that the orderly shutdown runs. If
// the signal cannot be sent, the control socket is removed (only when it is
// ours) and the process ends at once with status 0.
void quit_daemon(const std::filesystem::path& socket);

class TrayService final : public runtime::Subsystem {
public:
    TrayService(runtime::Executor ex, runtime::BlockingPool& pool, TrayOptions options);
    ~TrayService() override;

    std::string_view subsystem_name() const override { return "tray"; }
    // Starts the attempts; never waits for them.
    void start(TrayInputs inputs);
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    // The registered item, once there (tests).
    TrayItem* item() const { return item_.get(); }

private:
    runtime::Task<void> run(TrayInputs inputs);
    // True once registered; false after the last attempt failed.
    runtime::Task<bool> register_with_retries(TrayInputs& inputs);
    runtime::Task<void> follow_activity(runtime::Watch<ipc::ActivityState>::Receiver indicator);
    runtime::Task<void> follow_recorder(runtime::Watch<ipc::RecordingStatus>::Receiver recorder);

    runtime::Executor executor_;
    runtime::BlockingPool& pool_;
    TrayOptions options_;
    runtime::TaskGroup tasks_;
    std::unique_ptr<TrayItem> item_;
};

}  // namespace parlox::tray
