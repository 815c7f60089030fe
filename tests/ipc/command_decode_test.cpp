// Request bodies: each to its Command or its exact error.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "agent_event.hpp"
#include "ipc/command.hpp"
#include "print.hpp"

namespace parlox::ipc {
namespace {

// One row of the table: a request body and the one outcome it must have. The name becomes part of
// the test's name, so it has to be unique and made of letters, digits and underscores.
struct Case {
    const char* name;
    // Either an object, with the tag in "cmd" at any place among the keys, or an array with the
    // tag first and the fields after it in fixed order. So ["agent","send","claude",null,true]
    // gives action, name, text and new.
    std::string body;
    std::variant<Command, std::string> expected;  // the command, or the error text
    // GoogleTest finds this friend by argument lookup and shows the request body for a failing
    // row, in place of a dump of the struct's bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.body; }
};

// The options come second here though they are the last member of cmd::Recording, because most
// rows set only them and can then leave out the title and the id.
Command recording(RecordingAction action, RecordingOptions options = {}, std::optional<std::string> title = {},
                  std::optional<std::string> id = {}) {
    return cmd::Recording{action, std::move(title), std::move(id), std::move(options)};
}

// Sets the language alone; the other options keep their defaults, so a row also checks that
// decoding filled in nothing else.
RecordingOptions with_language(std::string l) {
    RecordingOptions o;
    o.language = std::move(l);
    return o;
}

// Takes the full 32-bit range, for the rows at both ends: 0 and 4294967295 are accepted, while
// 4294967296 and -3 are refused as outside u32.
RecordingOptions with_speakers(std::uint32_t n) {
    RecordingOptions o;
    o.num_speakers = n;
    return o;
}

// The options of the recording_name_all row, which must match its body field by field. That body
// also holds an id and a null title, which are no options and are passed to recording()
// separately.
RecordingOptions naming() {
    RecordingOptions o;
    o.speaker = "S1";
    o.name = "Ann";
    o.exact = true;
    o.participants = std::vector<std::string>{"a", "b"};
    o.shared_mic = false;
    return o;
}

// The tail of the error for an unknown tag, compared character for character, so the order of the
// names matters too. It lists both `read` and `speak`, although the two decode to the same
// command.
const char* kCommandNames =
    "expected one of `toggle`, `cancel`, `status`, `info`, `log`, `clear-history`, `command`, `llm-command`, "
    "`set-llm-instruction`, `read`, `speak`, `speak-text`, `agent`, `agent-event`, `recording`, "
    "`transcribe-recovery`, `switch-profile`";

// The rows fix how lenient decoding is. Keys a command does not know are ignored, even when
// repeated, but a known key given twice is an error. Null stands for an absent value where the
// field is optional, as in toggle's language, and is refused where it is not, as in log's limit,
// although that limit may be left out and is then 20. Numbers must be written as integers: 1e3 is
// refused as the floating point 1000.0.
std::vector<Case> cases() {
    return {
        // Variants without fields.
        {"toggle", R"({"cmd":"toggle"})", cmd::Toggle{}},
        {"cancel", R"({"cmd":"cancel"})", cmd::Cancel{}},
        {"status", R"({"cmd":"status"})", cmd::Status{}},
        {"status_ignores_keys", R"({"cmd":"status","verbose":true,"verbose":[1]})", cmd::Status{}},
        {"info", R"({"cmd":"info"})", cmd::Info{}},
        {"clear_history", R"({"cmd":"clear-history"})", cmd::ClearHistory{}},
        {"command_mode", R"({"cmd":"command"})", cmd::CommandMode{}},
        {"speak", R"({"cmd":"speak"})", cmd::Speak{}},
        {"read_alias", R"({"cmd":"read"})", cmd::Speak{}},
        {"tag_last", R"({"x":1,"cmd":"info"})", cmd::Info{}},
        {"whitespace", " \t\r\n{ \"cmd\" : \"status\" }\n", cmd::Status{}},
        // Toggle.
        {"toggle_language", R"({"cmd":"toggle","language":"de"})", cmd::Toggle{"de"}},
        {"toggle_language_null", R"({"cmd":"toggle","language":null})", cmd::Toggle{}},
        {"toggle_language_twice", R"({"cmd":"toggle","language":"a","language":"b"})",
         "duplicate field `language` at line 1 column 41"},
        {"toggle_language_number", R"({"cmd":"toggle","language":7})",
         "invalid type: integer `7`, expected a string at line 1 column 28"},
        // Log.
        {"log_default", R"({"cmd":"log"})", cmd::Log{20}},
        {"log_limit", R"({"cmd":"log","limit":5})", cmd::Log{5}},
        {"log_limit_max", R"({"cmd":"log","limit":18446744073709551615})", cmd::Log{18446744073709551615ULL}},
        {"log_limit_negative", R"({"cmd":"log","limit":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {"log_limit_text", R"({"cmd":"log","limit":"5"})",
         "invalid type: string \"5\", expected u64 at line 1 column 24"},
        {"log_limit_fraction", R"({"cmd":"log","limit":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 24"},
        {"log_limit_exponent", R"({"cmd":"log","limit":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 24"},
        // An integer beyond 64 bits keeps its digits and is out of range.
        {"log_limit_too_big", R"({"cmd":"log","limit":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 41"},
        {"log_limit_far_below", R"({"cmd":"log","limit":-99999999999999999999})",
         "invalid value: integer `-99999999999999999999`, expected u64 at line 1 column 42"},
        {"log_limit_big_float", R"({"cmd":"log","limit":18446744073709551616.0})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
        {"log_limit_null", R"({"cmd":"log","limit":null})",
         "invalid type: unit value, expected u64 at line 1 column 25"},
        {"log_multiline", "{\n  \"cmd\": \"log\",\n  \"limit\": \"x\"\n}",
         "invalid type: string \"x\", expected u64 at line 3 column 14"},
        // Named commands.
        {"llm_command", R"({"cmd":"llm-command","name":"fix"})", cmd::LlmCommand{"fix"}},
        {"llm_command_missing", R"({"cmd":"llm-command"})", "missing field `name` at line 1 column 21"},
        {"llm_command_null", R"({"cmd":"llm-command","name":null})",
         "invalid type: unit value, expected a string at line 1 column 32"},
        {"set_llm_instruction", R"({"cmd":"set-llm-instruction","name":"tone"})", cmd::SetLlmInstruction{"tone"}},
        {"speak_text", R"({"cmd":"speak-text","text":"h\u00e9llo \ud83d\ude00\n"})",
         cmd::SpeakText{"h\xc3\xa9llo \xf0\x9f\x98\x80\n"}},
        {"speak_text_number", R"({"cmd":"speak-text","text":5})",
         "invalid type: integer `5`, expected a string at line 1 column 28"},
        // Agent.
        {"agent_send", R"({"cmd":"agent","action":"send","name":"claude"})",
         cmd::Agent{AgentAction::Send, "claude", std::nullopt, false}},
        {"agent_all", R"({"cmd":"agent","action":"list","new":true,"text":"hi","name":null})",
         cmd::Agent{AgentAction::List, std::nullopt, "hi", true}},
        {"agent_missing_action", R"({"cmd":"agent","name":"claude"})",
         "missing field `action` at line 1 column 31"},
        {"agent_unknown_action", R"({"cmd":"agent","action":"ask"})",
         "unknown variant `ask`, expected one of `list`, `toggle`, `send`, `reset`, `stop` at line 1 column 29"},
        {"agent_action_number", R"({"cmd":"agent","action":1})",
         "invalid type: integer `1`, expected string or map at line 1 column 25"},
        {"agent_new_text", R"({"cmd":"agent","action":"toggle","new":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 44"},
        {"agent_new_null", R"({"cmd":"agent","action":"toggle","new":null})",
         "invalid type: unit value, expected a boolean at line 1 column 43"},
        // Agent events.
        {"agent_event", R"({"cmd":"agent-event","payload":{"hook_event_name":"Stop","n":[1,-2,1.5,null]}})",
         agent_event(R"({"hook_event_name":"Stop","n":[1,-2,1.5,null]})")},
        {"agent_event_string", R"({"cmd":"agent-event","payload":"x"})", agent_event(R"("x")")},
        {"agent_event_missing", R"({"cmd":"agent-event"})", "missing field `payload` at line 1 column 21"},
        // Recording.
        {"recording_start_language", R"({"cmd":"recording","action":"start","language":"de","bogus":1})",
         recording(RecordingAction::Start, with_language("de"))},
        {"recording_speakers_zero", R"({"cmd":"recording","action":"start","num_speakers":0})",
         recording(RecordingAction::Start, with_speakers(0))},
        {"recording_speakers_max", R"({"cmd":"recording","action":"start","num_speakers":4294967295})",
         recording(RecordingAction::Start, with_speakers(4294967295U))},
        {"recording_speakers_out_of_range", R"({"cmd":"recording","action":"start","num_speakers":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
        {"recording_speakers_negative", R"({"cmd":"recording","action":"start","num_speakers":-3})",
         "invalid value: integer `-3`, expected u32 at line 1 column 53"},
        {"recording_speakers_beyond_64_bits",
         R"({"cmd":"recording","action":"start","num_speakers":123456789012345678901234567890})",
         "invalid value: integer `123456789012345678901234567890`, expected u32 at line 1 column 81"},
        {"recording_name_all",
         R"({"cmd":"recording","action":"name","speaker":"S1","name":"Ann","exact":true,)"
         R"("participants":["a","b"],"shared_mic":false,"id":"x","title":null})",
         recording(RecordingAction::Name, naming(), std::nullopt, "x")},
        {"recording_missing_action", R"({"cmd":"recording","language":"de"})",
         "missing field `action` at line 1 column 35"},
        {"recording_unknown_action", R"({"cmd":"recording","action":"pause"})",
         "unknown variant `pause`, expected one of `start`, `stop`, `cancel`, `status`, `toggle`, `retry`, "
         "`copy`, `name`, `summarize`, `delete` at line 1 column 35"},
        {"recording_participant_number", R"({"cmd":"recording","action":"start","participants":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 53"},
        {"recording_option_twice", R"({"cmd":"recording","action":"stop","others":"a","others":"b"})",
         "duplicate field `others` at line 1 column 56"},
        // Recovery and profiles.
        {"transcribe_recovery", R"({"cmd":"transcribe-recovery","file":"a.wav"})",
         cmd::TranscribeRecovery{"a.wav", std::nullopt}},
        {"switch_profile", R"({"cmd":"switch-profile"})", cmd::SwitchProfile{}},
        {"switch_profile_name", R"({"cmd":"switch-profile","name":"work"})", cmd::SwitchProfile{"work"}},
        // The tag.
        {"tag_case", R"({"cmd":"Toggle"})", std::string("unknown variant `Toggle`, ") + kCommandNames +
                                                " at line 1 column 15"},
        {"tag_twice", R"({"cmd":"toggle","cmd":"toggle"})", "duplicate field `cmd` at line 1 column 21"},
        {"tag_missing", R"({"language":"de"})", "missing field `cmd` at line 1 column 17"},
        {"tag_number", R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
        {"tag_null", R"({"cmd":null})", "invalid type: unit value, expected variant identifier at line 1 column 11"},
        // The array shape.
        {"array_toggle", R"(["toggle","de"])", cmd::Toggle{"de"}},
        {"array_toggle_bare", R"(["toggle"])", cmd::Toggle{}},
        {"array_log", R"(["log",7])", cmd::Log{7}},
        {"array_log_default", R"(["log"])", cmd::Log{20}},
        {"array_read", R"(["read"])", cmd::Speak{}},
        {"array_agent", R"(["agent","send","claude",null,true])",
         cmd::Agent{AgentAction::Send, "claude", std::nullopt, true}},
        {"array_agent_short", R"(["agent"])",
         "invalid length 0, expected struct variant Command::Agent with 4 elements at line 1 column 9"},
        {"array_llm_command_short", R"(["llm-command"])",
         "invalid length 0, expected struct variant Command::LlmCommand with 1 element at line 1 column 15"},
        {"array_status_extra", R"(["status",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
        {"array_toggle_extra", R"(["toggle","de","x"])",
         "invalid length 2, expected 1 element in sequence at line 1 column 19"},
        {"array_recording", R"(["recording","start"])",
         "invalid type: sequence, expected struct variant Command::Recording at line 1 column 21"},
        {"array_empty", "[]", "missing field `cmd` at line 1 column 2"},
        {"array_tag_number", "[1]", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        // Not a request at all.
        {"string_body", R"("status")",
         "invalid type: string \"status\", expected internally tagged enum Command at line 1 column 8"},
        {"null_body", "null", "invalid type: unit value, expected internally tagged enum Command at line 1 column 4"},
        {"empty_body", "", "EOF while parsing a value at line 1 column 0"},
        {"blank_body", " \n ", "EOF while parsing a value at line 2 column 1"},
        {"garbage", "x", "expected value at line 1 column 1"},
        {"trailing_newline", "{\"cmd\":\"status\"}\n", cmd::Status{}},
        {"trailing_object", R"({"cmd":"status"} {"cmd":"status"})", "trailing characters at line 1 column 18"},
        {"field_error_before_trailing", R"({"cmd":"log","limit":"x"}x)",
         "invalid type: string \"x\", expected u64 at line 1 column 24"},
        {"trailing_comma", R"({"cmd":"toggle", })", "trailing comma at line 1 column 18"},
        {"cut_off", R"({"cmd":"speak-text","text":"x")", "EOF while parsing an object at line 1 column 30"},
        {"cut_in_string", R"({"cmd":"speak-text","text":"x)", "EOF while parsing a string at line 1 column 29"},
    };
}

// Holds no state: decoding depends on the body alone, so the rows can run in any order or singly.
class CommandDecode : public ::testing::TestWithParam<Case> {};

TEST_P(CommandDecode, Body) {
    const Case& c = GetParam();
    auto got = decode_command(c.body);
    // The type held in expected picks the branch: a Command means the body must decode to an equal
    // one, a string means it must fail with just that text.
    if (const auto* want = std::get_if<Command>(&c.expected)) {
        // Stops the test here on failure, as the comparison below reads the decoded value.
        ASSERT_TRUE(got.has_value()) << c.body << " -> " << got.error().message();
        EXPECT_EQ(*got, *want) << c.body;
    } else {
        const auto& text = std::get<std::string>(c.expected);
        ASSERT_FALSE(got.has_value()) << c.body << " -> " << debug_string(*got);
        // The whole message is compared, position included, so a change in where the parser
        // notices an error fails the row even if the wording stays.
        EXPECT_EQ(got.error().message(), text) << c.body;
        // The kind is the same for broken JSON and for well-formed JSON that is no valid command.
        EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
    }
}

// Builds one test per row, so a failing body does not hide the ones after it, and a single row can
// be picked by its name with a filter.
INSTANTIATE_TEST_SUITE_P(Table, CommandDecode, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CommandDecodeLimits, NestingBeyondTheLimitIsRefused) {
    // Builds a payload of empty arrays inside one another, closed properly, so that depth is the
    // only thing that can be wrong with it.
    auto nested = [](int depth) {
        return R"({"cmd":"agent-event","payload":)" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // The request object itself is the first level.
    EXPECT_TRUE(decode_command(nested(126)).has_value());
    // One array more makes 128 levels with the request object. The text before the payload is 31
    // bytes long, so the 127th bracket stands at column 31 + 127 = 158, and the error names that
    // bracket: the parser gives up on opening the level, before it sees any closing one.
    auto deep = decode_command(nested(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 158");
}

TEST(CommandDecodeLimits, InvalidUtf8InATextIsRefused) {
    // An ordinary literal, not a raw one, so that \xff becomes the single byte 0xFF, which can
    // occur nowhere in UTF-8.
    auto r = decode_command("{\"cmd\":\"speak-text\",\"text\":\"\xff\"}");
    ASSERT_FALSE(r.has_value());
    // The bad byte is at column 29; column 30 is the closing quote, so the error is reported where
    // the string ends.
    EXPECT_EQ(r.error().message(), "invalid unicode code point at line 1 column 30");
}

TEST(CommandDecodeLimits, PayloadKeepsNumberKinds) {
    // One number for each kind: 18446744073709551615 is the largest 64-bit unsigned value and does
    // not fit a signed one, -5 needs a sign, and 2.0 is whole but written as a fraction.
    const std::string body = R"({"cmd":"agent-event","payload":{"u":18446744073709551615,"i":-5,"f":2.0}})";
    auto r = decode_command(body);
    ASSERT_TRUE(r.has_value());
    // A reference into the decoded command, so r has to stay alive and unchanged while p is used.
    const auto& p = std::get<cmd::AgentEvent>(*r).payload;
    EXPECT_EQ(p.find("u")->kind(), json::Kind::U64);
    EXPECT_EQ(p.find("u")->as_u64(), 18446744073709551615ULL);
    EXPECT_EQ(p.find("i")->kind(), json::Kind::I64);
    EXPECT_EQ(p.find("f")->kind(), json::Kind::F64);
    // Encoding must give back the same bytes, which also holds the members to their order and 2.0
    // to its fraction; written as 2 it would be read as an integer the next time.
    EXPECT_EQ(encode_command_body(*r), body);
}

// A repeated member keeps its first place and its last value at every depth,
// both when a request is read and when a hook's raw event is written.
TEST(CommandDecodeLimits, RepeatedPayloadMembersMerge) {
    // Here "a" is first 1 and later an object that itself repeats "x", and the object in the array
    // repeats "c" around "d". This covers a value replaced by one of another type, a null as the
    // last value, and a repeat inside an array.
    const std::string raw = R"({"a":1,"b":[{"c":1,"d":0,"c":2}],"a":{"x":1,"x":null}})";
    // "a" stays ahead of "b" although its last value came after it, and "c" stays ahead of "d"
    // with the value 2.
    const std::string merged = R"({"a":{"x":null},"b":[{"c":2,"d":0}]})";
    const std::string body = R"({"cmd":"agent-event","payload":)" + merged + "}";
    // The writing side: the raw text is parsed into an event and encoded, with no request decoded
    // on the way.
    EXPECT_EQ(encode_command_body(agent_event(raw)), body);
    auto r = decode_command(R"({"cmd":"agent-event","payload":)" + raw + "}");
    ASSERT_TRUE(r.has_value());
    // The reading side: a request holding the raw payload must equal one built from the merged
    // text, so the repeats are gone from the command itself and not just from its encoded form.
    EXPECT_EQ(*r, Command(agent_event(merged)));
    EXPECT_EQ(encode_command_body(*r), body);
}

}  // namespace
}  // namespace parlox::ipc
