#pragma once

// Control replies: the `Response` variants, their JSON form
// (tagged by "status"), `encode_response` (the only writer of replies) and the
// client's decoder. The reply as an nlohmann value is in ipc/response_json.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/payloads.hpp"
#include "util/error.hpp"

namespace parlox::ipc {

// The eight variants, in declaration order.
namespace reply {
struct Ok {
    ActivityState state = ActivityState::Idle;
    bool operator==(const Ok&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct History {
    std::vector<HistoryEntry> entries;
    // Older entries asked for that did not fit in the frame; left out when 0.
    std::uint64_t omitted = 0;
    bool operator==(const History&) const = default;
};
struct Recording {
    RecordingStatus recording;
    bool operator==(const Recording&) const = default;
};
struct Agents {
    std::vector<AgentInfo> agents;
    bool operator==(const Agents&) const = default;
};
struct Info {
    DaemonInfo info;
    bool operator==(const Info&) const = default;
};
struct Profile {
    std::string active;
    bool switching = false;
    std::vector<std::string> skipped;  // left out when empty
    bool operator==(const Profile&) const = default;
};
struct Transcript {
    std::string text;
    std::string file;
    bool copied = false;
    bool removed = false;
    bool operator==(const Transcript&) const = default;
};
}  // namespace reply

using Response = std::variant<reply::Ok, reply::Error, reply::History, reply::Recording, reply::Agents,
                              reply::Info, reply::Profile, reply::Transcript>;

// Shorthands for the two commonest replies.
inline Response ok_reply(ActivityState s) { return reply::Ok{s}; }
inline Response error_reply(std::string message) { return reply::Error{std::move(message)}; }

// The "status" value ("ok", "error", ...) and the variant name ("Ok", ...).
std::string_view response_tag(const Response& r);
std::string_view response_name(const Response& r);

// The compact body. Fails only for a `dir` of a RecordingStatus that is not
// valid UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> encode_response_body(const Response& r);
// The complete frame: 4-byte big-endian length, then the body.
// {"status":"ok","state":"idle"} gives 00 00 00 1E followed by those 30 bytes.
Result<std::string> encode_response(const Response& r);

// The bytes a `history` reply's frame has for its entries, each written as
// its history line with a comma between them: the frame's bound less the rest
// of the body, with room for the largest `omitted`.
std::size_t history_entries_room();

// Decodes one reply body. Errors of reading and of the tag carry
// " at line L column C"; errors of the fields carry no position. ErrorKind::Protocol.
Result<Response> decode_response(std::string_view body);

// The Debug form: "Ok { state: Idle }", "Error { message: \"...\" }", ...
std::string debug_string(const Response& r);

}  // namespace parlox::ipc
