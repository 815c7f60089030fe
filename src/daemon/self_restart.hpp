#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace parlox::daemon {

struct RestartFailure {
    std::string message;
    bool stopped = false;  // the recording shutdown already ran: the daemon must exit
};

// The daemon's argv, kept at start so a restart runs the same command line.
void remember_command_line(int argc, char** argv);
std::vector<std::string> remembered_command_line();

// The program file to run again: /proc/self/exe's target without the
// " (deleted)" the kernel adds once the file was replaced, or the link itself.
std::filesystem::path restart_program_path(const std::filesystem::path& self_exe = "/proc/self/exe");

// Replaces this process with a fresh start of the same program; returns only
// on failure. `shutdown_recording` runs (and is waited for) before the socket
// is moved aside. Never call it on a runtime worker thread.
RestartFailure restart_daemon(const std::filesystem::path& socket_path, const std::function<void()>& shutdown_recording,
                              const std::filesystem::path& self_exe = "/proc/self/exe");

}  // namespace parlox::daemon
