// Replies: byte-exact encodings; their decoding.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ipc/frame_io.hpp"
#include "ipc/response.hpp"
#include "print.hpp"

namespace parlox::ipc {
namespace {

// Pins the JSON text of each reply, the way that text is decoded, the debug form, and the
// single-line form of a history entry. The encoding tests compare whole bodies from body_of, so
// member order, left-out members and number formats all count. The decoding tests go through
// decoded for texts that must be accepted and decode_error for those that must not, comparing the
// full message. One test joins the two directions by encoding every kind of reply and reading it
// back.
std::string body_of(const Response& r) {
    auto b = encode_response_body(r);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? *b : std::string();
}

// Turns a timestamp literal into a LocalTime. A bad literal is recorded as a failure and yields a
// default value, since a function that returns a value cannot use ASSERT.
LocalTime at(const char* text) {
    auto t = LocalTime::parse_rfc3339_fixed(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : LocalTime{};
}

// An idle daemon with neither profile nor profile error set; the expected text in the encoding
// test depends on each value here, as does the round trip.
DaemonInfo idle_info() {
    DaemonInfo i;
    i.version = "0.1.0";
    i.state = ActivityState::Idle;
    i.recording = RecordingPhase::Idle;
    i.backend = "local-whisper";
    i.features = {"local-whisper", "tray", "overlay", "hooks", "recording", "mcp"};
    i.started_at = 1741352709250ULL;
    return i;
}

// ---------------------------------------------------------------- encoding

TEST(ResponseEncode, OkIdleFrameIsByteExact) {
    auto frame = encode_response(ok_reply(ActivityState::Idle));
    ASSERT_TRUE(frame.has_value());
    const std::string body = R"({"status":"ok","state":"idle"})";
    // Confirms by hand count the 0x1e used in the prefix below.
    ASSERT_EQ(body.size(), 30u);
    EXPECT_EQ(*frame, std::string("\x00\x00\x00\x1e", 4) + body);
}

TEST(ResponseEncode, EveryActivityState) {
    EXPECT_EQ(body_of(reply::Ok{ActivityState::Recording}), R"({"status":"ok","state":"recording"})");
    EXPECT_EQ(body_of(reply::Ok{ActivityState::Transcribing}), R"({"status":"ok","state":"transcribing"})");
    EXPECT_EQ(body_of(reply::Ok{ActivityState::Synthesizing}), R"({"status":"ok","state":"synthesizing"})");
    EXPECT_EQ(body_of(reply::Ok{ActivityState::Speaking}), R"({"status":"ok","state":"speaking"})");
}

TEST(ResponseEncode, ErrorTextIsEscapedTheUsualWay) {
    const std::string msg = "a\"b\\c\n\r\t\b\f\x01\x1f/\xc3\xa9\x7f";
    EXPECT_EQ(body_of(error_reply(msg)),
              "{\"status\":\"error\",\"message\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\xc3\xa9\x7f\"}");
}

TEST(ResponseEncode, ProfileLeavesOutAnEmptySkippedList) {
    // An empty list drops the whole member, while switching is written even when it is false, as
    // the next case shows.
    EXPECT_EQ(body_of(reply::Profile{"work", true, {}}), R"({"status":"profile","active":"work","switching":true})");
    EXPECT_EQ(body_of(reply::Profile{"base", false, {"a", "b"}}),
              R"({"status":"profile","active":"base","switching":false,"skipped":["a","b"]})");
}

TEST(ResponseEncode, Transcript) {
    EXPECT_EQ(body_of(reply::Transcript{"hi", "/tmp/a.wav", true, false}),
              R"({"status":"transcript","text":"hi","file":"/tmp/a.wav","copied":true,"removed":false})");
}

TEST(ResponseEncode, InfoOfAnIdleDaemonWithoutProfile) {
    EXPECT_EQ(body_of(reply::Info{idle_info()}),
              R"({"status":"info","info":{"version":"0.1.0","state":"idle","recording":"idle",)"
              R"("backend":"local-whisper","features":["local-whisper","tray","overlay","hooks","recording","mcp"],)"
              R"("started_at":1741352709250,"busy":false,"agent_turn":false}})");
}

// Two kinds of absence are in play: state and recording are always written and become null,
// whereas profile and profile_error disappear from the text.
TEST(ResponseEncode, InfoAbsentStateIsNullAbsentProfileIsLeftOut) {
    DaemonInfo i;
    i.version = "v";
    i.backend = "b";
    EXPECT_EQ(body_of(reply::Info{i}),
              R"({"status":"info","info":{"version":"v","state":null,"recording":null,"backend":"b",)"
              R"("features":[],"started_at":0,"busy":false,"agent_turn":false}})");
    // Once set, the two profile members appear between recording and backend, not at the end.
    i.profile = "work";
    i.profile_error = "no such profile";
    i.busy = true;
    i.agent_turn = true;
    i.state = ActivityState::Speaking;
    i.recording = RecordingPhase::Processing;
    EXPECT_EQ(body_of(reply::Info{i}),
              R"({"status":"info","info":{"version":"v","state":"speaking","recording":"processing",)"
              R"("profile":"work","profile_error":"no such profile","backend":"b",)"
              R"("features":[],"started_at":0,"busy":true,"agent_turn":true}})");
}

TEST(ResponseEncode, HistoryEntries) {
    // The encoded timestamp keeps its own offset and its three fraction digits; it is not
    // converted to UTC.
    HistoryEntry a{at("2025-03-07T14:05:09.250+01:00"), "one\ntwo", "whisper", "de", 3.5};
    // JSON has no NaN, so this duration is written as null.
    HistoryEntry b{at("2025-03-07T13:05:09Z"), "x", "openai", "en", std::nan("")};
    // All nine fraction digits and a negative half-hour offset survive, and the whole duration 2
    // is written as 2.0.
    HistoryEntry c{at("2025-03-07T13:05:09.123456789-05:30"), "y", "b", "fr", 2};
    EXPECT_EQ(body_of(reply::History{{a, b, c}}),
              R"({"status":"history","entries":[)"
              R"({"timestamp":"2025-03-07T14:05:09.250+01:00","text":"one\ntwo","backend":"whisper","language":"de","duration_secs":3.5},)"
              R"({"timestamp":"2025-03-07T13:05:09Z","text":"x","backend":"openai","language":"en","duration_secs":null},)"
              R"({"timestamp":"2025-03-07T13:05:09.123456789-05:30","text":"y","backend":"b","language":"fr","duration_secs":2.0}]})");
    EXPECT_EQ(body_of(reply::History{}), R"({"status":"history","entries":[]})");
    // The second value is the count of left-out entries. It appears as `omitted` only when it is
    // not zero, as the empty history above shows.
    EXPECT_EQ(body_of(reply::History{{c}, 7}),
              R"({"status":"history","entries":[)"
              R"({"timestamp":"2025-03-07T13:05:09.123456789-05:30","text":"y","backend":"b","language":"fr","duration_secs":2.0}],)"
              R"("omitted":7})");
}

// The room for entries is what a frame leaves once the rest of the body, with
// the widest count of left-out entries, is written.
TEST(ResponseEncode, HistoryEntriesRoomFillsTheFrameExactly) {
    // The sample entry encodes to 97 bytes, and its line form is the same text as an element of
    // the entries array.
    const std::string line = history_entry_line(HistoryEntry{at("2025-03-07T13:05:09Z"), "x", "b", "en", 1});
    const std::size_t room = history_entries_room();
    // n entries with commas between them take n * (size + 1) - 1 bytes, so the largest n that fits
    // is (room + 1) / (size + 1). With a room of 1048512 and 97-byte entries that is 1048513 / 98
    // = 10699.
    const std::size_t fitting = (room + 1) / (line.size() + 1);
    reply::History full{std::vector<HistoryEntry>(fitting, HistoryEntry{at("2025-03-07T13:05:09Z"), "x", "b", "en", 1}),
                        std::numeric_limits<std::uint64_t>::max()};
    // Fills what the whole entries leave over: 1048512 - (10699 * 98 - 1) = 11 bytes. Each added y
    // is one byte of body, as it needs no escape.
    const std::size_t padding = room - (fitting * (line.size() + 1) - 1);
    full.entries.back().text += std::string(padding, 'y');
    EXPECT_EQ(body_of(full).size(), kMaxFrameBody);
    // One byte more still encodes: the body encoder applies no limit of its own, so whoever builds
    // the history has to keep to the room.
    full.entries.back().text += "y";
    EXPECT_EQ(body_of(full).size(), kMaxFrameBody + 1);
}

TEST(ResponseEncode, RecordingStatusLeaveOutRules) {
    // Only phase is always written. Unset optionals, empty lists and a false summarizing are left
    // out.
    EXPECT_EQ(body_of(reply::Recording{RecordingStatus{}}), R"({"status":"recording","recording":{"phase":"idle"}})");
    RecordingStatus s;
    s.phase = RecordingPhase::Processing;
    s.id = "2025-03-07_1405";
    s.title = "Weekly";
    s.started_at = at("2025-03-07T14:05:00.000001+01:00");
    s.dir = "/home/u/rec/2025-03-07_1405";
    s.queued = {"2025-03-07_1405", "b"};
    s.waiting = {"c"};
    s.summarizing = true;
    EXPECT_EQ(body_of(reply::Recording{s}),
              R"({"status":"recording","recording":{"phase":"processing","id":"2025-03-07_1405","title":"Weekly",)"
              R"("started_at":"2025-03-07T14:05:00.000001+01:00","dir":"/home/u/rec/2025-03-07_1405",)"
              R"("queued":["2025-03-07_1405","b"],"waiting":["c"],"summarizing":true}})");
}

TEST(ResponseEncode, RecordingDirThatIsNotUtf8FailsTheWholeReply) {
    RecordingStatus s;
    // The byte 0xff cannot occur in UTF-8, and JSON text has no way to carry it; the encoder
    // reports an error rather than replace the byte or drop the member.
    s.dir = std::filesystem::path("/tmp/\xff");
    auto r = encode_response(reply::Recording{s});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ResponseEncode, AgentsWithAndWithoutSession) {
    // Both optional members are empty here and are left out, not written as null.
    AgentInfo a{"claude", "claude", AgentPhase::Idle, std::nullopt, std::nullopt};
    AgentInfo b{"coder", "codex", AgentPhase::NeedsYou, "s-1", "bg-2"};
    EXPECT_EQ(body_of(reply::Agents{{a, b}}),
              R"({"status":"agents","agents":[{"name":"claude","harness":"claude","phase":"idle"},)"
              R"({"name":"coder","harness":"codex","phase":"needs-you","session":"s-1","bg_id":"bg-2"}]})");
}

TEST(ResponseEncode, FrameLengthIsTheBodyLength) {
    // Long enough to need more than two length bytes: the body has 70000 + 31 = 70031 bytes,
    // 0x1118F, so the prefix is 00 01 11 8f.
    const std::string text(70000, 'a');
    auto frame = encode_response(error_reply(text));
    ASSERT_TRUE(frame.has_value());
    const std::size_t n = frame->size() - 4;
    // The cast matters where char is signed: a byte such as 0x8f would otherwise compare as a
    // negative number.
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), (n >> 24) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[1]), (n >> 16) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[2]), (n >> 8) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[3]), n & 0xFF);
}

// ---------------------------------------------------------------- decoding

std::string decode_error(const std::string& body) {
    auto r = decode_response(body);
    EXPECT_FALSE(r.has_value()) << body << " -> " << (r ? debug_string(*r) : "");
    return r ? std::string() : r.error().message();
}

// After a failure the caller gets a default reply, so the comparison that follows may fail as
// well; the first message holds the cause.
Response decoded(const std::string& body) {
    auto r = decode_response(body);
    EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error().message());
    return r ? *r : Response{};
}

// The shared tail of every unknown-status message. The names have a fixed order, so a new kind of
// reply changes this text too.
const char* kStatusNames =
    "expected one of `ok`, `error`, `history`, `recording`, `agents`, `info`, `profile`, `transcript`";

TEST(ResponseDecode, EveryEncodedReplyReadsBack) {
    RecordingStatus s;
    s.phase = RecordingPhase::Recording;
    s.id = "x";
    // Takes the current time in the local zone, so the round trip also covers whatever offset and
    // fraction the machine supplies.
    s.started_at = LocalTime::local(std::chrono::system_clock::now());
    s.dir = "/d";
    s.queued = {"q"};
    HistoryEntry h{LocalTime::local(std::chrono::system_clock::now()), "t", "b", "l", 1.25};
    // Holds one reply of each kind in kStatusNames; a new kind needs an entry here to have its
    // round trip checked.
    const std::vector<Response> all = {
        reply::Ok{ActivityState::Transcribing},
        reply::Error{"nope"},
        reply::History{{h}},
        reply::Recording{s},
        reply::Agents{{AgentInfo{"a", "claude", AgentPhase::Working, "s", std::nullopt}}},
        reply::Info{idle_info()},
        reply::Profile{"work", true, {"x"}},
        reply::Transcript{"text", "file", true, true},
    };
    for (const auto& r : all) {
        auto body = encode_response_body(r);
        ASSERT_TRUE(body.has_value());
        auto back = decode_response(*body);
        ASSERT_TRUE(back.has_value()) << *body << " -> " << back.error().message();
        EXPECT_EQ(*back, r) << *body;
    }
}

TEST(ResponseDecode, DefaultsOfProfileAndTranscript) {
    EXPECT_EQ(decoded(R"({"status":"profile","active":"base","switching":false})"), Response(reply::Profile{"base"}));
    // A missing switching counts as false and a missing skipped as empty, so shorter replies still
    // decode.
    EXPECT_EQ(decoded(R"({"status":"profile","active":"base"})"), Response(reply::Profile{"base"}));
    EXPECT_EQ(decoded(R"({"status":"transcript","text":"t","file":"f"})"), Response(reply::Transcript{"t", "f"}));
    // Null is not the same as missing: a member with a default may be left out, but if present it
    // must have the right type.
    EXPECT_EQ(decode_error(R"({"status":"profile","active":"base","switching":null})"),
              "invalid type: unit value, expected a boolean");
    EXPECT_EQ(decode_error(R"({"status":"transcript","text":"t","file":"f","copied":null})"),
              "invalid type: unit value, expected a boolean");
    EXPECT_EQ(decode_error(R"({"status":"profile","active":"base","skipped":null})"),
              "invalid type: unit value, expected a sequence");
    EXPECT_EQ(decode_error(R"({"status":"profile","active":"base","skipped":["a",1]})"),
              "invalid type: integer `1`, expected a string");
}

TEST(ResponseDecode, UnknownMembersAreIgnored) {
    // The repeated `extra` passes too, because duplicates are refused only for members the reply
    // knows.
    EXPECT_EQ(decoded(R"({"status":"ok","state":"idle","extra":{"a":[1,2]},"extra":null})"),
              ok_reply(ActivityState::Idle));
}

TEST(ResponseDecode, TheTag) {
    // Errors about the tag carry a position, here the closing quote of its value: `"paused"` spans
    // columns 11 to 18.
    EXPECT_EQ(decode_error(R"({"status":"paused"})"),
              std::string("unknown variant `paused`, ") + kStatusNames + " at line 1 column 18");
    EXPECT_EQ(decode_error(R"({"status":"OK","state":"idle"})"),
              std::string("unknown variant `OK`, ") + kStatusNames + " at line 1 column 14");
    // Reported at the end of the second name, columns 16 to 23, before its value matters.
    EXPECT_EQ(decode_error(R"({"status":"ok","status":"ok","state":"idle"})"),
              "duplicate field `status` at line 1 column 23");
    // That the tag is missing is known only at the closing brace, column 16.
    EXPECT_EQ(decode_error(R"({"state":"idle"})"), "missing field `status` at line 1 column 16");
    EXPECT_EQ(decode_error(R"({"status":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 11");
    // The tag may come last, so members read before it have to be kept until the kind of reply is
    // known.
    EXPECT_EQ(decoded(R"({"text":"t","file":"f","status":"transcript"})"), Response(reply::Transcript{"t", "f"}));
}

TEST(ResponseDecode, TheBody) {
    EXPECT_EQ(decode_error(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(decode_error("  \n\t"), "EOF while parsing a value at line 2 column 1");
    EXPECT_EQ(decode_error("x"), "expected value at line 1 column 1");
    EXPECT_EQ(decode_error("42"), "invalid type: integer `42`, expected internally tagged enum Response at line 1 column 2");
    EXPECT_EQ(decode_error("-1.5"),
              "invalid type: floating point `-1.5`, expected internally tagged enum Response at line 1 column 4");
    EXPECT_EQ(decode_error("true"),
              "invalid type: boolean `true`, expected internally tagged enum Response at line 1 column 4");
    EXPECT_EQ(decode_error("null"), "invalid type: unit value, expected internally tagged enum Response at line 1 column 4");
    EXPECT_EQ(decode_error(R"("ok")"),
              "invalid type: string \"ok\", expected internally tagged enum Response at line 1 column 4");
    EXPECT_EQ(decoded("{\"status\":\"ok\",\"state\":\"idle\"}\n"), ok_reply(ActivityState::Idle));
    // The object fills columns 1 to 30, so the stray character is in column 31.
    EXPECT_EQ(decode_error(R"({"status":"ok","state":"idle"}x)"), "trailing characters at line 1 column 31");
    EXPECT_EQ(decode_error(R"({"status":"ok","state":"idle"}{})"), "trailing characters at line 1 column 31");
    // A field error comes before the trailing text.
    EXPECT_EQ(decode_error(R"({"status":"error"} x)"), "missing field `message`");
    // Cut inside the string, the text ends in column 32; with the closing quote present it ends
    // one later, and the open object is blamed instead.
    EXPECT_EQ(decode_error(R"({"status":"error","message":"cut)"), "EOF while parsing a string at line 1 column 32");
    EXPECT_EQ(decode_error(R"({"status":"error","message":"cut")"), "EOF while parsing an object at line 1 column 33");
}

TEST(ResponseDecode, FieldsCarryNoPosition) {
    // No position follows, unlike the missing tag above, so callers cannot count on `at line`
    // being part of each decode error.
    EXPECT_EQ(decode_error(R"({"status":"error"})"), "missing field `message`");
    EXPECT_EQ(decode_error(R"({"status":"error","message":5})"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(decode_error(R"({"status":"error","message":"a","message":"a"})"), "duplicate field `message`");
    EXPECT_EQ(decode_error(R"({"status":"ok","state":"Idle"})"),
              "unknown variant `Idle`, expected one of `idle`, `recording`, `transcribing`, `synthesizing`, `speaking`");
    // A null state is refused here, although the same member in an info reply may be null.
    EXPECT_EQ(decode_error(R"({"status":"ok","state":null})"), "invalid type: unit value, expected string or map");
    EXPECT_EQ(decode_error(R"({"status":"ok"})"), "missing field `state`");
    EXPECT_EQ(decode_error(R"({"status":"transcript","text":"t"})"), "missing field `file`");
    EXPECT_EQ(decode_error(R"({"status":"history"})"), "missing field `entries`");
    EXPECT_EQ(decode_error(R"({"status":"history","entries":{}})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(decode_error(R"({"status":"info","info":[]})"), "invalid type: sequence, expected struct DaemonInfo");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":"idle"})"),
              "invalid type: string \"idle\", expected struct RecordingStatus");
    EXPECT_EQ(decode_error(R"({"status":"agents","agents":[5]})"),
              "invalid type: integer `5`, expected struct AgentInfo");
}

TEST(ResponseDecode, DaemonInfoTakesAnySubset) {
    // Every member has a default, so an empty object decodes to a default DaemonInfo.
    EXPECT_EQ(decoded(R"({"status":"info","info":{}})"), Response(reply::Info{DaemonInfo{}}));
    // For state and recording any value that is not a known name, whatever its type, reads as
    // absent. An unfamiliar state costs that one member and not the whole reply.
    for (const char* state : {R"("paused")", R"("Idle")", "3", "null", "[1]", "{}"}) {
        const std::string body = std::string(R"({"status":"info","info":{"state":)") + state +
                                 R"(,"recording":)" + state + "}}";
        EXPECT_EQ(decoded(body), Response(reply::Info{DaemonInfo{}})) << body;
    }
    EXPECT_EQ(decoded(R"({"status":"info","info":{"recording":"done"}})"), Response(reply::Info{DaemonInfo{}}));
    DaemonInfo some;
    some.state = ActivityState::Synthesizing;
    some.recording = RecordingPhase::Processing;
    some.profile = "p";
    // An optional string takes null as absent, and unknown members are skipped here as well.
    EXPECT_EQ(decoded(R"({"status":"info","info":{"state":"synthesizing","recording":"processing","profile":"p",)"
                      R"("profile_error":null,"new_member":{"x":1}}})"),
              Response(reply::Info{some}));
    // The leniency stops at state and recording: the other members must have the right type, and a
    // null version is an error.
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"version":null}})"), "invalid type: unit value, expected a string");
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"features":null}})"),
              "invalid type: unit value, expected a sequence");
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"busy":"yes"}})"),
              "invalid type: string \"yes\", expected a boolean");
    // A negative integer has the right type but the wrong value, while 1.5 is of the wrong type
    // altogether; the two messages differ accordingly.
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"started_at":-1}})"),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"started_at":1.5}})"),
              "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"busy":true,"busy":true}})"), "duplicate field `busy`");
    EXPECT_EQ(decode_error(R"({"status":"info","info":{"profile":5}})"), "invalid type: integer `5`, expected a string");
}

TEST(ResponseDecode, RecordingStatusRules) {
    // The one member that has no default.
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{}})"), "missing field `phase`");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"done"}})"),
              "unknown variant `done`, expected one of `idle`, `recording`, `processing`");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":null}})"),
              "invalid type: unit value, expected string or map");
    // The optional members accept null as absent, but the lists do not, as the next case shows.
    EXPECT_EQ(decoded(R"({"status":"recording","recording":{"phase":"idle","started_at":null,"id":null,"dir":null}})"),
              Response(reply::Recording{RecordingStatus{}}));
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","queued":null}})"),
              "invalid type: unit value, expected a sequence");
    // From here on the timestamp cases separate the parser's failures: wrong characters, text that
    // stops too soon, fields out of range, and text left over at the end.
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"yesterday"}})"),
              "input contains invalid characters");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"2025-03-07T14:05x00Z"}})"),
              "input contains invalid characters");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"2025-03-07"}})"),
              "premature end of input");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"2025-13-07T14:05:00Z"}})"),
              "input is out of range");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"1012-03-07T14:05:00Z"}})"),
              "input is out of range");
    // February 29 passes as a day number but 2025 is not a leap year, so the date is checked as a
    // whole.
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"2025-02-29T14:05:00Z"}})"),
              "input is out of range");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":"2025-03-07T14:05:00+01:00x"}})"),
              "trailing input");
    EXPECT_EQ(decode_error(R"({"status":"recording","recording":{"phase":"idle","started_at":5}})"),
              "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp");
    auto r = decoded(R"({"status":"recording","recording":{"phase":"recording","started_at":"2025-03-07T14:05:09.250+01:00"}})");
    const auto& status = std::get<reply::Recording>(r).recording;
    ASSERT_TRUE(status.started_at.has_value());
    // Compares instants only: 14:05:09.250 at +01:00 is 13:05:09.25 UTC, however many fraction
    // digits are written.
    EXPECT_EQ(status.started_at->time, at("2025-03-07T13:05:09.25Z").time);
}

TEST(ResponseDecode, AgentInfoRules) {
    EXPECT_EQ(decoded(R"({"status":"agents","agents":[{"name":"a","harness":"claude","phase":"needs-you","x":1}]})"),
              Response(reply::Agents{{AgentInfo{"a", "claude", AgentPhase::NeedsYou}}}));
    // The name uses a hyphen; the spelling with an underscore is not accepted as an alias.
    EXPECT_EQ(decode_error(R"({"status":"agents","agents":[{"name":"a","harness":"claude","phase":"needs_you"}]})"),
              "unknown variant `needs_you`, expected one of `idle`, `working`, `needs-you`");
    // Two good agents do not save the reply: one bad element fails the whole list.
    EXPECT_EQ(decode_error(R"({"status":"agents","agents":[{"name":"a","harness":"h","phase":"idle"},)"
                           R"({"name":"b","harness":"h","phase":"working"},{"name":"c","phase":"idle"}]})"),
              "missing field `harness`");
    EXPECT_EQ(decode_error(R"({"status":"agents","agents":[{}]})"), "missing field `name`");
    EXPECT_EQ(decoded(R"({"status":"agents","agents":[]})"), Response(reply::Agents{}));
}

TEST(ResponseDecode, HistoryEntryRules) {
    auto r = decoded(R"({"status":"history","entries":[{"timestamp":"2025-03-07T14:05:09+01:00","text":"t",)"
                     R"("backend":"b","language":"de","extra":1}]})");
    const auto& e = std::get<reply::History>(r).entries.at(0);
    // The entry had no duration_secs, which reads as 0; a missing language, tested below, is an
    // error.
    EXPECT_EQ(e.duration_secs, 0);
    EXPECT_EQ(e.timestamp.time, at("2025-03-07T13:05:09Z").time);
    EXPECT_EQ(decode_error(R"({"status":"history","entries":[{"timestamp":"2025-03-07T14:05:09+01:00","text":"t",)"
                           R"("backend":"b"}]})"),
              "missing field `language`");
    // The count of left-out entries is independent of the list and may come with an empty one.
    EXPECT_EQ(decoded(R"({"status":"history","entries":[],"omitted":7})"), Response(reply::History{{}, 7}));
    EXPECT_EQ(decode_error(R"({"status":"history","entries":[],"omitted":-1})"),
              "invalid value: integer `-1`, expected u64");
}

TEST(ResponseDebug, Forms) {
    EXPECT_EQ(debug_string(ok_reply(ActivityState::Idle)), "Ok { state: Idle }");
    EXPECT_EQ(debug_string(error_reply("a \"b\"\n")), "Error { message: \"a \\\"b\\\"\\n\" }");
    EXPECT_EQ(debug_string(reply::Profile{"w", false, {}}), "Profile { active: \"w\", switching: false, skipped: [] }");
    // Unlike the JSON, the debug form leaves nothing out: unset optionals show as None and empty
    // lists as [].
    EXPECT_EQ(debug_string(reply::Recording{RecordingStatus{}}),
              "Recording { recording: RecordingStatus { phase: Idle, id: None, title: None, started_at: None, "
              "dir: None, queued: [], waiting: [], summarizing: false } }");
    EXPECT_EQ(debug_string(reply::Agents{{AgentInfo{"a", "claude", AgentPhase::NeedsYou, "s"}}}),
              "Agents { agents: [AgentInfo { name: \"a\", harness: \"claude\", phase: NeedsYou, "
              "session: Some(\"s\"), bg_id: None }] }");
    EXPECT_EQ(debug_string(reply::Info{DaemonInfo{}}),
              "Info { info: DaemonInfo { version: \"\", state: None, recording: None, profile: None, "
              "profile_error: None, backend: \"\", features: [], started_at: 0, busy: false, agent_turn: false } }");
    HistoryEntry h{at("2025-03-07T13:05:09Z"), "t", "b", "l", 2};
    // UTC is shown as +00:00 here, while the encoded reply writes Z for the same time.
    EXPECT_EQ(debug_string(reply::History{{h}}),
              "History { entries: [HistoryEntry { timestamp: 2025-03-07T13:05:09+00:00, text: \"t\", backend: \"b\", "
              "language: \"l\", duration_secs: 2.0 }] }");
    EXPECT_EQ(debug_string(reply::Transcript{"t", "f"}),
              "Transcript { text: \"t\", file: \"f\", copied: false, removed: false }");
}

TEST(HistoryLine, RoundTripAndMalformedLines) {
    HistoryEntry h{at("2025-03-07T14:05:09.250+01:00"), "a\nb", "whisper", "de", 0.1};
    const std::string line = history_entry_line(h);
    // The newline inside the text is escaped, so an entry always takes a single line.
    EXPECT_EQ(line, R"({"timestamp":"2025-03-07T14:05:09.250+01:00","text":"a\nb","backend":"whisper",)"
                    R"("language":"de","duration_secs":0.1})");
    auto back = parse_history_entry(line);
    ASSERT_TRUE(back.has_value());
    // Compares the instant alone, so this check says nothing about the offset that was read back.
    EXPECT_EQ(back->timestamp.time, h.timestamp.time);
    EXPECT_EQ(back->text, "a\nb");
    EXPECT_EQ(back->duration_secs, 0.1);
    auto bad = parse_history_entry(R"({"timestamp":"2025-03-07T14:05:09Z","text":"t","backend":"b"})");
    ASSERT_FALSE(bad.has_value());
    // Errors for a lone entry do carry a position, unlike those for members of a reply; here it is
    // the closing brace in column 61.
    EXPECT_EQ(bad.error().message(), "missing field `language` at line 1 column 61");
    auto twice = parse_history_entry(R"({"text":"a","text":"b"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "duplicate field `text` at line 1 column 18");
    EXPECT_FALSE(parse_history_entry("not json").has_value());
}

}  // namespace
}  // namespace parlox::ipc
