// The command line's layer over the daemon client: how each failure is worded,
// the info query with its fallback for older daemons, and the words a request
// subcommand prints.
#include "cli/daemon_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "ipc/socket_path.hpp"
#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox::testing::FakeDaemon;

// Holds a runtime next to the socket path, because the asynchronous query needs one to run on
// while the blocking calls go straight to the socket.
class DaemonClient : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    fs::path sock = dir / "parlox.sock";
    runtime::Runtime rt;

    // Drives the asynchronous query to its end on the test's thread, so both variants can be
    // called and compared as plain functions.
    std::expected<InfoReply, IpcError> info(TimeLimit limit) { return rt.block_on(query_info(sock, limit)); }
};

TEST_F(DaemonClient, NoSocketOrNobodyListeningIsNotRunning) {
    auto r = send_command_blocking(sock, ipc::cmd::Status{}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "parloxd is not running (No such file or directory)");
    // From here on the path exists but nobody listens, so the reason changes from a missing file
    // to a refused connection. The assertion stops the test if the file could not be made, as the
    // next text would then mean nothing.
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
    // The first two cases end before a four-byte length is complete and count as no answer at all.
    // In the third the length says 100 and only 10 bytes come, so it is a read error. The fourth
    // announces 1048577 bytes, one above 1 MiB, and fails without a body being sent.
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

// The blocking queries, with the asynchronous query_info beside them: both
// run the same steps and must give the same answers.
std::string reply_body(const ipc::Response& r) {
    // Encoding goes through the real encoder, so the test replies have the form the client's
    // decoder expects.
    auto frame = ipc::encode_response(r);
    EXPECT_TRUE(frame);
    // Cuts off the four-byte length, as the callers want the bare body. EXPECT with a fallback
    // stands here because ASSERT cannot be used in a function that returns a value.
    return frame ? frame->substr(4) : std::string();
}

// Hangs up on `info` and answers `status` with `status_body`.
FakeDaemon::OnClient older_daemon(std::string status_body) {
    // The body is captured by value: the callback is stored and called long after the parameter is
    // gone.
    return [status_body](int fd, FakeDaemon& d) {
        auto body = d.read_request(fd);
        if (body && body->find("\"status\"") != std::string::npos) {
            FakeDaemon::write_bytes(fd, FakeDaemon::frame(status_body));
        }
    };
}

// Sets many fields to telling values, so that one lost between encoding and decoding shows up when
// the whole reply is compared.
ipc::DaemonInfo sample_info() {
    ipc::DaemonInfo info;
    info.version = "0.4.1";
    info.state = ipc::ActivityState::Transcribing;
    info.recording = ipc::RecordingPhase::Recording;
    info.profile = "work";
    info.backend = "groq";
    info.features = {"streaming", "agents"};
    info.started_at = 1700000000;
    info.busy = true;
    return info;
}

TEST_F(DaemonClient, BlockingInfoQueryAndTheAsynchronousOneAnswerAlike) {
    const std::string info_cmd = R"({"cmd":"info"})";
    const std::string status_cmd = R"({"cmd":"status"})";
    struct Case {
        const char* name;
        // Kept as a callback and not as a running daemon, because each case is played twice and
        // needs a new daemon each time.
        std::optional<FakeDaemon::OnClient> daemon;  // none: no socket at all
        std::expected<InfoReply, IpcError> expected;
        std::vector<std::string> requests;
    };
    // Only a hang-up leads to the second request. A daemon that answers info with a bare state, a
    // refusal or a reply of another kind is asked once. When the status request is refused too,
    // its error is the one reported, not the earlier hang-up.
    const std::vector<Case> cases = {
        {"older daemon", older_daemon(R"({"status":"ok","state":"idle"})"), InfoReply{ipc::ActivityState::Idle},
         {info_cmd, status_cmd}},
        {"older daemon refusing status", older_daemon(R"({"status":"error","message":"busy"})"),
         std::unexpected(IpcError{IpcError::Kind::Daemon, "busy"}), {info_cmd, status_cmd}},
        {"full info", FakeDaemon::answering(reply_body(ipc::reply::Info{sample_info()})), InfoReply{sample_info()},
         {info_cmd}},
        {"state only", FakeDaemon::answering(R"({"status":"ok","state":"speaking"})"),
         InfoReply{ipc::ActivityState::Speaking}, {info_cmd}},
        {"refusal", FakeDaemon::answering(R"({"status":"error","message":"no"})"),
         std::unexpected(IpcError{IpcError::Kind::Daemon, "no"}), {info_cmd}},
        {"another kind", FakeDaemon::answering(reply_body(ipc::reply::Profile{"work", false, {}})),
         std::unexpected(IpcError{IpcError::Kind::Io, "unexpected answer to info"}), {info_cmd}},
        {"no socket", std::nullopt, std::unexpected(IpcError{IpcError::Kind::NotRunning, "No such file or directory"}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool blocking : {true, false}) {
            SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
            // Lives for one round, so the recorded requests belong to this variant alone. It stays
            // empty in the case without a socket.
            std::optional<FakeDaemon> daemon;
            if (c.daemon) daemon.emplace(sock, *c.daemon);
            const auto r = blocking ? query_info_blocking(sock, 2s) : info(2s);
            // Has to be an ASSERT: the branches below read the value or the error of both sides,
            // which is only valid when the two agree on which they hold.
            ASSERT_EQ(r.has_value(), c.expected.has_value()) << (r ? "" : r.error().text());
            if (r) {
                EXPECT_EQ(*r, *c.expected);
            } else {
                EXPECT_EQ(r.error().kind, c.expected.error().kind);
                EXPECT_EQ(r.error().text(), c.expected.error().text());
            }
            // With no daemon there is nothing that could have recorded a request.
            if (daemon) {
                EXPECT_EQ(daemon->requests(), c.requests);
            }
        }
    }
}

TEST_F(DaemonClient, StatusQueryGivesTheStateOrWhyNot) {
    struct Case {
        const char* name;
        std::optional<FakeDaemon::OnClient> daemon;
        std::expected<ipc::ActivityState, IpcError> expected;
        // The full wording is kept apart from the expected error, since several rows leave that
        // error's own message empty and only its kind is compared.
        std::string text;
    };
    // A well-formed reply of the wrong kind, here an info reply to a status request, is an IPC
    // error and not a refusal by the daemon.
    const std::vector<Case> cases = {
        {"ok", FakeDaemon::answering(R"({"status":"ok","state":"recording"})"), ipc::ActivityState::Recording, ""},
        {"refusal", FakeDaemon::answering(R"({"status":"error","message":"no"})"),
         std::unexpected(IpcError{IpcError::Kind::Daemon, "no"}), "no"},
        {"another kind", FakeDaemon::answering(reply_body(ipc::reply::Info{sample_info()})),
         std::unexpected(IpcError{IpcError::Kind::Io, ""}), "IPC error: unexpected answer to status"},
        // No fallback here: a hang-up is the answer.
        {"closed", FakeDaemon::replying(""), std::unexpected(IpcError{IpcError::Kind::Closed, ""}),
         "parloxd closed the connection without answering"},
        {"no socket", std::nullopt, std::unexpected(IpcError{IpcError::Kind::NotRunning, ""}),
         "parloxd is not running (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeDaemon> daemon;
        if (c.daemon) daemon.emplace(sock, *c.daemon);
        const auto r = query_status(sock, 2s);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << (r ? "" : r.error().text());
        if (r) {
            EXPECT_EQ(*r, *c.expected);
        } else {
            EXPECT_EQ(r.error().kind, c.expected.error().kind);
            EXPECT_EQ(r.error().text(), c.text);
        }
        if (daemon) {
            // One request in every case with a daemon, the hang-up included: asking for the state
            // has no second step.
            EXPECT_EQ(daemon->requests(), (std::vector<std::string>{R"({"cmd":"status"})"}));
        }
    }
}

TEST_F(DaemonClient, InfoFromADaemonThatNeverAnswersTimesOutWithoutAskingStatus) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
        // The request is read and the connection then kept open, so the client runs into its
        // limit. A timeout must not be mistaken for the hang-up that marks an older daemon.
        FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) {
            d.read_request(fd);
            d.hold_until_stopped();
        });
        const auto started = std::chrono::steady_clock::now();
        const auto r = blocking ? query_info_blocking(sock, 1s) : info(1s);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IpcError::Kind::TimedOut);
        EXPECT_EQ(r.error().text(), "parloxd did not answer in time");
        // A second try with its own limit would take the total to about 2 s, so 1.5 s tells one
        // attempt from two.
        EXPECT_LT(took, 1500ms);
        EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"info"})"}));
    }
}

TEST_F(DaemonClient, DaemonInfoAsksTheSocketTheEnvironmentNames) {
    const auto env = parlox::testing::env_of({{"XDG_RUNTIME_DIR", dir.path().string()}});
    // Checked first, so that the calls below are known to go to the fixture's socket and not to a
    // daemon of the user's.
    ASSERT_EQ(ipc::socket_path(env), sock);
    auto r = daemon_info(2s, env);
    ASSERT_FALSE(r);
    // Nobody is there yet. The same call succeeds once the daemon below is up, which ties the
    // answer to this socket.
    EXPECT_EQ(r.error().kind, IpcError::Kind::NotRunning);
    FakeDaemon daemon(sock, FakeDaemon::answering(reply_body(ipc::reply::Info{sample_info()})));
    r = daemon_info(2s, env);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, InfoReply{sample_info()});
}

TEST(IpcErrorText, TheSentenceOrTheOsText) {
    using Stage = ipc::ClientError::Stage;
    using Kind = ipc::ClientError::Kind;
    const std::string foreign = "the control socket /s belongs to user id 7, not to you (0); nothing was sent";
    const IpcError peer = ipc_error({Stage::BeforeSend, Kind::ForeignPeer, foreign});
    EXPECT_EQ(peer.kind, IpcError::Kind::ForeignPeer);
    // This error carries no errno, so its own sentence is shown whole behind the prefix.
    EXPECT_EQ(peer.text(), "IPC error: " + foreign);
    // With an errno the system's text replaces the message: the part about reading the frame is
    // dropped and only the reason for ECONNRESET remains.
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
    // Stands for the commands an older daemon may not know, while toggle is one that every daemon
    // knows. The wording below depends on that difference.
    const ipc::Command agent = ipc::cmd::Agent{ipc::AgentAction::List, std::nullopt, std::nullopt, false};
    // The hint depends on the service manager of the machine the test runs on, so it is worked out
    // here instead of being written down.
    const std::string not_running = daemon_not_running_message(service::detect_init_system());
    struct Case {
        const char* name;
        // Only a reference, so the two commands above have to outlive the table.
        const ipc::Command& command;
        ipc::ClientError error;
        bool styled;
        std::string text;
    };
    // The stage decides first. A failed connection gives the start hint and drops the system's
    // reason. After sending, the same kind of failure reads as a plain error for toggle but as a
    // version mismatch for agent. Before sending, agent gets the plain error too. The colour codes
    // enclose the text and leave the newline outside.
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
    // Without a known service manager the message ends after the command that starts the daemon;
    // the other two append their own way to enable the service.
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
    // With no detail the parentheses disappear altogether, and the rest of the advice stays the
    // same.
    EXPECT_EQ(version_mismatch_text(std::nullopt),
              "parloxd closed the connection without answering. It may be older than this parlox and not know this "
              "command: restart it (parlox restart).");
}

}  // namespace
}  // namespace parlox::cli
