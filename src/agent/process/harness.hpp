#pragma once

// What differs between the programs that run one child process per turn
// (Codex, Copilot, OpenCode): the command line and environment of a turn,
// the reading of one output line, and the reading of standard error after a
// failure. The process driver does everything else the same way for all.

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/store.hpp"
#include "config/agent_config.hpp"
#include "util/json_reader.hpp"

namespace parlox::agent {

// The command of one turn.
struct TurnCommand {
    // The program's arguments; the program itself is the agent's command.
    std::vector<std::string> args;
    // Set in the child's environment, in order, after the inherited ones were
    // filtered. Values may carry keys: never log them, only the names.
    std::vector<std::pair<std::string, std::string>> env;
    // Written to the child's standard input, which is then closed; none gives
    // it the null device.
    std::optional<std::string> prompt;
    // A session id the harness chose before the turn.
    std::optional<std::string> session_id;

    bool operator==(const TurnCommand&) const = default;
};

// What one output line means.
struct ProcessEvent {
    // The program's own id of its session or thread.
    struct SessionId {
        std::string id;
        bool operator==(const SessionId&) const = default;
    };
    // One assistant message, untrimmed; parts of one message share the id.
    struct Message {
        std::string id;
        std::string text;
        bool operator==(const Message&) const = default;
    };
    struct ToolStarted {
        std::string tool;
        bool operator==(const ToolStarted&) const = default;
    };
    // The turn failed; the reason is for the user, not yet tidied.
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    // Fails the turn unless a later message comes.
    struct RecoverableError {
        std::string text;
        bool operator==(const RecoverableError&) const = default;
    };

    using Value = std::variant<SessionId, Message, ToolStarted, Failed, RecoverableError>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    ProcessEvent(T&& v) : value(std::forward<T>(v)) {}

    bool operator==(const ProcessEvent&) const = default;

    Value value;
};

// One strategy object per program, shared by every agent of that kind and
// safe to call from any thread.
class ProcessHarness {
public:
    virtual ~ProcessHarness() = default;

    // "Codex", "OpenCode" or "Copilot".
    virtual std::string_view harness_display_name() const = 0;
    // The turn's command, or a whole message for the user ("Agent '<name>': …").
    virtual std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent& agent,
                                                                       const AgentSession& session,
                                                                       std::string_view prompt) const = 0;
    // The program's own markers that a child must not inherit.
    virtual bool is_inherited_env_var(std::string_view name) const = 0;
    // One stdout line, decoded (U+FFFD for bad bytes) and still ending with
    // its line feed (except a last line without one). Any text at all gives
    // a list, possibly empty; it never fails.
    virtual std::vector<ProcessEvent> parse_output_line(std::string_view line) const = 0;
    // A whole message for the user explaining a failed turn, when the
    // standard-error lines tell one.
    virtual std::optional<std::string> diagnose_stderr(std::string_view agent_name,
                                                       const std::vector<std::string>& lines) const = 0;
};

// Whether a variable name is in the list every agent child drops.
using SharedEnvList = std::function<bool(std::string_view name)>;

// The entries ("NAME=value") of an environment that a turn child keeps: a
// name is dropped when the shared list names it, or else the harness does.
// Names that are not UTF-8 are never offered to either and stay.
std::vector<std::string> turn_env_filter(const std::vector<std::string>& environment, const ProcessHarness& harness,
                                         const SharedEnvList& is_shared);

// Helpers of the line parsers. A line trimmed and read strictly as one JSON
// value; none for anything else.
std::optional<json::Value> read_json_line(std::string_view line);
// The member of an object (none for a missing member or a value that is not
// an object), followed down a path of keys.
const json::Value* member(const json::Value* value, std::initializer_list<std::string_view> path);
// The string at that path, or none.
const std::string* string_member(const json::Value* value, std::initializer_list<std::string_view> path);

}  // namespace parlox::agent
