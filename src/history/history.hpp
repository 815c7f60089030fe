#pragma once

// The dictation history, history.jsonl: one HistoryEntry per line, oldest
// first, appended after each dictation and read back newest first by
// `parlox log` and the history screen.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "ipc/payloads.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::history {

using ipc::HistoryEntry;

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The data directory's parlox/history.jsonl; none without a data directory
// (no usable XDG_DATA_HOME, HOME or user database entry).
std::optional<std::filesystem::path> history_path(const EnvLookup& env = process_env_lookup());

// Appends one line, creating the folders and a private (0600) file as needed.
Status append_history(const HistoryEntry& entry, const EnvLookup& env = process_env_lookup());

// At most `limit` entries, newest first; empty when the file does not exist
// or there is no data directory.
Result<std::vector<HistoryEntry>> read_history(std::uint64_t limit, const EnvLookup& env = process_env_lookup());

// Deletes the file; a missing file is success.
Status clear_history(const EnvLookup& env = process_env_lookup());

// The file's entries, the last line first, at most `limit`; empty when the
// file's metadata cannot be read; an error only when it exists and cannot be
// opened or read.
Result<std::vector<HistoryEntry>> read_history_file(const std::filesystem::path& path, std::uint64_t limit);

inline constexpr std::size_t kHistoryBlock = 65536;
// The same entries handed to `each` one by one, newest first, the file read
// backwards `block` bytes at a time and only as far as they need.
Status visit_history_file(const std::filesystem::path& path, std::uint64_t limit,
                          const std::function<void(HistoryEntry&&)>& each, std::size_t block = kHistoryBlock);

// One line without its line end. Lines that are not UTF-8 or hold only white
// space give none silently; other lines that are not an entry give none after
// the warning "skipping malformed history entry: " with the reader's message.
std::optional<HistoryEntry> parse_history_line(std::string_view line);

}  // namespace parlox::history
