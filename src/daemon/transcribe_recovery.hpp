#pragma once

// `parlox transcribe-recovery [FILE]`: the saved audio of a failed dictation
// through the dictation's transcription and clean-up again, into the history
// and onto the clipboard; the file is deleted once it gave its text.

#include <functional>
#include <string>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dictation/llm_cleanup.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// Puts the text on the desktop clipboard; blocks (run on the pool).
using CopyToClipboard = std::function<Status(const std::string& text)>;

// The session clipboard (Wayland or X11, by the environment `env`).
CopyToClipboard system_copy_to_clipboard(EnvLookup env = process_env_lookup());

struct RecoveryDeps {
    // Finds the recovery folder and the history file.
    EnvLookup env = process_env_lookup();
    CopyToClipboard copy = system_copy_to_clipboard();
    CleanupOptions cleanup;
};

// The whole request: `transcript`, or `error` with the refusal or failure.
// The activity is transcribing from the start of the work to its end and
// published by this handler itself.
runtime::Task<ipc::Response> transcribe_recovery(ipc::cmd::TranscribeRecovery request, SharedState state,
                                                 SharedContext ctx, RecoveryDeps deps = {});

}  // namespace parlox::daemon
