// The diarization sidecar: its answer read into turns, the turns cache, one
// exchange on the wire and the retries around it, against a local fake.
#include "recording/speakers/sidecar.hpp"

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "recording/store.hpp"
#include "util/file_bytes.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox::testing::FakeHttpServer;
using transcription::Wait;

TEST(SidecarAnswer, TurnsAreConvertedAndSorted) {
    struct Case {
        const char* body;
        std::vector<Turn> turns;
    };
    // Seconds become rounded milliseconds: 1.0005 s gives 1001, and 0.0004 s gives 0. A negative
    // start is raised to 0, and an end before its start is raised to the start, so 3.0 to 2.0
    // becomes 3000 to 3000. Labels are trimmed, and whole numbers become text, 2.0 as "2". Turns
    // are ordered by start; of two that start together, the one that ends first leads. In the last
    // body the outer array is the answer, the next its segments and the innermost one turn.
    const Case cases[] = {
        {R"({"segments": [{"start": 0.5, "end": 2.25, "speaker": " A "}, {"start": 0.0, "end": 0.5, "speaker": 0}]})",
         {{0, 500, "0"}, {500, 2250, "A"}}},
        {R"({"segments": [{"start": -1.2, "end": 0.0004, "speaker": "x"}]})", {{0, 0, "x"}}},
        {R"({"segments": [{"start": 3.0, "end": 2.0, "speaker": "x"}]})", {{3000, 3000, "x"}}},
        {R"({"segments": [{"start": 1.0005, "end": 2, "speaker": "x"}]})", {{1001, 2000, "x"}}},
        {R"({"segments": [{"start": 1, "end": 3, "speaker": "b"}, {"start": 1, "end": 2, "speaker": "a"}]})",
         {{1000, 2000, "a"}, {1000, 3000, "b"}}},
        {R"({"segments": [{"start": 0, "end": 1, "speaker": -2}, {"start": 1, "end": 2, "speaker": 2.0}]})",
         {{0, 1000, "-2"}, {1000, 2000, "2"}}},
        {R"({"segments": [], "model": "x"})", {}},
        {R"([[[1, 2, "array form"]]])", {{1000, 2000, "array form"}}},
    };
    for (const Case& c : cases) {
        auto turns = parse_turns_reply(c.body);
        ASSERT_TRUE(turns) << c.body << ": " << turns.error().full_text();
        EXPECT_EQ(*turns, c.turns) << c.body;
    }
}

TEST(SidecarAnswer, BadAnswersFailWithTheirReason) {
    struct Case {
        const char* body;
        std::string error;
    };
    // A label that is blank after trimming counts as no speaker, like null or an array. A number
    // must be whole, and 2^53 written as a float is refused although it is whole, since from there
    // on a double no longer tells neighbouring integers apart. The quoted body is trimmed, as the
    // one with the turns key shows.
    const Case cases[] = {
        {R"({"segments": [{"start": 0, "end": 1, "speaker": "   "}]})",
         R"(the diarization sidecar sent a turn without a speaker: "   ")"},
        {R"({"segments": [{"start": 0, "end": 1, "speaker": null}]})",
         "the diarization sidecar sent a turn without a speaker: null"},
        {R"({"segments": [{"start": 0, "end": 1, "speaker": [ 1, 2 ]}]})",
         "the diarization sidecar sent a turn without a speaker: [1,2]"},
        {R"({"segments": [{"start": 0, "end": 1, "speaker": 1.5}]})",
         "the diarization sidecar sent a speaker that is not an id: 1.5"},
        {R"({"segments": [{"start": 0, "end": 1, "speaker": 9007199254740992.0}]})",
         "the diarization sidecar sent a speaker that is not an id: 9007199254740992.0"},
        {"  {\"turns\": []}  ",
         R"(the diarization sidecar's answer is not {"segments": [...]}: {"turns": []}: missing field `segments`)"},
        {"", R"(the diarization sidecar's answer is not {"segments": [...]}: )"},
    };
    for (const Case& c : cases) {
        auto turns = parse_turns_reply(c.body);
        ASSERT_FALSE(turns) << c.body;
        // Only the start is compared, because for the empty body the parser's own reason follows
        // the expected text.
        EXPECT_TRUE(turns.error().full_text().starts_with(c.error)) << c.body << ": " << turns.error().full_text();
    }
    // The start of a long answer only.
    auto long_one = parse_turns_reply(std::string(500, 'x'));
    ASSERT_FALSE(long_one);
    // Of the 500 characters 120 are quoted. message() leaves out the parser's reason that
    // full_text() adds after it.
    EXPECT_EQ(long_one.error().message(),
              R"(the diarization sidecar's answer is not {"segments": [...]}: )" + std::string(120, 'x'));
}

TEST(SidecarLimits, TimeLimitSpeakersAndCarriedTurns) {
    // Twice the speech would be 200 s here, so the floor of 600 s applies; 400.5 s is past it and
    // gives 801 s.
    EXPECT_EQ(sidecar_timeout(100.0), 600.0);
    EXPECT_EQ(sidecar_timeout(400.5), 801.0);
    // The header takes 44 bytes and a second of 16-bit mono at 16 kHz takes 32000. A buffer
    // shorter than the header must give 0 and not wrap around in the unsigned subtraction.
    EXPECT_EQ(wav_speech_seconds(44), 0.0);
    EXPECT_EQ(wav_speech_seconds(10), 0.0);
    EXPECT_EQ(wav_speech_seconds(44 + 32000 * 3), 3.0);

    RecordingMeta both;
    both.tracks = {TrackMeta{TrackChannel::Mic}, TrackMeta{TrackChannel::System}};
    RecordingMeta mic_only;
    mic_only.tracks = {TrackMeta{TrackChannel::Mic}};
    // 0 stands for no hint.
    EXPECT_EQ(num_speakers_for_track(both, TrackChannel::System), 0u) << "unset";
    both.num_speakers = 3;
    mic_only.num_speakers = 3;
    // With two tracks the count goes to the system track and the mic gets no hint; a mic recorded
    // alone gets the count itself.
    EXPECT_EQ(num_speakers_for_track(both, TrackChannel::System), 3u);
    EXPECT_EQ(num_speakers_for_track(both, TrackChannel::Mic), 0u);
    EXPECT_EQ(num_speakers_for_track(mic_only, TrackChannel::Mic), 3u);

    // A turn over the silence between two pieces gives only what it covers.
    const std::vector<ChunkPiece> pieces = {{0, 16000, 16000}, {32000, 80000, 32000}};
    // Pieces are in samples at 16 kHz: chunk 0 to 1 s lies at 1 to 2 s of the track, and chunk 2
    // to 4 s at 5 to 7 s. The turn from 1 to 3 s touches only the second piece, over its first
    // second, which gives 5000 to 6000.
    EXPECT_EQ(carry_turns(std::vector<Turn>{{1000, 3000, "A"}}, pieces), (std::vector<Turn>{{5000, 6000, "A"}}));
    // This turn covers the last half second of the first piece and the first half second of the
    // second, so it is split in two under the same label.
    EXPECT_EQ(carry_turns(std::vector<Turn>{{500, 2500, "B"}}, pieces),
              (std::vector<Turn>{{1500, 2000, "B"}, {5000, 5500, "B"}}));
    EXPECT_TRUE(carry_turns(std::vector<Turn>{{1000, 2000, "gap"}}, pieces).empty());
}

TEST(TurnsCacheFile, FingerprintAndMisses) {
    parlox::testing::TempDir tmp;
    const fs::path cache_dir = tmp / "rec/.cache";
    // Only the parent is created; the save below has to make the cache directory itself.
    fs::create_directory(tmp / "rec");
    const std::vector<std::uint8_t> wav(100, 7);
    const TurnsCache base = diarization_fingerprint(cache_dir, TrackChannel::System, "http://h:1", 0, wav);
    EXPECT_EQ(base.file, cache_dir / "diarization-system.json");
    EXPECT_EQ(base.fingerprint.size(), 16u);
    EXPECT_EQ(diarization_fingerprint(cache_dir, TrackChannel::Mic, "http://h:1", 0, wav).file,
              cache_dir / "diarization-mic.json");
    std::vector<std::uint8_t> other = wav;
    other[50] = 8;
    // Each variant changes one input only: the URL, the speaker hint or a single byte of audio. If
    // one of them did not reach the fingerprint, turns made under other conditions would be
    // reused.
    for (const TurnsCache& changed : {diarization_fingerprint(cache_dir, TrackChannel::System, "http://h:2", 0, wav),
                                      diarization_fingerprint(cache_dir, TrackChannel::System, "http://h:1", 2, wav),
                                      diarization_fingerprint(cache_dir, TrackChannel::System, "http://h:1", 0, other)}) {
        EXPECT_NE(changed.fingerprint, base.fingerprint);
    }

    EXPECT_FALSE(load_cached_turns(base)) << "no file";
    const std::vector<Turn> turns = {{0, 10, "A"}};
    ASSERT_TRUE(save_cached_turns(base, turns));
    EXPECT_EQ(load_cached_turns(base), turns);
    // The directory is open to its owner only, and so is the file, which holds data from a
    // recording.
    EXPECT_EQ(fs::status(cache_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(base.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto bytes = read_file_bytes(base.file, recording::kCacheFileLimit);
    EXPECT_EQ(*bytes, R"({"fingerprint":")" + base.fingerprint + R"(","turns":[{"start_ms":0,"end_ms":10,"speaker":"A"}]})");

    // Same file, other fingerprint: the file is intact, yet it must count as a miss.
    TurnsCache stale = base;
    stale.fingerprint = "0000000000000000";
    EXPECT_FALSE(load_cached_turns(stale));
    // The second text is valid JSON but lacks the turns. Both are misses and not errors, so a
    // damaged cache costs only a new request.
    for (const char* broken : {"not json", R"({"fingerprint": "x"})"}) {
        parlox::testing::write_file(base.file, broken);
        EXPECT_FALSE(load_cached_turns(base)) << broken;
    }
    // A bare file name has no parent directory, and the save has to report that as a failure.
    EXPECT_FALSE(save_cached_turns(TurnsCache{"diarization-system.json", "x"}, turns));
}

// Runs the sidecar client against a local fake server. Tests call request_turns for a single
// exchange, or diarize() for the whole path with cache and retries. The runs of one test share the
// cache directory, the server's request list and the recorded waits, so later checks build on
// earlier runs.
class SidecarExchange : public ::testing::Test {
protected:
    // The samples are constant, so equal lengths give equal bytes and with them the same
    // fingerprint.
    std::vector<std::uint8_t> wav_of_seconds(double seconds) {
        auto wav = audio::encode_wav(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000), 3));
        EXPECT_TRUE(wav);
        return *wav;
    }
    // Records each wait and returns at once, so a retry schedule of minutes takes no time. The
    // lambda is itself a coroutine that reads `this` from its closure, so the closure must outlive
    // the task it returns.
    transcription::Sleeper sleeper() {
        return [this](Wait w) -> runtime::Task<void> {
            waits_.push_back(w);
            co_return;
        };
    }
    Result<std::vector<Turn>> diarize(std::span<const std::uint8_t> wav, std::uint32_t num_speakers = 0,
                                      std::optional<std::string> url = std::nullopt) {
        const SidecarTrack track{"rec", tmp_ / ".cache", url.value_or(server_.url("/diarize")), num_speakers,
                                 TrackChannel::System};
        // block_on returns only when the task is done, so `wav` may view a temporary vector of the
        // caller.
        return rt_.block_on(diarize_track(track, wav, client_, sleeper(), transcription::RetryPolicy{}));
    }
    static FakeHttpServer::Reply answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return {status, std::move(headers), "application/json", std::move(body)};
    }
    static constexpr const char* kTwoTurns =
        R"({"segments": [{"start": 0.0, "end": 1.0, "speaker": "A"}, {"start": 1.0, "end": 2.0, "speaker": "B"}]})";

    parlox::testing::LogCapture log_{"info"};
    parlox::testing::TempDir tmp_;
    runtime::Runtime rt_;
    net::HttpClient client_;
    FakeHttpServer server_;
    std::vector<Wait> waits_;
};

TEST_F(SidecarExchange, TheRequestOnTheWire) {
    const auto wav = wav_of_seconds(0.5);
    // One server takes both requests, so the first one recorded is the one without a hint.
    for (std::uint32_t n : {0u, 3u}) {
        server_.queue(answer(200, kTwoTurns));
        auto turns = rt_.block_on(request_turns(client_, server_.url("/diarize"), wav, n, 600.0));
        ASSERT_TRUE(turns) << turns.error().full_text();
        EXPECT_EQ(turns->size(), 2u);
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/diarize");
        EXPECT_FALSE(r.header("Authorization"));
        ASSERT_GE(r.parts.size(), 1u);
        EXPECT_EQ(r.parts[0].name, "file");
        EXPECT_EQ(r.parts[0].file_name, "audio.wav");
        EXPECT_EQ(r.parts[0].content_type, "audio/wav");
        EXPECT_EQ(r.parts[0].data, std::string(wav.begin(), wav.end()));
    }
    EXPECT_EQ(requests[0].parts.size(), 1u) << "no num_speakers part for 0";
    ASSERT_EQ(requests[1].parts.size(), 2u);
    EXPECT_EQ(requests[1].parts[1].name, "num_speakers");
    EXPECT_EQ(requests[1].parts[1].data, "3");
    // An empty URL has its own message, so it can be told from a sidecar that does not answer.
    EXPECT_EQ(rt_.block_on(request_turns(client_, "", wav, 0, 600.0)).error().full_text(),
              "no diarization_url configured");
}

TEST_F(SidecarExchange, StatusesOfAFailedAnswer) {
    const auto wav = wav_of_seconds(0.1);
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool retryable;
        bool status_error;
    };
    // 502 and 503 carry the detail that allows a retry, and the 4xx answers carry the status
    // detail. 500 carries neither, so it is final without being blamed on the request. The body is
    // trimmed and cut to 300 characters.
    const Case cases[] = {
        {503, " busy\n", "diarization sidecar error (503): busy", true, false},
        {502, "gateway", "diarization sidecar error (502): gateway", true, false},
        {500, "it broke", "diarization sidecar error (500): it broke", false, false},
        {400, "bad audio", "diarization sidecar error (400): bad audio", false, true},
        {413, std::string(400, 'y'), "diarization sidecar error (413): " + std::string(300, 'y'), false, true},
    };
    for (const Case& c : cases) {
        server_.queue(answer(c.status, c.body));
        auto turns = rt_.block_on(request_turns(client_, server_.url(), wav, 0, 600.0));
        ASSERT_FALSE(turns) << c.status;
        EXPECT_EQ(turns.error().full_text(), c.message) << c.status;
        EXPECT_EQ(turns.error().find_detail<transcription::RetryableHttpError>() != nullptr, c.retryable) << c.status;
        EXPECT_EQ(turns.error().find_detail<transcription::HttpStatusError>() != nullptr, c.status_error) << c.status;
    }
}

TEST_F(SidecarExchange, NoAnswerWithinTheLimitIsNotTriedAgain) {
    FakeHttpServer::Reply late = answer(200, kTwoTurns);
    // Far longer than the limit of 1 s passed below, so the client's limit ends the exchange and
    // not the server.
    late.silence = 30s;
    server_.queue(late);
    auto turns = rt_.block_on(request_turns(client_, server_.url(), wav_of_seconds(0.1), 0, 1.0));
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error().full_text(), "the diarization sidecar gave no answer within 1 s");
    EXPECT_FALSE(transcription::is_network_failure(turns.error())) << "the retry loop gives up at once";
}

TEST_F(SidecarExchange, ASecondRunAsksTheCacheAndAChangedHintAsksAgain) {
    const auto wav = wav_of_seconds(2.0);
    // This reply serves more than one request, so a second one would succeed as well; only the
    // request count shows that the cache answered.
    server_.reply_with(answer(200, kTwoTurns));
    auto first = diarize(wav);
    ASSERT_TRUE(first) << first.error().full_text();
    auto second = diarize(wav);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(server_.requests().size(), 1u) << "the second run sent nothing";
    EXPECT_EQ(log_.count("reusing the cached voices of the system track"), 1u);
    // The hint is part of the fingerprint, so the same audio misses the cache and is sent again.
    ASSERT_TRUE(diarize(wav, 2));
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(log_.count("sending 2.0 s of speech to the diarization sidecar (num_speakers 2, timeout 600 s)"), 1u)
        << log_.joined_messages();
}

TEST_F(SidecarExchange, TheLimitGrowsWithTheSpeech) {
    server_.reply_with(answer(200, R"({"segments": []})"));
    auto turns = diarize(wav_of_seconds(400.5));
    ASSERT_TRUE(turns) << turns.error().full_text();
    EXPECT_TRUE(turns->empty());
    // 400.5 s doubled is 801 s, above the floor of 600 s.
    EXPECT_EQ(log_.count("sending 400.5 s of speech to the diarization sidecar (num_speakers 0, timeout 801 s)"), 1u)
        << log_.joined_messages();
    EXPECT_TRUE(fs::exists(tmp_ / ".cache/diarization-system.json")) << "an empty answer is cached too";
}

// Each 503 uses up one queued reply, so the third request gets the turns.
TEST_F(SidecarExchange, BusyIsTriedAgainAfterTheAskedWait) {
    server_.queue(answer(503, "busy", {{"Retry-After", "1"}}));
    server_.queue(answer(503, "busy", {{"Retry-After", "1"}}));
    server_.queue(answer(200, kTwoTurns));
    auto turns = diarize(wav_of_seconds(1.0));
    ASSERT_TRUE(turns) << turns.error().full_text();
    EXPECT_EQ(turns->size(), 2u);
    // The waits follow the Retry-After header, not the 5 s that begin the schedule for a refused
    // port.
    EXPECT_EQ(waits_, (std::vector<Wait>{1s, 1s}));
    EXPECT_EQ(log_.count("transcription got HTTP 503; retrying in 1 s"), 2u) << log_.joined_messages();
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(SidecarExchange, LastingFailuresAreSentOnce) {
    // The audio is the same in each round, so a failure stored in the cache would show as a
    // missing request in the next.
    for (int status : {400, 413, 500}) {
        server_.queue(answer(status, "no"));
        const std::size_t before = server_.requests().size();
        auto turns = diarize(wav_of_seconds(0.2));
        ASSERT_FALSE(turns) << status;
        EXPECT_EQ(turns.error().full_text(), "diarization sidecar error (" + std::to_string(status) + "): no");
        EXPECT_EQ(server_.requests().size(), before + 1) << status;
    }
    EXPECT_TRUE(waits_.empty());
    EXPECT_FALSE(fs::exists(tmp_ / ".cache/diarization-system.json"));
}

TEST_F(SidecarExchange, ARefusedPortIsWaitedForThenGivenUp) {
    std::uint16_t port = 0;
    {
        // Takes a free port and gives it up at the end of the block, which leaves an address where
        // nothing listens.
        parlox::testing::RawHttpServer probe({});
        port = probe.port();
    }
    auto turns = diarize(wav_of_seconds(0.2), 0, "http://127.0.0.1:" + std::to_string(port) + "/diarize");
    ASSERT_FALSE(turns);
    // The waits add up to 110 s, the figure in the message below. The recording sleeper lets the
    // whole schedule pass at once.
    EXPECT_EQ(waits_, (std::vector<Wait>{5s, 15s, 30s, 60s}));
    EXPECT_TRUE(turns.error().full_text().starts_with(
        "the diarization sidecar could not be reached: could not reach the transcription service after 110 s of "
        "retries: "))
        << turns.error().full_text();
}

TEST_F(SidecarExchange, ACrashOfTheSidecarIsNotSentAgain) {
    // 4 s of audio are about 128 kB, so the reset after 4096 bytes comes in the middle of the
    // upload, once the connection stands.
    parlox::testing::RawHttpServer crashing({.mode = parlox::testing::RawHttpServer::Mode::ResetAfter,
                                             .reset_after = 4096});
    auto turns = diarize(wav_of_seconds(4.0), 0, crashing.url("/diarize"));
    ASSERT_FALSE(turns);
    EXPECT_TRUE(turns.error().full_text().starts_with(
        "the diarization sidecar closed the connection while handling the request, so it likely crashed on this "
        "audio; not sent again: "))
        << turns.error().full_text();
    // Unlike a refused port, a connection lost during the request leads to no wait, since the same
    // audio could bring the sidecar down again.
    EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace parlox::recording
