#pragma once

#include <chrono>
#include <filesystem>

#include "util/unique_fd.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

inline constexpr std::chrono::seconds kProbeLimit{2};

// Whether a daemon answers on the path. A daemon that accepts the connection,
// or one too busy or hung to complete it within `limit`, counts as serving.
runtime::Task<bool> control_socket_served(const std::filesystem::path& path,
                                          std::chrono::steady_clock::duration limit = kProbeLimit);

// Makes the parent directory, refuses when a daemon serves the path, and
// removes a stale file: everything before the bind.
runtime::Task<Status> clear_socket_path(const std::filesystem::path& path);

// clear_socket_path, then bind_control_socket. Returns the listening
// descriptor (non-blocking, close-on-exec).
runtime::Task<Result<UniqueFd>> prepare_control_socket(const std::filesystem::path& path);

// Binds and listens on the path, with the file's mode 0600 from the start.
Result<UniqueFd> bind_control_socket(const std::filesystem::path& path);

}  // namespace parlox::daemon
