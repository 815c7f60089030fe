#pragma once

#include <string>
#include <string_view>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

inline constexpr std::string_view kSwitchingProfile = "switching profile: try again in a moment";

// The one place where a command becomes work, for the socket and the hotkey
// consumer alike. Always yields a reply; refusals and failures are `error`
// replies. Publishing the activity afterwards is the caller's business.
runtime::Task<ipc::Response> handle_command(ipc::Command command, SharedState state, SharedContext ctx);
// The same, for a caller that has already made describe_command's text.
runtime::Task<ipc::Response> handle_command(ipc::Command command, SharedState state, SharedContext ctx,
                                            std::string description);

}  // namespace parlox::daemon
