/*
 * Converts the agent store to JSON text and back, and moves that text between memory and disk.
 * Loading runs from a size-limited read through parse_agent_store, where tables of fields hand
 * each JSON member to a small typed reader, to a last pass that clears sessions with oversized
 * ids. Saving runs the other way: record_json builds each entry, agent_store_json turns the whole
 * store into text, and save_agent_store puts it in place. The record helpers at the end convert
 * between a full record and its session part. No state is kept between calls; the caller owns the
 * store.
 */
#include "agent/store.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/load.hpp"
#include "ipc/timestamp.hpp"
#include "util/file_bytes.hpp"
#include "util/atomic_file.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::agent {

namespace {

namespace rec = json::record;
using ordered_json = nlohmann::ordered_json;

// Read straight from a file's text, so errors carry their line and column.
constexpr rec::Ctx kCtx{.positions = true};

// Takes the string as it stands: whether the path is absolute or exists is not checked.
rec::Decoded<std::filesystem::path> read_path(const json::Value& v) {
    auto s = rec::read_string(kCtx, v, "path string");
    if (!s) return std::unexpected(s.error());
    return std::filesystem::path(std::move(*s));
}

rec::Decoded<std::optional<std::filesystem::path>> read_opt_path(const json::Value& v) {
    // Null is a success that holds nothing, which differs from an error; a value of another kind
    // goes on to read_path.
    if (v.is_null()) return std::optional<std::filesystem::path>();
    auto p = read_path(v);
    if (!p) return std::unexpected(p.error());
    return std::optional<std::filesystem::path>(std::move(*p));
}

// Any RFC 3339 offset reads; the instant is what is kept.
rec::Decoded<UtcTime> read_time(const json::Value& v) {
    auto s = rec::read_string(kCtx, v, "an RFC 3339 formatted date and time string");
    if (!s) return std::unexpected(s.error());
    auto t = ipc::LocalTime::parse_rfc3339_fixed(*s);
    if (!t) return std::unexpected(rec::err_for(kCtx, t.error().message(), v));
    // The offset is dropped here: 12:00 at +02:00 is kept as 10:00 UTC, and time_text later writes
    // it with offset 0.
    return t->time;
}

rec::Decoded<std::optional<UtcTime>> read_opt_time(const json::Value& v) {
    if (v.is_null()) return std::optional<UtcTime>();
    auto t = read_time(v);
    if (!t) return std::unexpected(t.error());
    return std::optional<UtcTime>(*t);
}

// Each table entry ties a key to a member of `r`, which take_record fills in, so `r` has to
// outlive `fields`. The flag marks the keys that must be present; the others leave the member at
// its default. A new member needs an entry here and a line in record_json, or it is lost over a
// restart.
rec::Decoded<AgentRecord> read_record(const json::Value& v) {
    AgentRecord r;
    const auto text = [](const json::Value& x) { return rec::read_string(kCtx, x); };
    const auto opt_text = [](const json::Value& x) { return rec::read_opt_string(kCtx, x); };
    const auto flag = [](const json::Value& x) { return rec::read_bool(kCtx, x); };
    std::vector<rec::Field> fields;
    fields.push_back({"harness", true, rec::into(r.harness, text)});
    fields.push_back({"dir", true, rec::into(r.dir, read_path)});
    fields.push_back({"session_id", false, rec::into(r.session_id, opt_text)});
    fields.push_back({"bg_id", false, rec::into(r.bg_id, opt_text)});
    fields.push_back({"transcript_path", false, rec::into(r.transcript_path, read_opt_path)});
    fields.push_back({"session_pending", false, rec::into(r.session_pending, flag)});
    fields.push_back({"turn_running", false, rec::into(r.turn_running, flag)});
    fields.push_back({"turn_started_at", false, rec::into(r.turn_started_at, read_opt_time)});
    fields.push_back({"updated_at", true, rec::into(r.updated_at, read_time)});
    if (auto err = rec::take_record(kCtx, v, "struct AgentRecord", fields)) return std::unexpected(*err);
    return r;
}

// The first bad record fails the whole map, and with it the whole file: load_agent_store then
// starts with no sessions at all, not with the ones that did parse.
rec::Decoded<std::map<std::string, AgentRecord>> read_agents(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(rec::err_for(kCtx, json::invalid_type(v, "a map"), v));
    std::map<std::string, AgentRecord> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto r = read_record(v.item(i));
        if (!r) return std::unexpected(r.error());
        // A repeated name keeps its last record, as a map read member by member does.
        out.insert_or_assign(v.key(i), std::move(*r));
    }
    return out;
}

std::string time_text(UtcTime t) { return ipc::LocalTime{t, 0}.rfc3339(); }

ordered_json opt_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file. Absent values are written as null, which the read_opt_ readers turn back into empty
// optionals.
ordered_json record_json(const AgentRecord& r) {
    ordered_json j = ordered_json::object();
    j["harness"] = r.harness;
    j["dir"] = r.dir.native();
    j["session_id"] = opt_text(r.session_id);
    j["bg_id"] = opt_text(r.bg_id);
    j["transcript_path"] = r.transcript_path ? ordered_json(r.transcript_path->native()) : ordered_json(nullptr);
    j["session_pending"] = r.session_pending;
    j["turn_running"] = r.turn_running;
    j["turn_started_at"] = r.turn_started_at ? ordered_json(time_text(*r.turn_started_at)) : ordered_json(nullptr);
    j["updated_at"] = time_text(r.updated_at);
    return j;
}

// Tested before serialising so that a bad path gets a message of its own; other bad text shows up
// only when dump throws.
bool paths_are_text(const AgentRecord& r) {
    return utf8::is_valid(r.dir.native()) && (!r.transcript_path || utf8::is_valid(r.transcript_path->native()));
}

// The failed step's own words ("Permission denied"): the caller names the file.
Error os_error(int err) { return Error(std::generic_category().message(err), ErrorKind::Io); }

// The path's parts without empty ones and without "." after the first, as a
// path's components are compared.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& s = part.native();
        // "/home/u/app/" iterates with an empty last part, which is dropped here. "a/./b" gives a,
        // b, while "./a" keeps its leading "." and so differs from "a". A ".." is kept as a part
        // and not resolved.
        if (s.empty() || (s == "." && !out.empty())) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

// The cast fixes the tick at nanoseconds, as UtcTime needs, whatever the platform's clock counts
// in.
UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Compares text only and never asks the file system, so a link and its target count as different
// paths.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

bool AgentSession::operator==(const AgentSession& other) const {
    // The has_value comparison comes first, so the other side is dereferenced only when both hold
    // a path; two absent paths are equal.
    const bool same_transcript = transcript_path.has_value() == other.transcript_path.has_value() &&
                                 (!transcript_path || same_path(*transcript_path, *other.transcript_path));
    return session_id == other.session_id && bg_id == other.bg_id && same_transcript && pending == other.pending;
}

Error no_data_directory_error() {
    return Error("cannot find the data directory: set XDG_DATA_HOME or HOME", ErrorKind::Io);
}

std::optional<std::filesystem::path> agents_json_path(const EnvLookup& env) {
    // No "~/.local/share" fallback: unexpanded, it would be a folder named
    // "~" in the working directory.
    auto data = xdg::data_home(env);
    // An absent path is passed on as such: load_agent_store answers it with an empty store,
    // save_agent_store with no_data_directory_error.
    if (!data) return std::nullopt;
    return *data / "parlox" / "agents.json";
}

// Fails in two stages, first on JSON syntax and then on the shape of the members; both errors
// become plain text. The version may be any 32-bit unsigned number and is not compared with 1.
// Without "agents" the map stays empty.
std::expected<AgentStore, std::string> parse_agent_store(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    AgentStore store;
    std::vector<rec::Field> fields;
    fields.push_back({"version", true, rec::into(store.version, [](const json::Value& v) {
                          return rec::read_u32(kCtx, v);
                      })});
    fields.push_back({"agents", false, rec::into(store.agents, read_agents)});
    if (auto err = rec::take_record(kCtx, *value, "struct AgentStore", fields)) return std::unexpected(err->text());
    return store;
}

std::optional<std::string> oversized_agent_id(const AgentSession& session) {
    // Counts bytes, not characters, and the limit itself still fits: 4096 passes, 4097 does not.
    const auto too_long = [](const std::optional<std::string>& id) { return id && id->size() > kMaxAgentIdBytes; };
    if (too_long(session.session_id)) return "its session id is " + std::to_string(session.session_id->size()) + " bytes long";
    if (too_long(session.bg_id)) return "its background id is " + std::to_string(session.bg_id->size()) + " bytes long";
    return std::nullopt;
}

LoadedStore load_agent_store(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    // Written by renaming a file of our own over it: a link there is not ours.
    auto text = config::read_text_file(*path, ReadLimit{kAgentStoreFileLimit, LinkRule::Refuse});
    if (!text) return {AgentStore{}, "cannot read " + path_text(*path) + ": " + text.error()};
    // The outer layer of `text` holds a read failure, handled above; the inner one is empty when
    // there is no file, which is normal on a first start and gives no warning.
    if (!*text) return {};
    auto store = parse_agent_store(**text);
    if (!store) {
        return {AgentStore{}, path_text(*path) + " is not valid, starting without saved sessions: " + store.error()};
    }
    LoadedStore loaded{std::move(*store), std::nullopt, {}};
    // Bound by reference so that clearing a session changes the store that is returned.
    for (auto& [name, record] : loaded.store.agents) {
        const auto oversized = oversized_agent_id(record_session(record));
        if (!oversized) continue;
        loaded.dropped_ids.push_back("agent '" + name + "': " + *oversized + " in " + path_text(*path) +
                                     ", more than " + byte_bound_text(kMaxAgentIdBytes) +
                                     "; it is not used, and the next turn starts a new session");
        // One oversized id clears all four session values, since the rest describe the same
        // conversation. Harness, folder and turn state stay in the record.
        set_record_session(record, AgentSession{});
    }
    return loaded;
}

// All or nothing: one record that cannot be written as text fails the whole store, so no shortened
// file can replace a complete one.
Result<std::string> agent_store_json(const AgentStore& store) {
    ordered_json agents = ordered_json::object();
    for (const auto& [name, record] : store.agents) {
        if (!paths_are_text(record)) return fail("path contains invalid UTF-8 characters");
        agents[name] = record_json(record);
    }
    ordered_json j = ordered_json::object();
    j["version"] = store.version;
    j["agents"] = std::move(agents);
    try {
        // dump throws on invalid UTF-8 under its default error handling; the catch turns that into
        // an ordinary failure.
        return j.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        // A name, id or other text that is not UTF-8.
        return fail(e.what());
    }
}

Status save_agent_store(const std::optional<std::filesystem::path>& path, const AgentStore& store) {
    if (!path) return std::unexpected(no_data_directory_error());
    const auto folder = path->parent_path();
    // A bare file name such as "agents.json" has an empty parent, which create_directories could
    // not make.
    if (folder.empty()) return fail(path_text(*path) + " has no parent directory", ErrorKind::Io);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::from_errno("cannot create " + path_text(folder), ec.value()));
    // The text is complete before write_atomic runs, so a store that cannot be serialised leaves
    // the old file untouched, though the folder may have been created by then.
    auto text = agent_store_json(store);
    if (!text) return std::unexpected(text.error());
    if (auto written = write_atomic(*path, *text); !written) return std::unexpected(os_error(written.error().value()));
    return {};
}

// Members not set here keep their defaults: no ids, nothing pending and no turn running.
AgentRecord new_record(std::string_view harness, std::filesystem::path dir, UtcTime now) {
    AgentRecord r;
    r.harness = std::string(harness);
    r.dir = std::move(dir);
    r.updated_at = now;
    return r;
}

bool record_matches(const AgentRecord& record, std::string_view harness, const std::filesystem::path& dir) {
    return record.harness == harness && same_path(record.dir, dir);
}

AgentSession record_session(const AgentRecord& record) {
    // Filled by position, so this order must match the members of AgentSession. session_id and
    // bg_id have the same type, and swapping them would still compile.
    return AgentSession{record.session_id, record.bg_id, record.transcript_path, record.session_pending};
}

// Overwrites all four values, absent ones included, so passing an empty AgentSession clears the
// session. Keep it in step with record_session.
void set_record_session(AgentRecord& record, const AgentSession& session) {
    record.session_id = session.session_id;
    record.bg_id = session.bg_id;
    record.transcript_path = session.transcript_path;
    record.session_pending = session.pending;
}

}  // namespace parlox::agent
