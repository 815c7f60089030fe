/*
 * Holds the rules for profile names, for the active-profile file and for the keys a profile may
 * not set. Names are checked when a path is built, when the active-profile file is read or
 * written, and when the folder is listed, so what comes out of these can be used as a file name.
 * Throughout, an empty optional stands for the base configuration. The listing's sorted order is
 * what choosing the next profile relies on. The text helpers at the end shape messages and keep no
 * state.
 */
#include "config/profile_names.hpp"

#include <algorithm>
#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// A profile's name and a line feed; anything much longer is not this file.
constexpr std::uint64_t kActiveProfileFileLimit = 4096;

// Each pattern covers the key it names and everything below it. The list is built on the first
// call and shared by the exact and the prefix test, so a new entry takes effect in both.
const std::vector<std::vector<std::string>>& base_only_patterns() {
    static const std::vector<std::vector<std::string>> patterns = {
        {"hotkeys"}, {"llm_commands"}, {"agents"}, {"*", "api_key"}, {"recording", "dir"}};
    return patterns;
}

// The wildcard stands for exactly one segment and leaves out "replacements": llm.api_key is
// base-only, while replacements.api_key is an ordinary key.
bool segment_matches(const std::string& pattern, const std::string& key) {
    if (pattern == "*") return key != "replacements";
    return pattern == key;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty.
std::vector<std::string> split_dots(std::string_view dotted) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = dotted.find('.', start);
        out.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

// Returns the refusal, or none for a good name. The reserved words would pass the character test,
// so they are refused first with their own message. Neither a dot nor a slash is allowed, which
// keeps a path built from the name inside its folder.
std::optional<std::string> validate_profile_name(std::string_view name) {
    for (const char* reserved : {"base", "list", "next"}) {
        if (name == reserved) return std::string(name) + " is a reserved word, not a profile name";
    }
    const bool ok = !name.empty() && name.size() <= kMaxProfileName &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                    });
    if (ok) return std::nullopt;
    return "'" + std::string(name) + "' is not a profile name: use 1 to " + std::to_string(kMaxProfileName) +
           " of a-z, 0-9, - and _";
}

std::string profile_file_label(std::string_view name) { return "profiles/" + std::string(name) + ".toml"; }

std::expected<std::filesystem::path, std::string> profile_file_path(const std::filesystem::path& profiles_dir,
                                                                    std::string_view name) {
    if (auto refusal = validate_profile_name(name)) return std::unexpected(std::move(*refusal));
    return profiles_dir / (std::string(name) + ".toml");
}

std::string profile_load_warning(std::string_view name, std::string_view reason) {
    return "profile " + std::string(name) + " did not load, using base: " + std::string(reason);
}

std::string skipped_profile_message(std::string_view file_name, std::string_view reason) {
    return "skipped profiles/" + std::string(file_name) + ": " + std::string(reason);
}

// Three outcomes: an error, a success holding none (base), or a success holding a name. A missing
// file, a blank one and the word "base" all mean base, whereas an invalid name is an error and
// does not fall back silently.
std::expected<std::optional<std::string>, std::string> read_active_profile(const std::filesystem::path& path) {
    // A state file of our own, written by renaming: a link there is not ours.
    auto read = read_file_bytes(path, ReadLimit{kActiveProfileFileLimit, LinkRule::Refuse});
    if (!read) {
        if (read.error().missing()) return std::optional<std::string>();
        return std::unexpected("cannot read " + path.string() + ": " + read.error().reason);
    }
    const std::string& text = *read;
    if (!utf8::is_valid(text)) return std::unexpected("cannot read " + path.string() + ": stream did not contain valid UTF-8");
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty() || trimmed == "base") return std::optional<std::string>();
    if (auto refusal = validate_profile_name(trimmed)) {
        return std::unexpected(path.string() + " names no profile: " + *refusal);
    }
    return std::optional<std::string>(std::string(trimmed));
}

// The name is checked before anything is created, so a refusal leaves the disk as it was. None is
// written as "base", which read_active_profile turns back into none.
Status write_active_profile(const std::filesystem::path& path, const std::optional<std::string>& name) {
    if (name) {
        if (auto refusal = validate_profile_name(*name)) return fail(*refusal, ErrorKind::Io);
    }
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_errno("failed to create " + path.parent_path().string(), ec.value()));
    if (auto r = write_atomic(path, (name ? *name : std::string("base")) + "\n"); !r) {
        return std::unexpected(Error::from_errno("failed to write " + path.string(), r.error().value()));
    }
    return {};
}

Result<ProfileListing> list_profiles(const std::filesystem::path& profiles_dir) {
    ProfileListing listing;
    std::error_code ec;
    std::filesystem::directory_iterator it(profiles_dir, ec);
    if (ec) {
        // No folder yet simply means no profiles; other failures to open it are errors.
        if (ec == std::errc::no_such_file_or_directory) return listing;
        return std::unexpected(Error::from_errno("cannot read " + profiles_dir.string(), ec.value()));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(Error::from_errno("cannot read " + profiles_dir.string(), ec.value()));
        // Bytes that are not valid UTF-8 become replacement characters. Those fail the name check,
        // so such a file ends up among the skipped and its altered name is never used as a
        // profile.
        const std::string file_name = utf8::decode_lossy(it->path().filename().string());
        // A separate error code, so that an entry whose type cannot be read is listed as skipped
        // without ending the walk.
        std::error_code type_ec;
        const bool regular = std::filesystem::is_regular_file(it->path(), type_ec);  // links followed
        // More than 5 characters means there is a stem before ".toml": "work.toml" has 9 and
        // leaves "work", while a file named just ".toml" is skipped.
        if (regular && file_name.size() > 5 && file_name.ends_with(".toml")) {
            const std::string stem = file_name.substr(0, file_name.size() - 5);
            if (auto refusal = validate_profile_name(stem)) listing.skipped.emplace_back(file_name, *refusal);
            else listing.profiles.push_back(stem);
        } else {
            listing.skipped.emplace_back(file_name, "not a .toml file");
        }
    }
    // A failed increment ends the loop as if the folder were finished; without this test a partial
    // listing would pass for a whole one.
    if (ec) return std::unexpected(Error::from_errno("cannot read " + profiles_dir.string(), ec.value()));
    // choose_switch_target takes the first name greater than the current one, which is the next
    // one only in a sorted list.
    std::sort(listing.profiles.begin(), listing.profiles.end());
    std::sort(listing.skipped.begin(), listing.skipped.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return listing;
}

bool is_base_only_path(const std::vector<std::string>& path) {
    for (const auto& pattern : base_only_patterns()) {
        // A longer pattern cannot cover this path: "recording" alone is not base-only, though
        // recording.dir is.
        if (pattern.size() > path.size()) continue;
        bool all = true;
        for (std::size_t i = 0; i < pattern.size() && all; ++i) all = segment_matches(pattern[i], path[i]);
        if (all) return true;
    }
    return false;
}

bool is_base_only_key(std::string_view dotted) { return is_base_only_path(split_dots(dotted)); }

// True when the path stops short of a base-only key, as "recording" does before recording.dir.
// Because of the wildcard, a single segment other than "replacements" qualifies.
bool is_base_only_prefix(const std::vector<std::string>& path) {
    for (const auto& pattern : base_only_patterns()) {
        if (path.size() >= pattern.size()) continue;
        bool all = true;
        for (std::size_t i = 0; i < path.size() && all; ++i) all = segment_matches(pattern[i], path[i]);
        if (all) return true;
    }
    return false;
}

bool touches_base_only_key(std::string_view dotted, bool is_table) {
    const std::vector<std::string> pieces = split_dots(dotted);
    if (is_base_only_path(pieces)) return true;
    // A plain value at "llm" would replace the whole section, api_key included, so it counts as
    // touching; a table there merges key by key and does not.
    return !is_table && is_base_only_prefix(pieces);
}

std::expected<std::optional<std::string>, std::string> choose_switch_target(const std::vector<std::string>& profiles,
                                                                            const std::optional<std::string>& current,
                                                                            const std::optional<std::string>& request) {
    const std::string wanted(request ? utf8::trim(*request) : std::string_view("next"));
    if (wanted == "next") {
        if (profiles.empty()) return std::unexpected(std::string(kNoProfilesText));
        // From base the round starts at the first profile.
        if (!current) return std::optional<std::string>(profiles.front());
        // Compares names and not positions, so a current profile that has since been deleted still
        // has a successor: with "a" and "c" listed and "b" current, the choice is "c". After "c"
        // nothing is greater, and the round returns to base.
        for (const auto& p : profiles) {
            if (p > *current) return std::optional<std::string>(p);
        }
        return std::optional<std::string>();
    }
    if (wanted == "base") return std::optional<std::string>();
    if (auto refusal = validate_profile_name(wanted)) return std::unexpected(*refusal);
    if (std::find(profiles.begin(), profiles.end(), wanted) != profiles.end()) return std::optional<std::string>(wanted);
    return std::unexpected("no profile named " + wanted + ": " + profile_file_label(wanted) + " does not exist");
}

// Starts with a space so that it can be appended directly to a message; with nothing skipped it
// adds nothing.
std::string skipped_profiles_note(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return "";
    if (skipped.size() == 1) return " (skipped " + skipped.front() + ": it does not load)";
    std::string joined;
    for (std::size_t i = 0; i < skipped.size(); ++i) joined += (i ? ", " : "") + skipped[i];
    return " (skipped " + joined + ": they do not load)";
}

std::string switch_notice(std::string_view target, const std::vector<std::string>& skipped) {
    return "switching to " + std::string(target) + skipped_profiles_note(skipped);
}

// Peels the known wrapping off an error, outermost layer first, since each test looks only at the
// start of what is left. For the name "work", "cannot switch to work: profiles/work.toml is not
// readable." loses the lead, then the label, then "is ", then the dot, and "not readable" remains.
std::string short_switch_reason(std::string_view name, std::string_view text) {
    std::string_view t = text;
    const std::string lead = "cannot switch to " + std::string(name) + ": ";
    if (t.starts_with(lead)) t.remove_prefix(lead.size());
    if (const auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
    if (t.ends_with('\r')) t.remove_suffix(1);
    const std::string label = profile_file_label(name);
    const std::string invalid = "the config with " + label + " is not valid: ";
    if (t.starts_with(invalid)) {
        t.remove_prefix(invalid.size());
        if (t.starts_with("configuration error: ")) t.remove_prefix(std::string_view("configuration error: ").size());
    } else if (t.starts_with(label + " ")) {
        t.remove_prefix(label.size() + 1);
    }
    if (t.starts_with("is ")) t.remove_prefix(3);
    if (const auto pos = t.find(" (line "); pos != std::string_view::npos) t = t.substr(0, pos);
    while (t.ends_with('.')) t.remove_suffix(1);
    return std::string(t);
}

// Looks at the characters alone; length and reserved words are left to validate_profile_name, so
// "base" gives true here.
bool valid_profile_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

}  // namespace parlox::config
