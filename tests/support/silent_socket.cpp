/*
 * Binds and listens on a Unix socket but leaves accept uncalled, so a client's connect succeeds
 * and its wait for an answer goes on until the destructor closes the descriptor.
 */
#include "support/silent_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace parlox::testing {

SilentSocket::SilentSocket() : path_(dir_ / "silent") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("cannot listen on " + path_.string());
}

SilentSocket::~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace parlox::testing
