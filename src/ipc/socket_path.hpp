#pragma once

// Where the control socket lives, and the restart marker beside it.

#include <filesystem>

#include "util/env.hpp"

namespace parlox::ipc {

// XDG_RUNTIME_DIR/parlox.sock when that variable holds an absolute path, else
// /tmp/parlox-<uid>.sock (the real uid). Computed afresh on every call; never fails.
std::filesystem::path socket_path(const EnvLookup& env = process_env_lookup());

// The socket path followed by ".restart".
std::filesystem::path restart_marker_path(const EnvLookup& env = process_env_lookup());
std::filesystem::path restart_marker_path_for(const std::filesystem::path& socket);

// Removes the file at `path` only when it is a socket of our own user: never
// a symlink (the /tmp fallback is a shared folder) nor another user's file.
// False when nothing was removed.
bool remove_socket_if_ours(const std::filesystem::path& path);

}  // namespace parlox::ipc
