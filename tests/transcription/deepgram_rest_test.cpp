/*
 * Drives the Deepgram REST backend against a local HTTPS server and checks both directions: what a
 * transcription call uploads, and how the answer turns into text, timed segments or an error. A
 * test sets up a reply first, then runs the backend's task through the rig, and last reads the
 * requests the server recorded. The rig holds the certificate authority, the server and the
 * dependencies together, so the backend trusts the server only when it is built from the rig's TLS
 * dependencies. The segment test needs no server and hands JSON straight to the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_backend_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "transcription/deepgram/rest.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace parlox::transcription::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::TestCa;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A Deepgram stand-in over HTTPS, trusted through the test CA only.
struct DeepgramRig : BackendRig {
    // Must stay declared before the server, because members are built in declaration order and the
    // server's initializer calls ca.server().
    TestCa ca;
    FakeHttpServer server{ca.server()};

    // Adds the CA file to the base dependencies. Plain deps() leaves it out, which the certificate
    // test at the end relies on to be refused.
    HttpBackendDeps tls_deps(parlox::testing::EnvMap env = {}) {
        HttpBackendDeps d = deps(parlox::testing::env_of(std::move(env)));
        d.ca_file = ca.ca_file();
        return d;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    // Empty switches, the key "k" and the real FLAC encoder are the defaults, so a test names just
    // what it varies. The key shows up in requests as "Token k".
    DeepgramBackend backend(DeepgramSwitches switches = {}, std::string key = "k", FlacEncoder encoder = wav_to_flac) {
        return DeepgramBackend(std::move(key), switches, tls_deps(), host(), std::move(encoder));
    }
};

// Both arguments are raw JSON, not plain text: a transcript has to bring its own quotes, and
// paragraphs_json may be an object or null. An empty paragraphs_json leaves the field out
// altogether, which differs from sending null.
std::string batch_reply(std::string transcript, std::string paragraphs_json = "") {
    std::string alt = R"({"transcript": )" + transcript;
    if (!paragraphs_json.empty()) alt += R"(, "paragraphs": )" + paragraphs_json;
    // The closing run ends, in order, the alternative, the alternatives list, the channel, the
    // channels list, the results and the whole object.
    return R"({"results": {"channels": [{"alternatives": [)" + alt + "}]}]}}";
}

// Runs one plain and one timed call on the same rig, then compares the two recorded requests. The
// plain call uploads the WAV bytes untouched, the timed one uploads FLAC.
TEST(DeepgramRest, UploadsTheRawAudioWithTokenTypeAndQuery) {
    DeepgramRig rig;
    auto backend = rig.backend({.smart_format = true, .numerals = true, .paragraphs = false});
    rig.server.reply_with(reply(200, batch_reply(R"("  hello there ")")));
    const auto wav = loud_wav(16000);
    // For this model the language "auto" is expected to go out as language=multi.
    TranscribeOptions o = options("nova-3", "auto");
    // One term has a space and the other is the two UTF-8 bytes of an accented letter, so both
    // have to survive the encoding of the query string.
    o.vocabulary = {"a b", "\xC3\xA9"};
    auto text = rig.run(backend.transcribe(wav, o));
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, "hello there");

    // An utterances list that is present but empty is a success with no segments.
    rig.server.reply_with(reply(200, R"({"results": {"utterances": []}})"));
    // Set after the first call has finished, so diarize_model may appear in the second query but
    // not in the first.
    o.diarize = true;
    auto timed = rig.run(backend.transcribe_timed(wav, o));
    ASSERT_TRUE(timed) << timed.error().full_text();
    EXPECT_TRUE(timed->empty());

    const auto seen = rig.server.requests();
    // Has to be an ASSERT, since seen[0] and seen[1] are indexed below.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/listen");
        EXPECT_EQ(r.header("Authorization"), "Token k");
        // No multipart parts: the request body is the audio itself, and the options travel in the
        // query.
        EXPECT_TRUE(r.parts.empty());
    }
    EXPECT_EQ(seen[0].header("Content-Type"), "audio/wav");
    EXPECT_EQ(seen[0].body, std::string(wav.begin(), wav.end()));
    // The fake sorts the decoded pairs by key.
    EXPECT_EQ(seen[0].query, (Pairs{{"keyterm", "a b"}, {"keyterm", "\xC3\xA9"}, {"language", "multi"},
                                    {"model", "nova-3"}, {"numerals", "true"}, {"smart_format", "true"}}));
    EXPECT_EQ(seen[1].header("Content-Type"), "audio/flac");
    // A FLAC stream begins with these four bytes, so this checks the content and not just the
    // header's claim.
    EXPECT_TRUE(seen[1].body.starts_with("fLaC"));
    EXPECT_EQ(seen[1].query, (Pairs{{"diarize_model", "latest"}, {"keyterm", "a b"}, {"keyterm", "\xC3\xA9"},
                                    {"language", "multi"}, {"model", "nova-3"}, {"numerals", "true"},
                                    {"smart_format", "true"}, {"utterances", "true"}}));
}

// Paragraph text replaces the plain transcript only if the switch is on and the text holds more
// than whitespace.
TEST(DeepgramRest, ParagraphsWhenAskedForAndNotBlank) {
    struct Case {
        bool paragraphs;
        std::string body;
        std::string text;
    };
    // The first case trims the outer whitespace but keeps the blank line between paragraphs. Blank
    // text, null and a missing field then fall back to "plain". In the last case the reply does
    // carry paragraphs, yet they are ignored because the switch is off.
    const std::vector<Case> cases = {
        {true, batch_reply(R"("plain")", R"({"transcript": "\n First.\n\nSecond. \n"})"), "First.\n\nSecond."},
        {true, batch_reply(R"("plain")", R"({"transcript": "  \n "})"), "plain"},
        {true, batch_reply(R"("plain")", "null"), "plain"},
        {true, batch_reply(R"("plain")"), "plain"},
        {false, batch_reply(R"("plain")", R"({"transcript": "para"})"), "plain"},
    };
    DeepgramRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto backend = rig.backend({.paragraphs = c.paragraphs});
        rig.server.queue(reply(200, c.body));
        auto text = rig.run(backend.transcribe(loud_wav(1600), options("nova-3")));
        ASSERT_TRUE(text) << text.error().full_text();
        EXPECT_EQ(*text, c.text);
        // The rig is shared by the loop, so the request of this case is the last one recorded.
        const auto query = rig.server.requests().back().query;
        const bool asked = std::find(query.begin(), query.end(), std::pair<std::string, std::string>{"paragraphs", "true"}) !=
                           query.end();
        EXPECT_EQ(asked, c.paragraphs);
    }
}

TEST(DeepgramRest, EmptyTranscriptsWarnAndAnswerNothing) {
    DeepgramRig rig;
    auto backend = rig.backend();
    // Three ways to have no text: no channel, no alternative, and a transcript of nothing but
    // whitespace. They count as success with an empty string, not as errors.
    for (const std::string& body : {std::string(R"({"results": {"channels": []}})"),
                                   std::string(R"({"results": {"channels": [{"alternatives": []}]}})"),
                                   batch_reply(R"(" \n ")")}) {
        SCOPED_TRACE(body);
        // Created anew for each body, so a warning logged for an earlier body cannot satisfy the
        // check for a later one.
        LogCapture logs;
        rig.server.queue(reply(200, body));
        auto text = rig.run(backend.transcribe(loud_wav(1600), options("nova-3")));
        ASSERT_TRUE(text) << text.error().full_text();
        EXPECT_EQ(*text, "");
        EXPECT_TRUE(logs.contains("WARN parloxd::transcription: Deepgram returned empty transcription"));
    }
    // An alternative that exists but lacks its transcript is a malformed answer and fails, unlike
    // the empty lists above.
    rig.server.queue(reply(200, R"({"results": {"channels": [{"alternatives": [{}]}]}})"));
    auto shapeless = rig.run(backend.transcribe(loud_wav(1600), options("nova-3")));
    ASSERT_FALSE(shapeless);
    EXPECT_NE(shapeless.error().full_text().find("missing field `transcript`"), std::string::npos);
}

// Checks the sentence, the status, the retry flag and the retry delay that a refused request
// leaves in its error.
TEST(DeepgramRest, FailedAnswersKeepTheirStatus) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool retryable;
    };
    const std::string json_error = R"({"err_code": "BAD", "err_msg": "nope"})";
    // A JSON body supplies code and message; other bodies are quoted as they came. For "{}" both
    // fields are empty, and the blank that separates them remains, hence the two spaces at the
    // end. Among the server errors 502, 520 and 524 may be retried but 501 may not. A 429 stays
    // retryable even when its body is not JSON.
    const std::vector<Case> cases = {
        {401, json_error, "Deepgram API: invalid API key: nope", false},
        {403, json_error, "Deepgram API: invalid API key: nope", false},
        {400, json_error, "Deepgram API error (400): BAD nope", false},
        {400, "{}", "Deepgram API error (400):  ", false},
        {502, "upstream down", "Deepgram API error (502): upstream down", true},
        {501, json_error, "Deepgram API error (501): BAD nope", false},
        {520, json_error, "Deepgram API error (520): BAD nope", true},
        {524, "<html>timeout</html>", "Deepgram API error (524): <html>timeout</html>", true},
        {429, json_error, "Deepgram API: rate limited: nope", true},
        {429, "slow", "Deepgram API error (429): slow", true},
    };
    DeepgramRig rig;
    auto backend = rig.backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The header goes out with every status, and expect_sorted is given the same seven seconds
        // below.
        rig.server.queue(reply(c.status, c.body, {{"Retry-After", "7"}}));
        auto r = rig.run(backend.transcribe(loud_wav(1600), options("nova-3")));
        ASSERT_FALSE(r);
        expect_sorted(r.error(), c.status, c.message, c.retryable, 7s);
    }
}

// A missing key and empty audio are both reported without a request reaching the server.
TEST(DeepgramRest, KeyIsResolvedBeforeAnythingIsSent) {
    DeepgramRig rig;
    rig.server.reply_with(reply(200, batch_reply(R"("x")")));
    // Building a backend with an empty key succeeds; the error appears once a transcription is
    // run.
    DeepgramBackend keyless("", {}, rig.tls_deps(), rig.host());
    auto none = rig.run(keyless.transcribe(loud_wav(1600), options("nova-3")));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_text(),
              "no Deepgram API key configured \u2014 set PARLOX_DEEPGRAM_API_KEY or add [deepgram] to config.toml");
    EXPECT_TRUE(rig.server.requests().empty());
    // The temporary backend lives to the end of the full expression, so it outlasts the task that
    // run() drives.
    auto empty = rig.run(rig.backend().transcribe({}, options("nova-3")));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full_text(), "cannot transcribe empty audio");
    EXPECT_TRUE(rig.server.requests().empty());

    // With an empty constructor argument the key comes from the environment, and it is the one
    // seen in the header.
    DeepgramBackend from_env("", {}, rig.tls_deps({{"PARLOX_DEEPGRAM_API_KEY", "env-key"}}), rig.host());
    ASSERT_TRUE(rig.run(from_env.transcribe(loud_wav(1600), options("nova-3"))));
    EXPECT_EQ(rig.server.requests().back().header("Authorization"), "Token env-key");
}

// A failed FLAC encoding costs upload size but not the transcription: the original WAV is sent and
// the reason is logged.
TEST(DeepgramRest, AFailingEncoderUploadsTheWav) {
    DeepgramRig rig;
    // Results with neither utterances nor channels are still accepted by the timed call.
    rig.server.reply_with(reply(200, R"({"results": {}})"));
    auto backend = rig.backend({}, "k", [](audio::ByteView, std::stop_token) -> Result<audio::Bytes> {
        return fail("encoder broke");
    });
    const auto wav = loud_wav(3200);
    LogCapture logs;
    auto timed = rig.run(backend.transcribe_timed(wav, options("nova-3")));
    ASSERT_TRUE(timed) << timed.error().full_text();
    const auto seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "audio/wav");
    EXPECT_EQ(seen[0].body, std::string(wav.begin(), wav.end()));
    EXPECT_TRUE(logs.contains("FLAC encoding failed, uploading WAV instead: encoder broke"));
    // The size follows from the input: 3200 samples of two bytes make 6400, plus the 44-byte WAV
    // header gives 6444.
    EXPECT_TRUE(logs.contains("bytes (audio/wav, WAV was 6444) to Deepgram REST API for utterances (model=nova-3, "
                              "speakers=false)"));
}

// Feeds answers to the parser directly, covering the conversion of times, speakers and words and
// the fallback to the first alternative.
TEST(DeepgramRest, UtterancesBecomeSegments) {
    using Words = std::optional<std::vector<Word>>;
    struct Case {
        std::string name;
        std::string body;
        std::vector<Segment> segments;
    };
    // Seconds become rounded milliseconds: 0.0004 gives 0 and 1.0625 gives 1063. A negative start
    // becomes 0, and an utterance ending before its start (2 to 1.5) ends at 2000. Blank
    // utterances are dropped, and a word without a speaker does not inherit one. The fallback runs
    // from the first word's start to the last word's end, here 1250 to 1200, without raising the
    // end. It applies only when the utterances field is absent, not when the list is empty.
    const std::vector<Case> cases = {
        {"milliseconds, speakers, words preferring punctuation",
         R"({"results": {"utterances": [
              {"start": 0.0004, "end": 1.0625, "transcript": " Hello there. ", "speaker": 2,
               "words": [{"word": "hello", "punctuated_word": "Hello", "start": -1, "end": 0.5, "speaker": 2},
                         {"word": "there", "start": 0.5, "end": 1.0625}]},
              {"start": 2, "end": 1.5, "transcript": "late", "speaker": 12},
              {"start": 3, "end": 4, "transcript": "  "},
              {"start": 5, "end": 6, "transcript": "none"}],
            "channels": [{"alternatives": [{"transcript": "ignored"}]}]}})",
         {{0, 1063, "Hello there.", "2", Words{{{0, 500, "Hello", "2"}, {500, 1063, "there", std::nullopt}}}},
          {2000, 2000, "late", "12", std::nullopt},
          {5000, 6000, "none", std::nullopt, std::nullopt}}},
        {"no utterances: the first alternative spans its words",
         R"({"results": {"channels": [{"alternatives": [
              {"transcript": " whole text ", "words": [{"word": "whole", "start": 1.25, "end": 1.5},
                                                       {"word": "text", "start": 1.5, "end": 1.2}]},
              {"transcript": "second"}]}]}})",
         {{1250, 1200, "whole text", std::nullopt, Words{{{1250, 1500, "whole", std::nullopt}, {1500, 1200, "text", std::nullopt}}}}}},
        {"no utterances and no words", R"({"results": {"channels": [{"alternatives": [{"transcript": "t"}]}]}})",
         {{0, 0, "t", std::nullopt, std::nullopt}}},
        {"no utterances, blank text", R"({"results": {"channels": [{"alternatives": [{"transcript": " "}]}]}})", {}},
        {"empty utterances do not fall back",
         R"({"results": {"utterances": [], "channels": [{"alternatives": [{"transcript": "t"}]}]}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto segments = utterances_to_segments(c.body);
        ASSERT_TRUE(segments) << segments.error().text();
        EXPECT_EQ(*segments, c.segments);
    }
    // Speaker numbers are read as unsigned, so a negative one fails the whole answer instead of
    // dropping the utterance.
    auto refused = utterances_to_segments(R"({"results": {"utterances": [{"start": 0, "end": 1, "speaker": -1}]}})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().full_text().find("expected u32"), std::string::npos);
}

TEST(DeepgramRest, AnUnknownCertificateAuthorityIsRefused) {
    DeepgramRig rig;
    // The base dependencies without the CA file, so the server's certificate has no trusted issuer
    // here.
    HttpBackendDeps untrusting = rig.deps();
    DeepgramBackend backend("k", {}, untrusting, rig.host());
    auto r = rig.run(backend.transcribe(loud_wav(1600), options("nova-3")));
    ASSERT_FALSE(r);
    // The cause is kept as a typed detail of the error, so a certificate failure can be recognised
    // without searching the message.
    const auto* failure = r.error().find_detail<net::HttpFailure>();
    ASSERT_NE(failure, nullptr) << r.error().full_text();
    EXPECT_TRUE(failure->certificate);
    // The handshake fails first, so neither the key nor the audio has been sent as a request.
    EXPECT_TRUE(rig.server.requests().empty());
}

}  // namespace
