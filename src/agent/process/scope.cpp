/*
 * Builds the arguments that run a program in a transient systemd user scope, and tells from the
 * outcome whether the scope wrapper failed rather than the program. Other helpers recognise
 * environment markers and service cgroups, quote words for a shell and read fields of a /proc stat
 * text. They work only on the text they are given, except runs_inside_service, which looks at the
 * process itself and remembers the answer.
 */
#include "agent/process/scope.hpp"

#include <algorithm>
#include <array>

#include "util/env.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr std::array<std::string_view, 14> kClaudeMarkers = {
    "AI_AGENT",
    "CLAUDECODE",
    "CLAUDE_PID",
    "CLAUDE_EFFORT",
    "CLAUDE_JOB_DIR",
    "CLAUDE_PROJECT_DIR",
    "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_MESSAGING_SOCKET",
};

// The first line of `text` that is not blank once trimmed.
std::string_view first_non_blank_line(std::string_view text) {
    // The view returned points into `text`. Without a further line feed `end` is npos, so substr
    // takes the rest and the loop stops after it.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = utf8::trim(text.substr(0, end));
        if (!line.empty()) return line;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What follows the last ")" of a stat text, or none.
std::optional<std::string_view> after_command_name(std::string_view stat) {
    // Searches from the end because a command name may itself hold spaces and parentheses: "7 (a)
    // b) S 1" gives " S 1".
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    return stat.substr(close + 1);
}

}  // namespace

std::vector<std::string> scope_command(const std::optional<std::string>& unit, bool expand_flag,
                                       std::string_view program, const std::vector<std::string>& args) {
    std::vector<std::string> words{"--user", "--scope", "--quiet", "--collect"};
    // Keeps systemd-run from expanding $NAME in the arguments. A systemd-run that does not know
    // the option refuses to start, which is_expand_environment_error detects.
    if (expand_flag) words.emplace_back("--expand-environment=no");
    if (unit) words.push_back("--unit=" + *unit);
    // Ends the wrapper's own options, so arguments of the program that begin with a dash are not
    // taken for them.
    words.emplace_back("--");
    words.emplace_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

bool is_expand_environment_error(bool success, std::string_view out, std::string_view err) {
    // Any visible output means that the program itself ran, so the failure is not put down to the
    // wrapper.
    if (success || !utf8::trim(out).empty()) return false;
    const std::string_view first = first_non_blank_line(err);
    return contains(first, "unrecognized option") && contains(first, "--expand-environment");
}

bool is_scope_start_failure(bool success, std::string_view out, std::string_view err) {
    if (success || !utf8::trim(out).empty()) return false;
    const std::string_view first = first_non_blank_line(err);
    // Both the opening words and one of the four terms must be in the first non-blank line, in
    // this case: "Failed to connect to bus" counts, "Failed to open file" does not.
    if (!first.starts_with("Failed to ")) return false;
    return std::ranges::any_of(std::array<std::string_view, 4>{"bus", "transient", "scope", "executable"},
                               [&](std::string_view word) { return contains(first, word); });
}

bool is_claude_env_var(std::string_view name) {
    if (name.starts_with("PARLOX_")) return true;
    // The listed names must match in full, so other variables starting with CLAUDE_ are not
    // caught; only PARLOX_ works as a prefix.
    return std::ranges::find(kClaudeMarkers, name) != kClaudeMarkers.end();
}

bool is_service_cgroup(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && is_ascii_space(line.back())) {
            line.remove_suffix(1);
        }
        const std::size_t slash = line.rfind('/');
        // Only the last path element decides: "0::/system.slice/foo.service" is a service,
        // "0::/system.slice/foo.service/x.scope" is not. One matching line is enough.
        const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (last.size() > 7 && last.ends_with(".service")) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

bool runs_inside_service() {
    // Worked out on the first call and kept for the life of the process; later changes of the
    // environment or cgroup go unnoticed. Initialising a local static is thread-safe.
    static const bool inside = [] {
        // systemd sets this variable for the services it starts. The cgroup is read only when it
        // is missing or empty, and an unreadable file counts as outside.
        const auto invocation = process_env("INVOCATION_ID");
        if (invocation && !invocation->empty()) return true;
        const auto text = read_file_bytes("/proc/self/cgroup", ReadLimit{1 << 16, LinkRule::Follow});
        return text && is_service_cgroup(*text);
    }();
    return inside;
}

std::string shell_quote(std::string_view word) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) ||
               std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
    };
    // An empty word must be quoted, as '' here, or it would vanish from the command line.
    if (!word.empty() && std::ranges::all_of(word, plain)) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::optional<std::uint64_t> proc_stat_start_time(std::string_view stat) {
    auto rest = after_command_name(stat);
    if (!rest) return std::nullopt;
    // Pieces after the name: the state is the first (field 3), the start time the twentieth (field 22).
    std::string_view piece;
    int index = 0;
    std::size_t pos = 0;
    const std::string_view text = *rest;
    while (index < 20) {
        while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
        // Fewer than twenty pieces means a truncated text, which gives none rather than a wrong
        // field.
        if (pos >= text.size()) return std::nullopt;
        const std::size_t start = pos;
        while (pos < text.size() && !is_ascii_space(text[pos])) ++pos;
        piece = text.substr(start, pos - start);
        ++index;
    }
    // One leading plus sign is accepted; a plus sign alone leaves nothing and is refused.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap round. At 1844674407370955161 a
        // further digit 5 still fits, giving UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<char> proc_stat_state(std::string_view stat) {
    auto rest = after_command_name(stat);
    if (!rest) return std::nullopt;
    // The state is the first character after the name that is not a space: "7 (sh) S 1" gives 'S'.
    for (const char c : *rest) {
        if (!is_ascii_space(c)) return c;
    }
    return std::nullopt;
}

}  // namespace parlox::agent
