#pragma once

// Control requests: the `Command` variants, their JSON form
// (internally tagged by "cmd"), the strict decoder and `describe_command`.
// The request as an nlohmann value is in ipc/command_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace parlox::ipc {

enum class AgentAction : std::uint8_t { List, Toggle, Send, Reset, Stop };
enum class RecordingAction : std::uint8_t { Start, Stop, Cancel, Status, Toggle, Retry, Copy, Name, Summarize, Delete };

// "list", "start", ... and the Debug names "List", "Start", ...
std::string_view wire_name(AgentAction a);
std::string_view wire_name(RecordingAction a);
std::string_view debug_name(AgentAction a);
std::string_view debug_name(RecordingAction a);
std::optional<AgentAction> agent_action_from_wire(std::string_view name);
std::optional<RecordingAction> recording_action_from_wire(std::string_view name);

// Flattened into the `recording` request object; every field may be missing.
struct RecordingOptions {
    std::optional<std::string> language;
    std::optional<std::string> mic_language;
    std::optional<std::string> system_language;
    std::optional<std::string> others;
    std::optional<bool> shared_mic;
    std::optional<std::uint32_t> num_speakers;
    std::optional<std::vector<std::string>> participants;
    std::optional<std::string> speaker;
    std::optional<std::string> name;
    bool exact = false;

    bool operator==(const RecordingOptions&) const = default;
};

// The 16 variants, in declaration order (the index of the variant in `Command`).
namespace cmd {
struct Toggle {
    std::optional<std::string> language;
    bool operator==(const Toggle&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Info {
    bool operator==(const Info&) const = default;
};
struct Log {
    std::uint64_t limit = 20;
    bool operator==(const Log&) const = default;
};
struct ClearHistory {
    bool operator==(const ClearHistory&) const = default;
};
struct CommandMode {  // "command"
    bool operator==(const CommandMode&) const = default;
};
struct LlmCommand {
    std::string name;
    bool operator==(const LlmCommand&) const = default;
};
struct SetLlmInstruction {
    std::string name;
    bool operator==(const SetLlmInstruction&) const = default;
};
struct Speak {  // "speak", also read as "read"
    bool operator==(const Speak&) const = default;
};
struct SpeakText {
    std::string text;
    bool operator==(const SpeakText&) const = default;
};
struct Agent {
    AgentAction action = AgentAction::List;
    std::optional<std::string> name;
    std::optional<std::string> text;
    bool new_session = false;  // JSON key "new"
    bool operator==(const Agent&) const = default;
};
struct AgentEvent {
    json::Value payload;  // any JSON value, as the agent program wrote it
    bool operator==(const AgentEvent&) const = default;
};
struct Recording {
    RecordingAction action = RecordingAction::Status;
    std::optional<std::string> title;
    std::optional<std::string> id;
    RecordingOptions options;
    bool operator==(const Recording&) const = default;
};
struct TranscribeRecovery {
    std::optional<std::string> file;
    std::optional<std::string> language;
    bool operator==(const TranscribeRecovery&) const = default;
};
struct SwitchProfile {
    std::optional<std::string> name;
    bool operator==(const SwitchProfile&) const = default;
};
}  // namespace cmd

using Command = std::variant<cmd::Toggle, cmd::Cancel, cmd::Status, cmd::Info, cmd::Log, cmd::ClearHistory,
                             cmd::CommandMode, cmd::LlmCommand, cmd::SetLlmInstruction, cmd::Speak, cmd::SpeakText,
                             cmd::Agent, cmd::AgentEvent, cmd::Recording, cmd::TranscribeRecovery,
                             cmd::SwitchProfile>;

// The "cmd" value of a command ("toggle", "command", "speak", ...).
std::string_view command_tag(const Command& c);
// The variant name ("Toggle", "CommandMode", ...).
std::string_view command_name(const Command& c);

// Decodes one request body. Error messages are the serde forms
// ("missing field `name`", "unknown variant `x`, expected one of ...",
// "invalid type: unit value, expected a string", "duplicate field `cmd`", ...)
// each followed by " at line L column C". ErrorKind::Protocol.
Result<Command> decode_command(std::string_view body);

// The compact JSON body the client writes.
// Fails only when a text cannot be written (never in practice: invalid UTF-8
// in a text is replaced by U+FFFD).
Result<std::string> encode_command_body(const Command& c);
// The complete frame: 4-byte big-endian length, then the body.
Result<std::string> encode_command(const Command& c);

// The log form of a request: never shows transcript text, agent text or
// payloads ("SpeakText { 1000 chars }", "AgentEvent { Stop }", "Status", ...).
std::string describe_command(const Command& c);
// The Debug form (what describe_command falls back on); shows every field.
std::string debug_string(const Command& c);
std::string debug_string(const RecordingOptions& o);

}  // namespace parlox::ipc
