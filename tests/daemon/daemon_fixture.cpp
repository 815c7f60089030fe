/*
 * Runs the real parloxd and parlox programs in a throwaway home and talks to the daemon over its
 * socket. A test takes its environment from DaemonHome, starts the daemon, polls with
 * wait_until_serving() until a status request is answered, and ends with stop_parloxd(), which
 * returns the output. Requests are layered: request() unpacks what exchange() returns, and
 * exchange() sends one frame through a Client that lives for that call.
 */
#include "daemon_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "build_paths.hpp"

namespace parlox::daemon::testing {

namespace fs = std::filesystem;

DaemonHome::DaemonHome() {
    for (const char* d : {"run", "config", "state", "home", "data", "cache"}) fs::create_directories(dir_ / d);
    // Sets the mode to exactly 0700, whatever the umask left; the XDG rules ask for this on a
    // runtime folder.
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
}

// Each entry is a NAME=value string, the form in which start_parloxd() hands them to env(1) as
// arguments.
std::vector<std::string> DaemonHome::env(const std::string& log_filter) const {
    return {
        "XDG_RUNTIME_DIR=" + runtime_dir().string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
        "HOME=" + (dir_ / "home").string(),
        "PARLOX_LOG=" + log_filter,
        "NO_COLOR=1",
        // A display name that leads nowhere: the daemon need not wait for one.
        "WAYLAND_DISPLAY=parlox-test-no-display",
    };
}

// The runtime, data and config folders match those in env(), so the client looks in the same
// places as the daemon.
std::vector<std::string> DaemonHome::parlox_env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + runtime_dir().string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "NO_COLOR=1"};
}

std::unique_ptr<parlox::testing::ChildProcess> start_parloxd(const std::vector<std::string>& env) {
    // env(1) replaces inherited values; appending them to our environment
    // would leave the inherited ones first, and getenv takes the first.
    parlox::testing::ChildProcess::Options o;
    // The command becomes env NAME=value ... parloxd. env(1) replaces itself with the program, so
    // the process ID stays the same and a signal to the child reaches parloxd itself.
    o.argv = {"env"};
    for (const auto& e : env) o.argv.push_back(e);
    o.argv.push_back(PARLOXD_PATH);
    o.capture_stdout = true;
    o.capture_stderr = true;
    return std::make_unique<parlox::testing::ChildProcess>(o);
}

bool wait_until_serving(const fs::path& socket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Any complete reply frame counts, whatever it says. The limit is checked only between
        // tries, so the wait can overrun it by the length of one try.
        if (request(socket, R"({"cmd":"status"})", 1s)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

Result<ProcessResult> run_parlox(const std::vector<std::string>& args, std::vector<std::string> env,
                                 std::chrono::milliseconds limit) {
    ProcessOptions o;
    o.argv = {PARLOX_PATH};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.timeout = limit;
    return run_process(o);
}

std::string stop_parloxd(parlox::testing::ChildProcess& daemon) {
    daemon.signal(SIGTERM);
    // Read before stop(), so that what the daemon prints while shutting down is part of the
    // result.
    std::string out = daemon.read_all_stdout(10s);
    daemon.stop();
    return out;
}

std::string run_until_serving(const std::vector<std::string>& env, const std::filesystem::path& socket) {
    auto daemon = start_parloxd(env);
    const bool serving = wait_until_serving(socket);
    const std::string out = stop_parloxd(*daemon);
    // Checked only after the daemon has been stopped, so that a failure can show its output.
    EXPECT_TRUE(serving) << out;
    return out;
}

// Lines that do not match are consumed, so successive waits must follow the order in which the
// daemon prints. All reads share one deadline: with a limit of 500 ms, a line arriving after 300
// ms leaves 200 ms for the next. An empty result means that time ran out or read_line() gave
// nothing.
std::optional<std::string> wait_for_line(parlox::testing::ChildProcess& p, const std::string& text,
                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = p.read_line(left);
        if (!line) return std::nullopt;
        if (line->find(text) != std::string::npos) return line;
    }
}

// On failure fd_ is left at -1. The limit applies to each send and receive separately, not to the
// whole exchange.
Client::Client(const fs::path& socket, std::chrono::milliseconds limit) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A limit of 0 would mean no timeout at all to the socket
    // options.
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another descriptor.
        fd_ = -1;
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. On false,
// some of them may already have gone out.
bool Client::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Tells the daemon that no more is coming, while the reply can still be read.
void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string Client::read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        // End of stream, an error and a timeout all end the loop alike, so the result may be cut
        // short; request() finds that out from the length.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Puts the body's length in front as four bytes, highest first: 300 bytes give 0, 0, 1, 44.
std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + body;
}

// Returns the raw bytes, header included. An empty string means that the request was sent but
// nothing came back; nullopt means that connecting or sending failed.
std::optional<std::string> exchange(const fs::path& socket, const std::string& body, std::chrono::milliseconds limit) {
    Client c(socket, limit);
    if (!c.connected() || !c.send_raw(frame(body))) return std::nullopt;
    c.shutdown_write();
    return c.read_all();
}

std::optional<std::string> request(const fs::path& socket, const std::string& body, std::chrono::milliseconds limit) {
    auto raw = exchange(socket, body, limit);
    if (!raw || raw->size() < 4) return std::nullopt;
    // Read as unsigned, since a plain char of 0x80 or more could turn negative and spoil the sum.
    const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    // Accepts exactly one whole frame: a header of 0, 0, 0, 2 needs 6 bytes in all, and a cut
    // reply or trailing bytes give nullopt.
    if (raw->size() != n + 4) return std::nullopt;
    return raw->substr(4);
}

}  // namespace parlox::daemon::testing
