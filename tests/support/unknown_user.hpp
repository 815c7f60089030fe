#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace parlox::testing {

// A user id without an entry in the user database.
inline constexpr uid_t kUnknownUid = 54321;

// Runs `body` in a forked child that works in `cwd` as kUnknownUid, and
// returns what it returned ("could not become the user" when the child could
// not switch). Needs root: callers skip otherwise. For a user with no home
// anywhere, give `body` an empty environment.
std::string run_as_unknown_user(const std::filesystem::path& cwd, const std::function<std::string()>& body);

}  // namespace parlox::testing
