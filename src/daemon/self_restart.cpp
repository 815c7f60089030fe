/*
 * Restarts the daemon in place by executing its program file over the current process. The
 * arguments stored at start are read back to build the new command line, so remember_command_line
 * has to run before any restart for them to survive. The program file is checked before the
 * recording shutdown, while the daemon can still carry on; a failure after that shutdown is
 * reported as stopped.
 */
#include "daemon/self_restart.hpp"

#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "ipc/socket_path.hpp"

namespace parlox::daemon {
namespace {

std::mutex& argv_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& argv_store() {
    static std::vector<std::string> v;
    return v;
}

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

void remember_command_line(int argc, char** argv) {
    std::lock_guard g(argv_mutex());
    argv_store().assign(argv, argv + argc);
}

std::vector<std::string> remembered_command_line() {
    std::lock_guard g(argv_mutex());
    return argv_store();
}

// With a link target of "/usr/bin/parloxd (deleted)", the suffix is cut and /usr/bin/parloxd is
// returned if a file exists there now. Otherwise the link itself is returned, which on Linux still
// opens the running image.
std::filesystem::path restart_program_path(const std::filesystem::path& self_exe) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(self_exe, ec);
    if (ec) return self_exe;
    std::string text = target.string();
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    if (std::filesystem::exists(text, ec)) return text;
    return self_exe;
}

RestartFailure restart_daemon(const std::filesystem::path& socket_path, const std::function<void()>& shutdown_recording,
                              const std::filesystem::path& self_exe) {
    const auto program = restart_program_path(self_exe);
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        return {"could not restart parloxd: " + program.string() + ": " + os_text(errno), false};
    }
    if (shutdown_recording) shutdown_recording();

    const auto marker = ipc::restart_marker_path_for(socket_path);
    // Remembered so that a failed exec moves back only what was really moved.
    const bool moved = ::rename(socket_path.c_str(), marker.c_str()) == 0;

    std::vector<std::string> args = remembered_command_line();
    if (args.empty()) args.emplace_back("parloxd");
    std::vector<char*> argv;
    // These pointers reach into args, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Nothing this daemon opened may reach the new image.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    // Saved first, as the rename below can overwrite errno.
    const int err = errno;
    if (moved) ::rename(marker.c_str(), socket_path.c_str());
    return {"could not restart parloxd (" + os_text(err) + "), so it stopped: start it again", true};
}

}  // namespace parlox::daemon
