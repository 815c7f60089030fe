/*
 * Copies an error's message and then, by recursion, each cause beneath it, outermost first.
 */
#include "daemon/injection/typing_error.hpp"

namespace parlox::daemon::injection {

Error from_typing_error(const xkbtype::Error& error) {
    Error out(error.message());
    if (const auto* cause = error.cause()) out.with_cause(from_typing_error(*cause));
    return out;
}

}  // namespace parlox::daemon::injection
