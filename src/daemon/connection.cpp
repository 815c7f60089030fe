#include "daemon/connection.hpp"

#include <unistd.h>

#include <cstring>

#include "daemon/dispatcher.hpp"
#include "ipc/command.hpp"
#include "ipc/command_traits.hpp"
#include "ipc/frame_stream.hpp"
#include "ipc/peer.hpp"
#include "ipc/response.hpp"
#include "log/log.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kConnectionLog = "parloxd::server";

void connection_error(const Error& e) { log::error(kConnectionLog, "connection error: {}", e.full_text()); }

// Safety: the socket file is 0600, but a process of another user that was
// handed a descriptor, or root, could still reach us; only our own uid talks
// to the daemon.
bool peer_is_own_user(int fd) {
    auto peer = ipc::socket_peer(fd);
    if (!peer) {
        log::warn(kConnectionLog, "closing a connection whose peer cannot be identified: {}",
                  std::strerror(peer.error().os_error()));
        return false;
    }
    if (!ipc::is_own_user(*peer)) {
        log::warn(kConnectionLog, "closing a connection from uid {} (pid {}): the daemon serves only uid {}", peer->uid,
                  peer->pid, ::geteuid());
        return false;
    }
    return true;
}

}  // namespace

runtime::Task<void> handle_client(UniqueFd socket, SharedState state, SharedContext ctx,
                                  ConnectionOptions options) {
    if (!peer_is_own_user(socket.get())) co_return;
    // The limits on reading and writing differ from unlimited waits on
    // purpose: a client that connects and sends nothing, or never reads its
    // reply, must not hold its task for ever.
    ipc::FrameStream stream(co_await runtime::this_executor(), std::move(socket));

    auto body = co_await stream.read_frame({"reading the request", options.io_limit});
    if (!body) {
        connection_error(body.error());
        co_return;
    }
    auto read = ipc::decode_command(*body);
    if (!read) {
        connection_error(read.error());
        co_return;
    }
    ipc::Command command = std::move(*read);

    const ipc::CommandTraits traits = ipc::command_traits(command);
    if (traits.log_level == ipc::CommandLogLevel::Debug) {
        log::debug(kConnectionLog, "received command: {}", ipc::describe_command(command));
    } else {
        log::info(kConnectionLog, "received command: {}", ipc::describe_command(command));
    }

    // The dispatcher's own wait has no limit.
    ipc::Response response = co_await handle_command(std::move(command), state, ctx);

    if (traits.republishes_state) {
        auto locked = co_await state->lock();
        set_state(ctx->publisher, *locked);
    }

    auto frame = ipc::encode_response(response);
    if (!frame) {
        connection_error(frame.error());
        co_return;
    }
    auto written = co_await stream.write_frame(std::move(*frame), {"writing the reply", options.io_limit});
    if (!written) connection_error(written.error());
}

}  // namespace parlox::daemon
