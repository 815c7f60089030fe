#pragma once

#include "util/error.hpp"
#include "xkbtype/error.hpp"

namespace parlox::daemon::injection {

// The typing library's error with its whole chain, as the daemon's.
Error from_typing_error(const xkbtype::Error& error);

}  // namespace parlox::daemon::injection
