// One track through the chunk transcription: labels kept apart per chunk,
// answers placed on the track's time line, finished chunks cached at once.
#include "recording/pipeline.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeTranscriptionBackend;
using transcription::Segment;

// Each test gets its own folder, runtime, fake back end and log. A test first sets the back end's
// answers, then request() writes the samples as a track file and describes it, and run() drives
// the coroutine to its end on the test's thread.
class TrackTranscription : public ::testing::Test {
protected:
    TrackTranscription() {
        config_.general.backend = "openai";
        config_.audio.vad = "rms";
        deps_.pool = &rt_.blocking();
        // The waits between tries end at once, so a test that uses up its retries does not spend
        // real time on them.
        deps_.sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
    }

    // The audio and the chunk context share the folder tmp_, so a second run of the same request
    // finds what the first one left there.
    TrackRequest request(TrackChannel kind, const std::vector<std::int16_t>& samples) {
        const fs::path audio = tmp_ / (kind == TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav");
        parlox::testing::write_track_file(audio, samples);
        return TrackRequest{"rec", kind, audio,
                            chunk_context(tmp_.path(), "openai", config_, "en", false, kind),
                            std::nullopt, config::VadKind::Rms};
    }
    Result<TrackTranscript> run(const TrackRequest& r) { return rt_.block_on(transcribe_track(r, backend_, deps_)); }

    // The times count from the start of the audio that was sent, not of the track. The default
    // start of 300 ms equals the padding before a region, so it lands where the tone begins.
    static Segment said(std::string label, std::uint64_t from = 300, std::uint64_t to = 800) {
        return Segment{from, to, "words", std::move(label), std::nullopt};
    }

    parlox::testing::LogCapture log_;
    parlox::testing::TempDir tmp_;
    // Declared before deps_, which points into its blocking pool, and therefore destroyed after
    // it.
    runtime::Runtime rt_{{.blocking_threads = 4}};
    config::Config config_;
    ProcessingDeps deps_;
    FakeTranscriptionBackend backend_;
};

TEST_F(TrackTranscription, LabelsOfSeveralChunksNameTheirChunk) {
    // A padded region lasts 300 + 1000 + 300 ms = 1.6 s, so two of them do not fit into 2 s and
    // each becomes a chunk of its own.
    backend_.set_max_request_secs(2);
    // A label means something only within one answer: the "0" of the first chunk and the "0" of
    // the second need not be the same voice, hence the prefixes c1: and c2: below.
    for (const char* label : {"0", "0", "1"}) backend_.queue_timed(std::vector<Segment>{said(label)});
    // Three seconds of silence stand before, between and after the one-second tones, 15 s in all.
    // The tones start at 3, 7 and 11 s, so the padded regions start at 2.7, 6.7 and 10.7 s.
    auto done = run(request(TrackChannel::System, parlox::testing::tone_bursts(3, 1000, 3000)));
    ASSERT_TRUE(done) << done.error().full_text();
    ASSERT_EQ(done->segments.size(), 3u);
    EXPECT_EQ(done->segments[0].speaker, std::optional<std::string>("c1:0"));
    EXPECT_EQ(done->segments[1].speaker, std::optional<std::string>("c2:0"));
    EXPECT_EQ(done->segments[2].speaker, std::optional<std::string>("c3:1"));
    // Each region is padded by 300 ms: the first starts at 2.7 s on the track.
    EXPECT_EQ(done->segments[0].start_ms, 2700u + 300u);
    EXPECT_EQ(done->segments[1].start_ms, 6700u + 300u);
    EXPECT_EQ(backend_.timed_calls().size(), 3u);
    EXPECT_EQ(log_.count("system track: 4.8 s of speech in 3 region(s) of 15.0 s, 3 chunk(s)"), 1u) << log_.joined_messages();
    EXPECT_EQ(log_.count("recording rec: system track (en) gave 3 segment(s)"), 1u);
}

TEST_F(TrackTranscription, OneChunkKeepsTheBackEndsLabels) {
    // Without a small request limit both tones travel in one request, so the labels cannot clash
    // and come back without a prefix.
    backend_.timed_answer_with(std::vector<Segment>{said("0"), said("1", 2000, 2500)});
    auto done = run(request(TrackChannel::Mic, parlox::testing::tone_bursts(2, 1000, 1500)));
    ASSERT_TRUE(done) << done.error().full_text();
    ASSERT_EQ(done->segments.size(), 2u);
    EXPECT_EQ(done->segments[0].speaker, std::optional<std::string>("0"));
    EXPECT_EQ(done->segments[1].speaker, std::optional<std::string>("1"));
}

TEST_F(TrackTranscription, SilenceSendsNothing) {
    // At 16 kHz this is 3 s of silence. It counts as a success with no segments, not as an error.
    auto done = run(request(TrackChannel::Mic, std::vector<std::int16_t>(48000, 0)));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->segments.empty());
    EXPECT_TRUE(backend_.timed_calls().empty());
    EXPECT_EQ(log_.count("mic track holds no speech; skipping"), 1u);
}

TEST_F(TrackTranscription, ChunksFinishedBeforeAFailureAreReusedNextTime) {
    backend_.set_max_request_secs(2);
    const TrackRequest r = request(TrackChannel::System, parlox::testing::tone_bursts(3, 1000, 3000));
    // The queued answer serves the first call; after it the standing answer below serves the calls
    // that follow.
    backend_.queue_timed(std::vector<Segment>{said("0")});
    backend_.timed_answer_with(std::unexpected(Error("the service said no")));
    auto failed = run(r);
    ASSERT_FALSE(failed);
    // A plain error is not retried, and its text comes back without an added sentence about
    // resuming.
    EXPECT_EQ(failed.error().full_text(), "the service said no");

    // From here on the back end only answers "1", so a first segment labelled "0" can come from
    // nowhere but the cache.
    backend_.timed_answer_with(std::vector<Segment>{said("1")});
    auto done = run(r);
    ASSERT_TRUE(done) << done.error().full_text();
    // Sample 43200 is the start of the first region: 2.7 s at 16000 samples per second.
    EXPECT_EQ(log_.count("reusing a cached system chunk from sample 43200"), 1u);
    ASSERT_EQ(done->segments.size(), 3u);
    EXPECT_EQ(done->segments[0].speaker, std::optional<std::string>("c1:0")) << "the cached answer";
    EXPECT_EQ(done->segments[2].speaker, std::optional<std::string>("c3:1"));
}

// The retries giving up (rate limit, server errors, no network) say that a
// retry resumes at the failed chunk; a failure that was never retried does not.
TEST_F(TrackTranscription, AChunkThatRanOutOfRetriesSaysTheRetryResumes) {
    using transcription::as_error;
    const std::string resumes = "chunks finished before the failure are saved; retry resumes from the failed chunk: ";
    Error unreachable("could not connect to http://127.0.0.1:9/transcribe");
    // The failure to connect travels as a typed detail. Once the retries are used up it comes back
    // as NetworkUnavailable, with a message of its own in place of this one.
    unreachable.with_detail(net::HttpFailure(net::FailureCategory::Connect, net::IoKind::None, false, "refused"));
    struct Case {
        const char* name;
        Error answer;
        std::string prefix;  // before the back end's own words
        std::string innermost;
    };
    // The rate limit and the server error are of the retryable kind and the refused key is not, so
    // only the last case expects no prefix.
    const std::vector<Case> cases = {
        {"rate limited", as_error(transcription::RetryableHttpError(429, std::nullopt, "slow down")), resumes,
         "slow down"},
        {"server errors", as_error(transcription::RetryableHttpError(503, std::nullopt, "overloaded")), resumes,
         "overloaded"},
        {"no network", unreachable, resumes, "could not reach the transcription service after "},
        {"refused key", as_error(transcription::HttpStatusError(401, "invalid API key")), "", "invalid API key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps chunk files of one case out of the next, which is why
        // request() with its shared folder is not used here.
        parlox::testing::TempDir dir;
        // The answer stands for every call, so each new try meets the same failure until the
        // retries end.
        backend_.timed_answer_with(std::unexpected(c.answer));
        const fs::path audio = dir / "audio/mic.wav";
        parlox::testing::write_track_file(audio, parlox::testing::tone_bursts(1, 1000, 1500));
        const TrackRequest r{"rec", TrackChannel::Mic, audio,
                             chunk_context(dir.path(), "openai", config_, "en", false, TrackChannel::Mic), std::nullopt,
                             config::VadKind::Rms};
        auto failed = run(r);
        ASSERT_FALSE(failed);
        const std::string text = failed.error().full_text();
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        // The search begins behind the prefix, so the back end's words have to follow it.
        EXPECT_NE(text.find(c.innermost, c.prefix.size()), std::string::npos) << text;
        // The kinds stay findable along the causes.
        EXPECT_EQ(failed.error().find_detail<transcription::NetworkUnavailable>() != nullptr,
                  std::string(c.name) == "no network");
    }
}

}  // namespace
}  // namespace parlox::recording
