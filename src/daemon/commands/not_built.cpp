/*
 * Refuses a command whose feature is missing from the build, with the same wording in the log and
 * the error reply.
 */
#include <fmt/format.h>

#include "daemon/commands/handlers.hpp"
#include "log/log.hpp"

namespace parlox::daemon::commands {

std::string not_built_message(std::string_view feature) {
    return fmt::format("{} is not built into parloxd yet", feature);
}

ipc::Response refuse_not_built(const CommandEnv& env, std::string_view feature) {
    std::string message = not_built_message(feature);
    // Logged first: the return moves the message out.
    log::info("parloxd::dispatch", "{} refused: {}", env.description, message);
    return ipc::error_reply(std::move(message));
}

}  // namespace parlox::daemon::commands
