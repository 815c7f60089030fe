#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace parlox {

using IoStatus = std::expected<void, std::error_code>;

// Writes `bytes` to `path` directly: created or truncated, mode 0600 (also when
// the file existed with other bits), fsynced, closed.
IoStatus write_private(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` through ".<name>.<pid>.tmp" in the same folder and
// one rename, so a reader sees the old or the new file, never a partial one.
// The result has mode 0600. A symlink at `path` is replaced, not followed.
// Calls for one path are serialised within the process.
IoStatus write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The temporary name write_atomic uses for `path` (for tests and clean-up).
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

}  // namespace parlox
