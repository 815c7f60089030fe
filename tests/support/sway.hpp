#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace parlox::testing {

// sway refuses to run as root: the compositors of the tests run as this
// system user, made on first use.
inline constexpr char kDesktopTestUser[] = "parlox-desktop-test";

// A headless sway (no outputs, no input devices, and no Xwayland of its own
// unless asked) in a private XDG_RUNTIME_DIR owned by the test user.
class HeadlessSway {
public:
    // Root, runuser and sway are needed.
    static bool available();
    // Throws when the compositor's socket did not appear within `limit`.
    explicit HeadlessSway(std::chrono::milliseconds limit = std::chrono::seconds(30), bool xwayland = false);
    ~HeadlessSway();

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    // The absolute path of the compositor's socket, for WAYLAND_DISPLAY.
    const std::string& wayland_display() const { return socket_; }
    // The absolute path of its IPC socket, for SWAYSOCK and swaymsg -s.
    std::string ipc_socket() const;
    pid_t pid() const { return process_->pid(); }

private:
    std::filesystem::path runtime_dir_;
    std::unique_ptr<ChildProcess> process_;
    std::string socket_;
};

// An X server of the sway's, as the test user; accepts every local client.
class Xwayland {
public:
    static bool available();
    explicit Xwayland(const HeadlessSway& sway, std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~Xwayland();
    const std::string& display() const { return display_; }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace parlox::testing
