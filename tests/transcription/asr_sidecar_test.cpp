/*
 * Drives the sidecar backend against local HTTP servers and checks what it sends, how it reads
 * answers and how it sorts failures. Many tests build a SidecarRig, script replies on its fake
 * server, run a transcription to its end and then inspect the result, the recorded requests and
 * the log. Timed transcription has memory: the backend's request state starts at 0 and moves as
 * answers show what the server can do, so the order of replies and calls within a test matters.
 * The last test sets a broken upload against a refused connection.
 */
#include <gtest/gtest.h>

#include "http_backend_fixture.hpp"
#include "net/http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "transcription/asr_sidecar.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace parlox::transcription::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::RawHttpServer;

namespace {

// The server is declared before the backend because the backend's initializer asks it for its URL.
// Members are destroyed in reverse order, so the server also outlives the backend.
struct SidecarRig : BackendRig {
    FakeHttpServer server;
    AsrSidecarBackend backend{server.url("/transcribe"), std::nullopt, deps()};
};

const std::string kTwoTimedSegments =
    R"({"segments": [{"start": 0, "end": 1, "text": "a"}, {"start": 1, "end": 2, "text": "b"}]})";

std::string field(const FakeHttpServer::Request& r, std::size_t i) { return part_list(r).at(i); }

}  // namespace

TEST(AsrSidecar, PlainRequestsCarryHotwordsAndNoKeyHeaderWithoutAKey) {
    SidecarRig rig;
    rig.server.reply_with(reply(200, R"({"text": " heard "})"));
    auto text = rig.run(rig.backend.transcribe(loud_wav(1600), options("vv", "auto", "Parlox, sway")));
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, "heard");
    const auto r = rig.server.requests().at(0);
    EXPECT_EQ(r.path, "/transcribe");
    EXPECT_FALSE(r.header("Authorization"));
    // The full list pins the order and shows that language "auto" sends no language part, while
    // the comma-separated vocabulary goes out as one hotwords part.
    EXPECT_EQ(part_list(r), (std::vector<std::string>{"file:audio.wav:audio/wav", "model=vv", "hotwords=Parlox, sway"}));

    // The key is trimmed before use: two blanks count as no key, and " s3cret " becomes "Bearer
    // s3cret".
    for (const auto& [key, header] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"  ", std::nullopt}, {" s3cret ", "Bearer s3cret"}}) {
        AsrSidecarBackend keyed(rig.server.url("/transcribe"), key, rig.deps());
        ASSERT_TRUE(rig.run(keyed.transcribe(loud_wav(1600), options("vv"))));
        EXPECT_EQ(rig.server.requests().back().header("Authorization"), header);
    }
}

// Slashes are cut at the very end of the string. "/transcribe/?x=1" ends in 1, so the slash before
// the query stays, and a fragment works the same way. An input of slashes alone comes back whole
// instead of being emptied.
TEST(AsrSidecar, TrailingSlashesAreCutUnlessAQueryFollows) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8765/transcribe///", "http://127.0.0.1:8765/transcribe"},
        {"http://127.0.0.1:8765/transcribe/?x=1", "http://127.0.0.1:8765/transcribe/?x=1"},
        {"http://127.0.0.1:8765/t/#f", "http://127.0.0.1:8765/t/#f"},
        {"///", "///"},
        {"http://127.0.0.1:8765/transcribe", "http://127.0.0.1:8765/transcribe"},
    };
    for (const auto& [url, target] : cases) EXPECT_EQ(sidecar_target_url(url), target) << url;

    BackendRig rig;
    FakeHttpServer server;
    server.reply_with(reply(200, R"({"text": "x"})"));
    const std::string base = server.url("");
    const std::string with_user = "http://u:p@" + base.substr(std::string("http://").size()) + "/transcribe//";
    AsrSidecarBackend backend(with_user, std::nullopt, rig.deps());
    LogCapture logs;
    ASSERT_TRUE(rig.run(backend.transcribe(loud_wav(1600), options("m"))));
    EXPECT_EQ(server.requests().at(0).path, "/transcribe");
    EXPECT_TRUE(logs.contains("trimmed trailing slashes from ASR sidecar URL: " + base + "/transcribe\n") ||
                logs.contains("trimmed trailing slashes from ASR sidecar URL: " + base + "/transcribe"));
    EXPECT_FALSE(logs.contains("u:p@"));

    // A blank URL does not fail at construction; the error comes out of the transcribe call.
    AsrSidecarBackend blank("  ", std::nullopt, rig.deps());
    EXPECT_EQ(rig.run(blank.transcribe(loud_wav(1600), options("m"))).error().full_text(),
              "no ASR sidecar URL configured");
}

// `error` is looked at first, as a string or as an object with a `message`. A null or absent
// `error` passes the choice on to `detail`, which is written as compact JSON when it is not a
// string, and a fixed text stands in when both are absent. An `error` of another shape, such as
// true or [1], gives no message even if `detail` is there.
TEST(AsrSidecar, ErrorMessagesFromTheAnswer) {
    struct Case {
        std::string body;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {R"({"error": "out of memory"})", "out of memory"},
        {R"({"error": {"message": "bad audio", "code": 3}})", "bad audio"},
        {R"({"error": {"code": 3}})", std::nullopt},
        {R"({"error": null, "detail": "field required"})", "field required"},
        {R"({"detail": [ {"loc": ["body", "file"]}, 1 ]})", R"([{"loc":["body","file"]},1])"},
        {R"({"detail": {"why": "x"}})", R"({"why":"x"})"},
        {R"({})", "unknown sidecar error"},
        {R"({"error": true})", std::nullopt},
        {R"({"error": [1], "detail": "ignored"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = parse_sidecar_error(c.body);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(sidecar_error_message(*parsed), c.message);
    }
    EXPECT_FALSE(parse_sidecar_error("Internal Server Error"));
}

// The status decides the marks: 400 and 422 carry BadRequest, 503 carries RetryableHttpError, 500
// and 404 neither. The text after the status is the extracted message, or the raw body when there
// is none: {"error": 5} parses but yields no message, and "busy" is not JSON.
TEST(AsrSidecar, FailedAnswersAreSorted) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool bad_request;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {400, R"({"error": {"message": "no wav"}})", "ASR sidecar error (400): no wav", true, false},
        {422, R"({"detail": "x"})", "ASR sidecar error (422): x", true, false},
        {500, R"({"error": 5})", R"(ASR sidecar error (500): {"error": 5})", false, false},
        {503, "busy", "ASR sidecar error (503): busy", false, true},
        {404, "Not Found", "ASR sidecar error (404): Not Found", false, false},
    };
    SidecarRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        rig.server.queue(reply(c.status, c.body));
        auto r = rig.run(rig.backend.transcribe(loud_wav(1600), options("m")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_text(), c.message);
        EXPECT_EQ(r.error().find_detail<BadRequest>() != nullptr, c.bad_request);
        EXPECT_EQ(r.error().find_detail<RetryableHttpError>() != nullptr, c.retryable);
    }
}

// The server's text reaches the error in three ways here: through `detail`, as a raw body that is
// not JSON, and through the nested message. The key has to be masked in each.
TEST(AsrSidecar, AnErrorBodyThatRepeatsTheKeyNeverShowsIt) {
    SidecarRig rig;
    AsrSidecarBackend keyed(rig.server.url("/transcribe"), std::string("sk-side-91827"), rig.deps());
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {500, R"({"detail": "rejected headers: Authorization: Bearer sk-side-91827"})"},
             {503, "proxy error; request had Authorization: Bearer sk-side-91827"},
             {422, R"({"error": {"message": "bad key sk-side-91827"}})"}}) {
        SCOPED_TRACE(body);
        rig.server.queue(reply(status, body));
        LogCapture logs("debug");
        auto r = rig.run(keyed.transcribe(loud_wav(1600), options("m")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_text().find("sk-side-91827"), std::string::npos) << r.error().full_text();
        // The mask itself must appear; otherwise an error that dropped the server's text
        // altogether would pass too.
        EXPECT_NE(r.error().full_text().find("***"), std::string::npos) << r.error().full_text();
        EXPECT_FALSE(logs.contains("sk-side-91827"));
    }
}

// A timed call starts with the richest request and steps down on a 400 or 422. The second try is
// accepted here, so the backend keeps state 2, verbose_json without granularities.
TEST(AsrSidecar, LearnsTheRequestKindFromRefusals) {
    SidecarRig rig;
    rig.server.queue(reply(422, R"({"detail": "timestamp_granularities not supported"})"));
    rig.server.queue(reply(200, kTwoTimedSegments));
    LogCapture logs;
    auto r = rig.run(rig.backend.transcribe_timed(loud_wav(16000), options("vv", "en", "terms")));
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(rig.backend.recording_request_state(), 2);
    EXPECT_TRUE(logs.contains("ASR sidecar refused verbose_json with segment and word timestamps (ASR sidecar error "
                              "(422): timestamp_granularities not supported); asking with verbose_json without "
                              "timestamp granularities"));
    EXPECT_TRUE(logs.contains("ASR sidecar: recording chunks ask for verbose_json without timestamp granularities, "
                              "since it refused timestamp granularities with HTTP 400 or 422"));
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(part_list(requests[0]),
              (std::vector<std::string>{"file:audio.wav:audio/wav", "model=vv", "response_format=verbose_json",
                                        "timestamp_granularities[]=segment", "timestamp_granularities[]=word",
                                        "language=en", "hotwords=terms"}));
    EXPECT_EQ(part_list(requests[1]), (std::vector<std::string>{"file:audio.wav:audio/wav", "model=vv",
                                                                 "response_format=verbose_json", "language=en",
                                                                 "hotwords=terms"}));

    // The next chunk asks with the learnt kind straight away.
    rig.server.queue(reply(200, kTwoTimedSegments));
    ASSERT_TRUE(rig.run(rig.backend.transcribe_timed(loud_wav(16000), options("vv"))));
    EXPECT_EQ(field(rig.server.requests().at(2), 2), "response_format=verbose_json");
    // The four parts are file, model, response_format and language; this call gives no vocabulary,
    // so there are no hotwords.
    EXPECT_EQ(part_list(rig.server.requests().at(2)).size(), 4u);
}

// The three refusals use up the three kinds in turn: verbose_json with granularities, verbose_json
// alone, then the plain request. Nothing simpler is left, so the last answer becomes the error.
TEST(AsrSidecar, ARefusalOfThePlainKindEndsTheCall) {
    SidecarRig rig;
    rig.server.queue(reply(400, R"({"error": "no"})"));
    rig.server.queue(reply(422, R"({"error": "no"})"));
    rig.server.queue(reply(400, R"({"error": "still no"})"));
    auto r = rig.run(rig.backend.transcribe_timed(loud_wav(16000), options("vv")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "ASR sidecar error (400): still no");
    EXPECT_EQ(rig.server.requests().size(), 3u);
    // Refusals without a final success teach nothing, so the next chunk starts from the richest
    // kind again.
    EXPECT_EQ(rig.backend.recording_request_state(), 0);
}

// One 45.5 s segment without words cannot place its text, so that answer is dropped and the audio
// is sent again phrase by phrase as plain requests. The queued reply is used first; the standing
// one answers the phrases.
TEST(AsrSidecar, CoarseTimingsSwitchToPhrasesForGood) {
    SidecarRig rig;
    rig.server.queue(reply(200, R"({"segments": [{"start": 0, "end": 45.5, "text": "long"}]})"));
    rig.server.reply_with(reply(200, R"({"text": "phrase"})"));
    LogCapture logs;
    // One phrase of speech: frames 2 to 9.
    std::vector<std::int16_t> s(32'000, 0);
    // At 16 kHz the loud samples 3200 to 15999 cover 200 to 1000 ms, which is frames 2 to 9 of
    // 1600 samples each.
    for (std::size_t i = 3200; i < 16'000; ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
    const auto wav = *audio::encode_wav(s);
    auto r = rig.run(rig.backend.transcribe_timed(wav, options("vv")));
    ASSERT_TRUE(r) << r.error().full_text();
    // The phrase gets a 100 ms margin on both sides: 200 - 100 = 100 and 1000 + 100 = 1100. The
    // times come from the audio, since the plain answer has none.
    EXPECT_EQ(*r, (std::vector<Segment>{{100, 1100, "phrase", std::nullopt, std::nullopt}}));
    EXPECT_EQ(rig.backend.recording_request_state(), 4);
    EXPECT_TRUE(logs.contains("ASR sidecar returned a 45 s segment without word timings, too coarse to place its text "
                              "(asked for verbose_json with segment and word timestamps); transcribing recording chunks "
                              "phrase by phrase"));
    ASSERT_EQ(rig.server.requests().size(), 2u);
    EXPECT_EQ(part_list(rig.server.requests()[1]).size(), 3u);  // file, model, language: the plain kind

    // In state 4 the second call skips the timed request and adds a single plain one, three in
    // total.
    ASSERT_TRUE(rig.run(rig.backend.transcribe_timed(wav, options("vv"))));
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(part_list(requests[2]).size(), 3u);
}

// Text without times and segments that cannot be read both lead to phrases and state 4. A blank
// text ends with zero segments. Segments of about 50 s are kept when they carry speakers, although
// 45.5 s without them is too coarse above. A lone 5 s segment is kept as well, but leaves the
// state at 0.
TEST(AsrSidecar, TimedAnswersWithoutUsableTimings) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::size_t> segments;  // none: the chunk went phrase by phrase
        std::uint8_t state;
    };
    const std::vector<Case> cases = {
        {"text alone", R"({"text": "just text"})", std::nullopt, 4},
        {"a blank text is an empty result", R"({"text": "  "})", 0, 0},
        {"long segments with speakers are fine", R"({"segments": [{"start": 0, "end": 50, "text": "a", "speaker": 1}, {"start": 50, "end": 99, "text": "b", "speaker": 2}]})", 2, 1},
        {"one segment without words teaches nothing", R"({"segments": [{"start": 0, "end": 5, "text": "a"}]})", 1, 0},
        {"unreadable", R"({"segments": [{"text": "no times"}]})", std::nullopt, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, since a learnt state would change the first request of the
        // next one.
        SidecarRig rig;
        rig.server.queue(reply(200, c.body));
        rig.server.reply_with(reply(200, R"({"text": ""})"));
        auto r = rig.run(rig.backend.transcribe_timed(loud_wav(16000), options("vv")));
        ASSERT_TRUE(r) << r.error().full_text();
        if (c.segments) {
            EXPECT_EQ(r->size(), *c.segments);
            EXPECT_EQ(rig.server.requests().size(), 1u);
        } else {
            EXPECT_GT(rig.server.requests().size(), 1u);
        }
        EXPECT_EQ(rig.backend.recording_request_state(), c.state);
    }
}

// A connection lost during the upload may mean that this very audio brings the sidecar down, so it
// is sent once. A refused port means that nothing was received, so trying again can help.
TEST(AsrSidecar, ACrashDuringTheUploadIsNotRetriedARefusedPortIs) {
    BackendRig rig;
    RawHttpServer crashing({.mode = RawHttpServer::Mode::ResetAfter, .reset_after = 4096});
    AsrSidecarBackend backend(crashing.url("/transcribe"), std::nullopt, rig.deps());
    // 160000 samples of 16 bits are about 320000 bytes, far beyond the 4096 after which the server
    // resets, so the break falls within the upload.
    const auto wav = loud_wav(160'000);
    const auto opts = options("vv");  // the calls borrow it
    // Called anew for each try. It captures wav and the options by reference, so both must outlive
    // the retry run.
    auto attempt = [&] { return backend.transcribe(wav, opts); };
    auto r = rig.run(retry_transcription(attempt, rig.deps().sleep));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full_text().starts_with(
        "the ASR sidecar closed the connection while handling the request, so it likely crashed on this audio; not "
        "sent again: "))
        << r.error().full_text();
    EXPECT_EQ(crashing.captured().size(), 1u);
    // The rig collects the pauses that the retry loop asks for. Both halves share the list, so it
    // must be empty here for the later comparison to hold.
    EXPECT_TRUE(rig.waits.empty());

    AsrSidecarBackend nobody("http://127.0.0.1:" + std::to_string(net::testing::closed_port()) + "/transcribe",
                             std::nullopt, rig.deps());
    auto again = [&] { return nobody.transcribe(wav, opts); };
    auto refused = rig.run(retry_transcription(again, rig.deps().sleep));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find_detail<NetworkUnavailable>(), nullptr) << refused.error().full_text();
    EXPECT_EQ(rig.waits, (std::vector<Wait>{5s, 15s, 30s, 60s}));
}
