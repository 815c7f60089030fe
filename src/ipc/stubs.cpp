// Temporary bodies so that the public headers link; replaced file by file.
#include "ipc/asio_framing.hpp"
#include "ipc/command.hpp"
#include "ipc/framing.hpp"
#include "ipc/payloads.hpp"
#include "ipc/response.hpp"
#include "ipc/timestamp.hpp"

namespace parlox::ipc {
namespace {
// The one error shared by the Result, Status and awaitable bodies below. Its kind is Protocol, the
// kind decode_response in response.cpp also gives, so a caller that branches on the kind takes the
// same path.
Error todo() { return Error("not implemented yet", ErrorKind::Protocol); }
}  // namespace

// The argument is ignored: a well-formed command gets the same error as an empty body.
Result<Command> decode_command(std::string_view) { return std::unexpected(todo()); }
Result<std::string> encode_command_body(const Command&) { return std::unexpected(todo()); }
Result<std::string> encode_command(const Command&) { return std::unexpected(todo()); }
// An empty initialiser makes a null JSON value here, not an empty object.
nlohmann::ordered_json command_to_json(const Command&) { return {}; }
std::string describe_command(const Command&) { return "?"; }
std::string debug_string(const Command&) { return "?"; }
std::string debug_string(const RecordingOptions&) { return "?"; }
// The view refers to a string literal, which lives as long as the program, so callers may keep it.
std::string_view command_tag(const Command&) { return "?"; }
std::string_view command_name(const Command&) { return "?"; }
std::string_view wire_name(AgentAction) { return "?"; }
std::string_view wire_name(RecordingAction) { return "?"; }
std::string_view debug_name(AgentAction) { return "?"; }
std::string_view debug_name(RecordingAction) { return "?"; }
// An empty optional for any name, so every wire name counts as unknown.
std::optional<AgentAction> agent_action_from_wire(std::string_view) { return std::nullopt; }
std::optional<RecordingAction> recording_action_from_wire(std::string_view) { return std::nullopt; }

// response.cpp defines these seven functions with the same signatures. A program may hold only one
// definition of each, so these lines and that file cannot be linked together.
std::string_view response_tag(const Response&) { return "?"; }
std::string_view response_name(const Response&) { return "?"; }
Result<nlohmann::ordered_json> response_to_json(const Response&) { return std::unexpected(todo()); }
Result<std::string> encode_response_body(const Response&) { return std::unexpected(todo()); }
Result<std::string> encode_response(const Response&) { return std::unexpected(todo()); }
Result<Response> decode_response(std::string_view) { return std::unexpected(todo()); }
std::string debug_string(const Response&) { return "?"; }

// Gives the finished text already: 70000 becomes "message too large: 70000 bytes".
std::string message_too_large(std::uint64_t n) { return "message too large: " + std::to_string(n) + " bytes"; }
// Four zero bytes whatever the length; the decoder below returns 0 without reading through its
// pointer.
std::array<unsigned char, 4> encode_frame_length(std::uint32_t) { return {}; }
std::uint32_t decode_frame_length(const unsigned char*) { return 0; }
// Returns a default Status for any length, where the write functions below return the error.
Status check_frame_length(std::uint32_t) { return {}; }
std::string make_frame(std::string_view) { return {}; }
// The descriptor is not touched by this or the two writers below, so the calls return at once and
// consume no input.
Result<std::string> read_frame(int) { return std::unexpected(todo()); }
Status write_all(int, std::string_view) { return std::unexpected(todo()); }
Status write_frame(int, std::string_view) { return std::unexpected(todo()); }

// co_return is what makes these bodies coroutines; a plain return could not turn the error into an
// awaitable. Each finishes without waiting on the socket once it is awaited.
boost::asio::awaitable<Result<std::string>> async_read_frame(UnixSocket&) { co_return std::unexpected(todo()); }
boost::asio::awaitable<Status> async_write_frame(UnixSocket&, std::string_view) { co_return std::unexpected(todo()); }
boost::asio::awaitable<Result<Command>> async_read_command(UnixSocket&) { co_return std::unexpected(todo()); }
boost::asio::awaitable<Result<Response>> async_read_response(UnixSocket&) { co_return std::unexpected(todo()); }

// timestamp.cpp defines these five members too, so the rule of one definition per program applies
// to them as well.
LocalTime LocalTime::local(std::chrono::system_clock::time_point) { return {}; }
std::string LocalTime::rfc3339() const { return {}; }
std::string LocalTime::debug() const { return {}; }
Result<LocalTime> LocalTime::parse_rfc3339(std::string_view) { return std::unexpected(todo()); }
Result<LocalTime> LocalTime::parse_rfc3339_fixed(std::string_view) { return std::unexpected(todo()); }

std::string_view wire_name(ActivityState) { return "?"; }
std::string_view wire_name(RecordingPhase) { return "?"; }
std::string_view wire_name(AgentPhase) { return "?"; }
std::string_view debug_name(ActivityState) { return "?"; }
std::string_view debug_name(RecordingPhase) { return "?"; }
std::string_view debug_name(AgentPhase) { return "?"; }
std::optional<ActivityState> activity_state_from_wire(std::string_view) { return std::nullopt; }
std::optional<RecordingPhase> recording_phase_from_wire(std::string_view) { return std::nullopt; }
std::optional<AgentPhase> agent_phase_from_wire(std::string_view) { return std::nullopt; }
// False even for an entry compared with itself. The defaulted comparison of reply::History goes
// through this, so two replies with equal, non-empty entries differ, while two without entries can
// still be equal.
bool HistoryEntry::operator==(const HistoryEntry&) const { return false; }
ordered_json to_json(const HistoryEntry&) { return {}; }
// The only to_json that returns a Result, since the path in `dir` may not be valid UTF-8.
Result<ordered_json> to_json(const RecordingStatus&) { return std::unexpected(todo()); }
ordered_json to_json(const AgentInfo&) { return {}; }
ordered_json to_json(const DaemonInfo&) { return {}; }
std::expected<HistoryEntry, json::Error> history_entry_from_json(const json::Value&) { return std::unexpected(json::Error("todo")); }
std::expected<RecordingStatus, json::Error> deserialize_recording_status(const json::Value&) { return std::unexpected(json::Error("todo")); }
std::expected<AgentInfo, json::Error> deserialize_agent_info(const json::Value&) { return std::unexpected(json::Error("todo")); }
std::expected<DaemonInfo, json::Error> deserialize_daemon_info(const json::Value&) { return std::unexpected(json::Error("todo")); }
// Returns Error like the command decoder, because it takes raw text and not a parsed value.
Result<HistoryEntry> parse_history_entry(std::string_view) { return std::unexpected(todo()); }
std::string history_entry_line(const HistoryEntry&) { return {}; }
std::string debug_string(const HistoryEntry&) { return {}; }
std::string debug_string(const RecordingStatus&) { return {}; }
std::string debug_string(const AgentInfo&) { return {}; }
std::string debug_string(const DaemonInfo&) { return {}; }

}  // namespace parlox::ipc
