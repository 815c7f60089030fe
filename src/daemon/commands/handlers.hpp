#pragma once

// The daemon's handler of every request, one overload per command, so that
// the dispatcher's visit does not compile while a command has none. Each
// family lives in its own source file beside this header.

#include <string>
#include <string_view>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon::commands {

// What every handler works with. The references stay valid while the
// dispatcher awaits the handler.
struct CommandEnv {
    SharedState state;
    SharedContext ctx;
    std::string description;  // describe_command's text, for log lines
};

using Reply = runtime::Task<ipc::Response>;

// status.cpp
Reply handle(const ipc::cmd::Status&, const CommandEnv& env);
Reply handle(const ipc::cmd::Info&, const CommandEnv& env);
// dictation.cpp
Reply handle(const ipc::cmd::Toggle&, const CommandEnv& env);
Reply handle(const ipc::cmd::Cancel&, const CommandEnv& env);
// history.cpp
Reply handle(const ipc::cmd::Log&, const CommandEnv& env);
Reply handle(const ipc::cmd::ClearHistory&, const CommandEnv& env);
// llm.cpp
Reply handle(const ipc::cmd::CommandMode&, const CommandEnv& env);
Reply handle(const ipc::cmd::LlmCommand&, const CommandEnv& env);
Reply handle(const ipc::cmd::SetLlmInstruction&, const CommandEnv& env);
// speak.cpp
Reply handle(const ipc::cmd::Speak&, const CommandEnv& env);
Reply handle(const ipc::cmd::SpeakText&, const CommandEnv& env);
// agent.cpp
Reply handle(const ipc::cmd::Agent&, const CommandEnv& env);
Reply handle(const ipc::cmd::AgentEvent&, const CommandEnv& env);
// recording.cpp
Reply handle(const ipc::cmd::Recording&, const CommandEnv& env);
// recovery.cpp
Reply handle(const ipc::cmd::TranscribeRecovery&, const CommandEnv& env);
// profile.cpp
Reply handle(const ipc::cmd::SwitchProfile&, const CommandEnv& env);

}  // namespace parlox::daemon::commands
