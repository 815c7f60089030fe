// One exchange with a stand-in daemon: what reaches it, and how each way a
// reply can go wrong comes back.
#include "cli/daemon_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstring>

#include "fake_daemon.hpp"
#include "ipc/frame_io.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

using Stage = ExchangeFailure::Stage;
using testing::FakeDaemon;

ExchangeResult run(const std::filesystem::path& socket, const ipc::Command& command) {
    asio::io_context io;
    std::optional<ExchangeResult> out;
    asio::co_spawn(io, exchange(socket, command), [&](std::exception_ptr e, ExchangeResult r) {
        if (!e) out = std::move(r);
    });
    io.run_for(std::chrono::seconds(10));
    if (!out) return std::unexpected(ExchangeFailure{Stage::AfterSend, "exchange did not finish within 10 s"});
    return std::move(*out);
}

// Reads the request, then answers with `bytes` and closes.
FakeDaemon::OnClient answer(std::string bytes) {
    return [bytes](int fd, FakeDaemon& d) {
        if (d.read_request(fd)) FakeDaemon::write_bytes(fd, bytes);
    };
}

const ipc::Command kToggle = ipc::cmd::Toggle{};

class Client : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    std::filesystem::path sock = dir / "parlox.sock";
};

TEST_F(Client, SendsOneFrameThenShutsItsWritingSide) {
    bool saw_eof = false;
    FakeDaemon daemon(sock, [&](int fd, FakeDaemon& d) {
        if (!d.read_request(fd)) return;
        pollfd p{fd, POLLIN, 0};
        char c;
        saw_eof = ::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 0;
        FakeDaemon::write_bytes(fd, FakeDaemon::frame(R"({"status":"ok","state":"recording"})"));
    });
    const auto reply = run(sock, ipc::cmd::Toggle{"pt-BR"});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(std::get<ipc::reply::Ok>(*reply).state, ipc::ActivityState::Recording);
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0], R"({"cmd":"toggle","language":"pt-BR"})");
    EXPECT_TRUE(saw_eof);
}

TEST_F(Client, NobodyToTalkToIsAConnectFailure) {
    EXPECT_EQ(run(sock, kToggle).error().stage, Stage::Connect);  // no file
    // A socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(run(sock, kToggle).error().stage, Stage::Connect);
    // A path too long for a socket address.
    EXPECT_EQ(run(dir / std::string(200, 'x'), kToggle).error().stage, Stage::Connect);
}

TEST_F(Client, ClosedWithoutAnswerIsEarlyEof) {
    FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) { d.read_request(fd); });
    const auto reply = run(sock, kToggle);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, Stage::AfterSend);
    EXPECT_EQ(reply.error().text, "early eof");
}

TEST_F(Client, ReplyCutInsideTheBodyIsEarlyEof) {
    FakeDaemon daemon(sock, answer(FakeDaemon::frame(R"({"status":"ok","state":"idle"})").substr(0, 12)));
    EXPECT_EQ(run(sock, kToggle).error().text, "early eof");
}

TEST_F(Client, ReplyAtTheLimitIsReadOneAboveIsRefusedUnread) {
    const std::string head = R"({"status":"error","message":")";
    std::string body = head + std::string(ipc::kMaxFrameBody - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), ipc::kMaxFrameBody);
    {
        FakeDaemon daemon(sock, answer(FakeDaemon::frame(body)));
        const auto reply = run(sock, kToggle);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(std::get<ipc::reply::Error>(*reply).message.size(), ipc::kMaxFrameBody - head.size() - 2);
    }
    // Only the prefix is sent and the connection stays open: reading any body
    // byte would hang the client.
    FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) {
        if (!d.read_request(fd)) return;
        FakeDaemon::write_bytes(fd, std::string("\x00\x10\x00\x01", 4));
        d.hold_until_stopped();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto reply = run(sock, kToggle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, Stage::AfterSend);
    EXPECT_EQ(reply.error().text, "message too large: 1048577 bytes");
}

TEST_F(Client, BodiesThatDoNotDecode) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    for (const Case& c : {
             Case{FakeDaemon::frame(""), "EOF while parsing a value at line 1 column 0"},
             Case{FakeDaemon::frame(R"({"status":"ok","state":"idle"} x)"), "trailing characters at line 1 column 32"},
             Case{FakeDaemon::frame(R"({"status":"later","x":1})"),
                  "unknown variant `later`, expected one of `ok`, `error`, `history`, `recording`, `agents`, `info`, "
                  "`profile`, `transcript` at line 1 column 17"},
         }) {
        FakeDaemon daemon(sock, answer(c.bytes));
        const auto reply = run(sock, kToggle);
        ASSERT_FALSE(reply) << c.text;
        EXPECT_EQ(reply.error().stage, Stage::AfterSend);
        EXPECT_EQ(reply.error().text, c.text);
    }
}

TEST_F(Client, BytesAfterTheFrameAreNeverRead) {
    FakeDaemon daemon(sock, answer(FakeDaemon::frame(R"({"status":"ok","state":"idle"})") + "garbage after"));
    const auto reply = run(sock, kToggle);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(std::get<ipc::reply::Ok>(*reply).state, ipc::ActivityState::Idle);
}

TEST_F(Client, AnErrorReplyIsAReplyNotAFailure) {
    FakeDaemon daemon(sock, answer(FakeDaemon::frame(R"({"status":"error","message":"busy"})")));
    const auto reply = run(sock, kToggle);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<ipc::reply::Error>(*reply).message, "busy");
}

TEST_F(Client, OversizedRequestIsRefusedBeforeAnyByteIsSent) {
    std::size_t received = 0;
    FakeDaemon daemon(sock, [&](int fd, FakeDaemon&) {
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 3000) == 1) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
    });
    const ipc::Command big = ipc::cmd::SpeakText{std::string(ipc::kMaxFrameBody, 'a')};
    const std::size_t body_size = ipc::encode_command_body(big)->size();
    const auto reply = run(sock, big);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, Stage::BeforeSend);
    EXPECT_EQ(reply.error().text, "message too large: " + std::to_string(body_size) + " bytes");
    // The connection closes with nothing on it.
    for (int i = 0; i < 100 && daemon.connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(received, 0u);
}

// A socket whose listener runs as another user gets nothing: it could be a
// stranger's process waiting for dictated text.
TEST_F(Client, PeerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(4);
        ::chmod(sock.c_str(), 0777);
        (void)!::write(report[1], "L", 1);
        ::alarm(10);
        const int c = ::accept(fd, nullptr, nullptr);
        std::size_t got = 0;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
        const char answer = got == 0 ? '0' : '+';
        (void)!::write(report[1], &answer, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    const auto reply = run(sock, ipc::cmd::SpeakText{"secret words"});
    char seen = 0;
    EXPECT_EQ(::read(report[0], &seen, 1), 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, Stage::BeforeSend);
    EXPECT_NE(reply.error().text.find("belongs to user id 65534"), std::string::npos) << reply.error().text;
    EXPECT_EQ(seen, '0');
}

}  // namespace
}  // namespace parlox::cli
