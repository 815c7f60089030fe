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
// to the daemon. The listener passes credentials, so each read says who wrote
// it; a connection that has written nothing yet is judged by who opened it.
class OwnUserCheck {
public:
    explicit OwnUserCheck(int fd) : fd_(fd) {}

    // False, logged, once a writer (or the opener of a connection that wrote
    // nothing) is of another user.
    bool passes(const ipc::FrameSenders& senders) {
        if (!senders.first) {
            if (opener_checked_) return true;
            opener_checked_ = true;
            auto opener = ipc::socket_peer(fd_);
            if (!opener) {
                log::warn(kConnectionLog, "closing a connection whose peer cannot be identified: {}",
                          std::strerror(opener.error().os_error()));
                return false;
            }
            return own(*opener);
        }
        return own(*senders.first) && (!senders.other || own(*senders.other));
    }

private:
    static bool own(const ipc::Peer& peer) {
        if (ipc::is_own_user(peer)) return true;
        log::warn(kConnectionLog, "closing a connection from uid {} (pid {}): the daemon serves only uid {}", peer.uid,
                  peer.pid, ::geteuid());
        return false;
    }

    int fd_;
    bool opener_checked_ = false;
};

}  // namespace

runtime::Task<void> handle_client(UniqueFd socket, SharedState state, SharedContext ctx,
                                  ConnectionOptions options) {
    ipc::FrameStream stream(co_await runtime::this_executor(), std::move(socket));
    OwnUserCheck own_user(stream.native_handle());
    ipc::FrameReader reader;
    reader.collect_senders();
    // A request is usually whole in the socket by now. Whose it is is settled
    // before anything else is done with it, and before any wait.
    auto first = reader.advance(stream.native_handle());
    if (!own_user.passes(reader.senders())) co_return;
    Status got = first ? Status{} : Status(std::unexpected(first.error()));
    if (first && *first == ipc::Progress::WouldBlock) {
        // The limits on reading and writing differ from unlimited waits on
        // purpose: a client that connects and sends nothing, or never reads
        // its reply, must not hold its task for ever.
        got = co_await stream.run(reader, {"reading the request", options.io_limit});
        if (!own_user.passes(reader.senders())) co_return;
    }
    if (!got) {
        connection_error(got.error());
        co_return;
    }
    auto read = ipc::decode_command(reader.take_body());
    if (!read) {
        connection_error(read.error());
        co_return;
    }
    ipc::Command command = std::move(*read);

    const ipc::CommandTraits traits = ipc::command_traits(command);
    std::string description = ipc::describe_command(command);
    if (traits.log_level == ipc::CommandLogLevel::Debug) {
        log::debug(kConnectionLog, "received command: {}", description);
    } else {
        log::info(kConnectionLog, "received command: {}", description);
    }

    // The dispatcher's own wait has no limit.
    ipc::Response response = co_await handle_command(std::move(command), state, ctx, std::move(description));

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
