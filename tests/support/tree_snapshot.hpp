#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace parlox::testing {

// Every entry below `dir` by its relative path: a file's bytes, a link as
// "-> " and its target, anything else "(folder)". Two snapshots are equal
// only when nothing below was added, removed, replaced or written.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir);

}  // namespace parlox::testing
