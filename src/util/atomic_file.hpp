#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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
// Calls for one path are serialised within the process. Temporaries of
// `path` that killed writers left (their pid no longer lives) are removed
// first.
IoStatus write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The temporary name write_atomic uses for `path` (for tests and clean-up).
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// The pid in a temporary's name, or none for a name that is not one.
using TemporaryOwner = std::optional<pid_t> (*)(std::string_view name);
// Removes from `dir` the temporaries that killed writers left: the names
// `owner` gives a pid that no process has now (never this process's own).
// Only a plain file of this user's with no other name goes.
void remove_stale_temporaries(const std::filesystem::path& dir, TemporaryOwner owner);

// Which step of a replacement failed: creating the temporary file, writing and
// syncing it, or renaming it into place. The temporary file is gone after each.
enum class AtomicWriteStep : std::uint8_t { Open, Write, Rename };
struct AtomicWriteError {
    AtomicWriteStep step = AtomicWriteStep::Open;
    std::error_code code;
};

// write_atomic through the temporary file `temp_name` in `path`'s folder, for
// files whose temporary name others know (".recording.json.tmp"), with the
// step that failed.
std::expected<void, AtomicWriteError> write_atomic_as(const std::filesystem::path& path, std::string_view temp_name,
                                                      std::string_view bytes);

// write_atomic_as for the file `name` in the open folder `dir_fd` (whose path
// is `dir`): the temporary and the rename stay in that folder, whatever
// becomes of its path meanwhile. `name` and `temp_name` are plain names.
std::expected<void, AtomicWriteError> write_atomic_at(int dir_fd, const std::filesystem::path& dir, std::string_view name,
                                                      std::string_view temp_name, std::string_view bytes);

}  // namespace parlox
