/*
 * Prepares the command for one Copilot turn and translates what the program prints into turn
 * events and failure texts for the user. build_turn_command settles the session id, brings the
 * agent's instruction file up to date and returns arguments, environment and prompt.
 * parse_output_line then maps each JSON line on its own, and diagnose_stderr looks for a known
 * cause in the collected error lines. The harness stores just the instruction root and the
 * environment lookup, so session state comes in through AgentSession and goes back out through the
 * command or a SessionId event.
 */
#include "agent/copilot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "agent/codex.hpp"
#include "agent/random_bytes.hpp"
#include "agent/store.hpp"
#include "util/file_bytes.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

// Names are compared whole, so COPILOT_GITHUB_TOKEN, which diagnose_stderr tells the user to set,
// does not match. Keep the 7 in step with the list: a larger size would compile and leave empty
// entries that match an empty name.
constexpr std::array<std::string_view, 7> kInheritedCopilotVars = {
    "COPILOT_CLI",
    "COPILOT_ALLOW_ALL",
    "COPILOT_LOADER_PID",
    "COPILOT_AGENT_SESSION_ID",
    "COPILOT_CLI_BINARY_VERSION",
    "COPILOT_CLI_RESOLVED_DIST_DIR",
    "COPILOT_PROMPT_TURN_DELIMITER",
};

constexpr std::string_view kNoMessage = "the turn failed with no message";
// copilot_error_text cuts this sentence off the end of a sign-in error and puts its own `copilot
// login` advice there.
constexpr std::string_view kLoginHint = "Run /login to sign in again.";

// A missing value, a value of another type and "" all count as absent, so an event with an empty
// "agentId" still belongs to the turn itself.
bool non_empty_string(const json::Value* value) { return value && value->is_string() && !value->as_string().empty(); }

bool ends_sentence(std::string_view text) {
    return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// The file's text when it is a readable regular file no longer than `limit`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    // With O_NOFOLLOW a symbolic link as the last path component fails to open. The caller then
    // takes the file as changed, and the rename in replace_file replaces the link, not its target.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // The check comes after each chunk, so at most `limit` plus 4096 bytes are held, however
        // long the file is. A file of exactly `limit` bytes still passes.
        if (text.size() > limit) return std::nullopt;
    }
}

// Writes the bytes to a second file and renames it over `path`, so a reader finds either the old
// content or the new one, not a half-written file. On a failed write or rename the second file is
// removed and `path` keeps its old content.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto os_error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
    std::filesystem::path partial = path;
    // += extends the file name itself ("a.md" becomes "a.md.partial"), where /= would add a path
    // component. Staying in the same folder lets rename work, since it cannot cross file systems.
    partial += ".partial";
    {
        // O_NOFOLLOW: a link planted at the temporary name is not written through.
        UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) return os_error();
        // write may take fewer bytes than offered, so the written part is dropped from the view
        // and the loop goes on with the rest.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // errno is captured before unlink, which could overwrite it.
                const auto err = os_error();
                ::unlink(partial.c_str());
                return err;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        const auto err = os_error();
        ::unlink(partial.c_str());
        return err;
    }
    return {};
}

}  // namespace

CopilotHarness::CopilotHarness(std::optional<std::filesystem::path> instruction_root, EnvLookup env)
    : root_(std::move(instruction_root)), env_(std::move(env)) {}

// Checks come first: a malformed session id, a missing data folder, a failed file write or an
// unusable folder path each return an error text that starts with the agent's name, and no
// command.
std::expected<TurnCommand, std::string> CopilotHarness::build_turn_command(const config::ResolvedAgent& agent,
                                                                           const AgentSession& session,
                                                                           std::string_view prompt) const {
    const std::string prefix = "Agent '" + agent.name + "': ";
    std::string id;
    bool fresh;
    if (session.session_id) {
        // The id ends up in a command-line argument, so only the 8-4-4-4-12 hex form is accepted.
        if (!is_uuid_text(*session.session_id)) {
            return std::unexpected(fmt::format(
                "{0}its session {1} is not a Copilot session id, so parlox does not resume it. "
                "`parlox agent {2} --new` starts a new session.",
                prefix, *session.session_id, agent.name));
        }
        id = *session.session_id;
        // A pending session has an id already but is still started with --session-id, not resumed.
        fresh = session.pending;
    } else {
        id = new_session_uuid();
        fresh = true;
    }

    TurnCommand command;
    // A blank instruction needs neither a data folder nor the variable, so such an agent also
    // works when root_ is empty.
    if (!utf8::trim(agent.instruction).empty()) {
        if (!root_) return std::unexpected(prefix + no_data_directory_error().message());
        auto folder = write_copilot_instruction(*root_, agent);
        if (!folder) {
            return std::unexpected(prefix + "cannot write its voice instruction for Copilot to " +
                                   path_text(copilot_instruction_file(*root_, agent.name)) + ": " +
                                   folder.error().message());
        }
        if (*folder) {
            std::optional<std::string> current = env_ ? env_("COPILOT_CUSTOM_INSTRUCTIONS_DIRS") : std::nullopt;
            // A current value that is not valid UTF-8 is dropped whole, and the variable then
            // holds just the agent's folder.
            if (current && !utf8::is_valid(*current)) current.reset();
            auto value = copilot_instruction_dirs_value(current, **folder);
            if (!value) {
                return std::unexpected(prefix + "Copilot cannot be given its voice instruction: " + value.error());
            }
            command.env.emplace_back("COPILOT_CUSTOM_INSTRUCTIONS_DIRS", std::move(*value));
        }
    }

    auto& args = command.args;
    // --session-id= starts a session under the id chosen here, --resume= continues an existing
    // one. The two must not be swapped, because a fresh id names nothing that could be resumed.
    args = {"--output-format", "json", (fresh ? "--session-id=" : "--resume=") + id};
    switch (agent.permissions) {
        case config::Permissions::Auto: args.emplace_back("--allow-all-tools"); break;
        case config::Permissions::Bypass: args.emplace_back("--yolo"); break;
        // Ask denies the shell and write tools outright instead of prompting during the turn.
        case config::Permissions::Ask:
            args.emplace_back("--deny-tool=shell");
            args.emplace_back("--deny-tool=write");
            break;
    }
    args.insert(args.end(), agent.args.begin(), agent.args.end());
    command.prompt = std::string(prompt);
    // The id was already copied into args above, so it can be moved here. The caller learns a new
    // session's id from this field before any output arrives.
    command.session_id = std::move(id);
    return command;
}

bool CopilotHarness::is_inherited_env_var(std::string_view name) const {
    return std::ranges::find(kInheritedCopilotVars, name) != kInheritedCopilotVars.end();
}

// Turns one output line into zero or more events. Lines that are not readable JSON, have no "type"
// or have a type not handled below give an empty list, so unknown events do not disturb the turn.
std::vector<ProcessEvent> CopilotHarness::parse_output_line(std::string_view line) const {
    const auto event = read_json_line(line);
    if (!event) return {};
    const json::Value* data = member(&*event, {"data"});
    // Data that is not an object is treated like missing data, so the branches below need to
    // handle just those two cases.
    if (data && !data->is_object()) data = nullptr;
    // A sub-agent's messages, tools and errors are not the turn's.
    if (non_empty_string(member(&*event, {"agentId"})) || non_empty_string(member(data, {"agentId"})) ||
        non_empty_string(member(data, {"parentToolCallId"}))) {
        return {};
    }
    const std::string* type = string_member(&*event, {"type"});
    if (!type) return {};
    if (*type == "result") {
        const std::string* id = string_member(&*event, {"sessionId"});
        // The same test as in build_turn_command: an id that could not be resumed on the next turn
        // is not reported.
        if (id && is_uuid_text(*id)) return {ProcessEvent::SessionId{*id}};
        return {};
    }
    if (*type == "assistant.message") {
        const std::string* id = string_member(data, {"messageId"});
        if (!id) return {};
        const std::string* content = string_member(data, {"content"});
        // The message comes first in the list, before a tool it asks for. Missing content becomes
        // an empty text, so the message id is still reported.
        std::vector<ProcessEvent> events{ProcessEvent::Message{*id, content ? *content : std::string()}};
        const json::Value* requests = member(data, {"toolRequests"});
        if (requests && requests->is_array()) {
            for (const auto& request : requests->items()) {
                if (auto name = copilot_tool_name(request, "name")) {
                    events.emplace_back(ProcessEvent::ToolStarted{std::move(*name)});
                    // One ToolStarted per message is enough: the first request with a usable name
                    // wins, and requests without one are skipped.
                    break;
                }
            }
        }
        return events;
    }
    if (*type == "tool.execution_start") {
        if (!data) return {};
        if (auto name = copilot_tool_name(*data, "toolName")) return {ProcessEvent::ToolStarted{std::move(*name)}};
        return {};
    }
    // An abort ends the turn as failed whatever the reason; the credit limit merely gets its own
    // wording.
    if (*type == "abort") {
        const std::string* reason = string_member(data, {"reason"});
        if (reason && *reason == "autopilot_credit_limit") {
            return {ProcessEvent::Failed{"it stopped at the AI credit limit set for the session"}};
        }
        return {ProcessEvent::Failed{"it was interrupted before it replied"}};
    }
    // Hook errors are ignored, "model_call" errors are reported as recoverable, and other kinds,
    // also a missing one, fail the turn.
    if (*type == "session.error") {
        const std::string* kind = string_member(data, {"errorType"});
        if (kind && *kind == "hook") return {};
        if (kind && *kind == "model_call") return {ProcessEvent::RecoverableError{copilot_error_text(data)}};
        return {ProcessEvent::Failed{copilot_error_text(data)}};
    }
    // These two warning types count as failures of the turn; other warnings are dropped.
    if (*type == "session.warning") {
        const std::string* kind = string_member(data, {"warningType"});
        if (kind && (*kind == "compaction_static_context_blocked" || *kind == "policy_blocked")) {
            return {ProcessEvent::Failed{copilot_error_text(data)}};
        }
        return {};
    }
    return {};
}

// Each known cause gets its own pass over all lines, so the order of the passes decides, not the
// order of the lines: a lost session is reported even when a sign-in error was printed before it.
std::optional<std::string> CopilotHarness::diagnose_stderr(std::string_view agent_name,
                                                           const std::vector<std::string>& lines) const {
    const std::vector<std::string> cleaned = clean_stderr_lines(lines);
    for (const auto& line : cleaned) {
        if (line.find("No session, task, or name matched") != std::string::npos) {
            return fmt::format(
                "Agent '{0}': Copilot no longer has this agent's session, so it cannot continue it. "
                "`parlox agent {0} --new` starts a new one.",
                agent_name);
        }
    }
    for (const auto& line : cleaned) {
        if (line == "Error: No authentication information found.") {
            return fmt::format(
                "Agent '{}': Copilot is not signed in to GitHub. Run `copilot login` in a terminal, or give parloxd "
                "a token in COPILOT_GITHUB_TOKEN, then try again.",
                agent_name);
        }
    }
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
        if (!cleaned[i].starts_with("Error: Authentication token found but could not")) continue;
        std::string detail;
        // The first line after the error that is not empty becomes the detail. Its final dots are
        // cut because it goes into brackets inside a sentence: "fetch failed." gives " (fetch
        // failed)".
        for (std::size_t j = i + 1; j < cleaned.size(); ++j) {
            if (cleaned[j].empty()) continue;
            std::string_view text = cleaned[j];
            while (!text.empty() && text.back() == '.') text.remove_suffix(1);
            detail = " (" + std::string(text) + ")";
            break;
        }
        return fmt::format(
            "Agent '{}': Copilot could not check its GitHub sign-in{}. Check the network, or run `copilot login` "
            "again.",
            agent_name, detail);
    }
    // No known cause matched, so the last "Error: " line is used, or nothing if there is none.
    return last_error_line_failure(agent_name, harness_display_name(), cleaned);
}

std::optional<std::filesystem::path> copilot_instruction_root(const std::optional<std::filesystem::path>& agents_json) {
    if (!agents_json) return std::nullopt;
    return agents_json->parent_path() / "copilot";
}

std::filesystem::path copilot_instruction_file(const std::filesystem::path& root, std::string_view agent_name) {
    return root / std::string(agent_name) / ".github" / "instructions" / "parlox-voice.instructions.md";
}

std::string copilot_instruction_content(std::string_view trimmed_instruction) {
    return "---\napplyTo: \"**\"\n---\n" + std::string(trimmed_instruction) + "\n";
}

// Compares before writing, so an unchanged instruction costs one read per turn. The returned
// folder is <root>/<name>, not the folder that holds the file, because that is the entry the
// variable needs.
std::expected<std::optional<std::filesystem::path>, std::error_code> write_copilot_instruction(
    const std::filesystem::path& root, const config::ResolvedAgent& agent) {
    const std::string_view instruction = utf8::trim(agent.instruction);
    if (instruction.empty()) return std::optional<std::filesystem::path>();
    const std::string content = copilot_instruction_content(instruction);
    const std::filesystem::path file = copilot_instruction_file(root, agent.name);
    std::filesystem::path folder = root / agent.name;
    // The new content's length serves as the read limit: a longer file must differ, so reading it
    // further is pointless. An unreadable or missing file gives nullopt, which is unequal to the
    // content and leads to a write.
    if (read_small_file(file, content.size()) == content) return std::optional(std::move(folder));
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    if (auto written = replace_file(file, content); !written) return std::unexpected(written.error());
    return std::optional(std::move(folder));
}

std::expected<std::string, std::string> copilot_instruction_dirs_value(const std::optional<std::string>& current,
                                                                        const std::filesystem::path& folder) {
    const std::string& text = folder.native();
    if (!utf8::is_valid(text)) {
        return std::unexpected("the path " + path_text(folder) + " is not UTF-8, which COPILOT_CUSTOM_INSTRUCTIONS_DIRS "
                               "cannot hold");
    }
    // The list has no escape here, so "/a,b" would count as the two entries "/a" and "b".
    if (text.find(',') != std::string::npos) {
        return std::unexpected("the path " + text + " has a comma, which separates the entries of "
                               "COPILOT_CUSTOM_INSTRUCTIONS_DIRS");
    }
    // The existing entries stay in front. With " /x,/y " set and the folder /d/copilot/max, the
    // result is "/x,/y,/d/copilot/max".
    const std::string_view kept = current ? utf8::trim(*current) : std::string_view();
    if (kept.empty()) return text;
    return std::string(kept) + "," + text;
}

std::string new_session_uuid() {
    std::array<std::uint8_t, 16> b{};
    fill_random_bytes(b);
    // The upper half of byte 6 becomes 4, the version: 0xAB turns into 0x4B. The top two bits of
    // byte 8 become binary 10, the variant: 0xFF turns into 0xBF. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// The `key` string is required even for an MCP tool, where it stands in if "mcpToolName" is
// missing or empty. Server "files" with tool "read" gives "mcp__files__read".
std::optional<std::string> copilot_tool_name(const json::Value& object, std::string_view key) {
    const std::string* name = string_member(&object, {key});
    if (!name) return std::nullopt;
    const std::string* server = string_member(&object, {"mcpServerName"});
    if (server && !server->empty()) {
        const std::string* tool = string_member(&object, {"mcpToolName"});
        return "mcp__" + *server + "__" + (tool && !tool->empty() ? *tool : *name);
    }
    return *name;
}

// Yields the trimmed message, or a fixed text if it is blank. For a "sign_in" remediation, "Token
// expired. Run /login to sign in again." becomes "Token expired. Run `copilot login` in a
// terminal, then try again".
std::string copilot_error_text(const json::Value* data) {
    if (!data) return std::string(kNoMessage);
    const std::string* raw = string_member(data, {"message"});
    const std::string message(raw ? utf8::trim(*raw) : std::string_view());
    const std::string* remediation = string_member(data, {"remediation"});
    if (remediation && utf8::trim(*remediation) == "sign_in") {
        std::string_view text = message;
        while (text.ends_with(kLoginHint)) text.remove_suffix(kLoginHint.size());
        std::string said(utf8::trim(text));
        if (said.empty()) said = "it is not signed in to GitHub, or its sign-in expired";
        // Without this check the advice would run into a message that has no final punctuation.
        if (!ends_sentence(said)) said += '.';
        return said + " Run `copilot login` in a terminal, then try again";
    }
    if (!message.empty()) return message;
    return std::string(kNoMessage);
}

}  // namespace parlox::agent
