// Speaker separation inside the processing of a recording: the sidecar's
// turns become voices on the system track, a failing sidecar leaves one
// speaker per track with a note, and a back end that refuses to label goes
// without.
#include <gtest/gtest.h>

#include "recording/pipeline.hpp"
#include "recording/store.hpp"
#include "runtime/runtime.hpp"
#include "support/diarization_fake.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"
#include "transcription/deepgram/rest.hpp"
#include "util/file_bytes.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeTranscriptionBackend;
using transcription::Segment;
using transcription::Wait;

std::vector<Segment> said_in_parts(std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> parts,
                          std::optional<std::string> label = std::nullopt) {
    std::vector<Segment> out;
    for (auto& [from, to, text] : parts) out.push_back(Segment{from, to, text, label, std::nullopt});
    return out;
}

class SpeakerProcessing : public ::testing::Test {
protected:
    SpeakerProcessing() {
        config_.general.backend = "openai";
        config_.general.language = "en";
        config_.audio.vad = "rms";
        config_.recording.emplace();
        config_.recording->diarization_url = " " + sidecar_.url("/diarize") + " ";
        deps_.pool = &rt_.blocking();
        deps_.sleep = [this](Wait w) -> runtime::Task<void> {
            waits_.push_back(w);
            co_return;
        };
        deps_.make_backend = [this](std::string_view, const config::Config&) {
            return std::shared_ptr<const transcription::TranscriptionBackend>(backend_);
        };
        deps_.account_comment = [] { return std::optional<std::string>("Ann Lee"); };
        sidecar_.reply_by([](const FakeHttpServer::Request& r) { return parlox::testing::energy_turns_reply(r); });
    }

    // The mic speaks once at 0.5-1.5 s; the system audio twice, at 2-4 and 6-8 s.
    void make_recording(const std::vector<std::int16_t>& system = parlox::testing::tone_bursts(2, 2000, 2000)) {
        const auto stopped =
            parlox::testing::stopped_recording(tmp_.path(), parlox::testing::tone_bursts(1, 1000, 500), system);
        folder_ = stopped.folder;
        id_ = stopped.id;
    }
    // The mic's one chunk, then the system's: both voices, on chunk time.
    void answer_both_tracks() {
        backend_->queue_timed(said_in_parts({{300, 1300, "hello from my desk"}}));
        backend_->queue_timed(said_in_parts({{300, 2300, "the first voice speaks"}, {3900, 5900, "a second voice answers"}}));
    }
    Result<RecordingMeta> run() { return rt_.block_on(process_recording(folder_, config_, deps_)); }
    std::vector<std::string> speaker_ids(const RecordingMeta& m) const {
        std::vector<std::string> out;
        for (const auto& s : m.segments) out.push_back(s.speaker);
        return out;
    }
    std::string port() const { return std::to_string(sidecar_.port()); }

    parlox::testing::LogCapture log_{"info"};
    parlox::testing::TempDir tmp_;
    runtime::Runtime rt_{{.blocking_threads = 4}};
    FakeHttpServer sidecar_;
    config::Config config_;
    ProcessingDeps deps_;
    std::shared_ptr<FakeTranscriptionBackend> backend_ = std::make_shared<FakeTranscriptionBackend>();
    std::vector<Wait> waits_;
    fs::path folder_;
    std::string id_;
};

TEST_F(SpeakerProcessing, TheSidecarTellsTheSystemVoicesApart) {
    make_recording();
    answer_both_tracks();
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text() << "\n" << log_.joined_messages();
    EXPECT_EQ(done->status, RecordingPhase::Done);
    EXPECT_EQ(done->diarization, "sidecar:127.0.0.1:" + port());
    EXPECT_EQ(log_.count("speakers sidecar:127.0.0.1:" + port() + ")"), 1u) << log_.joined_messages();
    EXPECT_EQ(log_.count("recording " + id_ + ": the diarization sidecar found 2 turn(s) on the system track"), 1u)
        << log_.joined_messages();

    // Only the system track went to the sidecar: the mic is one voice.
    const auto requests = sidecar_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Both stretches of speech as one upload, a second of silence between them.
    EXPECT_EQ(requests[0].parts.at(0).data.size(), 44u + 2u * (41600u + 16000u + 41600u));

    ASSERT_EQ(done->speakers.size(), 3u);
    EXPECT_EQ(done->speakers[0].id, "me");
    EXPECT_EQ(done->speakers[0].name, "Ann Lee");
    EXPECT_EQ(done->speakers[1].id, "S1");
    EXPECT_EQ(done->speakers[1].name, "Speaker 1");
    EXPECT_EQ(done->speakers[2].id, "S2");
    EXPECT_EQ(done->speakers[2].name, "Speaker 2");
    EXPECT_EQ(speaker_ids(*done), (std::vector<std::string>{"me", "S1", "S2"}));
    EXPECT_EQ(done->segments[1].start_ms, 2000u);
    EXPECT_EQ(done->segments[2].start_ms, 6000u);
    auto md = read_file_bytes(folder_ / (id_ + ".md"), recording::kTranscriptFileLimit);
    ASSERT_TRUE(md);
    const auto first = md->find("Speaker 1");
    ASSERT_NE(first, std::string::npos) << *md;
    EXPECT_NE(md->find("Speaker 2", first), std::string::npos) << *md;

    // The turns stay for the next run, which asks the sidecar nothing.
    EXPECT_TRUE(fs::exists(folder_ / ".cache/diarization-system.json"));
    answer_both_tracks();
    auto again = run();
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(sidecar_.requests().size(), 1u);
    EXPECT_EQ(log_.count("reusing the cached voices of the system track"), 1u);
    EXPECT_EQ(again->segments, done->segments);

    // A changed hint asks again, and the hint goes to the system track only.
    config_.recording->shared_mic = true;
    config_.recording->num_speakers = 3;
    auto meta = load_meta(folder_);
    meta->shared_mic.reset();
    meta->num_speakers.reset();
    ASSERT_TRUE(save_meta(folder_, *meta));
    answer_both_tracks();
    ASSERT_TRUE(run());
    const auto asked = sidecar_.requests();
    ASSERT_EQ(asked.size(), 3u) << "the mic is separated too now";
    EXPECT_EQ(asked[1].parts.size(), 1u) << "the mic's request has no hint";
    ASSERT_EQ(asked[2].parts.size(), 2u);
    EXPECT_EQ(asked[2].parts[1].data, "3");
}

TEST_F(SpeakerProcessing, AFailingSidecarLeavesOneSpeakerPerTrack) {
    make_recording();
    answer_both_tracks();
    sidecar_.reply_with({500, {}, "text/plain", "model crashed"});
    sidecar_.reply_by(nullptr);
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(done->status, RecordingPhase::Done);
    EXPECT_EQ(done->diarization, "off");
    const std::string text = "the diarization sidecar failed on the system track: diarization sidecar error (500): model crashed";
    EXPECT_EQ(done->errors, std::vector<std::string>{"speakers were not separated: " + text});
    EXPECT_EQ(log_.count("recording " + id_ + ": " + text + "; each track stays one speaker"), 1u);
    EXPECT_EQ(sidecar_.requests().size(), 1u);
    EXPECT_EQ(speaker_ids(*done), (std::vector<std::string>{"me", "others", "others"}));
    ASSERT_EQ(done->speakers.size(), 2u);
    EXPECT_EQ(done->speakers[1].name, "Others");

    // The next run replaces the note: one, not two.
    answer_both_tracks();
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->errors.size(), 1u);
}

TEST_F(SpeakerProcessing, AnUnreachableSidecarIsWaitedForAndTheRecordingStillEnds) {
    std::uint16_t closed = 0;
    {
        parlox::testing::RawHttpServer probe({});
        closed = probe.port();
    }
    config_.recording->diarization_url = "http://127.0.0.1:" + std::to_string(closed) + "/diarize";
    make_recording();
    answer_both_tracks();
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(done->status, RecordingPhase::Done);
    EXPECT_EQ(waits_, (std::vector<Wait>{5s, 15s, 30s, 60s}));
    ASSERT_EQ(done->errors.size(), 1u);
    EXPECT_TRUE(done->errors[0].starts_with(
        "speakers were not separated: the diarization sidecar failed on the system track: the diarization sidecar "
        "could not be reached: could not reach the transcription service after 110 s of retries: "))
        << done->errors[0];
    EXPECT_EQ(done->diarization, "off");
}

TEST_F(SpeakerProcessing, ATrackWithoutSegmentsIsNotSent) {
    config_.recording->shared_mic = true;
    make_recording();
    backend_->queue_timed(said_in_parts({{300, 1300, "hello from my desk"}}));
    backend_->queue_timed(std::vector<Segment>{});  // the system audio said nothing
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    const auto requests = sidecar_.requests();
    ASSERT_EQ(requests.size(), 1u) << "only the mic";
    EXPECT_EQ(log_.count("the diarization sidecar found 1 turn(s) on the mic track"), 1u) << log_.joined_messages();
    EXPECT_EQ(done->diarization, "sidecar:127.0.0.1:" + port());
    EXPECT_EQ(speaker_ids(*done), std::vector<std::string>{"me"}) << "one main voice on the mic";
}

// Deepgram's refusal to label: the chunk goes again without labels, and so
// does the rest of the track, uncached; the next run renews the note.
TEST_F(SpeakerProcessing, ABackEndThatRefusesLabelsGoesWithout) {
    config_.general.backend = "deepgram";
    config_.recording->diarization_url.reset();
    backend_->set_max_request_secs(2);
    make_recording(parlox::testing::tone_bursts(3, 1000, 3000));
    const Error refusal = transcription::deepgram_answer_error(
        400, std::nullopt, R"({"err_code": "Bad Request", "err_msg": "diarize is not available for this model"})");
    const auto labelled = [](const char* label) { return said_in_parts({{300, 800, "words here"}}, label); };

    // The mic's chunk, then system chunks 1 and 2 (refused, then sent again), and 3 fails.
    backend_->queue_timed(said_in_parts({{300, 1300, "hello from my desk"}}));
    backend_->queue_timed(labelled("0"));
    backend_->queue_timed(std::unexpected(refusal));
    backend_->queue_timed(said_in_parts({{300, 800, "no labels"}}));
    backend_->queue_timed(std::unexpected(Error("the service said no")));
    ASSERT_FALSE(run());
    auto calls = backend_->timed_calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_FALSE(calls[0].options.diarize) << "the mic is one voice";
    EXPECT_TRUE(calls[1].options.diarize);
    EXPECT_TRUE(calls[2].options.diarize);
    EXPECT_FALSE(calls[3].options.diarize);
    EXPECT_FALSE(calls[4].options.diarize);
    std::size_t cached_system = 0;
    for (const auto& e : fs::directory_iterator(folder_ / ".cache")) {
        cached_system += e.path().filename().string().starts_with("system-") ? 1 : 0;
    }
    EXPECT_EQ(cached_system, 1u) << "chunks sent without labels are not cached";
    EXPECT_EQ(log_.count("system track: Deepgram refused speaker separation: "), 1u);

    // The retry: mic and chunk 1 from the cache, chunk 2 refused again.
    backend_->queue_timed(std::unexpected(refusal));
    backend_->queue_timed(said_in_parts({{300, 800, "no labels"}}));
    backend_->queue_timed(said_in_parts({{300, 800, "still none"}}));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    const std::string note = "speakers were not separated: Deepgram refused speaker separation on the system track, "
                             "so it went without: " + refusal.full_text();
    EXPECT_EQ(done->errors, std::vector<std::string>{note});
    EXPECT_EQ(done->diarization, "off");
    EXPECT_EQ(speaker_ids(*done), (std::vector<std::string>{"me", "others", "others", "others"}));

    // A run that is not refused drops the note and keeps the labels.
    backend_->queue_timed(said_in_parts({{300, 1300, "hello from my desk"}}));
    for (const char* l : {"0", "1", "0"}) backend_->queue_timed(labelled(l));
    auto labelled_run = run();
    ASSERT_TRUE(labelled_run) << labelled_run.error().full_text();
    EXPECT_TRUE(labelled_run->errors.empty());
    EXPECT_EQ(labelled_run->diarization, "deepgram:latest");
    // Each chunk's labels are voices of their own (c1:0, c2:1, c3:0).
    EXPECT_EQ(speaker_ids(*labelled_run), (std::vector<std::string>{"me", "S1", "S2", "S3"}));
}

}  // namespace
}  // namespace parlox::recording
