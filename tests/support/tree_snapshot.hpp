#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace parlox::testing {

// How a file stands in a snapshot: its bytes, or its size and hash where a
// failure would otherwise print whole audio files.
enum class SnapshotFiles { Bytes, Digest };

// Every entry below `dir` by its relative path: a file as `files` says, a
// link as "-> " and its target, anything else "(folder)". Two snapshots are
// equal only when nothing below was added, removed, replaced or written.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir,
                                                 SnapshotFiles files = SnapshotFiles::Bytes);

}  // namespace parlox::testing
