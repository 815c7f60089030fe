// The one consumer of the commands that hotkeys and the tray send: each runs
// through the dispatcher in turn, as a socket request would; the replies
// that matter become desktop notices, since nobody reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/hotkey_recording_task.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/channel.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace parlox::daemon {

inline constexpr std::size_t kCommandChannelCapacity = 16;

struct HotkeyLoopOptions {
    RecordingHandler recording;
    NoticeFn notice;
};

// The notice body for a dispatched command's reply: agent errors as
// "Agent: " + message (except the agent's own progress answers), a refused
// profile switch as its message; none for everything else.
std::optional<std::string> reply_notice(const ipc::Command& command, const ipc::Response& reply);

// Takes one command at a time until the channel is closed and empty: logs it,
// refuses what a profile switch blocks, hands recording commands to tasks of
// their own in `recording_tasks`, dispatches the rest and publishes the
// state after each.
runtime::Task<void> hotkey_command_loop(runtime::Receiver<ipc::Command> commands, SharedContext ctx,
                                        SharedState state, HotkeyLoopOptions options,
                                        runtime::TaskGroup& recording_tasks);

// The loop and its recording tasks, stopped with the daemon.
class HotkeyCommands final : public runtime::Subsystem {
public:
    HotkeyCommands(runtime::Executor ex, HotkeyLoopOptions options);
    std::string_view subsystem_name() const override { return "hotkey command consumer"; }
    void start(runtime::Receiver<ipc::Command> commands, SharedState state, SharedContext ctx);
    runtime::Task<void> stop(runtime::Deadline deadline) override;

private:
    HotkeyLoopOptions options_;
    runtime::TaskGroup tasks_;
};

// The tray's send: never waits; a full or closed channel drops the command
// with the warning "tray: failed to queue command for daemon: <why>".
void tray_send_command(runtime::Sender<ipc::Command>& commands, ipc::Command command);

}  // namespace parlox::daemon
