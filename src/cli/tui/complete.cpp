/*
 * Completes a partly typed path against the file system. The text is split at its last slash into
 * a folder and a name prefix, the folder is read, and the entries that match are reduced to their
 * longest common start. Several matches are also returned as sorted candidates. When the folder
 * can't be opened or nothing matches, the text comes back unchanged.
 */
#include "cli/tui/complete.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

struct Match {
    std::string name;
    bool is_dir = false;
};

// A home of "/" becomes empty, so that joining it with "/x" gives "/x" and not "//x".
std::string_view without_trailing_slashes(std::string_view home) {
    while (home.ends_with('/')) home.remove_suffix(1);
    return home;
}

// Whether byte `i` of valid UTF-8 text is where a character starts.
bool at_char_start(std::string_view text, std::size_t i) {
    // UTF-8 continuation bytes have the top bits 10, which the mask 0xC0 compares with 0x80. The
    // end of the text counts as a start.
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// The longest start all names share, in whole characters.
std::string common_prefix(const std::vector<Match>& matches) {
    // Needs at least one match; complete_path returns earlier when there is none.
    std::string_view first = matches.front().name;
    std::size_t length = first.size();
    for (const Match& m : matches) {
        const auto mismatch = std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(length),
                                            m.name.begin(), m.name.end());
        // Bytes are compared, so the cut can fall inside a character: "é" (C3 A9) and "è" (C3 A8)
        // share one byte, and the loop below takes the length back to 0.
        length = static_cast<std::size_t>(mismatch.first - first.begin());
    }
    while (length > 0 && !at_char_start(first, length)) --length;
    return std::string(first.substr(0, length));
}

}  // namespace

std::string expand_tilde(std::string_view text, std::optional<std::string_view> home) {
    // Forms such as "~name" are returned as typed.
    if (!home || (text != "~" && !text.starts_with("~/"))) return std::string(text);
    const std::string_view base = without_trailing_slashes(*home);
    if (text == "~") return base.empty() ? std::string("/") : std::string(base);
    return std::string(base) + std::string(text.substr(1));
}

Completion complete_path(std::string_view text, std::optional<std::string_view> home, bool keep_tilde) {
    const Completion unchanged{std::string(text), {}};
    if (text.empty()) return unchanged;

    // "~" alone lists the home folder, as "~/" would.
    const std::string typed = text == "~" ? std::string("~/") : std::string(text);
    const bool expanded = home && typed.starts_with("~/");
    const std::string path = expanded ? expand_tilde(typed, home) : std::string(text);

    const std::size_t slash = path.rfind('/');
    // "/etc/ho" splits into "/etc/" and "ho". A bare "ho" has an empty folder part and searches
    // ".", yet the result stays without "./".
    const std::string folder_part = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::filesystem::path folder(folder_part.empty() ? std::string(".") : folder_part);

    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return unchanged;
    const bool show_hidden = prefix.starts_with('.');
    std::vector<Match> matches;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Names that aren't valid UTF-8 are skipped, since at_char_start relies on valid text.
        if (!utf8::is_valid(name) || !name.starts_with(prefix)) continue;
        if (name.starts_with('.') && !show_hidden) continue;
        std::error_code dir_ec;
        const bool is_dir = it->is_directory(dir_ec);  // follows links; a dangling one is a file
        matches.push_back({std::move(name), is_dir && !dir_ec});
    }
    if (matches.empty()) return unchanged;
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.name < b.name; });

    std::string completed = common_prefix(matches);
    // The slash lets the next completion look inside the folder.
    if (matches.size() == 1 && matches.front().is_dir) completed += '/';

    Completion out;
    if (expanded && keep_tilde) {
        // Puts back the folder as typed: "~/Do" with the match "Documents" gives "~/Documents/".
        out.text = typed.substr(0, typed.rfind('/') + 1) + completed;
    } else {
        out.text = folder_part + completed;
    }
    if (matches.size() >= 2) {
        for (Match& m : matches) out.candidates.push_back(std::move(m.name));
    }
    return out;
}

}  // namespace parlox::cli::tui
