// Tab in a path-valued input completes the path the way a shell does: the
// matching names' longest common start is filled in, a lone folder gets its
// "/", and several matches are offered as candidates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::cli::tui {

struct Completion {
    std::string text;
    std::vector<std::string> candidates;  // sorted; only when two or more names match
    friend bool operator==(const Completion&, const Completion&) = default;
};

// "~" alone and a leading "~/" become the home folder (its trailing "/"
// dropped first, so there is never a doubled "/"); anything else, and every
// text without a home folder, comes back unchanged.
std::string expand_tilde(std::string_view text, std::optional<std::string_view> home);

// Lists one folder (the current one for a text without "/"). `keep_tilde`
// keeps a typed "~" in the completed text instead of the expanded folder.
// Nothing fails: an unreadable folder or no match leaves the text as typed.
Completion complete_path(std::string_view text, std::optional<std::string_view> home, bool keep_tilde);

}  // namespace parlox::cli::tui
