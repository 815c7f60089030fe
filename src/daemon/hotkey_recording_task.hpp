// Recording commands of the hotkeys and the tray: each runs in a task of its
// own, so that a slow recording operation never holds up the next hotkey.
#pragma once

#include <functional>
#include <string>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace parlox::daemon {

// Where a recording command goes; awaited by its task.
using RecordingHandler = std::function<runtime::Task<ipc::Response>(ipc::cmd::Recording, SharedContext)>;
// Shows one desktop notice with this body (title "parlox", 2000 ms).
using NoticeFn = std::function<void(std::string body)>;

// The dispatcher's own recording handler, as the control socket reaches it.
RecordingHandler dispatcher_recording_handler(SharedState state);

// Runs the command through `handler`; an error reply, other than a stop
// that kept the audio untranscribed, becomes the notice "Recording: " + message
// when `notify` was on at the start.
runtime::Task<void> hotkey_recording_task(ipc::cmd::Recording command, SharedContext ctx, RecordingHandler handler,
                                          NoticeFn notice);

// Starts hotkey_recording_task in `tasks` without waiting for it.
void spawn_hotkey_recording_task(runtime::TaskGroup& tasks, ipc::cmd::Recording command, SharedContext ctx,
                                 RecordingHandler handler, NoticeFn notice);

}  // namespace parlox::daemon
