// Process-level tests: the real parloxd under private XDG folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "parlox/version.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/eventually.hpp"
#include "support/json_text.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::ChildProcess;
using parlox::testing::json_keys;
using parlox::testing::json_value;

constexpr const char* kStatus = R"({"cmd":"status"})";
constexpr const char* kIdle = R"({"status":"ok","state":"idle"})";

class ParloxdProcess : public ::testing::Test {
protected:
    void start(const std::string& log_filter = "info") {
        daemon_ = start_parloxd(home_.env(log_filter));
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stderr(100ms);
    }
    // Leaves a socket file that nothing listens on, as a killed daemon does.
    void leave_stale_socket() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, home_.socket().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(fs::exists(home_.socket()));
    }
    std::string stdout_so_far() { return daemon_->read_all_stdout(300ms); }

    DaemonHome home_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(ParloxdProcess, AnswersStatusByteForByteOnAPrivateSocket) {
    ::umask(0);  // the daemon restricts the file whatever it inherits
    start();
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::lstat(home_.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto raw = exchange(home_.socket(), kStatus);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, std::string("\x00\x00\x00\x1e", 4) + kIdle);
    EXPECT_EQ(raw->size(), 34u);
}

TEST_F(ParloxdProcess, InfoCarriesItsKeysInOrder) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    start();
    const auto body = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(body);
    ASSERT_EQ(json_value(*body, "/status"), "info") << *body;
    EXPECT_EQ(json_keys(*body, "/info"), (std::vector<std::string>{"version", "state", "recording", "backend",
                                                                   "features", "started_at", "busy", "agent_turn"}));
    EXPECT_EQ(json_value(*body, "/info/version"), kVersion);
    EXPECT_EQ(json_value(*body, "/info/state"), "idle");
    EXPECT_EQ(json_value(*body, "/info/recording"), "idle");
    EXPECT_EQ(json_value(*body, "/info/backend"), "groq");
    // Only what this build holds: whisper.cpp when it was built in, the tray,
    // the overlays, the hooks, recording and the MCP server; no GPU back end.
    const std::string features = PARLOX_TEST_WHISPER_BUILT
                                     ? R"(["local-whisper","tray","overlay","hooks","recording","mcp"])"
                                     : R"(["tray","overlay","hooks","recording","mcp"])";
    EXPECT_EQ(json_value(*body, "/info/features"), features) << *body;
    const std::optional<std::string> started_at = json_value(*body, "/info/started_at");
    ASSERT_TRUE(started_at) << *body;
    const std::int64_t started = std::stoll(*started_at);
    EXPECT_GE(started, before - 1);
    EXPECT_LE(started, before + 10'000);
    EXPECT_EQ(json_value(*body, "/info/busy"), "false");
    EXPECT_EQ(json_value(*body, "/info/agent_turn"), "false");

    // Polling info stays out of the log at the default filter; status does not.
    ASSERT_TRUE(request(home_.socket(), kStatus));
    const std::string log = stdout_so_far();
    EXPECT_NE(log.find("received command: Status"), std::string::npos) << log;
    EXPECT_EQ(log.find("received command: Info"), std::string::npos) << log;
}

TEST_F(ParloxdProcess, InfoReportsTheConfiguredBackEnd) {
    fs::create_directories(home_.root() / "config" / "parlox");
    std::ofstream(home_.root() / "config" / "parlox" / "config.toml") << "[general]\nbackend = \"openai\"\n";
    start();
    const auto body = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(body);
    EXPECT_EQ(json_value(*body, "/info/backend"), "openai") << *body;
}

TEST_F(ParloxdProcess, CommandsWithoutTheirSubsystemAreRefusedPlainly) {
    start();
    // Without agents the listing is empty and every other action says what to add.
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"agent","action":"list"})"), R"({"status":"agents","agents":[]})");
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"agent","action":"send","name":"coder","text":"hi"})"),
              R"x({"status":"error","message":"no agents are configured: add an [[agents]] entry to config.toml (see docs/agents.md)"})x");
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"cancel"})"),
              R"({"status":"error","message":"invalid state transition from idle on cancel"})");
    EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
}

// A wl-copy that cannot hold the selection (no compositor) has copied
// nothing: the copy is a failure, not "Transcript copied".
TEST_F(ParloxdProcess, ACopyThatWlCopyRefusedIsReportedAsAFailure) {
    const fs::path bin = home_.root() / "bin";
    fs::create_directories(bin);
    const fs::path wl_copy = bin / "wl-copy";
    parlox::testing::write_file(wl_copy,
                                "#!/bin/sh\ncat >/dev/null\necho 'Failed to connect to a Wayland server' >&2\nexit 1\n");
    fs::permissions(wl_copy, fs::perms::owner_all);
    auto env = home_.env();
    env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    daemon_ = start_parloxd(env);
    ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stderr(100ms);

    const std::string id = "2026-01-01_0900_notes";
    const fs::path dir = home_.root() / "data/parlox/recordings" / id;
    fs::create_directories(dir);
    recording::RecordingMeta meta;
    meta.id = id;
    meta.status = recording::RecordingPhase::Done;
    meta.started_at = recording::Time::local(std::chrono::system_clock::now());
    ASSERT_TRUE(recording::save_meta(dir, meta));
    parlox::testing::write_file(dir / (id + ".md"), "# Notes\n");

    const auto copied = run_parlox({"recording", "copy", id}, home_.parlox_env(), 20s);
    ASSERT_TRUE(copied) << copied.error().full_text();
    EXPECT_EQ(copied->exit_code, 1) << copied->out;
    EXPECT_EQ(copied->out, "");
    // Its own words say why: it found no compositor.
    EXPECT_EQ(copied->err,
              "error: failed to copy the transcript to the clipboard: wl-copy failed: Failed to connect to a Wayland "
              "server\n");
}

TEST_F(ParloxdProcess, SecondInstanceIsRefusedAndTheFirstKeepsServing) {
    start();
    auto second = start_parloxd(home_.env());
    const auto status = second->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string err = second->read_all_stderr(1s);
    EXPECT_NE(err.find("Error: another parloxd instance is already running"), std::string::npos) << err;
    const std::string out = second->read_all_stdout(1s);
    EXPECT_NE(out.find("parloxd v"), std::string::npos);  // its start line came first

    EXPECT_TRUE(fs::exists(home_.socket()));
    EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
}

TEST_F(ParloxdProcess, StaleFilesAtTheSocketPathAreReplaced) {
    struct Case {
        const char* what;
        bool socket_file;
    };
    for (const Case c : {Case{"socket left by a killed daemon", true}, Case{"regular file", false}}) {
        SCOPED_TRACE(c.what);
        if (c.socket_file) {
            leave_stale_socket();
        } else {
            std::ofstream(home_.socket()) << "not a socket";
        }
        start();
        const std::string log = stdout_so_far();
        EXPECT_NE(log.find("removing stale socket at " + home_.socket().string()), std::string::npos) << log;
        EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
        const int st = daemon_->stop();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

TEST_F(ParloxdProcess, TerminationSignalsEndInOrder) {
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        start();
        daemon_->signal(sig);
        const auto status = daemon_->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_FALSE(fs::exists(home_.socket()));
        const std::string log = daemon_->read_all_stdout(1s);
        EXPECT_NE(log.find(std::string("received ") + name + ", shutting down"), std::string::npos) << log;
    }
    // After an orderly stop nothing stale is left behind.
    start();
    EXPECT_EQ(stdout_so_far().find("removing stale socket"), std::string::npos);
}

// A stop at any moment of the start is orderly and leaves nothing behind,
// whether it comes before, during or after the bind.
TEST_F(ParloxdProcess, StopsDuringTheStartAreOrderly) {
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        daemon_ = start_parloxd(home_.env("warn"));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
        daemon_->signal(SIGTERM);
        const auto status = daemon_->wait(10s);
        ASSERT_TRUE(status);
        // Killed by the signal only while env(1) had not yet become parloxd.
        if (WIFSIGNALED(*status)) continue;
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_FALSE(fs::exists(home_.socket()));
        fs::remove(home_.socket());
    }
}

// One loop thread serves everything; blocking work borrows pool threads that
// leave when idle, so an idle daemon stays small however much it served.
// Right after the start the pool still holds the threads of the start-up's
// jobs that ran side by side (the two typing warm-ups, the tray's connect
// attempts) until they idle out; the HTTP client's thread starts only with a
// first request.
TEST_F(ParloxdProcess, AnIdleDaemonRunsFewThreads) {
    start();
    auto threads = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/task")) ++n;
        return n;
    };
    // The start-up's own jobs (typing warm-ups, the tray's connect attempts)
    // may still hold pool threads on a busy machine; idle threads leave after 10 s.
    std::size_t now = 0;
    EXPECT_TRUE(parlox::testing::eventually([&] { return (now = threads()) <= 6u; }, 30s)) << now << " threads";
    for (int i = 0; i < 50; ++i) ASSERT_EQ(request(home_.socket(), kStatus), kIdle);
    EXPECT_TRUE(parlox::testing::eventually([&] { return (now = threads()) <= 6u; }, 30s)) << now << " threads";
}

TEST_F(ParloxdProcess, RestartMarkerIsGoneOnceListening) {
    const fs::path marker = home_.socket().string() + ".restart";
    std::ofstream(marker) << "";
    start();
    ASSERT_TRUE(wait_for_line(*daemon_, "listening on "));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ParloxdProcess, TenThousandClientsAtOnceAreAllAnsweredAndItServesOn) {
    constexpr int kClients = 10'000;
    // Each end of every connection is a descriptor, the test's and the daemon's.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kClients + 512) {
        GTEST_SKIP() << "the open file limit " << files.rlim_max << " is below " << kClients + 512;
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kClients + 512) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kClients + 512);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    start("warn");
    std::vector<std::unique_ptr<Client>> clients;
    // Every request sent before any answer is read: all of them are there at once.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(home_.socket(), 30s));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send_raw(frame(kStatus))) << i;
        clients.back()->shutdown_write();
    }
    int answered = 0;
    for (auto& c : clients) {
        if (c->read_all() == std::string("\x00\x00\x00\x1e", 4) + kIdle) ++answered;
    }
    EXPECT_EQ(answered, kClients);
    clients.clear();
    EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
    EXPECT_TRUE(daemon_->running());
}

TEST_F(ParloxdProcess, SilentClientsDoNotHoldOthersUp) {
    start();
    Client silent(home_.socket());
    Client half(home_.socket());
    ASSERT_TRUE(silent.connected() && half.connected());
    ASSERT_TRUE(half.send_raw(std::string("\x00\x00", 2)));  // half a length prefix
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ParloxdProcess, UnreadableRequestsAreClosedWithoutAReply) {
    start();
    struct Case {
        const char* what;
        std::string bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"oversized length", std::string("\x00\x10\x00\x01", 4), "connection error: message too large: 1048577 bytes"},
        {"empty body", std::string("\x00\x00\x00\x00", 4), "connection error: "},
        {"malformed JSON", frame("{\"cmd\":"), "connection error: "},
        {"unknown command", frame(R"({"cmd":"Toggle"})"), "connection error: unknown variant `Toggle`"},
        {"a limit beyond 64 bits", frame(R"({"cmd":"log","limit":18446744073709551616})"),
         "connection error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 41"},
        {"a speaker count beyond 64 bits",
         frame(R"({"cmd":"recording","action":"start","num_speakers":99999999999999999999})"),
         "connection error: invalid value: integer `99999999999999999999`, expected u32 at line 1 column 71"},
        {"closed at once", "", "connection error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(home_.socket());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send_raw(c.bytes));
        client.shutdown_write();
        EXPECT_EQ(client.read_all(), "");
        EXPECT_TRUE(wait_for_line(*daemon_, c.logged, 5s));
    }
    EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
}

TEST_F(ParloxdProcess, EveryDescriptorIsCloseOnExec) {
    start();
    Client idle(home_.socket());  // a connection descriptor exists meanwhile
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(request(home_.socket(), kStatus));
    const fs::path fdinfo = "/proc/" + std::to_string(daemon_->pid()) + "/fdinfo";
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(fdinfo)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        std::ifstream in(entry.path());
        if (!in) continue;  // closed meanwhile (a connection that just ended)
        std::string key;
        std::string flags;
        while (in >> key) {
            if (key == "flags:") {
                in >> flags;
                break;
            }
        }
        if (flags.empty()) continue;
        std::error_code gone;
        const fs::path target = fs::read_symlink("/proc/" + std::to_string(daemon_->pid()) + "/fd/" + std::to_string(fd), gone);
        if (gone) continue;
        // libxkbcommon reads its rules files through fopen without "e" while
        // a keymap is built at start; our own children close every inherited
        // descriptor above 2 anyway, so that short-lived one is not ours to mark.
        if (target.string().starts_with("/usr/share/X11/xkb/")) continue;
        const unsigned long bits = std::stoul(flags, nullptr, 8);
        EXPECT_TRUE(bits & O_CLOEXEC) << "descriptor " << fd << " -> " << target;
        ++checked;
    }
    EXPECT_GT(checked, 3);
}

// Requests written by another user are closed unanswered, whoever opened the
// connection: a client of that user connecting itself (the socket is 0600, so
// the child keeps file access as root, fsuid 0, while its credentials name
// another uid), and one writing on a connection of ours handed to it.
TEST_F(ParloxdProcess, RequestsWrittenByAnotherUserAreClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    start();
    const std::string sock = home_.socket().string();
    const std::string request_frame = frame(kStatus);
    const auto connect_to_daemon = [&sock]() -> int {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    for (const bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "on a connection of ours" : "on its own connection");
        UniqueFd opened(ours ? connect_to_daemon() : -1);
        if (ours) {
            ASSERT_TRUE(opened);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setresuid(65534, 65534, 0) != 0) ::_exit(10);
            ::setfsuid(0);
            const int fd = ours ? opened.get() : connect_to_daemon();
            if (fd < 0) ::_exit(11);
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The daemon may have closed already: no SIGPIPE for us.
            (void)!::send(fd, request_frame.data(), request_frame.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ::_exit(n <= 0 ? 0 : 12);  // closed (or reset) without a reply
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(wait_for_line(*daemon_, "closing a connection from uid 65534 (pid " + std::to_string(child) + ")"));
        EXPECT_EQ(request(home_.socket(), kStatus), kIdle);
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
