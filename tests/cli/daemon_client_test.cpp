// The command line's layer over the daemon client: how each failure is worded,
// the info query with its fallback for older daemons, and the words a request
// subcommand prints.
#include "cli/daemon_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>

#include "runtime/runtime.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox::testing::FakeDaemon;

class DaemonClient : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    fs::path sock = dir / "parlox.sock";
    runtime::Runtime rt;

    std::expected<InfoReply, IpcError> info(TimeLimit limit) { return rt.block_on(query_info(sock, limit)); }
};

TEST_F(DaemonClient, NoSocketOrNobodyListeningIsNotRunning) {
    auto r = send_command_blocking(sock, ipc::cmd::Status{}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "parloxd is not running (No such file or directory)");
    ASSERT_TRUE(parlox::testing::leave_stale_socket(sock));
    r = send_command_blocking(sock, ipc::cmd::Status{}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "parloxd is not running (Connection refused)");
}

TEST_F(DaemonClient, HowAReplyGoesWrongDecidesTheError) {
    struct Case {
        const char* name;
        std::string bytes;
        IpcError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing", "", IpcError::Kind::Closed, "parloxd closed the connection without answering"},
        {"part of the prefix", std::string("\0\0", 2), IpcError::Kind::Closed,
         "parloxd closed the connection without answering"},
        {"short body", std::string("\0\0\0\x64", 4) + "0123456789", IpcError::Kind::Io, "IPC error: early eof"},
        {"over the limit", std::string("\0\x10\0\x01", 4), IpcError::Kind::Io,
         "IPC error: message too large: 1048577 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon(sock, FakeDaemon::replying(c.bytes));
        auto r = send_command_blocking(sock, ipc::cmd::Status{}, 2s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(DaemonClient, InfoFromAnOlderDaemonFallsBackToStatus) {
    FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) {
        auto body = d.read_request(fd);
        if (body && body->find("\"status\"") != std::string::npos) {
            FakeDaemon::write_bytes(fd, FakeDaemon::frame(R"({"status":"ok","state":"idle"})"));
        }
    });
    auto r = info(1s);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<ipc::ActivityState>(*r));
    EXPECT_EQ(std::get<ipc::ActivityState>(*r), ipc::ActivityState::Idle);
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"info"})", R"({"cmd":"status"})"}));
}

TEST_F(DaemonClient, InfoFromASlowDaemonTimesOutAndAnErrorReplyIsTheDaemonsText) {
    {
        FakeDaemon daemon(sock, [](int, FakeDaemon& d) { d.hold_until_stopped(); });
        const auto started = std::chrono::steady_clock::now();
        auto r = info(300ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "parloxd did not answer in time");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    FakeDaemon daemon(sock, FakeDaemon::answering(R"({"status":"error","message":"no"})"));
    auto r = info(1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IpcError::Kind::Daemon);
    EXPECT_EQ(r.error().text(), "no");
    EXPECT_EQ(daemon.requests().size(), 1u);  // a refusal is no reason to ask again
}

TEST(IpcErrorText, TheSentenceOrTheOsText) {
    using Stage = ipc::ClientError::Stage;
    using Kind = ipc::ClientError::Kind;
    const std::string foreign = "the control socket /s belongs to user id 7, not to you (0); nothing was sent";
    const IpcError peer = ipc_error({Stage::BeforeSend, Kind::ForeignPeer, foreign});
    EXPECT_EQ(peer.kind, IpcError::Kind::ForeignPeer);
    EXPECT_EQ(peer.text(), "IPC error: " + foreign);
    EXPECT_EQ(ipc_error({Stage::AfterSend, Kind::Io, "failed to read the frame: Connection reset by peer", ECONNRESET})
                  .text(),
              "IPC error: Connection reset by peer");
    EXPECT_EQ(ipc_error({Stage::AfterSend, Kind::Decode, "trailing characters at line 1 column 3"}).text(),
              "IPC error: trailing characters at line 1 column 3");
}

TEST(RequestFailure, WordedByHowFarTheExchangeGot) {
    using Stage = ipc::ClientError::Stage;
    using Kind = ipc::ClientError::Kind;
    const ipc::Command toggle = ipc::cmd::Toggle{};
    const ipc::Command agent = ipc::cmd::Agent{ipc::AgentAction::List, std::nullopt, std::nullopt, false};
    const std::string not_running = daemon_not_running_message(service::detect_init_system());
    struct Case {
        const char* name;
        const ipc::Command& command;
        ipc::ClientError error;
        bool styled;
        std::string text;
    };
    const Case cases[] = {
        {"not running", toggle, {Stage::Connect, Kind::NotRunning, "Connection refused"}, false, not_running + "\n"},
        {"not running, styled", agent, {Stage::Connect, Kind::NotRunning, "x"}, true,
         "\x1b[31m" + not_running + "\x1b[0m\n"},
        {"every daemon knows it", toggle, {Stage::AfterSend, Kind::Closed, "early eof"}, false, "Error: early eof\n"},
        {"a newer command", agent, {Stage::AfterSend, Kind::TimedOut, "reading the reply: timed out after 1 s"}, false,
         "error: " + version_mismatch_text("reading the reply: timed out after 1 s") + "\n"},
        // Nothing went out: no older daemon to blame.
        {"a newer command, refused before sending", agent, {Stage::BeforeSend, Kind::ForeignPeer, "not yours"}, false,
         "Error: not yours\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(request_failure_text(c.command, c.error, c.styled), c.text) << c.name;
}

TEST(RequestFailure, NotRunningHintOfTheServiceManager) {
    EXPECT_EQ(daemon_not_running_message(service::InitSystem::None), "parloxd is not running. Start it with:\n\n  parloxd &");
    EXPECT_EQ(daemon_not_running_message(service::InitSystem::Systemd),
              "parloxd is not running. Start it with:\n\n  parloxd &\n\nOr enable the service:\n\n"
              "  systemctl --user enable --now parlox.service");
    EXPECT_EQ(daemon_not_running_message(service::InitSystem::OpenRc),
              "parloxd is not running. Start it with:\n\n  parloxd &\n\nOr enable the service:\n\n"
              "  rc-update --user add parlox default && rc-service --user parlox start");
}

TEST(RequestFailure, VersionMismatchWithOrWithoutHowItEnded) {
    EXPECT_EQ(version_mismatch_text("early eof"),
              "parloxd closed the connection without answering (early eof). It may be older than this parlox and "
              "not know this command: restart it (parlox restart).");
    EXPECT_EQ(version_mismatch_text(std::nullopt),
              "parloxd closed the connection without answering. It may be older than this parlox and not know this "
              "command: restart it (parlox restart).");
}

}  // namespace
}  // namespace parlox::cli
