#include "ipc/peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace parlox::ipc {

Result<Peer> socket_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(Error::from_errno("cannot identify the peer", errno));
    }
    return Peer{cred.uid, cred.pid};
}

// The programs never change their user: asked once, not at every connection.
bool is_own_user(const Peer& peer) {
    static const uid_t own = ::geteuid();
    return peer.uid == own;
}

}  // namespace parlox::ipc
