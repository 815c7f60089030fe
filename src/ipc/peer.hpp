#pragma once

// Who is at the other end of a connected Unix socket. Both programs talk
// only to their own user: the daemon refuses clients of another uid, and the
// client sends nothing to a server of another uid.

#include <sys/types.h>

#include "util/error.hpp"

namespace parlox::ipc {

struct Peer {
    uid_t uid = 0;
    pid_t pid = 0;
};

// The peer's credentials (SO_PEERCRED), or the OS error.
Result<Peer> socket_peer(int fd);

// Whether the peer runs as this process's effective user.
bool is_own_user(const Peer& peer);

}  // namespace parlox::ipc
