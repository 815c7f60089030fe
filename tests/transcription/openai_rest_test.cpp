/*
 * Runs the OpenAI REST backend against a local fake server and compares the multipart requests it
 * sends and the results or errors it returns. Plain transcription makes one request and hands
 * failures back, marked for a retry loop. Timed transcription depends on the model: whisper models
 * get the whole chunk in one request, while others get one request per detected phrase, with
 * retries. The rig supplies the dependencies and records the waits between attempts, which is how
 * retries are observed.
 */
#include <gtest/gtest.h>

#include "http_backend_fixture.hpp"
#include "support/log_capture.hpp"
#include "transcription/openai_rest.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace parlox::transcription::testing;
using namespace std::chrono_literals;
using parlox::testing::EnvMap;
using parlox::testing::LogCapture;

namespace {

// Zeros with loud stretches at the given sample ranges.
audio::Bytes speech_at(std::size_t total, std::vector<std::pair<std::size_t, std::size_t>> loud) {
    // Ranges are half-open, and the sign flips on every sample, so a loud stretch has a constant
    // magnitude of 3000.
    std::vector<std::int16_t> s(total, 0);
    for (auto [from, to] : loud) {
        for (std::size_t i = from; i < to; ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
    }
    return *audio::encode_wav(s);
}

}  // namespace

// The verbose format is chosen by the prefix "whisper", compared with regard to case: "whisper"
// alone qualifies, while "whispe" and "Whisper-1" do not.
TEST(OpenAiRest, ResponseFormatFollowsTheModelName) {
    struct Case {
        const char* model;
        const char* format;
    };
    const std::vector<Case> cases = {
        {"whisper-1", "verbose_json"}, {"whisper", "verbose_json"}, {"whispe", "json"},
        {"Whisper-1", "json"},         {"gpt-4o-mini-transcribe", "json"},
    };
    BackendRig rig;
    FakeHttpServer server;
    // reply_with keeps answering the same way, which the loop needs; queue supplies a single
    // answer.
    server.reply_with(reply(200, R"({"text": " words ", "segments": []})"));
    OpenAiRestBackend backend("k", rig.deps(), server.url(""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto text = rig.run(backend.transcribe(loud_wav(1600), options(c.model, "auto", "p")));
        ASSERT_TRUE(text) << text.error().full_text();
        EXPECT_EQ(*text, "words");
        const auto r = server.requests().back();
        EXPECT_EQ(r.path, "/v1/audio/transcriptions");
        // The language "auto" is not sent as a part of its own, so the list goes straight from the
        // format to the prompt.
        EXPECT_EQ(part_list(r), (std::vector<std::string>{"file:audio.wav:audio/wav", std::string("model=") + c.model,
                                                           std::string("response_format=") + c.format, "prompt=p"}));
    }
}

// One backend is used throughout while the environment changes, so a key read at construction
// would fail the later steps.
TEST(OpenAiRest, TheKeyIsLookedUpWhenARequestGoesOut) {
    BackendRig rig;
    FakeHttpServer server;
    server.reply_with(reply(200, R"({"text": "ok"})"));
    EnvMap vars;
    OpenAiRestBackend backend("", rig.deps(parlox::testing::env_view(vars)), server.url(""));
    const auto wav = loud_wav(1600);

    const std::string missing =
        "no OpenAI API key configured \u2014 set PARLOX_OPENAI_API_KEY or add [openai] to config.toml";
    auto none = rig.run(backend.transcribe(wav, options("m")));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_text(), missing);
    // A variable that is set but empty counts as no key. In both cases the error comes before
    // anything reaches the server.
    vars["PARLOX_OPENAI_API_KEY"] = "";
    EXPECT_EQ(rig.run(backend.transcribe(wav, options("m"))).error().full_text(), missing);
    EXPECT_TRUE(server.requests().empty());

    vars["PARLOX_OPENAI_API_KEY"] = "later";
    ASSERT_TRUE(rig.run(backend.transcribe(wav, options("m"))));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer later");

    // A key given to the constructor wins over the environment, which still holds "later".
    OpenAiRestBackend stored("mine", rig.deps(parlox::testing::env_view(vars)), server.url(""));
    ASSERT_TRUE(rig.run(stored.transcribe(wav, options("m"))));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer mine");
}

// Only some server errors are worth another try: 503 is, 501 is not. The special 401 wording needs
// a JSON error message; a plain body falls back to the general form with the status.
TEST(OpenAiRest, FailedAnswersAreSortedForTheRetryLoop) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {401, R"({"error": {"message": "bad key"}})", "OpenAI API: invalid API key: bad key", false},
        {401, "plain", "OpenAI API error (401): plain", false},
        {429, R"({"error": {"message": "slow"}})", "OpenAI API: rate limited: slow", true},
        {503, R"({"error": {"message": "busy"}})", "OpenAI API error (503): busy", true},
        {501, "nope", "OpenAI API error (501): nope", false},
    };
    BackendRig rig;
    FakeHttpServer server;
    OpenAiRestBackend backend("k", rig.deps(), server.url(""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The delay hint is sent with each status, and 1500 ms is expected back even on errors
        // that are not to be retried.
        server.queue(reply(c.status, c.body, {{"retry-after-ms", "1500"}}));
        auto r = rig.run(backend.transcribe(loud_wav(1600), options("m")));
        ASSERT_FALSE(r);
        expect_sorted(r.error(), c.status, c.message, c.retryable, 1500ms);
    }
}

// A whisper model returns its own segment times, so the chunk need not be cut up. It goes out as
// FLAC here, where plain transcription sends WAV, and asks for both segment and word times.
TEST(OpenAiRest, TimedWhisperSendsTheWholeChunkAsFlac) {
    BackendRig rig;
    FakeHttpServer server;
    server.reply_with(reply(200, R"({"segments": [{"start": 1, "end": 2, "text": "one"}]})"));
    OpenAiRestBackend backend("k", rig.deps(), server.url(""));
    auto r = rig.run(backend.transcribe_timed(loud_wav(32000), options("whisper-1", "en")));
    ASSERT_TRUE(r) << r.error().full_text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].text, "one");
    EXPECT_EQ(part_list(server.requests().at(0)),
              (std::vector<std::string>{"file:audio.flac:audio/flac", "model=whisper-1", "response_format=verbose_json",
                                        "timestamp_granularities[]=segment", "timestamp_granularities[]=word",
                                        "language=en"}));
}

// These answers carry no times, so each segment takes the times of its phrase in the chunk.
TEST(OpenAiRest, OtherModelsGoPhraseByPhraseWithRetries) {
    BackendRig rig;
    FakeHttpServer server;
    // The first phrase fails once with a server error, then both answer.
    server.queue(reply(500, R"({"error": {"message": "hiccup"}})"));
    server.queue(reply(200, R"({"text": " first "})"));
    server.queue(reply(200, R"({"text": "  "})"));
    OpenAiRestBackend backend("k", rig.deps(), server.url(""));
    // Speech in frames 6 to 13 and 30 to 33: phrases [8000, 24000) and [46400, 56000).
    const auto wav = speech_at(80'000, {{9600, 22'400}, {48'000, 54'400}});
    auto r = rig.run(backend.transcribe_timed(wav, options("gpt-4o-mini-transcribe", "en")));
    ASSERT_TRUE(r) << r.error().full_text();
    // The first phrase gives 8,000 / 16 = 500 ms to 24,000 / 16 = 1500 ms. The second answered
    // only blanks, so it adds no segment.
    EXPECT_EQ(*r, (std::vector<Segment>{{500, 1500, "first", std::nullopt, std::nullopt}}));
    EXPECT_EQ(rig.waits, (std::vector<Wait>{5s}));
    const auto requests = server.requests();
    // Two requests for the first phrase, because of the retry after 5 s, and one for the second.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(part_list(requests[0])[2], "response_format=json");
    // Each phrase is a WAV of its own samples.
    EXPECT_EQ(requests[1].parts[0].data.size(), 44u + 2 * 16'000);
    EXPECT_EQ(requests[2].parts[0].data.size(), 44u + 2 * 9'600);

    // No speech: no request at all.
    auto quiet = rig.run(backend.transcribe_timed(speech_at(32'000, {}), options("gpt-4o-mini-transcribe")));
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->empty());
    EXPECT_EQ(server.requests().size(), 3u);
}

// A 401 is not retryable, so no wait is recorded and the phrase's own error becomes the error of
// the whole chunk.
TEST(OpenAiRest, PhraseFailingForGoodFailsTheChunk) {
    BackendRig rig;
    FakeHttpServer server;
    server.reply_with(reply(401, R"({"error": {"message": "revoked"}})"));
    OpenAiRestBackend backend("k", rig.deps(), server.url(""));
    auto r = rig.run(backend.transcribe_timed(speech_at(32'000, {{3200, 9600}}), options("gpt-4o-transcribe")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "OpenAI API: invalid API key: revoked");
    EXPECT_TRUE(rig.waits.empty());
}
