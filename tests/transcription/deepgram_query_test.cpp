/*
 * Checks how transcription options become Deepgram query parameters, and where the API key comes
 * from. The function deepgram_listen_url builds an ordered list of pairs from the options and two
 * switches and puts the extras of the request kind at the end; the stream URL and the form-encoded
 * batch query are then two ways of writing such a list. Vocabulary terms that cannot be sent are
 * left out and reported in the log, so the tests capture the log along with the pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "transcription/deepgram/listen_query.hpp"

using namespace parlox;
using namespace parlox::transcription;
using parlox::testing::env_of;
using parlox::testing::LogCapture;

namespace {

TranscribeOptions query_options(std::string model, std::string language, std::vector<std::string> vocabulary = {}) {
    TranscribeOptions o;
    o.model = std::move(model);
    o.language = std::move(language);
    o.vocabulary = std::move(vocabulary);
    return o;
}

// Keeps the log lines that mention keyterms and cuts each after its first ": ", so the expected
// texts need no log prefix.
std::vector<std::string> keyterm_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& m : logs.messages()) {
        if (m.find("keyterm") != std::string::npos) out.push_back(m.substr(m.find(": ") + 2));
    }
    return out;
}

// The same pairs as each request kind writes them: the stream URL with its
// own extras, the batch query (form encoding) with the paragraphs extra.
TEST(DeepgramQuery, PairsInOrderAsStreamUrlAndBatchQuery) {
    struct Case {
        std::string name;
        TranscribeOptions options;
        bool smart_format;
        bool numerals;
        std::string stream_url;
        std::string batch_query;
        std::vector<std::string> lines;
    };
    // The stream's own extras, which follow the keyterms in the URL.
    const std::string tail = "&encoding=linear16&sample_rate=16000&channels=1&interim_results=false";
    const std::vector<Case> cases = {
        {"auto is multi; two short terms",
         query_options("nova-3", "auto", {"alpha", "beta"}), true, false,
         "wss://api.deepgram.com/v1/listen?model=nova-3&language=multi&smart_format=true&keyterm=alpha&keyterm=beta" +
             tail,
         "model=nova-3&language=multi&smart_format=true&keyterm=alpha&keyterm=beta&paragraphs=true",
         {}},
        {"other languages unchanged; numerals only when on",
         query_options("nova-3", "Auto"), false, true,
         "wss://api.deepgram.com/v1/listen?model=nova-3&language=Auto&smart_format=false&numerals=true" + tail,
         "model=nova-3&language=Auto&smart_format=false&numerals=true&paragraphs=true", {}},
        {"empty language", query_options("nova-3", ""), true, false,
         "wss://api.deepgram.com/v1/listen?model=nova-3&language=&smart_format=true" + tail,
         "model=nova-3&language=&smart_format=true&paragraphs=true", {}},
        {"two-word and accented terms, each writing its own way",
         query_options("nova-3-general", "en", {"  a b ", "\xC3\xA9", "   "}), true, true,
         "wss://api.deepgram.com/v1/listen?model=nova-3-general&language=en&smart_format=true&numerals=true"
         "&keyterm=a%20b&keyterm=%C3%A9" + tail,
         "model=nova-3-general&language=en&smart_format=true&numerals=true&keyterm=a+b&keyterm=%C3%A9&paragraphs=true",
         {}},
        {"flux takes terms", query_options("flux-general-en", "en", {"x~y"}), true, false,
         "wss://api.deepgram.com/v1/listen?model=flux-general-en&language=en&smart_format=true&keyterm=x~y" + tail,
         "model=flux-general-en&language=en&smart_format=true&keyterm=x%7Ey&paragraphs=true", {}},
        {"nova-2 sends no terms and says so", query_options("nova-2", "en", {"a", " ", "b", "c d"}), true, false,
         "wss://api.deepgram.com/v1/listen?model=nova-2&language=en&smart_format=true" + tail,
         "model=nova-2&language=en&smart_format=true&paragraphs=true",
         {"model nova-2 does not support keyterm prompting \u2014 ignoring 3 vocabulary term(s)"}},
        {"nova-2 with nothing to ignore", query_options("nova-2", "en", {"  "}), true, false,
         "wss://api.deepgram.com/v1/listen?model=nova-2&language=en&smart_format=true" + tail,
         "model=nova-2&language=en&smart_format=true&paragraphs=true", {}},
        {"the prefix test counts case", query_options("Nova-3", "en", {"a"}), true, false,
         "wss://api.deepgram.com/v1/listen?model=Nova-3&language=en&smart_format=true" + tail,
         "model=Nova-3&language=en&smart_format=true&paragraphs=true",
         {"model Nova-3 does not support keyterm prompting \u2014 ignoring 1 vocabulary term(s)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const auto stream = deepgram_listen_url(c.options, c.smart_format, c.numerals, deepgram_stream_extras());
        // The two writings differ in their escapes: the stream URL has a%20b and leaves ~ alone,
        // the form encoding has a+b and %7E.
        EXPECT_EQ(deepgram_stream_url(kDeepgramHost, stream), c.stream_url);
        const auto batch = deepgram_listen_url(c.options, c.smart_format, c.numerals, deepgram_transcribe_extras(true));
        EXPECT_EQ(net::form_encode(batch), c.batch_query);
        // The pairs are built once for the stream and once for the batch, and each build logs the
        // warning, so each expected line appears twice.
        std::vector<std::string> twice;
        for (const auto& l : c.lines) twice.insert(twice.end(), {l, l});
        EXPECT_EQ(keyterm_lines(logs), twice);
    }
}

// The 250 terms have five bytes and one word each. The first 200 come to 1000 bytes and 200 words,
// below the other two limits, so the term count is what cuts here.
TEST(DeepgramQuery, VocabularyBeyondTheLimitsIsCutAndReported) {
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 250; ++i) vocabulary.push_back(fmt::format("t{:04}", i));
    // A blank term among the first 200 must neither take a place nor be counted: the message says
    // 250, not 251.
    vocabulary.insert(vocabulary.begin() + 10, "    ");
    LogCapture logs;
    const auto pairs = deepgram_listen_url(query_options("nova-3", "en", vocabulary), true, false, {{"x", "1"}});
    // The 3 leading pairs are model, language and smart_format, then come 200 keyterms and the one
    // extra.
    ASSERT_EQ(pairs.size(), 3u + 200u + 1u);
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"keyterm", "t0000"}));
    // Index 202 is 3 + 199, so it holds the 200th term. Had the blank used a place, t0198 would
    // stand here.
    EXPECT_EQ(pairs[202], (std::pair<std::string, std::string>{"keyterm", "t0199"}));
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"x", "1"}));
    EXPECT_EQ(keyterm_lines(logs),
              (std::vector<std::string>{"vocabulary exceeds the Deepgram keyterm limits (4096 bytes / 200 terms / 300 "
                                        "words) \u2014 sending 200 of 250 term(s)"}));
}

// Speaker separation adds diarize_model unless the model name begins with "whisper" in lower case.
// The test is case-sensitive, so "Whisper" still gets the pair.
TEST(DeepgramQuery, ExtrasOfEachRequestKind) {
    using Pairs = net::QueryPairs;
    EXPECT_EQ(deepgram_transcribe_extras(false), Pairs{});
    EXPECT_EQ(deepgram_transcribe_extras(true), (Pairs{{"paragraphs", "true"}}));
    struct Case {
        std::string model;
        bool diarize;
        Pairs extras;
    };
    const std::vector<Case> cases = {
        {"nova-3", false, {{"utterances", "true"}}},
        {"nova-3", true, {{"utterances", "true"}, {"diarize_model", "latest"}}},
        {"whisper-large", true, {{"utterances", "true"}}},
        {"Whisper", true, {{"utterances", "true"}, {"diarize_model", "latest"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        TranscribeOptions o = query_options(c.model, "en");
        o.diarize = c.diarize;
        EXPECT_EQ(deepgram_utterance_extras(o), c.extras);
    }
    // The host may carry a port, which is kept as given behind the https scheme.
    EXPECT_EQ(deepgram_batch_url("127.0.0.1:8443"), "https://127.0.0.1:8443/v1/listen");
}

// The backend's own key wins, and an empty one passes the choice on to the environment. That value
// is taken untouched: " env " keeps its blanks, and a variable set to an empty string is returned
// as a key, not as an error. An unset variable and one that is not valid UTF-8, such as the byte
// FF, give the same error.
TEST(DeepgramQuery, KeyFromTheBackEndThenTheEnvironmentAsItIs) {
    const std::string missing =
        "no Deepgram API key configured \u2014 set PARLOX_DEEPGRAM_API_KEY or add [deepgram] to config.toml";
    struct Case {
        std::string own;
        parlox::testing::EnvMap env;
        std::optional<std::string> key;  // none: the error
    };
    const std::vector<Case> cases = {
        {"own", {{"PARLOX_DEEPGRAM_API_KEY", "env"}}, "own"},
        {"", {{"PARLOX_DEEPGRAM_API_KEY", " env "}}, " env "},
        {"", {{"PARLOX_DEEPGRAM_API_KEY", ""}}, ""},
        {"", {}, std::nullopt},
        {"", {{"PARLOX_DEEPGRAM_API_KEY", "\xFF"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own + "/" + (c.key ? *c.key : "none"));
        auto key = resolve_deepgram_key(c.own, env_of(c.env));
        if (c.key) {
            ASSERT_TRUE(key);
            EXPECT_EQ(*key, *c.key);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().full_text(), missing);
        }
    }
}

}  // namespace
