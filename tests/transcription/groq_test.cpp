/*
 * Runs a GroqBackend against a local fake HTTP server and checks both directions: which multipart
 * fields a call sends, and how the answer becomes text, timed segments or an error. A test first
 * gives the server a reply, then drives the call to its end with run(), and afterwards looks at
 * the result and the recorded requests. Calls that must be refused locally are recognised by a
 * request count that does not grow.
 */
#include <gtest/gtest.h>

#include "http_backend_fixture.hpp"
#include "support/log_capture.hpp"
#include "transcription/groq.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace parlox::transcription::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;

namespace {

// The order of construction matters: the base holds the runtime whose pool deps() points to, and
// the server has to exist before its URL goes to the backend. Destruction runs the other way, so
// the backend goes first.
struct GroqRig : BackendRig {
    FakeHttpServer server;
    GroqBackend backend{"k", deps(), server.url("")};
};

}  // namespace

TEST(Groq, SendsItsFieldsInOrder) {
    GroqRig rig;
    // The spaces around the text must be trimmed from the result, and the start of 0 shows that a
    // whole number is accepted as a time.
    rig.server.reply_with(reply(200, R"({"text": "  hello there ", "words": [{"word": "hello", "start": 0, "end": 0.4}]})"));
    const auto wav = loud_wav(16000);
    LogCapture logs;
    auto text = rig.run(rig.backend.transcribe(wav, options("whisper-large-v3-turbo", "de", "Parlox.")));
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, "hello there");
    EXPECT_TRUE(logs.contains("received 1 words from Groq"));

    rig.server.reply_with(reply(200, R"({"text": "hi", "segments": [{"start": 0.5, "end": 1.25, "text": " hi"}]})"));
    auto timed = rig.run(rig.backend.transcribe_timed(wav, options("whisper-large-v3-turbo", "de")));
    ASSERT_TRUE(timed) << timed.error().full_text();
    ASSERT_EQ(timed->size(), 1u);
    // Times arrive in seconds and are kept in milliseconds: 0.5 becomes 500 and 1.25 becomes 1250.
    EXPECT_EQ((*timed)[0].start_ms, 500u);
    EXPECT_EQ((*timed)[0].end_ms, 1250u);

    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
    // part_list keeps the order of the parts, so this comparison checks the order as well as the
    // content.
    EXPECT_EQ(part_list(requests[0]),
              (std::vector<std::string>{"file:audio.wav:audio/wav", "model=whisper-large-v3-turbo",
                                        "response_format=verbose_json", "timestamp_granularities[]=word", "language=de",
                                        "prompt=Parlox."}));
    EXPECT_EQ(requests[0].parts[0].data, std::string(wav.begin(), wav.end()));
    // The timed call uploads the same WAV as FLAC and asks for segments besides words. No prompt
    // was given, so there is no prompt part.
    EXPECT_EQ(part_list(requests[1]),
              (std::vector<std::string>{"file:audio.flac:audio/flac", "model=whisper-large-v3-turbo",
                                        "response_format=verbose_json", "timestamp_granularities[]=segment",
                                        "timestamp_granularities[]=word", "language=de"}));
    EXPECT_TRUE(requests[1].parts[0].data.starts_with("fLaC"));
}

TEST(Groq, LanguageAndPromptAreOptionalFields) {
    struct Case {
        std::string language;
        std::optional<std::string> prompt;
        std::vector<std::string> tail;  // after response_format and the granularity
    };
    // Just the exact spelling "auto" leaves the language out; "Auto" and an empty string are sent
    // as they are. The prompt is left out when it has no value, but an empty one is still sent.
    const std::vector<Case> cases = {
        {"auto", std::nullopt, {}},
        {"", std::nullopt, {"language="}},
        {"auto", "terms", {"prompt=terms"}},
        {"Auto", "", {"language=Auto", "prompt="}},
    };
    GroqRig rig;
    rig.server.reply_with(reply(200, R"({"text": "x"})"));
    const auto wav = loud_wav(1600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(rig.run(rig.backend.transcribe(wav, options("m", c.language, c.prompt))));
        auto parts = part_list(rig.server.requests().back());
        // The first four parts are the file, the model, the response format and one granularity.
        // The check also keeps begin() + 4 within the vector.
        ASSERT_GE(parts.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(parts.begin() + 4, parts.end()), c.tail);
    }
}

TEST(Groq, FailedAnswersAreSortedForTheRetryLoop) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool retryable;
    };
    const std::string json_error = R"({"error": {"message": "nope", "type": "x"}})";
    // The message inside the JSON is used only if it is a string; otherwise the raw body is shown.
    // The special wording for 401 and 429 also depends on that message. 429, 500 and 503 may be
    // retried, 401 and 501 may not. The byte 0xFF is not valid UTF-8 and comes out as U+FFFD,
    // which is EF BF BD.
    const std::vector<Case> cases = {
        {401, json_error, "Groq API: invalid API key: nope", false},
        {401, "<html>denied</html>", "Groq API error (401): <html>denied</html>", false},
        {429, json_error, "Groq API: rate limited: nope", true},
        {429, "slow", "Groq API error (429): slow", true},
        {500, json_error, "Groq API error (500): nope", true},
        {501, json_error, "Groq API error (501): nope", false},
        {503, "bad \xff byte", "Groq API error (503): bad \xEF\xBF\xBD byte", true},
        {401, R"({"error": {"message": 5}})", R"(Groq API error (401): {"error": {"message": 5}})", false},
    };
    GroqRig rig;
    const auto wav = loud_wav(1600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The header goes out with each status, but expect_sorted compares the wait of 7 s only
        // for retryable errors.
        rig.server.queue(reply(c.status, c.body, {{"Retry-After", "7"}}));
        auto r = rig.run(rig.backend.transcribe(wav, options("m")));
        ASSERT_FALSE(r);
        expect_sorted(r.error(), c.status, c.message, c.retryable, 7s);
    }
}

TEST(Groq, RefusesWhatItMustNotSendBeforeAnyRequest) {
    GroqRig rig;
    rig.server.reply_with(reply(200, R"({"text": "fine"})"));
    // 25 * 1024 * 1024 bytes, the largest size accepted. The content is no WAV and is still sent,
    // so the size alone is tested here.
    const audio::Bytes limit(26'214'400, 1);
    EXPECT_TRUE(rig.run(rig.backend.transcribe(limit, options("m"))));
    ASSERT_EQ(rig.server.requests().size(), 1u);

    const audio::Bytes over(26'214'401, 1);
    auto big = rig.run(rig.backend.transcribe(over, options("m")));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().full_text(), "audio file too large (26214401 bytes, max 26214400 bytes / 25MB)");
    auto empty = rig.run(rig.backend.transcribe({}, options("m")));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full_text(), "cannot transcribe empty audio");

    // An empty key counts as not configured, and both the plain and the timed call must find this
    // out before sending audio.
    GroqBackend keyless("", rig.deps(), rig.server.url(""));
    for (bool timed : {false, true}) {
        Error e;
        if (timed) e = rig.run(keyless.transcribe_timed(loud_wav(1600), options("m"))).error();
        else e = rig.run(keyless.transcribe(loud_wav(1600), options("m"))).error();
        EXPECT_EQ(e.full_text(),
                  "Groq API: invalid API key: no Groq API key configured \u2014 set PARLOX_GROQ_API_KEY or add [groq] "
                  "api_key to config.toml (the audio was not sent)");
        // With neither detail attached, the error carries no HTTP status, as no server answered,
        // and nothing marks it for a retry.
        EXPECT_EQ(e.find_detail<RetryableHttpError>(), nullptr);
        EXPECT_EQ(e.find_detail<HttpStatusError>(), nullptr);
    }
    // Still the single request made at the size limit.
    EXPECT_EQ(rig.server.requests().size(), 1u);
}

TEST(Groq, AnswersThatDoNotRead) {
    struct Case {
        std::string body;
        std::string error_part;
    };
    // These bodies come with status 200, so the failure lies in reading them. A word without its
    // end fails the whole answer, even though the text is there.
    const std::vector<Case> cases = {
        {R"({"words": []})", "missing field `text`"},
        {R"([1])", "struct GroqTranscriptionResponse"},
        {R"({"text": "a", "words": [{"word": "a", "start": 0}]})", "missing field `end`"},
    };
    GroqRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        rig.server.queue(reply(200, c.body));
        auto r = rig.run(rig.backend.transcribe(loud_wav(1600), options("m")));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().full_text().find(c.error_part), std::string::npos) << r.error().full_text();
    }
    // Opened after the loop, so that the checks below see just the messages of the blank answer.
    LogCapture logs;
    rig.server.queue(reply(200, R"({"text": "  \n "})"));
    auto blank = rig.run(rig.backend.transcribe(loud_wav(1600), options("m")));
    ASSERT_TRUE(blank);
    // A text of nothing but white space is a success with an empty result, not an error.
    EXPECT_EQ(*blank, "");
    EXPECT_TRUE(logs.contains("Groq returned empty transcription"));
    EXPECT_FALSE(logs.contains("words from Groq"));
}
