// The client's reading of daemon replies: every body either becomes a Response
// or fails with the one line the user is shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ipc/response.hpp"

namespace parlox::ipc {
namespace {

// A reply body and the complete error text expected for it, including the position where one is
// given.
struct Refusal {
    std::string body;
    std::string message;
};

// googletest finds this through argument-dependent lookup, so it must stay in the namespace of
// `Refusal`. Without it a failing case would be listed as raw bytes instead of its body.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.body; }

class RefusedReplies : public ::testing::TestWithParam<Refusal> {};

// The first check is fatal because `error()` may be read only after decoding has failed. The
// decoded value in its message is formatted only when the check fails, which is when that value
// exists.
TEST_P(RefusedReplies, FailWithTheirExactText) {
    const auto& c = GetParam();
    const auto decoded = decode_response(c.body);
    ASSERT_FALSE(decoded) << c.body << " decoded as " << debug_string(*decoded);
    EXPECT_EQ(decoded.error().full_text(), c.message) << c.body;
}

// These names are compared as part of the exact text, so their order here must match the order in
// which the decoder lists them.
const std::string kKinds = "`ok`, `error`, `history`, `recording`, `agents`, `info`, `profile`, `transcript`";
const std::string kStates = "`idle`, `recording`, `transcribing`, `synthesizing`, `speaking`";

// Errors in the JSON syntax or the tag carry a position; errors in a field do not. Columns count
// from 1: in {"status":"nope"} the brace, key and colon take 10 characters and the value 6, so the
// unknown tag is reported at column 16. A missing tag is noticed only at the closing brace. Empty
// input gives column 0. In {"status":"error"} xyz the missing `message` is reported rather than
// the trailing text.
INSTANTIATE_TEST_SUITE_P(
    Envelope, RefusedReplies,
    ::testing::Values(
        // The tag.
        Refusal{R"({"status":"nope"})", "unknown variant `nope`, expected one of " + kKinds + " at line 1 column 16"},
        Refusal{R"({"status":"Ok","state":"idle"})",
                "unknown variant `Ok`, expected one of " + kKinds + " at line 1 column 14"},
        Refusal{R"({"state":"idle"})", "missing field `status` at line 1 column 16"},
        Refusal{R"({"status":"ok","status":"ok","state":"idle"})", "duplicate field `status` at line 1 column 23"},
        Refusal{R"({"status":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        Refusal{R"({"status":null})", "invalid type: unit value, expected variant identifier at line 1 column 14"},
        // The body as a whole.
        Refusal{R"("hello")",
                "invalid type: string \"hello\", expected internally tagged enum Response at line 1 column 7"},
        Refusal{"true", "invalid type: boolean `true`, expected internally tagged enum Response at line 1 column 4"},
        Refusal{"", "EOF while parsing a value at line 1 column 0"},
        Refusal{" \n\t", "EOF while parsing a value at line 2 column 1"},
        Refusal{"x", "expected value at line 1 column 1"},
        Refusal{R"({"status":"error","message":"a")", "EOF while parsing an object at line 1 column 31"},
        Refusal{R"({"status":"ok","state":"idle"}x)", "trailing characters at line 1 column 31"},
        Refusal{"{\"status\":\"ok\",\n\"state\":\"idle\"}\n\n xyz", "trailing characters at line 4 column 2"},
        // Fields: no position; a field error wins over trailing text.
        Refusal{R"({"status":"error"})", "missing field `message`"},
        Refusal{R"({"status":"error"} xyz)", "missing field `message`"},
        Refusal{R"({"status":"transcript","text":"t"})", "missing field `file`"},
        Refusal{R"({"status":"error","message":"a","message":"a"})", "duplicate field `message`"},
        Refusal{R"({"status":"error","message":1.5})", "invalid type: floating point `1.5`, expected a string"},
        Refusal{R"({"status":"error","message":7})", "invalid type: integer `7`, expected a string"},
        Refusal{R"({"status":"profile","active":"a","switching":null})",
                "invalid type: unit value, expected a boolean"},
        Refusal{R"({"status":"transcript","text":"t","file":"f","copied":null})",
                "invalid type: unit value, expected a boolean"},
        Refusal{R"({"status":"profile","active":"a","skipped":"x"})",
                "invalid type: string \"x\", expected a sequence"},
        Refusal{R"({"status":"profile","active":"a","skipped":null})", "invalid type: unit value, expected a sequence"},
        Refusal{R"({"status":"history","entries":{}})", "invalid type: map, expected a sequence"},
        Refusal{R"({"status":"ok","state":"Idle"})", "unknown variant `Idle`, expected one of " + kStates},
        Refusal{R"({"status":"ok","state":3})", "invalid type: integer `3`, expected string or map"},
        Refusal{R"({"status":"ok","state":null})", "invalid type: unit value, expected string or map"}));

// Errors inside a payload also come without a position, and one bad element refuses the whole
// reply: in the three-agent list `a` and `b` are complete, but `c` lacks `harness`. For
// `started_at`, -1 is an integer out of range and so an invalid value, while 1.5 is an invalid
// type. `needs_you` is refused because the accepted spelling has a hyphen.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RefusedReplies,
    ::testing::Values(
        Refusal{R"({"status":"info","info":"x"})", "invalid type: string \"x\", expected struct DaemonInfo"},
        Refusal{R"({"status":"info","info":{"version":null}})", "invalid type: unit value, expected a string"},
        Refusal{R"({"status":"info","info":{"features":null}})", "invalid type: unit value, expected a sequence"},
        Refusal{R"({"status":"info","info":{"busy":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        Refusal{R"({"status":"info","info":{"busy":false,"busy":false}})", "duplicate field `busy`"},
        Refusal{R"({"status":"info","info":{"started_at":-1}})", "invalid value: integer `-1`, expected u64"},
        Refusal{R"({"status":"info","info":{"started_at":1.5}})",
                "invalid type: floating point `1.5`, expected u64"},
        Refusal{R"({"status":"recording","recording":{}})", "missing field `phase`"},
        Refusal{R"({"status":"recording","recording":{"phase":"done"}})",
                "unknown variant `done`, expected one of `idle`, `recording`, `processing`"},
        Refusal{R"({"status":"recording","recording":{"phase":null}})",
                "invalid type: unit value, expected string or map"},
        Refusal{R"({"status":"recording","recording":{"phase":"idle","queued":null}})",
                "invalid type: unit value, expected a sequence"},
        Refusal{R"({"status":"recording","recording":5})", "invalid type: integer `5`, expected struct RecordingStatus"},
        Refusal{R"({"status":"agents","agents":[{"name":"a","harness":"claude","phase":"needs_you"}]})",
                "unknown variant `needs_you`, expected one of `idle`, `working`, `needs-you`"},
        Refusal{R"({"status":"agents","agents":[{"name":"a","harness":"claude","phase":"idle"},)"
                R"({"name":"b","harness":"codex","phase":"working"},{"name":"c","phase":"idle"}]})",
                "missing field `harness`"},
        Refusal{R"({"status":"agents","agents":[{"harness":"claude"}]})", "missing field `name`"},
        Refusal{R"({"status":"agents","agents":[true]})", "invalid type: boolean `true`, expected struct AgentInfo"}));

// Decodes a body that should hold a T. ASSERT macros need a function returning void, so a mismatch
// is recorded with EXPECT and a default T is returned, on which the caller's checks still run. T
// must therefore be default-constructible.
template <typename T>
T decoded_as(const std::string& body) {
    auto r = decode_response(body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().full_text());
    if (!r) return T{};
    // Null when the reply decoded as another kind; the next check then prints what it was.
    const T* v = std::get_if<T>(&*r);
    EXPECT_NE(v, nullptr) << body << " decoded as " << debug_string(*r);
    // Copied out, because `v` points into the local result.
    return v ? *v : T{};
}

// Leaving a member out is not the same as sending null: an absent `switching` reads as false and
// an absent `skipped` as empty, but null is refused for both in the table above.
TEST(ReplyDecoding, DefaultsForMembersAnOlderDaemonLeavesOut) {
    const auto p = decoded_as<reply::Profile>(R"({"status":"profile","active":"work"})");
    EXPECT_EQ(p.active, "work");
    EXPECT_FALSE(p.switching);
    EXPECT_TRUE(p.skipped.empty());
    const auto t = decoded_as<reply::Transcript>(R"({"status":"transcript","text":"hi","file":"a.wav"})");
    EXPECT_FALSE(t.copied);
    EXPECT_FALSE(t.removed);
}

TEST(ReplyDecoding, TagAnywhereUnknownMembersSkippedTrailingLineFeedAllowed) {
    // With the tag last, `text` and `file` are met before the kind of reply is known, and the
    // result must still equal the one with the tag first.
    EXPECT_EQ(decoded_as<reply::Transcript>(R"({"text":"t","file":"f","status":"transcript"})"),
              decoded_as<reply::Transcript>(R"({"status":"transcript","text":"t","file":"f"})"));
    // The unknown member holds an object with an array inside, so skipping it means passing over a
    // complete nested value.
    EXPECT_EQ(decoded_as<reply::Ok>("{\"status\":\"ok\",\"state\":\"speaking\",\"new\":{\"x\":[1,null]}}\n").state,
              ActivityState::Speaking);
    EXPECT_EQ(decoded_as<reply::Ok>(" \r\n{\"status\":\"ok\",\"state\":\"idle\"} \n").state, ActivityState::Idle);
}

TEST(ReplyDecoding, DaemonInfoReadsWhateverVersionSentIt) {
    // No member of this payload is required, unlike a recording status, which is refused without
    // `phase`.
    const auto empty = decoded_as<reply::Info>(R"({"status":"info","info":{}})");
    EXPECT_EQ(empty.info, DaemonInfo{});
    // A state that is unknown or not even a string reads as unset here, and the rest of the reply
    // survives. Elsewhere the rule is strict: `Idle`, 3 and null are errors in an `ok` reply, and
    // `done` is an error as a recording's phase.
    for (const char* state : {R"("paused")", R"("Idle")", "3", "null", "true"}) {
        const auto i = decoded_as<reply::Info>(std::string(R"({"status":"info","info":{"state":)") + state +
                                               R"(,"recording":"done"}})");
        EXPECT_FALSE(i.info.state) << state;
        EXPECT_FALSE(i.info.recording) << state;
    }
    const auto full = decoded_as<reply::Info>(
        R"({"status":"info","info":{"version":"0.1.0","state":"transcribing","recording":"processing",)"
        R"("profile":"work","profile_error":null,"backend":"groq","features":["a","b"],)"
        R"("started_at":18446744073709551615,"busy":true,"agent_turn":true,"later":{}}})");
    EXPECT_EQ(full.info.state, ActivityState::Transcribing);
    EXPECT_EQ(full.info.recording, RecordingPhase::Processing);
    EXPECT_EQ(full.info.profile, "work");
    EXPECT_FALSE(full.info.profile_error);
    EXPECT_EQ(full.info.features, (std::vector<std::string>{"a", "b"}));
    // This is 2^64 - 1, the largest unsigned 64-bit value. It must be read as an integer, since a
    // double would round it up to 2^64.
    EXPECT_EQ(full.info.started_at, 18446744073709551615ULL);
    EXPECT_TRUE(full.info.busy);
}

TEST(ReplyDecoding, RecordsKeepOrderAndOptionalMembers) {
    // null is accepted for `started_at` and `id` because they are optional; for `queued` it is
    // refused.
    const auto r = decoded_as<reply::Recording>(
        R"({"status":"recording","recording":{"phase":"recording","started_at":null,"id":null,"queued":["a","b"]}})");
    EXPECT_EQ(r.recording.phase, RecordingPhase::Recording);
    EXPECT_FALSE(r.recording.started_at);
    EXPECT_FALSE(r.recording.id);
    EXPECT_EQ(r.recording.queued, (std::vector<std::string>{"a", "b"}));
    const auto a = decoded_as<reply::Agents>(
        R"({"status":"agents","agents":[{"name":"b","harness":"codex","phase":"needs-you","session":"s1"},)"
        R"({"name":"a","harness":"claude","phase":"idle","bg_id":null,"extra":1}]})");
    // Fatal, since the checks below index both elements.
    ASSERT_EQ(a.agents.size(), 2u);
    // The reply sends `b` before `a`, so sorting the agents by name would fail here.
    EXPECT_EQ(a.agents[0].name, "b");
    EXPECT_EQ(a.agents[0].phase, AgentPhase::NeedsYou);
    EXPECT_EQ(a.agents[0].session, "s1");
    EXPECT_FALSE(a.agents[1].bg_id);
    EXPECT_TRUE(decoded_as<reply::Agents>(R"({"status":"agents","agents":[]})").agents.empty());
}

// The text printed after "unexpected answer from parloxd: ".
struct Debugged {
    std::string body;
    std::string debug;
};

void PrintTo(const Debugged& c, std::ostream* os) { *os << c.body; }

class DebugText : public ::testing::TestWithParam<Debugged> {
protected:
    // Sets UTC for the whole process before each case, replacing any TZ already present; `tzset`
    // makes the C library read it again. Text built from local time then does not depend on the
    // machine's zone.
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
};

TEST_P(DebugText, OfAnUnexpectedReply) {
    const auto& c = GetParam();
    const auto decoded = decode_response(c.body);
    // Ends the case before a failed result is dereferenced below.
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(debug_string(*decoded), c.debug);
}

// Members sent or not are printed in a fixed order, so an absent `skipped` appears as []. Optional
// members print as Some(...) or None, and enumerators by their C++ names, so `needs-you` becomes
// NeedsYou. Strings are quoted and escaped again: the `error` message decodes to real quotes, a
// backslash and a line feed, and each must come back as an escape sequence, which keeps the text
// on one line.
INSTANTIATE_TEST_SUITE_P(
    Replies, DebugText,
    ::testing::Values(
        Debugged{R"({"status":"ok","state":"idle"})", "Ok { state: Idle }"},
        Debugged{R"({"status":"error","message":"say \"no\"\\\n"})", R"(Error { message: "say \"no\"\\\n" })"},
        Debugged{R"({"status":"profile","active":"work","switching":true})",
                 R"(Profile { active: "work", switching: true, skipped: [] })"},
        Debugged{R"({"status":"profile","active":"base","skipped":["a","b"]})",
                 R"(Profile { active: "base", switching: false, skipped: ["a", "b"] })"},
        Debugged{R"({"status":"transcript","text":"hi","file":"a.wav","removed":true})",
                 R"(Transcript { text: "hi", file: "a.wav", copied: false, removed: true })"},
        Debugged{R"({"status":"agents","agents":[{"name":"c","harness":"claude","phase":"needs-you","session":"s"}]})",
                 R"(Agents { agents: [AgentInfo { name: "c", harness: "claude", phase: NeedsYou, session: Some("s"), bg_id: None }] })"},
        Debugged{R"({"status":"info","info":{"version":"0.1.0","state":"idle","backend":"groq","features":["x"],"started_at":5}})",
                 R"(Info { info: DaemonInfo { version: "0.1.0", state: Some(Idle), recording: None, profile: None, profile_error: None, backend: "groq", features: ["x"], started_at: 5, busy: false, agent_turn: false } })"},
        Debugged{R"({"status":"recording","recording":{"phase":"processing","id":"r1","summarizing":true}})",
                 R"(Recording { recording: RecordingStatus { phase: Processing, id: Some("r1"), title: None, started_at: None, dir: None, queued: [], waiting: [], summarizing: true } })"},
        Debugged{R"({"status":"history","entries":[]})", "History { entries: [] }"}));

}  // namespace
}  // namespace parlox::ipc
