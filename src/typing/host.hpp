#pragma once

#include "util/env.hpp"
#include "xkbtype/host.hpp"

namespace parlox::typing {

// The typing library's view of the daemon: the environment through `env` and
// programs through run_process. A program's environment is ours with the
// desktop's variables (DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, ...) as
// `env` sees them.
xkbtype::Host make_typing_host(EnvLookup env);

}  // namespace parlox::typing
