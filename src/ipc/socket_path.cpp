/*
 * Builds the control socket's path from the environment, derives the restart marker's path from
 * it, and removes a socket file after checking its type and owner.
 */
#include "ipc/socket_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/xdg.hpp"

namespace parlox::ipc {

std::filesystem::path socket_path(const EnvLookup& env) {
    // runtime_dir gives XDG_RUNTIME_DIR only when it is set, non-empty and absolute.
    if (auto dir = xdg::runtime_dir(env)) {
        std::string p = dir->native();
        // A directory given as "/run/x/" or "/run/x" yields the same "/run/x/parlox.sock".
        if (p.back() != '/') p += '/';
        p += "parlox.sock";
        return std::filesystem::path(std::move(p));
    }
    return std::filesystem::path("/tmp/parlox-" + std::to_string(static_cast<unsigned long>(::getuid())) + ".sock");
}

std::filesystem::path restart_marker_path_for(const std::filesystem::path& socket) {
    return std::filesystem::path(socket.native() + ".restart");
}

bool remove_socket_if_ours(const std::filesystem::path& path) {
    struct stat st{};
    // lstat looks at the link itself, so a symlink to a socket fails the S_ISSOCK test below.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return ::unlink(path.c_str()) == 0;
}

std::filesystem::path restart_marker_path(const EnvLookup& env) { return restart_marker_path_for(socket_path(env)); }

}  // namespace parlox::ipc
