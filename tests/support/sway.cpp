#include "support/sway.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;

// The socket's file exists from sway's bind(), a moment before its listen():
// a client in that moment is refused. One connection that succeeds (and is
// closed at once) says it listens.
bool sway_socket_listens(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listens = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return listens;
}

struct TestUser {
    uid_t uid;
    gid_t gid;
};

TestUser test_user() {
    // Test processes side by side may all find the user missing: a useradd
    // that lost the race (the user exists, or /etc/passwd is locked) is
    // tried again until the user is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (const passwd* pw = getpwnam(kDesktopTestUser)) return {pw->pw_uid, pw->pw_gid};
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("useradd of the desktop test user failed");
        ProcessOptions add;
        add.argv = {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kDesktopTestUser};
        add.timeout = std::chrono::seconds(10);
        auto result = run_process(add);
        if (!result || !result->success()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

bool HeadlessSway::available() { return geteuid() == 0 && have_program("runuser") && have_program("sway"); }

HeadlessSway::HeadlessSway(std::chrono::milliseconds limit, bool xwayland) {
    auto user = test_user();
    char pattern[] = "/tmp/parlox-sway-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the runtime folder");
    runtime_dir_ = pattern;
    auto config = runtime_dir_ / "config";
    write_file(config, xwayland ? "xwayland enable\n" : "xwayland disable\n");
    if (chown(runtime_dir_.c_str(), user.uid, user.gid) != 0 || chown(config.c_str(), user.uid, user.gid) != 0)
        throw std::runtime_error("cannot hand the runtime folder to the test user");
    fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);

    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"runuser", "-u", kDesktopTestUser, "--", "env", "-i",
                 "XDG_RUNTIME_DIR=" + runtime_dir_.string(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                 "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c", config.string()},
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (socket_.empty()) {
        for (const auto& entry : fs::directory_iterator(runtime_dir_)) {
            auto name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket() &&
                sway_socket_listens(entry.path()))
                socket_ = entry.path().string();
        }
        if (!socket_.empty()) break;
        if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
            process_->stop();
            fs::remove_all(runtime_dir_);
            throw std::runtime_error("sway did not listen on its socket within the time limit");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A socket that listens is not yet a compositor that answers: on a busy
    // machine sway may still be setting up its outputs, and a client's first
    // round trip would wait on that. Its IPC answers from the same loop.
    for (;;) {
        const std::string ipc = ipc_socket();
        if (!ipc.empty()) {
            ProcessOptions ask;
            ask.argv = {"swaymsg", "-s", ipc, "-t", "get_version"};
            ask.timeout = std::chrono::seconds(5);
            auto answered = run_process(ask);
            if (answered && answered->success()) break;
        }
        if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
            process_->stop();
            fs::remove_all(runtime_dir_);
            throw std::runtime_error("sway did not answer on its IPC socket within the time limit");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string HeadlessSway::ipc_socket() const {
    for (const auto& entry : fs::directory_iterator(runtime_dir_)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("sway-ipc.") && entry.is_socket()) return entry.path().string();
    }
    return {};
}

HeadlessSway::~HeadlessSway() {
    process_->stop();
    std::error_code ignored;
    fs::remove_all(runtime_dir_, ignored);
}

bool Xwayland::available() { return HeadlessSway::available() && have_program("Xwayland"); }

Xwayland::Xwayland(const HeadlessSway& sway, std::chrono::milliseconds limit) {
    // -ac: the tests connect as root, not as the server's user.
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"runuser", "-u", kDesktopTestUser, "--", "env", "-i",
                 "XDG_RUNTIME_DIR=" + sway.runtime_dir().string(), "WAYLAND_DISPLAY=" + sway.wayland_display(),
                 "Xwayland", "-displayfd", "1", "-noreset", "-ac", "-nolisten", "tcp"},
        .capture_stdout = true,
    });
    display_ = announced_display(*process_, "Xwayland", limit);
}

Xwayland::~Xwayland() { process_->stop(); }

}  // namespace parlox::testing
