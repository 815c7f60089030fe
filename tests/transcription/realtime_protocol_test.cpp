/*
 * Checks the realtime transcription protocol without a network: the messages that go to a server,
 * the parsing of its events, and the step that turns events into text pieces or the end of a
 * session. Outgoing JSON is compared as exact strings, so member order matters too. The event
 * tests call read_realtime_events once per event with a text channel and one
 * RealtimeTranscriptState. That state links the calls, so the order of events and the commit flags
 * decide the outcome.
 */
#include <gtest/gtest.h>

#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "transcription/realtime_fixture.hpp"
#include "transcription/openai_realtime_protocol/events.hpp"
#include "transcription/openai_realtime_protocol/messages.hpp"
#include "transcription/openai_realtime_protocol/profile.hpp"

using namespace parlox;
using namespace parlox::transcription;
using parlox::testing::LogCapture;

namespace {

// Output sample i is read at input position i * 2/3. For {0, 300, -300} the positions 0, 0.67,
// 1.33, 2 and 2.67 give 0, 200, 100, -300 and, with nothing after it, the last sample again. An
// odd length rounds up: three samples in, five out.
TEST(RealtimeAudio, ResamplesLinearlyToOneAndAHalfTimesTheLength) {
    struct Case {
        std::vector<std::int16_t> in;
        std::vector<std::int16_t> out;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{1000}, {1000, 1000}},
        {{0, 300}, {0, 200, 300}},
        {{0, 300, -300}, {0, 200, 100, -300, -300}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resample_16k_to_24k(c.in), c.out);
    }
}

TEST(RealtimeAudio, AppendsCarryLittleEndianPcmInPaddedBase64) {
    EXPECT_EQ(audio_append_message({}), R"({"type":"input_audio_buffer.append","audio":""})");
    // 1 and -2 become the bytes 01 00 fe ff. The fourth byte starts a new group of three, hence
    // two padding signs.
    const std::vector<std::int16_t> samples = {1, -2};
    EXPECT_EQ(audio_append_message(samples), R"({"type":"input_audio_buffer.append","audio":"AQD+/w=="})");
    // These bytes need both + and /, where the URL-safe alphabet would differ, and being exactly
    // three they take no padding.
    const std::vector<std::uint8_t> three = {0xfb, 0xff, 0x00};
    EXPECT_EQ(base64_encode(three), "+/8A");
    EXPECT_EQ(audio_commit_message(), R"({"type":"input_audio_buffer.commit"})");
}

TEST(RealtimePrompt, TrimsAndCutsToTheLimit) {
    LogCapture logs;
    EXPECT_EQ(clamp_realtime_prompt(std::nullopt), std::nullopt);
    EXPECT_EQ(clamp_realtime_prompt("   "), std::nullopt);
    EXPECT_EQ(clamp_realtime_prompt("  Names: Åsa  "), "Names: Åsa");
    EXPECT_EQ(logs.count("truncating"), 0u);

    std::string long_prompt;
    // 1024 two-byte characters, then 476 one-byte ones. The limit counts characters, so 2048 bytes
    // survive; counting bytes would stop after 512 characters.
    for (int i = 0; i < 1500; ++i) long_prompt += i < 1024 ? "é" : "x";
    const auto cut = clamp_realtime_prompt(long_prompt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, long_prompt.substr(0, 2048));
    EXPECT_EQ(logs.count("openai-realtime: transcription prompt is 1500 chars; truncating to API limit of 1024"), 1u);
}

// The JSON members are expected in alphabetical order, and a setting that does not apply is left
// out, not sent as null or empty.
TEST(RealtimeSessionUpdate, ShapeFollowsProfileModelAndLanguage) {
    struct Case {
        const char* name;
        RealtimeProfile profile;
        std::string model;
        std::string language;
        std::vector<std::string> languages;
        std::optional<std::string> prompt;
        bool manual;
        std::string json;
    };
    const std::string vad =
        R"("turn_detection":{"prefix_padding_ms":300,"silence_duration_ms":500,"threshold":0.5,"type":"server_vad"})";
    const std::string format = R"("format":{"rate":24000,"type":"audio/pcm"})";
    const auto openai = [&](const std::string& transcription, bool with_vad) {
        return R"({"session":{"audio":{"input":{)" + format + R"(,"transcription":)" + transcription +
               (with_vad ? "," + vad : "") + R"(}},"type":"transcription"},"type":"session.update"})";
    };
    // The model decides the language form. gpt-4o-transcribe sends en and ignores the list {de};
    // GPT-TRANSCRIBE, matched despite its capitals and sent as spelled, sends the list and ignores
    // fr; gpt-live-transcribe without a list makes one from its language. Both auto and an empty
    // language send nothing. A prompt is trimmed, and dropped for gpt-realtime-whisper. Manual
    // mode leaves out turn_detection. The Lemonade profile drops language and prompt, and
    // llama.cpp announces 16000 Hz instead of 24000.
    const std::vector<Case> cases = {
        {"auto language", RealtimeProfile::OpenAi, "gpt-4o-mini-transcribe", "auto", {}, std::nullopt, false,
         openai(R"({"model":"gpt-4o-mini-transcribe"})", true)},
        {"language and prompt", RealtimeProfile::OpenAi, "gpt-4o-transcribe", "en", {"de"}, " Names ", false,
         openai(R"({"language":"en","model":"gpt-4o-transcribe","prompt":"Names"})", true)},
        {"configured list", RealtimeProfile::OpenAi, "GPT-TRANSCRIBE", "fr", {"en", "de"}, std::nullopt, true,
         openai(R"({"languages":["en","de"],"model":"GPT-TRANSCRIBE"})", false)},
        {"list of the language", RealtimeProfile::OpenAi, "gpt-live-transcribe", "de", {}, std::nullopt, true,
         openai(R"({"languages":["de"],"model":"gpt-live-transcribe"})", false)},
        {"no language at all", RealtimeProfile::OpenAi, "gpt-live-transcribe", "", {}, std::nullopt, true,
         openai(R"({"model":"gpt-live-transcribe"})", false)},
        {"whisper takes no prompt", RealtimeProfile::OpenAi, "gpt-realtime-whisper", "auto", {}, "Names", true,
         openai(R"({"model":"gpt-realtime-whisper"})", false)},
        {"lemonade", RealtimeProfile::Lemonade, "Whisper-Tiny", "en", {"en"}, "Names", false,
         R"({"session":{"model":"Whisper-Tiny","turn_detection":{"type":"server_vad"}},"type":"session.update"})"},
        {"lemonade manual", RealtimeProfile::Lemonade, "Whisper-Tiny", "en", {}, std::nullopt, true,
         R"({"session":{"model":"Whisper-Tiny"},"type":"session.update"})"},
        {"llamacpp", RealtimeProfile::LlamaCpp, "m", "en", {}, std::nullopt, false,
         R"({"session":{"audio":{"input":{"format":{"rate":16000,"type":"audio/pcm"}}},"model":"m",)"
         R"("turn_detection":{"type":"server_vad"}},"type":"session.update"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = serialize_session_update(c.profile, c.model, c.language, c.languages, c.prompt, c.manual);
        ASSERT_TRUE(json);
        EXPECT_EQ(*json, c.json);
    }
}

TEST(RealtimeServerMessage, ReadsTheFiveFieldsStrictly) {
    auto full = parse_server_message(
        R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"Hi","extra":{"x":1}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->type, "conversation.item.input_audio_transcription.delta");
    EXPECT_EQ(full->item_id, "a");
    EXPECT_EQ(full->delta, "Hi");
    EXPECT_EQ(full->transcript, std::nullopt);

    auto null_error = parse_server_message(R"({"type":"error","error":null,"item_id":null})");
    ASSERT_TRUE(null_error);
    EXPECT_FALSE(null_error->error);
    EXPECT_FALSE(null_error->item_id);
    // A missing message reads as empty text, so the caller still sees that an error came. A
    // message that is present but null is refused, as shown below.
    auto no_message = parse_server_message(R"({"type":"error","error":{"code":"x"}})");
    ASSERT_TRUE(no_message && no_message->error);
    EXPECT_EQ(no_message->error->message, "");

    // The error's array form: one element is the message, none the empty text.
    for (const auto& [event, message] : std::vector<std::pair<const char*, const char*>>{
             {R"({"type":"error","error":["boom"]})", "boom"}, {R"({"type":"error","error":[]})", ""}}) {
        auto read = parse_server_message(event);
        ASSERT_TRUE(read && read->error) << event;
        EXPECT_EQ(read->error->message, message);
    }

    // Rejected as a whole: broken JSON, a missing or non-string type, a repeated member (the later
    // one does not win), and an error or message of the wrong shape.
    for (const char* bad : {"not json", R"({"delta":"x"})", R"({"type":5})", R"({"type":"a","type":"b"})",
                            R"({"type":"error","error":"text"})", R"({"type":"error","error":{"message":null}})",
                            R"({"type":"error","error":{"message":5}})", R"({"type":"error","error":["a","b"]})",
                            R"({"type":"error","error":{"message":"a","message":"a"}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_server_message(bad));
    }
}

// A member the event does not read may nest to any depth, in the event and
// in its error object; a member it reads counts toward the nesting limit.
TEST(RealtimeServerMessage, SkippedMembersNestToAnyDepth) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 and 128 lie around the nesting limit for members that are read, and 5000 far beyond it,
    // so counting skipped levels would fail here.
    for (std::size_t depth : {127u, 128u, 5000u}) {
        SCOPED_TRACE(depth);
        auto event = parse_server_message(R"({"type":"x","extra":)" + nested(depth) + R"(,"delta":"d"})");
        ASSERT_TRUE(event) << event.error().full_text();
        EXPECT_EQ(event->delta, "d");
        auto error = parse_server_message(R"({"type":"error","error":{"code":)" + nested(depth) + R"(,"message":"m"}})");
        ASSERT_TRUE(error && error->error) << (error ? "" : error.error().full_text());
        EXPECT_EQ(error->error->message, "m");
    }
    // The event is the first level: a read value may reach the 127th.
    auto within = parse_server_message(R"({"type":"x","delta":)" + nested(126) + "}");
    ASSERT_FALSE(within);
    // The event object plus 126 arrays make 127 levels, which is allowed, so the complaint is
    // about the type and not the depth.
    EXPECT_NE(within.error().full_text().find("invalid type: sequence, expected a string"), std::string::npos)
        << within.error().full_text();
    auto deep = parse_server_message(R"({"type":"x","delta":)" + nested(127) + "}");
    ASSERT_FALSE(deep);
    // One more array makes 128 levels, and now the depth is reported instead.
    EXPECT_NE(deep.error().full_text().find("recursion limit exceeded"), std::string::npos) << deep.error().full_text();

    // The array form takes the fields in order, the error's too.
    auto array = parse_server_message(R"(["error", "i", null, "t", ["boom"]])");
    ASSERT_TRUE(array && array->error) << (array ? "" : array.error().full_text());
    EXPECT_EQ(array->item_id, "i");
    EXPECT_EQ(array->transcript, "t");
    EXPECT_EQ(array->error->message, "boom");
    // A sixth element has no field to fill, and an empty array lacks the required type.
    EXPECT_FALSE(parse_server_message(R"(["x", null, null, null, null, 6])"));
    EXPECT_FALSE(parse_server_message("[]"));
}

TEST(RealtimeServerMessage, EmptyCommitComplaints) {
    // Covers capitals, the code form, and the words buffer and empty in either order. Matching too
    // much would let a real failure pass as a normal end of session.
    for (const char* yes : {"Error: BUFFER TOO SMALL", "input_audio_buffer_commit_empty", "the buffer is empty",
                            "Empty audio buffer"}) {
        EXPECT_TRUE(is_empty_commit_error(yes)) << yes;
    }
    EXPECT_FALSE(is_empty_commit_error("rate limited"));
}

net::WsEvent text(std::string t) { return net::WsText{std::move(t)}; }
net::WsEvent delta(const std::string& item, const std::string& d) { return text(parlox::transcription::testing::delta_event(item, d)); }
net::WsEvent completed(const std::string& item, const std::string& t) { return text(parlox::transcription::testing::completed_event(item, t)); }

struct Replay {
    std::vector<std::string> pieces;
    std::string last;  // "continue", "finished" or the error text
    RealtimeTranscriptState state;
};

// Feeds `events` in order; stops at the first answer that ends the session.
Replay replay(RealtimeProfile profile, bool committed, const std::vector<net::WsEvent>& events) {
    runtime::Runtime rt;
    // Nothing reads the channel until the loop is over, so the 64 slots must hold all pieces of a
    // case.
    auto [tx, rx] = runtime::make_channel<std::string>(64);
    Replay out;
    out.state.input_ended = committed;
    out.state.commit_sent = committed;
    // The coroutine reaches its captures through the lambda, a temporary that lives until this
    // statement ends. block_on returns before that, so the references stay valid.
    rt.block_on([&]() -> runtime::Task<void> {
        for (const auto& e : events) {
            auto step = read_realtime_events(e, "ws://ep/v1", tx, out.state, profile);
            auto r = co_await std::move(step);
            out.last = !r ? r.error().message() : *r == EventAnswer::Finished ? "finished" : "continue";
            if (out.last != "continue") break;
        }
    }());
    while (auto piece = rx.try_recv()) out.pieces.push_back(*piece);
    return out;
}

// OpenAI and llama.cpp pass on deltas as they come. When the item changes, a space goes in front
// unless the earlier text ended with one or the new text starts with one or with punctuation.
// Lemonade sends completed texts instead, once per item, and skips a repeat: after Hi, both the
// second text of a and the padded Hi of b are dropped, so Hi and Bye remain.
TEST(RealtimeEvents, TurnServerEventsIntoPiecesAndEndings) {
    using P = RealtimeProfile;
    const net::WsEvent cleared = text(R"({"type":"input_audio_buffer.cleared"})");
    // Counts as a normal end when the commit was sent and text has already arrived. Without text,
    // or while audio is still streaming, the same event is a failure.
    const net::WsEvent tiny = text(R"({"type":"error","error":{"message":"Buffer too small"}})");
    struct Case {
        const char* name;
        P profile;
        bool committed;
        std::vector<net::WsEvent> events;
        std::vector<std::string> pieces;
        std::string last;
    };
    // A completion ends the session only after the commit. A close is a normal end while
    // streaming, and after the commit if text has arrived; after a commit with no text it is an
    // error, because no transcript ever came. A cleared buffer ends the session for Lemonade after
    // the commit. Unreadable, unknown and binary messages are passed over, so the ok behind them
    // still arrives.
    const std::vector<Case> cases = {
        {"a space between items", P::OpenAi, false, {delta("a", "Hello"), delta("a", " big"), delta("b", "world")},
         {"Hello", " big", " world"}, "continue"},
        {"no space before punctuation", P::LlamaCpp, false, {delta("a", "Hi"), delta("b", ", you")}, {"Hi", ", you"},
         "continue"},
        {"no second space", P::OpenAi, false, {delta("a", "Hi "), delta("b", "there"), delta("c", " again")},
         {"Hi ", "there", " again"}, "continue"},
        {"completions only end", P::OpenAi, false, {completed("a", "Hello"), completed("b", "x")}, {}, "continue"},
        {"final completion", P::OpenAi, true, {completed("a", "Hello")}, {}, "finished"},
        {"lemonade types completions", P::Lemonade, false,
         {delta("a", "Hel"), delta("a", "Hello"), completed("a", "Hello"), delta("b", "how")}, {"Hello"}, "continue"},
        {"lemonade repeats", P::Lemonade, false,
         {completed("a", "Hi"), completed("a", "Hi again"), completed("b", " Hi "), completed("c", "Bye")},
         {"Hi", "Bye"}, "continue"},
        {"lemonade blank", P::Lemonade, true, {completed("a", "   "), cleared}, {}, "finished"},
        {"lemonade cleared before commit", P::Lemonade, false, {cleared}, {}, "continue"},
        {"cleared is only logged elsewhere", P::OpenAi, true, {cleared}, {}, "continue"},
        {"accepted empty commit", P::OpenAi, true, {delta("a", "Hi"), tiny}, {"Hi"}, "finished"},
        {"empty commit without text", P::OpenAi, true, {tiny}, {},
         "realtime transcription failed for ws://ep/v1: Buffer too small"},
        {"empty commit while streaming", P::OpenAi, false, {delta("a", "Hi"), tiny}, {"Hi"},
         "realtime transcription failed for ws://ep/v1: Buffer too small"},
        {"unknown error", P::LlamaCpp, false, {text(R"({"type":"error","error":null})")}, {},
         "realtime transcription failed for ws://ep/v1: unknown error"},
        {"failed item", P::Lemonade, false,
         {text(R"({"type":"conversation.item.input_audio_transcription.failed","error":{"message":"bad"}})")}, {},
         "realtime transcription failed for ws://ep/v1: bad"},
        {"unparsable and unknown", P::OpenAi, false,
         {text("not json"), text(R"({"delta":"x"})"), text(R"({"type":"rate_limits.updated"})"),
          net::WsBinary{"\x01"}, delta("a", "ok")},
         {"ok"}, "continue"},
        {"close while streaming", P::OpenAi, false, {delta("a", "Hi"), net::WsClose{}}, {"Hi"}, "finished"},
        {"close before completion with text", P::OpenAi, true, {delta("a", "Hi"), net::WsClose{}}, {"Hi"}, "finished"},
        {"close before completion", P::OpenAi, true, {net::WsClose{}}, {},
         "realtime transcription endpoint ws://ep/v1 closed before final completion after commit"},
        {"receive error", P::OpenAi, false, {Error("WebSocket read failed: boom")}, {},
         "WebSocket receive error from ws://ep/v1: WebSocket read failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Replay r = replay(c.profile, c.committed, c.events);
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.last, c.last);
    }
}

TEST(RealtimeEvents, PiecesForAGoneConsumerAreDroppedAndTheSessionGoesOn) {
    runtime::Runtime rt;
    LogCapture logs;
    auto [tx, rx] = runtime::make_channel<std::string>(4);
    // Destroys the receiver, which leaves tx without a reader.
    rx = {};
    RealtimeTranscriptState state;
    // With both flags set, the completion below is the final one and can answer Finished.
    state.input_ended = state.commit_sent = true;
    const auto answer = [&](const net::WsEvent& e, RealtimeProfile p) {
        return rt.block_on(read_realtime_events(e, "ws://ep", tx, state, p));
    };
    // A delta under OpenAI and a completion under Lemonade take different paths to the channel,
    // and neither may turn a closed channel into an error.
    auto r = answer(delta("a", "Hi"), RealtimeProfile::OpenAi);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, EventAnswer::Continue);
    r = answer(completed("b", "Bye"), RealtimeProfile::Lemonade);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, EventAnswer::Finished);
    EXPECT_EQ(logs.count("dropping append-only realtime delta because text channel is unavailable"), 1u);
    EXPECT_EQ(logs.count("dropping completed realtime transcript because text channel is unavailable"), 1u);
}

}  // namespace
