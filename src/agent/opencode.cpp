/*
 * Turns an agent's turn into an "opencode run" command and each JSON line the program prints into
 * process events. build_turn_command picks or makes the session id, merges the "ask" rules into
 * the child's environment and puts the instruction before a new session's prompt;
 * parse_output_line later reports the session id the program names. The harness itself holds
 * nothing but its environment lookup, so what carries over from turn to turn comes in with the
 * AgentSession. The id counter is shared by the whole process.
 */
#include "agent/opencode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "agent/random_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kInheritedOpenCodeVars = {
    "AGENT", "OPENCODE", "OPENCODE_TERMINAL", "OPENCODE_PASSWORD", "OPENCODE_SESSION_ID", "OPENCODE_SERVER_PASSWORD",
};

// 62 characters, indexed by a random byte modulo 62: byte 61 gives "z" and byte 62 starts again at
// "0".
constexpr std::string_view kIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Tells apart ids made in the same millisecond. Just the low 12 bits reach an id, so the values 0
// and 4096 give the same digits.
std::atomic<std::uint16_t> g_id_counter{0};

ordered_json ask_rule(std::string_view action) {
    ordered_json rule = ordered_json::object();
    rule["action"] = action;
    rule["resource"] = "*";
    rule["effect"] = "ask";
    return rule;
}

}  // namespace

OpenCodeHarness::OpenCodeHarness(EnvLookup env) : env_(std::move(env)) {}

std::expected<TurnCommand, std::string> OpenCodeHarness::build_turn_command(const config::ResolvedAgent& agent,
                                                                            const AgentSession& session,
                                                                            std::string_view prompt) const {
    // A pending session already has an id but counts as fresh: the id is used again, and the
    // title, the agent's own arguments and the instruction are sent once more.
    const bool fresh = !session.session_id || session.pending;
    std::string id = session.session_id ? *session.session_id : opencode_session_id();

    TurnCommand command;
    if (agent.permissions == config::Permissions::Ask) {
        std::optional<std::string> current = env_ ? env_("OPENCODE_CONFIG_CONTENT") : std::nullopt;
        // A value that is not valid UTF-8 counts as unset, so the child then gets a configuration
        // holding just the two rules.
        if (current && !utf8::is_valid(*current)) current.reset();
        auto config = opencode_ask_config(current);
        if (!config) {
            return std::unexpected("Agent '" + agent.name +
                                   "': permissions = \"ask\" adds rules to OPENCODE_CONFIG_CONTENT, but " +
                                   config.error() + ". Fix it there, or use another permissions value.");
        }
        command.env.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(*config));
    }

    command.prompt = fresh ? opencode_first_prompt(agent.instruction, prompt) : std::string(prompt);

    auto& args = command.args;
    args = {"run", "--standalone", "--format", "json", "--session", id};
    if (fresh) {
        args.emplace_back("--title");
        args.push_back("parlox-" + agent.name);
        args.insert(args.end(), agent.args.begin(), agent.args.end());
    }
    // Given on every turn, unlike the title and the agent's arguments, which go with a fresh
    // session.
    if (agent.permissions == config::Permissions::Bypass) args.emplace_back("--auto");
    // Moved last, because the argument list above still had to copy the id.
    command.session_id = std::move(id);
    return command;
}

// Compares whole names, case included: OPENCODE_SESSION_ID matches, while OPENCODE_CONFIG_CONTENT,
// which build_turn_command sets itself, does not.
bool OpenCodeHarness::is_inherited_env_var(std::string_view name) const {
    return std::ranges::find(kInheritedOpenCodeVars, name) != kInheritedOpenCodeVars.end();
}

// A line that is not JSON yields no events. The session id is taken before the type is looked at,
// so a line of an unknown type, or of none, can still report it.
std::vector<ProcessEvent> OpenCodeHarness::parse_output_line(std::string_view line) const {
    const auto event = read_json_line(line);
    if (!event) return {};
    std::vector<ProcessEvent> events;
    const std::string* session = string_member(&*event, {"sessionID"});
    if (session && session->size() >= 3 && session->starts_with("ses")) {
        events.emplace_back(ProcessEvent::SessionId{*session});
    }
    const std::string* type = string_member(&*event, {"type"});
    if (!type) return events;
    if (*type == "text") {
        const std::string* id = string_member(&*event, {"part", "messageID"});
        const std::string* text = string_member(&*event, {"part", "text"});
        if (id && text && !utf8::trim(*text).empty()) events.emplace_back(ProcessEvent::Message{*id, *text});
    } else if (*type == "tool_use") {
        if (const std::string* tool = string_member(&*event, {"part", "tool"})) {
            events.emplace_back(ProcessEvent::ToolStarted{*tool});
        }
    } else if (*type == "error") {
        const std::string* message = string_member(&*event, {"error", "message"});
        const std::string_view reason = message ? utf8::trim(*message) : std::string_view();
        // An error without a usable message must still end up as a Failed event, so a fixed text
        // stands in for it.
        events.emplace_back(ProcessEvent::Failed{reason.empty() ? "an error with no message" : std::string(reason)});
    }
    return events;
}

std::string opencode_session_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count, which the unsigned conversion below
    // would turn into a huge one; it becomes 0 instead.
    const auto millis = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    const std::uint16_t counter = g_id_counter.fetch_add(1);
    std::array<std::uint8_t, 14> random{};
    fill_random_bytes(random);
    return opencode_session_id_from(static_cast<std::uint64_t>(millis), counter, random);
}

std::string opencode_session_id_from(std::uint64_t unix_millis, std::uint16_t counter,
                                     const std::array<std::uint8_t, 14>& random) {
    // Complemented, so that a later id sorts before an earlier one.
    const std::uint64_t v = ~((unix_millis << 12) | (counter & 0xFFFu));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "ses_";
    // Twelve digits are the low 48 bits: 36 of the milliseconds and 12 of the counter. Millisecond
    // 1 with counter 0 is 0x1000 and gives "ffffffffefff"; counter 1 gives "ffffffffeffe", which
    // sorts before it.
    for (int shift = 44; shift >= 0; shift -= 4) id += kHex[(v >> shift) & 0xF];
    for (const std::uint8_t b : random) id += kIdAlphabet[b % kIdAlphabet.size()];
    return id;
}

std::expected<std::string, std::string> opencode_ask_config(const std::optional<std::string>& current) {
    ordered_json config = ordered_json::object();
    const std::string_view text = current ? utf8::trim(*current) : std::string_view();
    if (!text.empty()) {
        // ordered_json, not our reader: the user's keys keep their order.
        config = ordered_json::parse(text, nullptr, false);
        // Parsing was told not to throw, so bad JSON arrives here as a discarded value.
        if (config.is_discarded() || !config.is_object()) {
            return std::unexpected(std::string("the one parloxd has is not a plain JSON object"));
        }
    }
    auto found = config.find("permissions");
    if (found == config.end()) {
        config["permissions"] = ordered_json::array();
        // The first search returned the end iterator, which does not point at the new list; search
        // again before appending.
        found = config.find("permissions");
    } else if (!found->is_array()) {
        return std::unexpected(std::string("its permissions is not a list"));
    }
    // Appended after the user's own rules, which stay as they are. A blank configuration becomes
    // an object with "permissions" as its one key and these two rules in it.
    found->push_back(ask_rule("shell"));
    found->push_back(ask_rule("edit"));
    return config.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string opencode_first_prompt(std::string_view instruction, std::string_view prompt) {
    const std::string_view trimmed = utf8::trim(instruction);
    if (trimmed.empty()) return std::string(prompt);
    return std::string(trimmed) + "\n\n" + std::string(prompt);
}

}  // namespace parlox::agent
