/*
 * Converts history entries, recording status, agent info and daemon info to JSON, back from JSON,
 * and to a debug text. Writers fill an ordered object key by key. Readers first insist on an
 * object, then build a table of fields, each with a callback that stores into a local struct, and
 * let detail::take_fields run it over the members; an error there discards the struct. The name
 * tables at the top serve both directions, tying each enumeration value to its text by position.
 */
#include "ipc/payloads.hpp"

#include <cmath>

#include "ipc/decode_support.hpp"
#include "ipc/payloads_json.hpp"
#include "ipc/value_json.hpp"
#include "util/utf8.hpp"

namespace parlox::ipc {

using detail::Ctx;
using detail::Field;
using detail::into;
using detail::JResult;

namespace {

// Position is meaning in these tables: an entry's index is the numeric value of its enumerator, so
// "transcribing" at index 2 belongs to the ActivityState of value 2. Reordering a table or the
// enumeration alone would change what goes over the wire without any compile error. A new
// enumerator needs an entry in both the wire and the debug table, at the same index.
constexpr std::string_view kActivityWire[] = {"idle", "recording", "transcribing", "synthesizing", "speaking"};
constexpr std::string_view kActivityDebug[] = {"Idle", "Recording", "Transcribing", "Synthesizing", "Speaking"};
constexpr std::string_view kPhaseWire[] = {"idle", "recording", "processing"};
constexpr std::string_view kPhaseDebug[] = {"Idle", "Recording", "Processing"};
constexpr std::string_view kAgentWire[] = {"idle", "working", "needs-you"};
// The debug spelling is a separate table because it can't be derived by changing the first letter:
// "needs-you" on the wire is "NeedsYou" here.
constexpr std::string_view kAgentDebug[] = {"Idle", "Working", "NeedsYou"};

// Inverse of wire_name: finds the exact, case-sensitive name and turns its index into the
// enumerator. In kActivityWire "speaking" is found at index 4, while "Speaking" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> from_wire(const std::string_view (&names)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Copies the views, not the characters; these point to string literals, so the vector may outlive
// the call.
template <std::size_t N>
std::vector<std::string_view> payload_names(const std::string_view (&names)[N]) {
    return std::vector<std::string_view>(names, names + N);
}

// The path's own bytes, unconverted. They need not be UTF-8, which is why to_json tests the result
// before using it.
std::string dir_text(const std::filesystem::path& p) { return p.native(); }

// A strictly read enumeration member (phase): the field walker's `take`.
template <typename E, std::size_t N>
std::function<std::optional<json::Error>(const json::Value&)> strict_enum(const Ctx& ctx,
                                                                           const std::string_view (&names)[N],
                                                                           E& out) {
    // The callback holds references to all three arguments, so the context, the name table and the
    // target must live until take_fields has run. `out` is written only after the name was
    // recognised; on an error it keeps its former value.
    return [&ctx, &names, &out](const json::Value& v) -> std::optional<json::Error> {
        auto idx = detail::read_enum(ctx, v, payload_names(names));
        if (!idx) return idx.error();
        out = static_cast<E>(*idx);
        return std::nullopt;
    };
}

// Anything but a string is refused, a number included. A string goes to parse_rfc3339, whose own
// message becomes the text of the JSON error.
JResult<LocalTime> read_time(const Ctx& ctx, const json::Value& v) {
    if (!v.is_string()) {
        return std::unexpected(
            detail::err_for(ctx, json::invalid_type(v, "a formatted date and time string or a unix timestamp"), v));
    }
    auto t = LocalTime::parse_rfc3339(v.as_string());
    if (!t) return std::unexpected(detail::err_for(ctx, t.error().message(), v));
    return *t;
}

// Shared by history_entry_from_json and parse_history_entry, which differ in the context they
// pass: the second one asks for positions in its errors.
std::expected<HistoryEntry, json::Error> history_entry_impl(const Ctx& ctx, const json::Value& v) {
    if (!v.is_object()) return std::unexpected(detail::err_for(ctx, json::invalid_type(v, "struct HistoryEntry"), v));
    HistoryEntry e;
    std::vector<Field> fields;
    // The callbacks refer to `e` and `ctx`, so the table is used up within this function and must
    // not be stored.
    fields.push_back({"timestamp", true, into(e.timestamp, [&](const json::Value& x) { return read_time(ctx, x); })});
    fields.push_back({"text", true, into(e.text, [&](const json::Value& x) { return detail::read_string(ctx, x); })});
    fields.push_back(
        {"backend", true, into(e.backend, [&](const json::Value& x) { return detail::read_string(ctx, x); })});
    fields.push_back(
        {"language", true, into(e.language, [&](const json::Value& x) { return detail::read_string(ctx, x); })});
    // The writer puts null for a duration that is not finite; read it back as NaN.
    fields.push_back({"duration_secs", false, into(e.duration_secs, [&](const json::Value& x) -> JResult<double> {
                          if (x.is_null()) return std::nan("");
                          return detail::read_f64(ctx, x);
                      })});
    // Nothing has been read up to here; the table only describes the work, and this call runs the
    // callbacks that fill `e`.
    if (auto err = detail::take_fields(ctx, detail::members_of(v), fields, v.end())) return std::unexpected(*err);
    return e;
}

}  // namespace

// The value indexes the table directly with no range check, so it must be one of the named
// enumerators. The same holds for the five functions that follow.
std::string_view wire_name(ActivityState s) { return kActivityWire[static_cast<int>(s)]; }
std::string_view wire_name(RecordingPhase p) { return kPhaseWire[static_cast<int>(p)]; }
std::string_view wire_name(AgentPhase p) { return kAgentWire[static_cast<int>(p)]; }
std::string_view debug_name(ActivityState s) { return kActivityDebug[static_cast<int>(s)]; }
std::string_view debug_name(RecordingPhase p) { return kPhaseDebug[static_cast<int>(p)]; }
std::string_view debug_name(AgentPhase p) { return kAgentDebug[static_cast<int>(p)]; }
// An unknown name is no error at this level; the caller decides what nullopt means.
std::optional<ActivityState> activity_state_from_wire(std::string_view name) {
    return from_wire<ActivityState>(kActivityWire, name);
}
std::optional<RecordingPhase> recording_phase_from_wire(std::string_view name) {
    return from_wire<RecordingPhase>(kPhaseWire, name);
}
std::optional<AgentPhase> agent_phase_from_wire(std::string_view name) {
    return from_wire<AgentPhase>(kAgentWire, name);
}

bool HistoryEntry::operator==(const HistoryEntry& o) const {
    // NaN never equals itself, so without the second test an entry whose duration was read back
    // from null would differ from its own copy. An infinite duration is written as null too and
    // comes back as NaN, so that entry does not equal the original.
    const bool same_duration =
        duration_secs == o.duration_secs || (std::isnan(duration_secs) && std::isnan(o.duration_secs));
    return timestamp == o.timestamp && text == o.text && backend == o.backend && language == o.language &&
           same_duration;
}

// ---------------------------------------------------------------- writing

ordered_json to_json(const HistoryEntry& e) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    ordered_json j = ordered_json::object();
    j["timestamp"] = e.timestamp.rfc3339();
    j["text"] = e.text;
    j["backend"] = e.backend;
    j["language"] = e.language;
    // JSON has no number for NaN or infinity; the key stays in place and holds null.
    if (std::isfinite(e.duration_secs)) {
        j["duration_secs"] = e.duration_secs;
    } else {
        j["duration_secs"] = nullptr;
    }
    return j;
}

// Returns a Result, unlike the other to_json functions here, because a directory name may have no
// valid JSON form.
Result<ordered_json> to_json(const RecordingStatus& s) {
    ordered_json j = ordered_json::object();
    j["phase"] = wire_name(s.phase);
    // Absent values lose their key instead of becoming null. A status with only an idle phase
    // comes out as {"phase":"idle"}.
    if (s.id) j["id"] = *s.id;
    if (s.title) j["title"] = *s.title;
    if (s.started_at) j["started_at"] = s.started_at->rfc3339();
    if (s.dir) {
        const std::string text = dir_text(*s.dir);
        // JSON text must be UTF-8, while a path may hold other bytes. The whole status fails then,
        // so that the receiver never gets one with the directory silently dropped or altered.
        if (!utf8::is_valid(text)) {
            return std::unexpected(Error("path contains invalid UTF-8 characters", ErrorKind::Protocol));
        }
        j["dir"] = text;
    }
    // Empty lists and a false flag are left out as well, so a list that is present has at least
    // one item.
    if (!s.queued.empty()) j["queued"] = s.queued;
    if (!s.waiting.empty()) j["waiting"] = s.waiting;
    if (s.summarizing) j["summarizing"] = true;
    return j;
}

ordered_json to_json(const AgentInfo& a) {
    ordered_json j = ordered_json::object();
    j["name"] = a.name;
    j["harness"] = a.harness;
    j["phase"] = wire_name(a.phase);
    // As in RecordingStatus, an absent optional leaves no key behind.
    if (a.session) j["session"] = *a.session;
    if (a.bg_id) j["bg_id"] = *a.bg_id;
    return j;
}

ordered_json to_json(const DaemonInfo& i) {
    ordered_json j = ordered_json::object();
    j["version"] = i.version;
    // Unlike the profile keys below, state and recording are always present and say null when
    // unset. Both branches are wrapped in ordered_json because the conditional operator needs one
    // common type.
    j["state"] = i.state ? ordered_json(wire_name(*i.state)) : ordered_json(nullptr);
    j["recording"] = i.recording ? ordered_json(wire_name(*i.recording)) : ordered_json(nullptr);
    if (i.profile) j["profile"] = *i.profile;
    if (i.profile_error) j["profile_error"] = *i.profile_error;
    j["backend"] = i.backend;
    // Written even when empty, unlike the lists of RecordingStatus.
    j["features"] = i.features;
    // A plain unsigned number, read back with read_u64; the key of the same name in
    // RecordingStatus holds RFC 3339 text.
    j["started_at"] = i.started_at;
    j["busy"] = i.busy;
    j["agent_turn"] = i.agent_turn;
    return j;
}

std::string history_entry_line(const HistoryEntry& e) { return detail::dump(to_json(e)); }

// ---------------------------------------------------------------- reading

std::expected<HistoryEntry, json::Error> history_entry_from_json(const json::Value& v) {
    // The value was parsed elsewhere, so the context does not ask for text positions.
    static const Ctx ctx{false};
    return history_entry_impl(ctx, v);
}

// Takes one record from a line in three steps: parse a value, map it to the struct, then require
// that nothing else follows. Failures of all three become Protocol errors.
Result<HistoryEntry> parse_history_entry(std::string_view line) {
    json::Reader r(line);
    json::Value v;
    json::Error err;
    if (!r.parse_value(v, err)) return std::unexpected(Error(err.text(), ErrorKind::Protocol));
    // A record read straight from a text reports positions, as serde_json does.
    static const Ctx ctx{true};
    auto e = history_entry_impl(ctx, v);
    if (!e) return std::unexpected(Error(e.error().text(), ErrorKind::Protocol));
    // Checked last, so a line with both a bad field and trailing text reports the field.
    if (!r.end(err)) return std::unexpected(Error(err.text(), ErrorKind::Protocol));
    // The JSON function returns a different expected type, so the entry is moved out of it and
    // wrapped anew.
    return std::move(*e);
}

std::expected<RecordingStatus, json::Error> deserialize_recording_status(const json::Value& v) {
    // Static, which lets the callbacks below use it without capturing it; as an ordinary local it
    // would have to be captured.
    static const Ctx ctx{false};
    // Must come before members_of, which is meant for objects.
    if (!v.is_object()) return std::unexpected(json::Error(json::invalid_type(v, "struct RecordingStatus")));
    RecordingStatus s;
    std::vector<Field> fields;
    // Strict: an unknown phase name fails the whole status. DaemonInfo reads the same enumeration
    // leniently.
    fields.push_back({"phase", true, strict_enum(ctx, kPhaseWire, s.phase)});
    fields.push_back({"id", false, into(s.id, [](const json::Value& x) { return detail::read_opt_string(ctx, x); })});
    fields.push_back(
        {"title", false, into(s.title, [](const json::Value& x) { return detail::read_opt_string(ctx, x); })});
    fields.push_back({"started_at", false, into(s.started_at, [](const json::Value& x) -> JResult<std::optional<LocalTime>> {
                          // Null has to be caught here, since read_time accepts strings only and
                          // would report it as a wrong type.
                          if (x.is_null()) return std::optional<LocalTime>();
                          auto t = read_time(ctx, x);
                          if (!t) return std::unexpected(t.error());
                          return std::optional<LocalTime>(*t);
                      })});
    fields.push_back({"dir", false, into(s.dir, [](const json::Value& x) -> JResult<std::optional<std::filesystem::path>> {
                          auto p = detail::read_opt_string(ctx, x, "path string");
                          if (!p) return std::unexpected(p.error());
                          // Two layers to unwrap: `!p` is a failed read, `!*p` is a null that
                          // leaves the directory unset, and `**p` is the text.
                          if (!*p) return std::optional<std::filesystem::path>();
                          return std::optional<std::filesystem::path>(std::filesystem::path(**p));
                      })});
    fields.push_back(
        {"queued", false, into(s.queued, [](const json::Value& x) { return detail::read_string_list(ctx, x); })});
    fields.push_back(
        {"waiting", false, into(s.waiting, [](const json::Value& x) { return detail::read_string_list(ctx, x); })});
    fields.push_back(
        {"summarizing", false, into(s.summarizing, [](const json::Value& x) { return detail::read_bool(ctx, x); })});
    if (auto err = detail::take_fields(ctx, detail::members_of(v), fields, v.end())) return std::unexpected(*err);
    return s;
}

std::expected<AgentInfo, json::Error> deserialize_agent_info(const json::Value& v) {
    static const Ctx ctx{false};
    if (!v.is_object()) return std::unexpected(json::Error(json::invalid_type(v, "struct AgentInfo")));
    AgentInfo a;
    std::vector<Field> fields;
    fields.push_back({"name", true, into(a.name, [](const json::Value& x) { return detail::read_string(ctx, x); })});
    fields.push_back(
        {"harness", true, into(a.harness, [](const json::Value& x) { return detail::read_string(ctx, x); })});
    // Strict as well: "needs-you" is index 2 of kAgentWire and becomes the AgentPhase of that
    // value, while a name outside the table rejects the agent.
    fields.push_back({"phase", true, strict_enum(ctx, kAgentWire, a.phase)});
    fields.push_back(
        {"session", false, into(a.session, [](const json::Value& x) { return detail::read_opt_string(ctx, x); })});
    fields.push_back(
        {"bg_id", false, into(a.bg_id, [](const json::Value& x) { return detail::read_opt_string(ctx, x); })});
    if (auto err = detail::take_fields(ctx, detail::members_of(v), fields, v.end())) return std::unexpected(*err);
    return a;
}

std::expected<DaemonInfo, json::Error> deserialize_daemon_info(const json::Value& v) {
    static const Ctx ctx{false};
    if (!v.is_object()) return std::unexpected(json::Error(json::invalid_type(v, "struct DaemonInfo")));
    DaemonInfo i;
    std::vector<Field> fields;
    fields.push_back(
        {"version", false, into(i.version, [](const json::Value& x) { return detail::read_string(ctx, x); })});
    // The two enumerations are read leniently: anything unknown is "not given".
    fields.push_back({"state", false, [&i](const json::Value& x) -> std::optional<json::Error> {
                          // A number, a null or a name such as "Idle" with a capital clears the
                          // field. Returning nullopt below means "no error", so the remaining
                          // fields are still read and a state name this table lacks does not cost
                          // the caller the whole DaemonInfo.
                          i.state = x.is_string() ? activity_state_from_wire(x.as_string()) : std::nullopt;
                          return std::nullopt;
                      }});
    fields.push_back({"recording", false, [&i](const json::Value& x) -> std::optional<json::Error> {
                          i.recording = x.is_string() ? recording_phase_from_wire(x.as_string()) : std::nullopt;
                          return std::nullopt;
                      }});
    fields.push_back(
        {"profile", false, into(i.profile, [](const json::Value& x) { return detail::read_opt_string(ctx, x); })});
    fields.push_back({"profile_error", false,
                      into(i.profile_error, [](const json::Value& x) { return detail::read_opt_string(ctx, x); })});
    fields.push_back(
        {"backend", false, into(i.backend, [](const json::Value& x) { return detail::read_string(ctx, x); })});
    fields.push_back(
        {"features", false, into(i.features, [](const json::Value& x) { return detail::read_string_list(ctx, x); })});
    fields.push_back(
        {"started_at", false, into(i.started_at, [](const json::Value& x) { return detail::read_u64(ctx, x); })});
    fields.push_back({"busy", false, into(i.busy, [](const json::Value& x) { return detail::read_bool(ctx, x); })});
    fields.push_back(
        {"agent_turn", false, into(i.agent_turn, [](const json::Value& x) { return detail::read_bool(ctx, x); })});
    // The two lenient callbacks above never fail, so an error here comes from another field or
    // from the walk itself.
    if (auto err = detail::take_fields(ctx, detail::members_of(v), fields, v.end())) return std::unexpected(*err);
    return i;
}

// ---------------------------------------------------------------- Debug forms

std::string debug_string(const HistoryEntry& e) {
    // The layout is that of Rust's derived Debug: type name, braces, then `field: value` pairs,
    // with strings quoted.
    return "HistoryEntry { timestamp: " + e.timestamp.debug() + ", text: " + json::debug_quote(e.text) +
           ", backend: " + json::debug_quote(e.backend) + ", language: " + json::debug_quote(e.language) +
           ", duration_secs: " + detail::debug_f64(e.duration_secs) + " }";
}

std::string debug_string(const RecordingStatus& s) {
    // Prints every field, including those to_json leaves out: an unset id reads `id: None`, and
    // summarizing shows false.
    std::string out = "RecordingStatus { phase: " + std::string(debug_name(s.phase));
    out += ", id: " + detail::debug_opt_string(s.id);
    out += ", title: " + detail::debug_opt_string(s.title);
    // The spelled-out std::string gives both branches of the conditional the same type.
    out += ", started_at: " + (s.started_at ? "Some(" + s.started_at->debug() + ")" : std::string("None"));
    out += ", dir: " + (s.dir ? "Some(" + json::debug_quote(s.dir->native()) + ")" : std::string("None"));
    out += ", queued: " + detail::debug_string_list(s.queued);
    out += ", waiting: " + detail::debug_string_list(s.waiting);
    // The line starts from a std::string because two C strings can't be joined with +.
    out += std::string(", summarizing: ") + (s.summarizing ? "true" : "false") + " }";
    return out;
}

std::string debug_string(const AgentInfo& a) {
    // The phase uses the debug table, so an agent that is "needs-you" on the wire prints as
    // NeedsYou, without quotes.
    return "AgentInfo { name: " + json::debug_quote(a.name) + ", harness: " + json::debug_quote(a.harness) +
           ", phase: " + std::string(debug_name(a.phase)) + ", session: " + detail::debug_opt_string(a.session) +
           ", bg_id: " + detail::debug_opt_string(a.bg_id) + " }";
}

std::string debug_string(const DaemonInfo& i) {
    std::string out = "DaemonInfo { version: " + json::debug_quote(i.version);
    // With the state at Speaking and no recording phase, these two steps add `, state:
    // Some(Speaking), recording: None`.
    out += ", state: " + (i.state ? "Some(" + std::string(debug_name(*i.state)) + ")" : std::string("None"));
    out += ", recording: " +
           (i.recording ? "Some(" + std::string(debug_name(*i.recording)) + ")" : std::string("None"));
    out += ", profile: " + detail::debug_opt_string(i.profile);
    out += ", profile_error: " + detail::debug_opt_string(i.profile_error);
    out += ", backend: " + json::debug_quote(i.backend);
    out += ", features: " + detail::debug_string_list(i.features);
    // Printed as the bare number, not as a date.
    out += ", started_at: " + std::to_string(i.started_at);
    out += std::string(", busy: ") + (i.busy ? "true" : "false");
    out += std::string(", agent_turn: ") + (i.agent_turn ? "true" : "false") + " }";
    return out;
}

}  // namespace parlox::ipc
