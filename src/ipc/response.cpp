/*
 * Turns control replies into JSON text and frames, and reads reply bodies back. Writing starts
 * from the Response variant: its active alternative picks the "status" tag and the members, then
 * the tree is dumped and framed, with a direct path for Ok. Reading runs the other way: the tag
 * picks an alternative, a default value of it is made, and field readers bound to that value fill
 * it in. Both directions rest on the tag tables having the same order as the variant's
 * alternatives.
 */
#include "ipc/response.hpp"

#include <array>
#include <limits>

#include "ipc/decode_support.hpp"
#include "ipc/frame_io.hpp"
#include "ipc/payloads_json.hpp"
#include "ipc/response_json.hpp"
#include "ipc/value_json.hpp"

namespace parlox::ipc {

using detail::Ctx;
using detail::Field;
using detail::into;
using detail::JResult;
using nlohmann::ordered_json;

namespace {

// The position of a tag is the index of its alternative in Response, for writing (`r.index()`) and
// for reading (`variant_at`). "info" stands at 5 because reply::Info is alternative 5. A new
// alternative needs its entry at the same place here and in kResponseNames, with both array sizes
// raised.
constexpr std::array<std::string_view, 8> kResponseTags = {"ok",     "error", "history", "recording",
                                                           "agents", "info",  "profile", "transcript"};
constexpr std::array<std::string_view, 8> kResponseNames = {"Ok",     "Error", "History", "Recording",
                                                            "Agents", "Info",  "Profile", "Transcript"};

// Built from kResponseTags on the first call and handed out by reference, so the list stays valid
// for the rest of the program and cannot drift from the table.
const std::vector<std::string_view>& response_tag_list() {
    static const std::vector<std::string_view> names(kResponseTags.begin(), kResponseTags.end());
    return names;
}

// The position found here becomes `tagged->variant` in decode_response_json, which passes it on as
// a variant index.
std::optional<std::size_t> response_tag_index(std::string_view tag) {
    return detail::tag_position(kResponseTags, tag);
}

constexpr Ctx kReplyCtx{false};  // reply fields carry no position
constexpr detail::FieldReaders kReplyReads{kReplyCtx};

// Reads an array element by element with `decode`, keeping the order. The first element that fails
// ends the reading and its error is returned as it is, so a partly read list never reaches the
// caller. An empty array gives an empty vector.
template <typename T, typename Decode>
JResult<std::vector<T>> record_list(const json::Value& v, Decode decode) {
    if (!v.is_array()) return std::unexpected(json::Error(json::invalid_type(v, "a sequence")));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) {
        auto r = decode(item);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Lists the members that the alternative now held by `out` accepts. The readers keep references
// into that alternative, so `out` must outlive the returned list and must not be moved or switch
// to another alternative while the list is in use. Members marked false may be absent and then
// keep the struct's default; `omitted` and `skipped` depend on this, because the writer leaves
// them out when 0 or empty.
std::vector<Field> response_fields(Response& out) {
    std::vector<Field> f;
    std::visit(
        [&f](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, reply::Ok>) {
                f.push_back({"state", true, [&r](const json::Value& v) -> std::optional<json::Error> {
                                 // The position in this list is cast straight to ActivityState, so
                                 // the order must follow the enumerators: "transcribing" is at 2
                                 // and becomes the state with value 2.
                                 static const std::vector<std::string_view> names = {
                                     "idle", "recording", "transcribing", "synthesizing", "speaking"};
                                 auto idx = detail::read_enum(kReplyCtx, v, names);
                                 if (!idx) return idx.error();
                                 r.state = static_cast<ActivityState>(*idx);
                                 return std::nullopt;
                             }});
            } else if constexpr (std::is_same_v<T, reply::Error>) {
                f.push_back({"message", true, into(r.message, kReplyReads.string())});
            } else if constexpr (std::is_same_v<T, reply::History>) {
                f.push_back({"entries", true, into(r.entries, [](const json::Value& v) {
                                 return record_list<HistoryEntry>(v, history_entry_from_json);
                             })});
                f.push_back({"omitted", false, into(r.omitted, [](const json::Value& v) {
                                 return detail::read_u64(kReplyCtx, v);
                             })});
            } else if constexpr (std::is_same_v<T, reply::Recording>) {
                f.push_back({"recording", true, into(r.recording, deserialize_recording_status)});
            } else if constexpr (std::is_same_v<T, reply::Agents>) {
                f.push_back({"agents", true, into(r.agents, [](const json::Value& v) {
                                 return record_list<AgentInfo>(v, deserialize_agent_info);
                             })});
            } else if constexpr (std::is_same_v<T, reply::Info>) {
                f.push_back({"info", true, into(r.info, deserialize_daemon_info)});
            } else if constexpr (std::is_same_v<T, reply::Profile>) {
                f.push_back({"active", true, into(r.active, kReplyReads.string())});
                f.push_back({"switching", false, into(r.switching, kReplyReads.boolean())});
                f.push_back({"skipped", false, into(r.skipped, kReplyReads.string_list())});
            } else if constexpr (std::is_same_v<T, reply::Transcript>) {
                f.push_back({"text", true, into(r.text, kReplyReads.string())});
                f.push_back({"file", true, into(r.file, kReplyReads.string())});
                f.push_back({"copied", false, into(r.copied, kReplyReads.boolean())});
                f.push_back({"removed", false, into(r.removed, kReplyReads.boolean())});
            }
        },
        out);
    return f;
}

// Works in a fixed order: the shape of the body, the tag, the fields, then the end of the text.
// The first problem met is the one reported, so a body with both a bad field and trailing text
// gives the field's error.
JResult<Response> decode_response_json(std::string_view body) {
    json::Reader r(body);
    json::Error err;
    const auto c = detail::first_char(r);
    if (!c) return std::unexpected(c.error());
    // Arrays are not a shape of replies; scalars are a type error.
    if (*c != '{') return std::unexpected(detail::not_tagged_enum(r, "Response"));
    // The members are held back until the tag is known, since only the tag tells which fields to
    // expect and what types they have.
    auto tagged = detail::read_tagged_object(r, "status", response_tag_index, response_tag_list());
    if (!tagged) return std::unexpected(tagged.error());
    // The alternative has to be in place before response_fields runs, because that function visits
    // `out` and binds its readers to what it finds. For the tag "history", index 2 gives an empty
    // reply::History to fill.
    Response out = detail::variant_at<Response>(tagged->variant);
    auto fields = response_fields(out);
    // The readers write directly into `out`. If one fails, `out` may be half filled and is dropped
    // with the return.
    if (auto e = detail::take_fields(kReplyCtx, detail::members_of(tagged->held), fields, {})) {
        return std::unexpected(*e);
    }
    // Anything that follows the closing brace is rejected only here, after the fields have been
    // accepted.
    if (!r.end(err)) return std::unexpected(err);
    return out;
}

// Joins the items as "[a, b]", with `f` giving the text of each one; no items give "[]".
template <typename T, typename F>
std::string debug_list(const std::vector<T>& items, F f) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += f(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string_view response_tag(const Response& r) { return kResponseTags[r.index()]; }
std::string_view response_name(const Response& r) { return kResponseNames[r.index()]; }

// The ordered object keeps its keys in the order they are inserted, so "status" comes first and
// the order of the assignments below is the order on the wire.
Result<ordered_json> response_to_json(const Response& response) {
    ordered_json j = ordered_json::object();
    j["status"] = response_tag(response);
    // The visitor returns nothing, so a failed RecordingStatus conversion is carried out of it
    // through this variable and checked before `j` is returned.
    std::optional<Error> failure;
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, reply::Ok>) {
                j["state"] = wire_name(r.state);
            } else if constexpr (std::is_same_v<T, reply::Error>) {
                j["message"] = r.message;
            } else if constexpr (std::is_same_v<T, reply::History>) {
                ordered_json a = ordered_json::array();
                for (const auto& e : r.entries) a.push_back(to_json(e));
                j["entries"] = std::move(a);
                // Left out at 0, which the reader accepts because the member is marked false
                // there. history_entries_room counts on the member being written for a nonzero
                // value.
                if (r.omitted > 0) j["omitted"] = r.omitted;
            } else if constexpr (std::is_same_v<T, reply::Recording>) {
                auto s = to_json(r.recording);
                if (!s) {
                    failure = s.error();
                    return;
                }
                j["recording"] = std::move(*s);
            } else if constexpr (std::is_same_v<T, reply::Agents>) {
                ordered_json a = ordered_json::array();
                for (const auto& x : r.agents) a.push_back(to_json(x));
                j["agents"] = std::move(a);
            } else if constexpr (std::is_same_v<T, reply::Info>) {
                j["info"] = to_json(r.info);
            } else if constexpr (std::is_same_v<T, reply::Profile>) {
                j["active"] = r.active;
                j["switching"] = r.switching;
                // Unlike `switching`, which is written even when false, an empty list is left out
                // altogether.
                if (!r.skipped.empty()) j["skipped"] = r.skipped;
            } else if constexpr (std::is_same_v<T, reply::Transcript>) {
                j["text"] = r.text;
                j["file"] = r.file;
                j["copied"] = r.copied;
                j["removed"] = r.removed;
            }
        },
        response);
    if (failure) return std::unexpected(*failure);
    return j;
}

Result<std::string> encode_response_body(const Response& r) {
    // The reply of `status` and of most commands, written out directly: the
    // JSON tree took a fifth of a status request's work. The state names need
    // no escaping, so the text is what the tree would dump.
    if (const auto* ok = std::get_if<reply::Ok>(&r)) {
        // This branch does not pass through response_to_json, so a change to the members or key
        // order of Ok must be made in both places. For the speaking state it yields
        // {"status":"ok","state":"speaking"}, without spaces.
        std::string body = R"({"status":")";
        body += response_tag(r);
        body += R"(","state":")";
        body += wire_name(ok->state);
        body += R"("})";
        return body;
    }
    auto j = response_to_json(r);
    if (!j) return std::unexpected(j.error());
    // An exception thrown while dumping is turned into a Protocol error with the same text, so
    // callers see one way of failing, the Result.
    try {
        return detail::dump(*j);
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what(), ErrorKind::Protocol));
    }
}

// Measured once by encoding a real reply without entries, so the figure follows the writer when
// its keys change. The widest body is
// {"status":"history","entries":[],"omitted":18446744073709551615}, 64 bytes, which leaves
// kMaxFrameBody - 64 for the entries and the commas between them. The brackets are already
// counted. The maximum is used because 0 would drop the member and make the room too large.
std::size_t history_entries_room() {
    static const std::size_t room = [] {
        const reply::History widest{{}, std::numeric_limits<std::uint64_t>::max()};
        return kMaxFrameBody - encode_response_body(widest).value().size();
    }();
    return room;
}

Result<std::string> encode_response(const Response& r) {
    auto body = encode_response_body(r);
    if (!body) return std::unexpected(body.error());
    return make_frame(*body);
}

// Only the text of the JSON error goes on, so a position survives just where that text contains
// one.
Result<Response> decode_response(std::string_view body) {
    auto r = decode_response_json(body);
    if (!r) return std::unexpected(Error(r.error().text(), ErrorKind::Protocol));
    return std::move(*r);
}

// Strings are quoted through debug_quote. As in the JSON, `omitted` appears only above 0, giving
// for example "History { entries: [], omitted: 3 }", but an empty `skipped` is still printed here.
std::string debug_string(const Response& response) {
    const std::string name(response_name(response));
    return std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, reply::Ok>) {
                return name + " { state: " + std::string(debug_name(r.state)) + " }";
            } else if constexpr (std::is_same_v<T, reply::Error>) {
                return name + " { message: " + json::debug_quote(r.message) + " }";
            } else if constexpr (std::is_same_v<T, reply::History>) {
                return name + " { entries: " +
                       debug_list(r.entries, [](const HistoryEntry& e) { return debug_string(e); }) +
                       (r.omitted > 0 ? ", omitted: " + std::to_string(r.omitted) : std::string()) + " }";
            } else if constexpr (std::is_same_v<T, reply::Recording>) {
                return name + " { recording: " + debug_string(r.recording) + " }";
            } else if constexpr (std::is_same_v<T, reply::Agents>) {
                return name + " { agents: " +
                       debug_list(r.agents, [](const AgentInfo& a) { return debug_string(a); }) + " }";
            } else if constexpr (std::is_same_v<T, reply::Info>) {
                return name + " { info: " + debug_string(r.info) + " }";
            } else if constexpr (std::is_same_v<T, reply::Profile>) {
                return name + " { active: " + json::debug_quote(r.active) + ", switching: " + detail::debug_bool(r.switching) +
                       ", skipped: " + detail::debug_string_list(r.skipped) + " }";
            } else if constexpr (std::is_same_v<T, reply::Transcript>) {
                return name + " { text: " + json::debug_quote(r.text) + ", file: " + json::debug_quote(r.file) +
                       ", copied: " + detail::debug_bool(r.copied) + ", removed: " + detail::debug_bool(r.removed) + " }";
            }
        },
        response);
}

}  // namespace parlox::ipc
