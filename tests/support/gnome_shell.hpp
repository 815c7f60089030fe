#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/dbus_daemon.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

// A headless GNOME Shell on Wayland with one virtual monitor, in unsafe mode
// (so that a test may Eval in it and take screenshots), on a private session
// bus that starts no services and a private system bus (without one its
// login manager client fails and the Shell does not start). HOME and the
// XDG folders are private too; GSettings keep their values in a key file
// under the configuration folder, so settings made before start() are read.
class HeadlessGnomeShell {
public:
    struct Options {
        // XKB input sources, in order; the first is active at start.
        std::vector<std::string> input_sources = {"us"};
        std::string monitor = "1280x720";
    };

    // gnome-shell, gsettings, gdbus and dbus-daemon are installed.
    static bool available();
    // Folders, buses and settings; the Shell itself waits for start().
    explicit HeadlessGnomeShell(const Options& options);
    ~HeadlessGnomeShell();
    HeadlessGnomeShell(const HeadlessGnomeShell&) = delete;
    HeadlessGnomeShell& operator=(const HeadlessGnomeShell&) = delete;

    // NAME=value for a program of this session: HOME, the XDG folders, both
    // buses and the settings back end (no display: see wayland_display()).
    std::vector<std::string> env() const;
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const { return home_ / "data"; }
    std::filesystem::path config_dir() const { return home_ / "config"; }
    std::filesystem::path runtime_dir() const { return home_ / "run"; }
    const std::string& bus_address() const { return session_->address(); }

    // Starts the Shell and waits until it answers Eval; throws with the log
    // when it does not within the limit.
    void start(std::chrono::milliseconds limit = std::chrono::seconds(90));
    pid_t pid() const { return shell_ ? shell_->pid() : -1; }
    // The absolute path of the Shell's Wayland socket, once started.
    const std::string& wayland_display() const { return wayland_display_; }

    // Runs JavaScript in the Shell: the JSON text of its value, or none when
    // it threw (the reason in `error`) or did not answer.
    std::optional<std::string> eval(const std::string& script, std::string* error = nullptr) const;
    // Ends the Shell as a session's end does, with SIGTERM, and gives its
    // wait status (a Shell that has not ended within `limit` is killed).
    // The overview it opens after start-up is closed first: GNOME Shell 43
    // itself crashes on SIGTERM while a modal grab is held, extensions or
    // not. Only the first call ends it; later ones give the same status.
    int end(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Whether a wait status is a plain exit with status 0.
    static bool ended_cleanly(int status);

    // A PNG of the whole screen, taken by the Shell; none on failure.
    std::optional<std::filesystem::path> screenshot(const std::string& name, std::string* error = nullptr) const;
    // What the Shell wrote to standard output and error so far.
    std::string log() const;

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::unique_ptr<DbusDaemon> system_;
    std::unique_ptr<DbusDaemon> session_;
    std::unique_ptr<ChildProcess> shell_;
    std::string monitor_;
    std::string wayland_display_;
    bool answered_ = false;
    std::optional<int> ended_;
};

}  // namespace parlox::testing
