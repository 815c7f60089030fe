// The speech back ends against scripted services on 127.0.0.1.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "tts/deepgram_aura.hpp"
#include "tts/openai_compat.hpp"

namespace parlox::tts {
namespace {

using namespace std::chrono_literals;
using parlox::testing::FakeHttpServer;

// A back end's answer read to its end, or the first error's text.
struct Heard {
    std::vector<std::string> chunks;
    std::optional<std::string> error;
};

class SpeechService : public ::testing::Test {
protected:
    TtsClientOptions options() const {
        TtsClientOptions o;
        o.env = parlox::testing::env_of({});
        return o;
    }
    OpenAiCompatTts speech_server(std::optional<std::string> key, bool stream = true, std::string format = "wav") {
        return OpenAiCompatTts({server_.url("/v1/audio/speech"), "kokoro", "af_heart", std::move(format),
                                std::move(key), stream},
                               options());
    }
    DeepgramAuraTts deepgram(std::string model = "aura-2-thalia-en", TtsClientOptions o = {}) {
        o.env = parlox::testing::env_of({});
        return DeepgramAuraTts("dg-key", std::move(model), o, server_.url("/v1/speak"));
    }

    Heard speak(const TtsBackend& backend, std::string text) {
        return rt_.block_on([&]() -> runtime::Task<Heard> {
            Heard heard;
            auto synthesis = backend.synthesize(text);
            auto stream = co_await std::move(synthesis);
            if (!stream) {
                heard.error = stream.error().text();
                co_return heard;
            }
            for (;;) {
                auto next = (*stream)->next_chunk();
                auto chunk = co_await std::move(next);
                if (!chunk) {
                    heard.error = chunk.error().text();
                    co_return heard;
                }
                if (!*chunk) co_return heard;
                heard.chunks.push_back(std::move(**chunk));
            }
        }());
    }
    FakeHttpServer server_;
    runtime::Runtime rt_;
};

FakeHttpServer::Reply answer(int status, std::string body, std::string type = "audio/wav") {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

TEST_F(SpeechService, TheRequestBodyKeepsItsOrderAndTheTextAsGiven) {
    struct Case {
        bool stream;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {true, R"({"model":"kokoro","voice":"af_heart","input":"  hello there ","response_format":"wav","stream":true})"},
             {false, R"({"model":"kokoro","voice":"af_heart","input":"  hello there ","response_format":"wav"})"}}) {
        SCOPED_TRACE(c.stream);
        server_.queue(answer(200, "RIFF"));
        auto backend = speech_server(std::nullopt, c.stream);
        const auto heard = speak(backend, "  hello there ");
        EXPECT_FALSE(heard.error) << *heard.error;
        const auto req = server_.requests().back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path, "/v1/audio/speech");
        EXPECT_EQ(req.body, c.expected);
        EXPECT_EQ(req.header("Content-Type"), "application/json");
    }
}

TEST_F(SpeechService, KeysGoAsBearerOrTokenAndNeverWithoutOne) {
    server_.reply_with(answer(200, "RIFF"));
    auto keyed = speech_server("sk-123");
    speak(keyed, "hi");
    EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer sk-123");
    auto keyless = speech_server("");
    speak(keyless, "hi");
    EXPECT_EQ(server_.requests().back().header("Authorization"), std::nullopt);
    auto aura = deepgram();
    speak(aura, " hi");
    const auto req = server_.requests().back();
    EXPECT_EQ(req.header("Authorization"), "Token dg-key");
    EXPECT_EQ(req.target, "/v1/speak?model=aura-2-thalia-en&encoding=linear16&container=wav");
    EXPECT_EQ(req.body, R"({"text":" hi"})");
}

TEST_F(SpeechService, TheDeepgramModelCannotAddToTheQuery) {
    server_.reply_with(answer(200, "RIFF"));
    auto aura = deepgram("aura&encoding=mulaw");
    speak(aura, "hi");
    EXPECT_EQ(server_.requests().back().target,
              "/v1/speak?model=aura%26encoding%3Dmulaw&encoding=linear16&container=wav");
}

TEST_F(SpeechService, ErrorAnswers) {
    struct Case {
        const char* name;
        bool deepgram;
        FakeHttpServer::Reply reply;
        std::string error;
    };
    const std::string json_error = R"({"error":{"message":"Rate limit reached","type":"tokens"}})";
    const std::vector<Case> cases = {
        {"a JSON error", false, answer(429, json_error, "application/json"), "TTS error (429): Rate limit reached"},
        {"a plain body", false, answer(500, "upstream exploded", "text/plain"), "TTS error (500): upstream exploded"},
        {"JSON without a message", false, answer(400, R"({"error":"bad"})", "application/json"),
         R"(TTS error (400): {"error":"bad"})"},
        {"Deepgram verbatim", true, answer(429, json_error, "application/json"),
         "Deepgram TTS error (429): " + json_error},
        // Read to 64 KiB; the message quotes its first 2 KiB.
        {"a long body is cut", false, answer(503, std::string(100'000, 'x'), "text/plain"),
         "TTS error (503): " + std::string(2048 - 17, 'x') + "\u2026 (63505 bytes more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.queue(c.reply);
        auto openai = speech_server("k");
        auto aura = deepgram();
        const auto heard = c.deepgram ? speak(aura, "hi") : speak(openai, "hi");
        EXPECT_EQ(heard.error, c.error);
    }
}

TEST_F(SpeechService, AnErrorBodyThatRepeatsTheKeyNeverShowsIt) {
    const std::string echo = "bad request; got Authorization: Bearer sk-speech-5521 and Token dg-key";
    for (bool aura_side : {false, true}) {
        SCOPED_TRACE(aura_side);
        server_.queue(answer(400, echo, "text/plain"));
        auto openai = speech_server("sk-speech-5521");
        auto aura = deepgram();
        const auto heard = aura_side ? speak(aura, "hi") : speak(openai, "hi");
        ASSERT_TRUE(heard.error);
        EXPECT_EQ(heard.error->find(aura_side ? "dg-key" : "sk-speech-5521"), std::string::npos) << *heard.error;
        EXPECT_NE(heard.error->find("***"), std::string::npos) << *heard.error;
    }
}

TEST_F(SpeechService, BlankTextSendsNothing) {
    auto openai = speech_server("k");
    auto aura = deepgram();
    for (const TtsBackend* b : {static_cast<const TtsBackend*>(&openai), static_cast<const TtsBackend*>(&aura)}) {
        EXPECT_EQ(speak(*b, " \t\n ").error, "cannot synthesize empty text");
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SpeechService, TimeLimitsEndASilentOrStalledService) {
    TtsClientOptions o = options();
    o.limits.headers = 300ms;
    o.limits.body_idle = 1s;
    {
        FakeHttpServer::Reply silent = answer(200, "RIFF");
        silent.silence = 5s;
        server_.queue(silent);
        OpenAiCompatTts backend({server_.url("/v1/audio/speech"), "m", "v", "wav", std::nullopt, true}, o);
        const auto started = std::chrono::steady_clock::now();
        const auto heard = speak(backend, "hi");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        ASSERT_TRUE(heard.error);
        EXPECT_EQ(*heard.error, "TTS request failed: " + server_.url("/v1/audio/speech") +
                                    " timed out after 300 ms without an answer");
    }
    {
        FakeHttpServer::Reply stalled = answer(200, "");
        stalled.chunks = {"RIFF", "more"};
        stalled.hold_after = 1;
        server_.queue(stalled);
        auto aura = deepgram("aura-2-thalia-en", o);
        const auto heard = speak(aura, "hi");
        EXPECT_EQ(heard.chunks, (std::vector<std::string>{"RIFF"}));
        ASSERT_TRUE(heard.error);
        EXPECT_TRUE(heard.error->starts_with("Deepgram TTS read body failed: ")) << *heard.error;
        server_.release();
    }
}

TEST_F(SpeechService, NoServiceIsARequestFailure) {
    const std::string url = "http://127.0.0.1:1/v1/audio/speech";
    OpenAiCompatTts backend({url, "m", "v", "wav", "secret-key-1", false}, options());
    const auto heard = speak(backend, "hi");
    ASSERT_TRUE(heard.error);
    EXPECT_TRUE(heard.error->starts_with("TTS request failed: could not connect to " + url)) << *heard.error;
    EXPECT_EQ(heard.error->find("secret-key-1"), std::string::npos);
}

TEST_F(SpeechService, AudioIsHandedOnAsItArrives) {
    // The second piece waits for release(): the first must be readable before.
    FakeHttpServer::Reply streamed = answer(200, "", "audio/l16;rate=16000;channels=1");
    streamed.chunks = {std::string("\x01\x02\x03\x04\x05", 5), std::string("\x06\x07", 2)};
    streamed.hold_after = 1;
    server_.queue(streamed);
    auto backend = speech_server(std::nullopt);
    Heard heard;
    rt_.block_on([&]() -> runtime::Task<void> {
        auto synthesis = backend.synthesize("hi");
        auto stream = co_await std::move(synthesis);
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        auto first = (*stream)->next_chunk();
        auto one = co_await std::move(first);
        EXPECT_TRUE(one && *one);
        if (one && *one) heard.chunks.push_back(**one);
        server_.release();
        auto second = (*stream)->next_chunk();
        auto two = co_await std::move(second);
        EXPECT_TRUE(two && *two);
        if (two && *two) heard.chunks.push_back(**two);
        auto third = (*stream)->next_chunk();
        auto end = co_await std::move(third);
        EXPECT_TRUE(end && !*end);
    }());
    ASSERT_EQ(heard.chunks.size(), 2u);
    EXPECT_EQ(heard.chunks[0].size(), 44u + 5u);
    EXPECT_EQ(heard.chunks[0].substr(0, 4), "RIFF");
    EXPECT_EQ(heard.chunks[0].substr(44), std::string("\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(heard.chunks[1], std::string("\x06\x07", 2));
}

TEST_F(SpeechService, AKeyForPlainHttpBeyondThisMachineIsWarnedOnce) {
    struct Case {
        std::string url;
        std::optional<std::string> key;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"http://tts.example:8880/v1/audio/speech?k=1", "k", true},
        {"http://tts.example:8880/v1/audio/speech", std::nullopt, false},
        {"https://tts.example/v1/audio/speech", "k", false},
        {"http://127.0.0.1:8880/v1/audio/speech", "k", false},
        {"http://localhost:8880/v1/audio/speech", "k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        parlox::testing::LogCapture log("warn");
        config::TtsConfig config;
        config.enabled = true;
        config.backend = "tts-sidecar";
        config.url = c.url;
        ASSERT_TRUE(create_tts_backend(config, c.key, options()));
        EXPECT_EQ(log.count("API key travels unencrypted"), c.warned ? 1u : 0u) << log.joined_messages();
        EXPECT_FALSE(log.contains("k=1"));
    }
}

}  // namespace
}  // namespace parlox::tts
