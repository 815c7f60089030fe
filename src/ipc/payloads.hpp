#pragma once

// The records that the control replies carry and their JSON forms:
// the activity state, the recorder's phase, the agent phase, DaemonInfo, and the
// records of other subsystems as far as the protocol needs them: HistoryEntry,
// RecordingStatus, AgentInfo.
// Data and JSON reading only; their owners add behaviour elsewhere. Writing is
// in ipc/payloads_json.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/activity_state.hpp"
#include "ipc/timestamp.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace parlox::ipc {

// The recorder's three-valued state.
enum class RecordingPhase : std::uint8_t { Idle = 0, Recording = 1, Processing = 2 };
enum class AgentPhase : std::uint8_t { Idle = 0, Working = 1, NeedsYou = 2 };

// Wire names ("idle", "needs-you") and Debug names ("Idle", "NeedsYou").
std::string_view wire_name(RecordingPhase p);
std::string_view wire_name(AgentPhase p);
std::string_view debug_name(RecordingPhase p);
std::string_view debug_name(AgentPhase p);
std::optional<RecordingPhase> recording_phase_from_wire(std::string_view name);
std::optional<AgentPhase> agent_phase_from_wire(std::string_view name);

// One dictation of the history.
struct HistoryEntry {
    LocalTime timestamp;
    std::string text;
    std::string backend;
    std::string language;
    double duration_secs = 0;

    // Equal when all fields are; two NaN durations count as equal.
    bool operator==(const HistoryEntry& o) const;
};

// The recorder's status, payload of the `recording` reply.
struct RecordingStatus {
    RecordingPhase phase = RecordingPhase::Idle;
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<LocalTime> started_at;
    std::optional<std::filesystem::path> dir;
    std::vector<std::string> queued;
    std::vector<std::string> waiting;
    bool summarizing = false;

    bool operator==(const RecordingStatus&) const = default;
};

// One agent's status, element of the `agents` reply.
struct AgentInfo {
    std::string name;
    std::string harness;
    AgentPhase phase = AgentPhase::Idle;
    std::optional<std::string> session;
    std::optional<std::string> bg_id;

    bool operator==(const AgentInfo&) const = default;
};

// The answer to `info`.
struct DaemonInfo {
    std::string version;
    std::optional<ActivityState> state;
    std::optional<RecordingPhase> recording;
    std::optional<std::string> profile;
    std::optional<std::string> profile_error;
    std::string backend;
    std::vector<std::string> features;
    std::uint64_t started_at = 0;
    bool busy = false;
    bool agent_turn = false;

    bool operator==(const DaemonInfo&) const = default;
};

// ---- Reading. Errors carry no position. ----
std::expected<HistoryEntry, json::Error> history_entry_from_json(const json::Value& v);
std::expected<RecordingStatus, json::Error> deserialize_recording_status(const json::Value& v);
std::expected<AgentInfo, json::Error> deserialize_agent_info(const json::Value& v);
std::expected<DaemonInfo, json::Error> deserialize_daemon_info(const json::Value& v);

// One history line (history.jsonl): the strict reader, then history_entry_from_json.
// The error text is the reader's message (with its position for syntax errors).
Result<HistoryEntry> parse_history_entry(std::string_view line);
// The compact line without its line feed.
std::string history_entry_line(const HistoryEntry& e);

// ---- Debug forms. ----
std::string debug_string(const HistoryEntry& e);
std::string debug_string(const RecordingStatus& s);
std::string debug_string(const AgentInfo& a);
std::string debug_string(const DaemonInfo& i);

}  // namespace parlox::ipc
