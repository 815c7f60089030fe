/*
 * Drives handle_client over a Unix socket pair and checks the reply bytes, the publisher versions
 * and the log lines. exchange() is the usual path: serve() spawns the handler, the request goes
 * out in one send, the write side is shut, and read_all() gathers whatever arrives until the
 * handler closes its end. An empty result therefore means that no reply was sent.
 */
#include "daemon/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "context_fixture.hpp"
#include "ipc/frame_io.hpp"
#include "runtime/spawn.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

namespace cmd = ipc::cmd;

std::string framed(const std::string& body) { return ipc::make_frame(body); }

class Connection : public ContextFixture {
protected:
    // Starts handle_client on one end of a socket pair; returns our end's descriptor.
    int serve(ConnectionOptions options = {}) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The handler takes over fds[0]; the other end belongs to the caller, and read_all()
        // closes it.
        tasks_.spawn("connection", handle_client(UniqueFd(fds[0]), state_, ctx_, options));
        // Each read gives up after 5 s, so a handler that never closes its end cannot hang the
        // test.
        timeval tv{5, 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fds[1];
    }
    static std::string read_all(int fd) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }
    std::string exchange(const std::string& bytes, ConnectionOptions options = {}) {
        const int fd = serve(options);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        return read_all(fd);
    }
};

TEST_F(Connection, RepliesOnceAndPublishesOnlyAfterStateChangingRequests) {
    auto reply = exchange(framed(R"({"cmd":"status"})") + framed(R"({"cmd":"status"})"));
    EXPECT_EQ(reply, framed(R"({"status":"ok","state":"idle"})"));  // the second framed is never read
    EXPECT_EQ(ctx_->publisher.activity.version(), 0u);

    reply = exchange(framed(R"({"cmd":"cancel"})"));
    // Even a refused cancel publishes: both versions go from 0 to 1, while the status request
    // above left activity at 0.
    EXPECT_EQ(reply, framed(R"({"status":"error","message":"invalid state transition from idle on cancel"})"));
    // Published before the reply went out.
    EXPECT_EQ(ctx_->publisher.activity.version(), 1u);
    EXPECT_EQ(ctx_->publisher.indicator.version(), 1u);
}

TEST_F(Connection, ASilentClientIsDroppedAtTheReadLimit) {
    parlox::testing::LogCapture log;
    const int fd = serve({.io_limit = 100ms});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(fd), "");  // closed by the daemon, no reply
    // The bound lies below the 5 s receive timeout set in serve(), which would also give an empty
    // string: only a close by the handler passes both checks.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(log.wait_for("connection error: reading the request: timed out after 100 ms"));
}

TEST_F(Connection, BadFramesAreLoggedAndGetNoReply) {
    parlox::testing::LogCapture log;
    struct Case {
        std::string bytes;
        const char* logged;
    };
    // The first length is 0x00100001, that is 1048577 or 1 MiB plus one, and the explicit sizes
    // keep the zero bytes in the strings. The second stops after two of the four header bytes. The
    // third is a sound frame whose command is unknown.
    const Case cases[] = {
        {std::string("\x00\x10\x00\x01", 4), "connection error: message too large: 1048577 bytes"},
        {std::string("\x00\x00", 2), "connection error: early eof"},
        {framed(R"({"cmd":"nope"})"), "connection error: unknown variant `nope`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(c.bytes), "");
        EXPECT_TRUE(log.wait_for(c.logged)) << c.logged;
    }
}

TEST_F(Connection, LogsCommandsAtTheirLevel) {
    parlox::testing::LogCapture log;
    EXPECT_FALSE(exchange(framed(R"({"cmd":"info"})")).empty());
    EXPECT_TRUE(log.wait_for("DEBUG parloxd::server: received command: Info"));
    EXPECT_FALSE(exchange(framed(R"({"cmd":"speak-text","text":"secret words"})")).empty());
    // "secret words" has 12 characters; the expected line gives that count in place of the text.
    EXPECT_TRUE(log.wait_for(" INFO parloxd::server: received command: SpeakText { 12 chars }"));
}

}  // namespace
}  // namespace parlox::daemon::testing
