/*
 * Builds the `codex exec` command for a turn and translates what the process prints into events
 * and failure texts. Standard output is parsed one JSON line at a time, with nothing carried over
 * between lines. Standard error is cleaned of escapes, searched for a lost session and then for
 * its last error line, which is tidied for display. The environment lookup serves only to tell
 * which remedy fits a refused sign-in. Session ids pass the same UUID test when they are read from
 * the output and when they go back on the command line.
 */
#include "agent/codex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unitext/utf8.hpp>

#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

// Matched by exact name, so a variable such as CODEX_API_KEY is not taken for an inherited one.
constexpr std::array<std::string_view, 9> kInheritedCodexVars = {
    "CODEX_CI",
    "RUST_LOG",
    "CODEX_SANDBOX",
    "CODEX_VERSION",
    "CODEX_THREAD_ID",
    "CODEX_SESSION_ID",
    "CODEX_TOOL_CALL_ID",
    "CODEX_SANDBOX_NETWORK_DISABLED",
    "CODEX_APPLY_PATCH_PRESERVE_LINE_ENDINGS",
};

// Item types reported as a tool start. A started item of another type produces no event.
constexpr std::array<std::string_view, 6> kCodexTools = {
    "todo_list", "web_search", "file_change", "collab_tool_call", "command_execution", "mcp_tool_call",
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Set, valid UTF-8 and not blank: an unusable value is as good as none.
bool has_usable_value(const EnvLookup& env, const std::string& name) {
    // An empty lookup is treated as if no variable were set, rather than being called.
    if (!env) return false;
    const auto value = env(name);
    return value && utf8::is_valid(*value) && !utf8::trim(*value).empty();
}

// Takes the length from the lead byte and caps it at what is left: 0xE2 with two bytes remaining
// gives 2, not 3. A stray continuation byte counts as 1, so the caller always moves forward. `pos`
// must be inside the text.
std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::min(n, text.size() - pos);
}

}  // namespace

CodexHarness::CodexHarness(EnvLookup env) : env_(std::move(env)) {}

std::expected<TurnCommand, std::string> CodexHarness::build_turn_command(const config::ResolvedAgent& agent,
                                                                         const AgentSession& session,
                                                                         std::string_view prompt) const {
    // The id becomes a command line argument, where text that begins with a dash could be read as
    // an option. It is checked before any argument is built.
    if (session.session_id && !is_uuid_text(*session.session_id)) {
        return std::unexpected(fmt::format(
            "Agent '{0}': its session {1} is not a Codex thread id, so parlox does not resume it. "
            "`parlox agent {0} --new` starts a new session.",
            agent.name, *session.session_id));
    }
    TurnCommand command;
    auto& args = command.args;
    args = {"exec", "--json"};
    // Exactly one choice applies per agent, and Ask maps to a read-only sandbox. There is no
    // default, so a new enum value would add no flag until it gets a case here.
    switch (agent.permissions) {
        case config::Permissions::Auto: args.emplace_back("--approve-for-me"); break;
        case config::Permissions::Bypass: args.emplace_back("--dangerously-bypass-approvals-and-sandbox"); break;
        case config::Permissions::Ask:
            args.emplace_back("--sandbox");
            args.emplace_back("read-only");
            break;
    }
    args.emplace_back("-c");
    args.emplace_back("analytics.enabled=false");
    const std::string_view instruction = utf8::trim(agent.instruction);
    // A blank instruction adds no setting at all. Otherwise it is quoted, because Codex reads the
    // value after `-c` as TOML and a bare quote or line break would spoil it.
    if (!instruction.empty()) {
        args.emplace_back("-c");
        args.push_back("developer_instructions=" + toml_basic_string(instruction));
    }
    // The agent's own arguments follow the built-in ones and come before `resume`, which makes
    // them options of `exec` and not of the subcommand.
    args.insert(args.end(), agent.args.begin(), agent.args.end());
    args.emplace_back("--skip-git-repo-check");
    if (session.session_id) {
        args.emplace_back("resume");
        args.push_back(*session.session_id);
    }
    // The dash tells Codex to read the prompt from standard input. A prompt that starts with a
    // dash can then not pass for an option, and its length is not bound by the command line.
    args.emplace_back("-");
    command.prompt = std::string(prompt);
    return command;
}

bool CodexHarness::is_inherited_env_var(std::string_view name) const {
    return std::ranges::find(kInheritedCodexVars, name) != kInheritedCodexVars.end();
}

// Yields at most one event per line. Lines that are not JSON, lack a type or have a type not
// handled here give an empty list, so stray output does not stop the turn.
std::vector<ProcessEvent> CodexHarness::parse_output_line(std::string_view line) const {
    const bool key_set = has_usable_value(env_, "CODEX_API_KEY");
    const auto event = read_json_line(line);
    if (!event) return {};
    const std::string* type = string_member(&*event, {"type"});
    if (!type) return {};
    if (*type == "thread.started") {
        const std::string* id = string_member(&*event, {"thread_id"});
        // An id that build_turn_command would later refuse is not reported in the first place.
        if (id && is_uuid_text(*id)) return {ProcessEvent::SessionId{*id}};
        return {};
    }
    if (*type == "item.started") {
        const json::Value* item = member(&*event, {"item"});
        const std::string* item_type = string_member(item, {"type"});
        if (!item_type) return {};
        if (std::ranges::find(kCodexTools, *item_type) == kCodexTools.end()) return {};
        // Built-in tools go by their item type; an MCP call is named after its server and tool.
        // Server "docs" with tool "search" gives "mcp__docs__search", a missing tool leaves
        // "mcp__docs__", and a missing server gives no event.
        if (*item_type != "mcp_tool_call") return {ProcessEvent::ToolStarted{*item_type}};
        const std::string* server = string_member(item, {"server"});
        if (!server) return {};
        const std::string* tool = string_member(item, {"tool"});
        return {ProcessEvent::ToolStarted{"mcp__" + *server + "__" + (tool ? *tool : std::string())}};
    }
    if (*type == "item.completed") {
        const json::Value* item = member(&*event, {"item"});
        const std::string* item_type = string_member(item, {"type"});
        const std::string* id = string_member(item, {"id"});
        // A message needs its id to be reported, but not its text: a missing text becomes an empty
        // message.
        if (!item_type || *item_type != "agent_message" || !id) return {};
        const std::string* text = string_member(item, {"text"});
        return {ProcessEvent::Message{*id, text ? *text : std::string()}};
    }
    if (*type == "turn.failed") {
        const std::string* message = string_member(&*event, {"error", "message"});
        // A missing message is passed on as empty text, which codex_failure_text replaces with a
        // general sentence.
        return {ProcessEvent::Failed{codex_failure_text(message ? *message : std::string_view(), key_set)}};
    }
    return {};
}

std::optional<std::string> CodexHarness::diagnose_stderr(std::string_view agent_name,
                                                         const std::vector<std::string>& lines) const {
    // The lost session is looked for in all lines before the general search runs, so its advice
    // wins even when an "Error: " line comes later.
    const std::vector<std::string> cleaned = clean_stderr_lines(lines);
    for (const auto& line : cleaned) {
        if (line.find("no rollout found for thread id") != std::string::npos) {
            return fmt::format(
                "Agent '{0}': Codex no longer has this agent's session, so it cannot continue it. "
                "`parlox agent {0} --new` starts a new one.",
                agent_name);
        }
    }
    return last_error_line_failure(agent_name, harness_display_name(), cleaned);
}

// Unwraps the message first and then looks for the 401, so the test sees the inner text when there
// is one. `key_set` chooses between advice on the API key and on the sign-in.
std::string codex_failure_text(std::string_view message, bool key_set) {
    std::string text(utf8::trim(message));
    // Codex passes the service's error body along; its own message is inside.
    if (auto inner = json::parse(text)) {
        // {"error":{"message":"quota reached"}} becomes "quota reached". Text that is not JSON, or
        // has no such member, stays as it was.
        if (const std::string* nested = string_member(&*inner, {"error", "message"})) text = *nested;
    }
    if (text.find("401 Unauthorized") != std::string::npos) {
        if (key_set) {
            return "the API key in CODEX_API_KEY was refused (401 Unauthorized). Fix it in parloxd's environment, "
                   "or remove it there to use the sign-in of `codex login`";
        }
        return "it is not signed in, or its sign-in expired (401 Unauthorized). Run `codex login` in a terminal, "
               "then try again";
    }
    if (!text.empty()) return text;
    return "the turn failed with no message";
}

// Checks the shape only: 36 characters with dashes at 8, 13, 18 and 23 and hex digits of either
// case elsewhere. Version and variant digits are not looked at.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

// Removes ESC [ sequences up to their final byte, and for any other ESC the one character after
// it. "\x1b[31mError\x1b[0m" becomes "Error".
std::string strip_terminal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\x1b') {
            out += text[i++];
            continue;
        }
        ++i;  // the ESC
        if (i >= text.size()) break;
        if (text[i] != '[') {
            // Skips the whole character, since dropping only its first byte would leave broken
            // UTF-8 behind.
            i += utf8_length_at(text, i);
            continue;
        }
        ++i;
        // Bytes of multi-byte characters are all 0x80 and above, so a byte
        // scan finds the final character of the sequence.
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i++]);
            // In "31m" the digits lie below 0x40 and are skipped, and the m ends the sequence. One
            // without a final byte swallows the rest of the text.
            if (c >= 0x40 && c <= 0x7E) break;
        }
    }
    return out;
}

std::vector<std::string> clean_stderr_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        // Escapes go before trimming, because a colour code at either end would shield the white
        // space next to it. The named string also keeps the trimmed view valid while it is copied.
        const std::string stripped = strip_terminal_escapes(line);
        out.emplace_back(utf8::trim(stripped));
    }
    return out;
}

// Makes one line of the text: runs of white space become single spaces, the length is limited, and
// the end gets a full stop where it has no closing mark.
std::string tidy_failure_text(std::string_view text) {
    const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
    std::string joined;
    for (const std::string_view piece : unitext::split_white_space(valid)) {
        if (piece.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    // The limit counts characters, not bytes: 300 two-byte letters take 600 bytes and are still
    // kept whole.
    if (utf8::char_count(joined) > 300) {
        std::size_t pos = 0;
        // Moves `pos` to the byte just after the 300th character, so the cut cannot split one.
        for (int n = 0; n < 300; ++n) (void)utf8::next(joined, pos);
        joined.resize(pos);
        joined += "...";
    }
    // Shortened text already ends in a dot from the "..." and gets no further one. Empty text
    // becomes a single ".".
    if (joined.empty() || (joined.back() != '.' && joined.back() != '!' && joined.back() != '?')) joined += '.';
    return joined;
}

std::optional<std::string> last_error_line_failure(std::string_view agent_name, std::string_view display,
                                                   const std::vector<std::string>& cleaned) {
    // Searches from the end, so the last error line is the one reported. The prefix must open the
    // line, which relies on the lines having been trimmed by clean_stderr_lines.
    for (auto it = cleaned.rbegin(); it != cleaned.rend(); ++it) {
        if (it->starts_with("Error: ")) {
            return fmt::format("Agent '{}': {} failed: {}", agent_name, display,
                               tidy_failure_text(std::string_view(*it).substr(7)));
        }
    }
    return std::nullopt;
}

// Quotes text as a TOML basic string, so say "hi" becomes "say \"hi\"" with the outer quotes
// included. Invalid UTF-8 is repaired first, because the loop decodes whole characters.
std::string toml_basic_string(std::string_view text) {
    const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const std::size_t start = pos;
        const char32_t c = utf8::next(valid, pos);
        switch (c) {
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    // Copies the character's original bytes instead of encoding it again.
                    out.append(valid, start, pos - start);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace parlox::agent
