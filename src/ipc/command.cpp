/*
 * Translates daemon commands between their JSON form, the Command variant and readable text.
 * Decoding finds the tag, creates the variant with that index and lets a table of fields, each
 * bound to a member, pull the values in; this serves the object shape and the array shape alike.
 * Encoding and the debug text each walk the variant with their own type switch, so a new field or
 * variant has to be added in the table, the writer and the debug form. The name tables are indexed
 * by enum value or variant index, which ties their order to those declarations.
 */
#include "ipc/command.hpp"

#include <array>

#include "ipc/command_json.hpp"
#include "ipc/decode_support.hpp"
#include "ipc/frame_io.hpp"
#include "ipc/value_json.hpp"
#include "util/json_reader.hpp"

namespace parlox::ipc {

using detail::Ctx;
using detail::Field;
using detail::into;
using detail::Held;
using detail::JResult;
using nlohmann::ordered_json;

namespace {

// The wire and Debug tables run in parallel and are indexed by the enum's value, so an entry added
// or moved must be changed in both and in AgentAction.
constexpr std::string_view kAgentActionWire[] = {"list", "toggle", "send", "reset", "stop"};
constexpr std::string_view kAgentActionDebug[] = {"List", "Toggle", "Send", "Reset", "Stop"};
constexpr std::string_view kRecordingActionWire[] = {"start",  "stop", "cancel", "status",    "toggle",
                                                     "retry",  "copy", "name",   "summarize", "delete"};
constexpr std::string_view kRecordingActionDebug[] = {"Start", "Stop", "Cancel", "Status",    "Toggle",
                                                      "Retry", "Copy", "Name",   "Summarize", "Delete"};

// Tags and variant names, in declaration order (the index in Command).
constexpr std::array<std::string_view, 16> kCommandTags = {
    "toggle", "cancel",     "status", "info",        "log",       "clear-history",      "command",
    "llm-command", "set-llm-instruction", "speak", "speak-text", "agent", "agent-event", "recording",
    "transcribe-recovery", "switch-profile"};
constexpr std::array<std::string_view, 16> kCommandNames = {
    "Toggle",     "Cancel", "Status",     "Info",      "Log",       "ClearHistory",       "CommandMode",
    "LlmCommand", "SetLlmInstruction", "Speak", "SpeakText", "Agent", "AgentEvent", "Recording",
    "TranscribeRecovery", "SwitchProfile"};
// Position of "speak" in kCommandTags, counted from 0; it must follow any insertion before that
// entry.
constexpr std::size_t kSpeakIndex = 9;

// The accepted names as the unknown-variant message lists them ("read" before "speak").
const std::vector<std::string_view>& accepted_tags() {
    static const std::vector<std::string_view> names = {
        "toggle",     "cancel", "status",      "info",      "log",    "clear-history",       "command",
        "llm-command", "set-llm-instruction", "read", "speak", "speak-text", "agent", "agent-event",
        "recording", "transcribe-recovery", "switch-profile"};
    return names;
}

std::optional<std::size_t> command_tag_index(std::string_view tag) {
    // "read" is an alias accepted on input alone: command_tag gives "speak" for the variant, so a
    // decoded "read" is written back as "speak".
    if (tag == "read") return kSpeakIndex;
    return detail::tag_position(kCommandTags, tag);
}

template <std::size_t N>
std::vector<std::string_view> name_list(const std::string_view (&names)[N]) {
    return std::vector<std::string_view>(names, names + N);
}

constexpr Ctx kRequestCtx{true};  // request errors always name their position
constexpr detail::FieldReaders kRequestReads{kRequestCtx};

JResult<AgentAction> read_agent_action(const json::Value& v) {
    auto idx = detail::read_enum(kRequestCtx, v, name_list(kAgentActionWire));
    if (!idx) return std::unexpected(idx.error());
    // read_enum gives the position in the name list, so "send" at position 2 becomes the
    // enumerator with value 2.
    return static_cast<AgentAction>(*idx);
}
JResult<RecordingAction> read_recording_action(const json::Value& v) {
    auto idx = detail::read_enum(kRequestCtx, v, name_list(kRecordingActionWire));
    if (!idx) return std::unexpected(idx.error());
    return static_cast<RecordingAction>(*idx);
}

// Every entry is optional, so a recording command may leave all of them out. The keys must not
// repeat action, title or id, because those are taken by the variant's own table first and would
// not reach the options.
void options_fields(RecordingOptions& o, std::vector<Field>& f) {
    f.push_back({"language", false, into(o.language, kRequestReads.opt_string())});
    f.push_back({"mic_language", false, into(o.mic_language, kRequestReads.opt_string())});
    f.push_back({"system_language", false, into(o.system_language, kRequestReads.opt_string())});
    f.push_back({"others", false, into(o.others, kRequestReads.opt_string())});
    f.push_back({"shared_mic", false, into(o.shared_mic, [](const json::Value& v) {
                     return detail::read_opt_bool(kRequestCtx, v);
                 })});
    f.push_back({"num_speakers", false, into(o.num_speakers, [](const json::Value& v) {
                     return detail::read_opt_u32(kRequestCtx, v);
                 })});
    f.push_back({"participants", false, into(o.participants, [](const json::Value& v) {
                     return detail::read_opt_string_list(kRequestCtx, v);
                 })});
    f.push_back({"speaker", false, into(o.speaker, kRequestReads.opt_string())});
    f.push_back({"name", false, into(o.name, kRequestReads.opt_string())});
    f.push_back({"exact", false, into(o.exact, kRequestReads.boolean())});
}

// The fields of each variant, bound to `out` (which must hold that variant).
std::vector<Field> command_fields(Command& out) {
    std::vector<Field> f;
    // The order of the push_back calls is also the order of the array shape: for Agent, action is
    // position 0 and new is position 3. A field put in between would shift the meaning of later
    // positions for senders of arrays. A variant without a branch leaves the list empty.
    std::visit(
        [&f](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Toggle>) {
                f.push_back({"language", false, into(c.language, kRequestReads.opt_string())});
            } else if constexpr (std::is_same_v<T, cmd::Log>) {
                // Not required: when the key is absent the reader never runs and limit keeps the
                // value the variant was created with.
                f.push_back({"limit", false, into(c.limit, [](const json::Value& v) {
                                 return detail::read_u64(kRequestCtx, v);
                             })});
            } else if constexpr (std::is_same_v<T, cmd::LlmCommand> || std::is_same_v<T, cmd::SetLlmInstruction>) {
                f.push_back({"name", true, into(c.name, kRequestReads.string())});
            } else if constexpr (std::is_same_v<T, cmd::SpeakText>) {
                f.push_back({"text", true, into(c.text, kRequestReads.string())});
            } else if constexpr (std::is_same_v<T, cmd::Agent>) {
                f.push_back({"action", true, into(c.action, read_agent_action)});
                f.push_back({"name", false, into(c.name, kRequestReads.opt_string())});
                f.push_back({"text", false, into(c.text, kRequestReads.opt_string())});
                f.push_back({"new", false, into(c.new_session, kRequestReads.boolean())});
            } else if constexpr (std::is_same_v<T, cmd::AgentEvent>) {
                // Accepts JSON of any type and cannot fail, so later users of the payload must
                // check its shape, as describe_command does.
                f.push_back({"payload", true, [&c](const json::Value& v) -> std::optional<json::Error> {
                                 c.payload = detail::merge_duplicate_members(v);
                                 return std::nullopt;
                             }});
            } else if constexpr (std::is_same_v<T, cmd::Recording>) {
                f.push_back({"action", true, into(c.action, read_recording_action)});
                f.push_back({"title", false, into(c.title, kRequestReads.opt_string())});
                f.push_back({"id", false, into(c.id, kRequestReads.opt_string())});
            } else if constexpr (std::is_same_v<T, cmd::TranscribeRecovery>) {
                f.push_back({"file", false, into(c.file, kRequestReads.opt_string())});
                f.push_back({"language", false, into(c.language, kRequestReads.opt_string())});
            } else if constexpr (std::is_same_v<T, cmd::SwitchProfile>) {
                f.push_back({"name", false, into(c.name, kRequestReads.opt_string())});
            }
        },
        out);
    return f;
}

// The object shape: fields by key. The variant is created first because the field table holds
// references into it; out must keep that alternative until the values are taken.
JResult<Command> fields_from_object(std::size_t variant, const std::vector<Held>& held, json::Position end) {
    Command out = detail::variant_at<Command>(variant);
    auto fields = command_fields(out);
    if (fields.empty()) return out;  // field-less variants ignore every other key
    const auto members = detail::members_of(held);
    if (auto* rec = std::get_if<cmd::Recording>(&out)) {
        // action, title and id belong to the variant; every other key is offered
        // to the flattened RecordingOptions.
        std::vector<detail::MemberRef> rest;
        // The first pass leaves unmatched keys in rest. An error in action, title or id is thus
        // reported before one in the options, wherever they stand in the text.
        if (auto err = detail::take_fields(kRequestCtx, members, fields, end, &rest)) return std::unexpected(*err);
        std::vector<Field> opts;
        options_fields(rec->options, opts);
        if (auto err = detail::take_fields(kRequestCtx, rest, opts, end)) return std::unexpected(*err);
        return out;
    }
    if (auto err = detail::take_fields(kRequestCtx, members, fields, end)) return std::unexpected(*err);
    return out;
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// The array shape: fields by position, in the table's order.
JResult<Command> fields_from_array(std::size_t variant, const std::vector<json::Value>& rest, json::Position end) {
    Command out = detail::variant_at<Command>(variant);
    // The flattened options give this variant no fixed positions, so ["recording", "start"] is
    // refused whatever follows the tag.
    if (std::holds_alternative<cmd::Recording>(out)) {
        return std::unexpected(json::Error(
            json::invalid_type(json::Value::array(), "struct variant Command::Recording"), end));
    }
    auto fields = command_fields(out);
    const std::string name(kCommandNames[variant]);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Trailing fields may be left out if they are optional. ["agent", "send"] fills action and
        // leaves the other three at their defaults; ["agent"] alone fails with length 0 against
        // "struct variant Command::Agent with 4 elements".
        if (i >= rest.size()) {
            if (fields[i].required) {
                const std::string expected = "struct variant Command::" + name + " with " +
                                             std::to_string(fields.size()) +
                                             (fields.size() == 1 ? " element" : " elements");
                return std::unexpected(json::Error(json::invalid_length(rest.size(), expected), end));
            }
            continue;  // the field's default
        }
        if (auto err = fields[i].take(rest[i])) return std::unexpected(*err);
    }
    // Surplus elements are an error here, unlike unknown keys for field-less variants in the
    // object shape: ["cancel", 1] has 1 element where 0 are expected. Since this comes after the
    // loop, a wrong type in a known position is reported first.
    if (rest.size() > fields.size()) {
        return std::unexpected(
            json::Error(json::invalid_length(rest.size(), elements_in_sequence(fields.size())), end));
    }
    return out;
}

// Chooses the shape by the first character: {"cmd": "log", "limit": 5} and ["log", 5] give the
// same command. Anything else is answered with an error about the enum Command.
JResult<Command> decode_command_json(std::string_view body) {
    json::Reader r(body);
    json::Error err;
    const auto c = detail::first_char(r);
    if (!c) return std::unexpected(c.error());
    JResult<Command> result;
    if (*c == '{') {
        auto tagged = detail::read_tagged_object(r, "cmd", command_tag_index, accepted_tags());
        if (!tagged) return std::unexpected(tagged.error());
        result = fields_from_object(tagged->variant, tagged->held, tagged->end);
    } else if (*c == '[') {
        if (!r.begin_array(err)) return std::unexpected(err);
        json::Value tag;
        bool got = false;
        if (!r.next_element(tag, got, err)) return std::unexpected(err);
        // An empty array has no tag, which is reported as the missing key of the object shape.
        if (!got) {
            r.end_array();
            return std::unexpected(json::Error(json::missing_field("cmd"), r.position()));
        }
        // The tag is checked before the remaining elements are read, so an unknown command is
        // reported ahead of a syntax error further on.
        auto idx = detail::check_tag(tag, command_tag_index, accepted_tags());
        if (!idx) return std::unexpected(idx.error());
        std::vector<json::Value> rest;
        for (;;) {
            json::Value item;
            if (!r.next_element(item, got, err)) return std::unexpected(err);
            if (!got) break;
            rest.push_back(std::move(item));
        }
        r.end_array();
        result = fields_from_array(*idx, rest, r.position());
    } else {
        return std::unexpected(detail::not_tagged_enum(r, "Command"));
    }
    // Text after the command is looked for last, so an error in the fields takes precedence over
    // it.
    if (!result) return result;
    if (!r.end(err)) return std::unexpected(err);
    return result;
}

// ---------------------------------------------------------------- Debug forms

std::string opt_str(const std::optional<std::string>& s) { return detail::debug_opt_string(s); }
std::size_t char_count(std::string_view s) {
    // Counts the bytes that start a character (robust to bytes that are not UTF-8).
    std::size_t n = 0;
    for (unsigned char c : s) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. "é" is C3 A9: C3 gives C0 and
        // counts, A9 gives 80 and does not, so the result is 1.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

// These four index without a range check, so the argument must be a declared enumerator.
std::string_view wire_name(AgentAction a) { return kAgentActionWire[static_cast<int>(a)]; }
std::string_view wire_name(RecordingAction a) { return kRecordingActionWire[static_cast<int>(a)]; }
std::string_view debug_name(AgentAction a) { return kAgentActionDebug[static_cast<int>(a)]; }
std::string_view debug_name(RecordingAction a) { return kRecordingActionDebug[static_cast<int>(a)]; }
std::optional<AgentAction> agent_action_from_wire(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kAgentActionWire); ++i) {
        if (kAgentActionWire[i] == name) return static_cast<AgentAction>(i);
    }
    return std::nullopt;
}
std::optional<RecordingAction> recording_action_from_wire(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kRecordingActionWire); ++i) {
        if (kRecordingActionWire[i] == name) return static_cast<RecordingAction>(i);
    }
    return std::nullopt;
}

std::string_view command_tag(const Command& c) { return kCommandTags[c.index()]; }
std::string_view command_name(const Command& c) { return kCommandNames[c.index()]; }

Result<Command> decode_command(std::string_view body) {
    auto r = decode_command_json(body);
    if (!r) return std::unexpected(Error(r.error().text(), ErrorKind::Protocol));
    return std::move(*r);
}

// ---------------------------------------------------------------- writing

ordered_json command_to_json(const Command& command) {
    // An ordered object keeps insertion order, so "cmd" comes first in the output.
    ordered_json j = ordered_json::object();
    j["cmd"] = command_tag(command);
    auto put_opt = [&j](const char* key, const std::optional<std::string>& v) {
        // An empty optional leaves its key out instead of writing null.
        if (v) j[key] = *v;
    };
    // Variants without a branch consist of the tag alone, for example {"cmd":"cancel"}.
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Toggle>) {
                put_opt("language", c.language);
            } else if constexpr (std::is_same_v<T, cmd::Log>) {
                j["limit"] = c.limit;
            } else if constexpr (std::is_same_v<T, cmd::LlmCommand> || std::is_same_v<T, cmd::SetLlmInstruction>) {
                j["name"] = c.name;
            } else if constexpr (std::is_same_v<T, cmd::SpeakText>) {
                j["text"] = c.text;
            } else if constexpr (std::is_same_v<T, cmd::Agent>) {
                j["action"] = wire_name(c.action);
                put_opt("name", c.name);
                put_opt("text", c.text);
                // Written only when true; the reader's table marks "new" as optional, so its
                // absence is accepted.
                if (c.new_session) j["new"] = true;
            } else if constexpr (std::is_same_v<T, cmd::AgentEvent>) {
                j["payload"] = detail::to_ordered_json(c.payload);
            } else if constexpr (std::is_same_v<T, cmd::Recording>) {
                j["action"] = wire_name(c.action);
                put_opt("title", c.title);
                put_opt("id", c.id);
                // The options go flat into the command's own object, beside action, title and id,
                // which is where fields_from_object looks for them.
                const auto& o = c.options;
                put_opt("language", o.language);
                put_opt("mic_language", o.mic_language);
                put_opt("system_language", o.system_language);
                put_opt("others", o.others);
                // Tests whether a value is present, not whether it is true, so a false shared_mic
                // is written.
                if (o.shared_mic) j["shared_mic"] = *o.shared_mic;
                if (o.num_speakers) j["num_speakers"] = *o.num_speakers;
                if (o.participants) j["participants"] = *o.participants;
                put_opt("speaker", o.speaker);
                put_opt("name", o.name);
                if (o.exact) j["exact"] = true;
            } else if constexpr (std::is_same_v<T, cmd::TranscribeRecovery>) {
                put_opt("file", c.file);
                put_opt("language", c.language);
            } else if constexpr (std::is_same_v<T, cmd::SwitchProfile>) {
                put_opt("name", c.name);
            }
        },
        command);
    return j;
}

Result<std::string> encode_command_body(const Command& c) {
    try {
        // Building or dumping JSON can throw, as nlohmann does for a string that is not valid
        // UTF-8; the exception ends here as a Protocol error.
        return detail::dump(command_to_json(c));
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what(), ErrorKind::Protocol));
    }
}

Result<std::string> encode_command(const Command& c) {
    auto body = encode_command_body(c);
    if (!body) return std::unexpected(body.error());
    return make_frame(*body);
}

// ---------------------------------------------------------------- describe

std::string debug_string(const RecordingOptions& o) {
    std::string out = "RecordingOptions { language: " + opt_str(o.language);
    out += ", mic_language: " + opt_str(o.mic_language);
    out += ", system_language: " + opt_str(o.system_language);
    out += ", others: " + opt_str(o.others);
    // The parentheses are needed: + binds tighter than ?:, so without them the label would become
    // part of the condition.
    out += ", shared_mic: " + (o.shared_mic ? "Some(" + detail::debug_bool(*o.shared_mic) + ")" : std::string("None"));
    out += ", num_speakers: " + (o.num_speakers ? "Some(" + std::to_string(*o.num_speakers) + ")" : std::string("None"));
    out += ", participants: " +
           (o.participants ? "Some(" + detail::debug_string_list(*o.participants) + ")" : std::string("None"));
    out += ", speaker: " + opt_str(o.speaker);
    out += ", name: " + opt_str(o.name);
    out += ", exact: " + detail::debug_bool(o.exact) + " }";
    return out;
}

// Prints every field in full, texts and payload included; describe_command is the shorter form. A
// limit of 5 gives "Log { limit: 5 }".
std::string debug_string(const Command& command) {
    const std::string name(command_name(command));
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Toggle>) {
                return name + " { language: " + opt_str(c.language) + " }";
            } else if constexpr (std::is_same_v<T, cmd::Log>) {
                return name + " { limit: " + std::to_string(c.limit) + " }";
            } else if constexpr (std::is_same_v<T, cmd::LlmCommand> || std::is_same_v<T, cmd::SetLlmInstruction>) {
                return name + " { name: " + json::debug_quote(c.name) + " }";
            } else if constexpr (std::is_same_v<T, cmd::SpeakText>) {
                return name + " { text: " + json::debug_quote(c.text) + " }";
            } else if constexpr (std::is_same_v<T, cmd::Agent>) {
                return name + " { action: " + std::string(debug_name(c.action)) + ", name: " + opt_str(c.name) +
                       ", text: " + opt_str(c.text) + ", new: " + detail::debug_bool(c.new_session) + " }";
            } else if constexpr (std::is_same_v<T, cmd::AgentEvent>) {
                return name + " { payload: " + detail::dump(detail::to_ordered_json(c.payload)) + " }";
            } else if constexpr (std::is_same_v<T, cmd::Recording>) {
                return name + " { action: " + std::string(debug_name(c.action)) + ", title: " + opt_str(c.title) +
                       ", id: " + opt_str(c.id) + ", options: " + debug_string(c.options) + " }";
            } else if constexpr (std::is_same_v<T, cmd::TranscribeRecovery>) {
                return name + " { file: " + opt_str(c.file) + ", language: " + opt_str(c.language) + " }";
            } else if constexpr (std::is_same_v<T, cmd::SwitchProfile>) {
                return name + " { name: " + opt_str(c.name) + " }";
            } else {
                return name;
            }
        },
        command);
}

// Replaces the text of SpeakText and Agent by its length and an event's payload by its name. Other
// variants go to debug_string with all values, so a new variant that carries long or private text
// needs a branch here.
std::string describe_command(const Command& command) {
    if (const auto* s = std::get_if<cmd::SpeakText>(&command)) {
        return "SpeakText { " + std::to_string(char_count(s->text)) + " chars }";
    }
    if (const auto* a = std::get_if<cmd::Agent>(&command)) {
        // An absent text gives "none" and an empty one "0 chars", so the two stay apart.
        const std::string text = a->text ? std::to_string(char_count(*a->text)) + " chars" : std::string("none");
        return "Agent { action: " + std::string(debug_name(a->action)) + ", name: " + opt_str(a->name) +
               ", text: " + text + ", new: " + detail::debug_bool(a->new_session) + " }";
    }
    if (const auto* e = std::get_if<cmd::AgentEvent>(&command)) {
        std::string event = "?";
        // Of repeated members the last counts, as for any reader of the payload.
        const json::Value* name = nullptr;
        // The payload may be any JSON value; for one that is no object the event stays "?".
        if (e->payload.is_object()) {
            for (std::size_t i = 0; i < e->payload.size(); ++i) {
                // No break: a later match overwrites the pointer. If the last one is not a string,
                // the event stays "?" even when an earlier one was.
                if (e->payload.key(i) == "hook_event_name") name = &e->payload.item(i);
            }
        }
        if (name && name->is_string()) {
            event = name->as_string();
            // A name with control characters is shown quoted, so that it cannot break the log line.
            for (unsigned char ch : event) {
                // ch is unsigned, so the bytes of non-ASCII characters, 0x80 and up, are not taken
                // for control characters; as negative signed values they would all be below 0x20.
                if (ch < 0x20 || ch == 0x7F) {
                    event = json::debug_quote(event);
                    // Needed for more than speed: the loop runs over event, which the line above
                    // has just replaced, so its iterators are no longer valid.
                    break;
                }
            }
        }
        return "AgentEvent { " + event + " }";
    }
    return debug_string(command);
}

}  // namespace parlox::ipc
