#pragma once

// The saved agent sessions, agents.json: per configured agent, which
// conversation of its program the daemon talks to and whether a turn was
// running, so that a restart continues the same conversation. The daemon's
// in-memory store is the truth; the file follows it (store_writer.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::agent {

// An instant in UTC, as the file holds its date-times.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// Component by component, so "/home/u/app/" and "/home/u//app" name the same
// folder as "/home/u/app".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The session part of a record, as drivers and turns pass it around.
struct AgentSession {
    std::optional<std::string> session_id;
    std::optional<std::string> bg_id;
    std::optional<std::filesystem::path> transcript_path;
    bool pending = false;  // a new session was asked for and its id is not known yet

    // transcript_path compares with same_path.
    bool operator==(const AgentSession& other) const;
};

// One agent's saved session; the members in the file's key order.
struct AgentRecord {
    std::string harness;  // wire name of the harness that owns the session
    std::filesystem::path dir;
    std::optional<std::string> session_id;
    std::optional<std::string> bg_id;
    std::optional<std::filesystem::path> transcript_path;
    bool session_pending = false;
    bool turn_running = false;
    std::optional<UtcTime> turn_started_at;
    UtcTime updated_at{};

    bool operator==(const AgentRecord&) const = default;
};

struct AgentStore {
    // Created as 1; a value read from a file is kept and written back.
    std::uint32_t version = 1;
    // By agent name, in byte order of the names, as the file lists them.
    std::map<std::string, AgentRecord> agents;

    bool operator==(const AgentStore&) const = default;
};

// parlox/agents.json under the data directory; none without a data directory
// (no usable XDG_DATA_HOME, HOME or user database entry): a relative
// "~/.local/share" would land in the working directory.
std::optional<std::filesystem::path> agents_json_path(const EnvLookup& env = process_env_lookup());
// Why there is no such path: "cannot find the data directory: set XDG_DATA_HOME or HOME".
Error no_data_directory_error();

struct LoadedStore {
    AgentStore store;
    std::optional<std::string> warning;  // for the caller to log
    // A record whose saved id was too long to use, one text each (logged too).
    std::vector<std::string> dropped_ids;
};

// agents.json is never near this large: a larger file is not read (a few
// records of paths and ids, each id at most kMaxAgentIdBytes).
inline constexpr std::uint64_t kAgentStoreFileLimit = 4 * 1024 * 1024;

// No agent program's session or background id is this long. A longer one
// is not kept: it would go into every later command line of the agent.
inline constexpr std::size_t kMaxAgentIdBytes = 4096;
// "its session id is 204800 bytes long" for the first id of `session`
// longer than kMaxAgentIdBytes; none when every id fits.
std::optional<std::string> oversized_agent_id(const AgentSession& session);

// Never fails: a missing file (or no path) is an empty store without a
// warning; an unreadable or invalid file (also one that is not a regular
// file, a link, or larger than kAgentStoreFileLimit) is an empty store with
// the warning "cannot read {path}: …" or "{path} is not valid, starting
// without saved sessions: …". A record holding an id longer than
// kMaxAgentIdBytes loses its session (dropped_ids says so). The file is left
// as it is.
LoadedStore load_agent_store(const std::optional<std::filesystem::path>& path);

// The file's text parsed strictly; the error in the reader's words with its
// line and column.
std::expected<AgentStore, std::string> parse_agent_store(std::string_view text);

// The file's text: two-space indent, keys in their fixed order, null for
// absent values, one final newline. Fails on a text or path that is not UTF-8.
Result<std::string> agent_store_json(const AgentStore& store);

// Creates the folder and replaces the file through a private (0600)
// temporary beside it and one rename; the old file stays on any failure.
// Blocking: call it off the loop.
Status save_agent_store(const std::optional<std::filesystem::path>& path, const AgentStore& store);

// A record for `harness` in `dir` without a session, made now.
AgentRecord new_record(std::string_view harness, std::filesystem::path dir, UtcTime now = utc_now());

// The record belongs to `harness` (byte for byte) in `dir` (as a path).
bool record_matches(const AgentRecord& record, std::string_view harness, const std::filesystem::path& dir);

AgentSession record_session(const AgentRecord& record);
// Stores the four session values; updated_at is the caller's.
void set_record_session(AgentRecord& record, const AgentSession& session);

}  // namespace parlox::agent
