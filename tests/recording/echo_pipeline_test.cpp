// Echo removal inside the processing of a recording: the mic played back by
// the loudspeaker is cleaned before it is transcribed, the cleaned track and
// its mask are reused by a retry, and every failure falls back to the mic as
// recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <regex>

#include "recording/cache_records.hpp"
#include "recording/pipeline.hpp"
#include "recording/store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"
#include "util/file_bytes.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeTranscriptionBackend;
using transcription::Segment;
using Samples = std::vector<std::int16_t>;
constexpr std::size_t kRate = 16000;

// The far end: noise bursts at 1-4 s and 8-11 s of a 20-s track. The near
// end: a falling sweep at 14-16 s, while the loudspeaker is silent. The mic
// hears both, the far end 10 dB down and 40 ms late.
struct Meeting {
    Samples mic;
    Samples system;
};
Meeting meeting() {
    Meeting m{Samples(20 * kRate, 0), Samples(20 * kRate, 0)};
    std::mt19937 gen(7);
    std::normal_distribution<double> d(0.0, 0.2 * 32768.0);
    for (auto [from, to] : {std::pair{1, 4}, std::pair{8, 11}}) {
        for (std::size_t i = from * kRate; i < to * kRate; ++i) {
            m.system[i] = static_cast<std::int16_t>(std::clamp(d(gen), -32768.0, 32767.0));
        }
    }
    const double echo_gain = std::pow(10.0, -10.0 / 20.0);
    const std::size_t late = 40 * kRate / 1000;
    for (std::size_t t = late; t < m.mic.size(); ++t) {
        m.mic[t] = static_cast<std::int16_t>(std::lround(echo_gain * m.system[t - late]));
    }
    double phase = 0.0;
    for (std::size_t i = 0; i < 2 * kRate; ++i) {
        const double hz = 3000.0 - 2700.0 * static_cast<double>(i) / (2.0 * kRate);
        phase += 2.0 * std::numbers::pi * hz / kRate;
        m.mic[14 * kRate + i] = static_cast<std::int16_t>(0.3 * 32767.0 * std::sin(phase));
    }
    return m;
}

std::vector<Segment> answer(std::string text) { return {Segment{0, 400, std::move(text), "0", std::nullopt}}; }

class EchoProcessing : public ::testing::Test {
protected:
    EchoProcessing() {
        config_.general.backend = "openai";
        config_.general.language = "en";
        config_.audio.vad = "rms";
        deps_.pool = &rt_.blocking();
        deps_.sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
        deps_.make_backend = [this](std::string_view, const config::Config&) {
            return std::shared_ptr<const transcription::TranscriptionBackend>(backend_);
        };
        deps_.account_comment = [] { return std::optional<std::string>("Ann Lee"); };
        deps_.echo = cancel_mic_echo;

        const Meeting m = meeting();
        const auto stopped = parlox::testing::stopped_recording(tmp_.path(), m.mic, m.system);
        folder_ = stopped.folder;
        id_ = stopped.id;
    }

    Result<RecordingMeta> run() { return rt_.block_on(process_recording(folder_, config_, deps_)); }
    // The first run: the mic goes through, the system chunk fails, so the
    // caches stay for the next run.
    void run_failing_at_the_system_track() {
        backend_->queue_timed(answer("good morning"));
        backend_->queue_timed(std::unexpected(Error("the service said no")));
        auto failed = run();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "failed to transcribe the system track");
    }
    void expect_mic_as_recorded(const std::string& cause);
    fs::path cache() const { return folder_ / ".cache"; }
    // The mic chunks in the cache: file name and fingerprint.
    std::vector<std::pair<std::string, std::string>> mic_chunks() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache(), ec)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with("mic-") || !name.ends_with(".json")) continue;
            auto bytes = read_file_bytes(e.path());
            auto chunk = bytes ? parse_cached_chunk(*bytes) : decltype(parse_cached_chunk("")){};
            out.emplace_back(name, chunk ? chunk->fingerprint : "?");
        }
        std::ranges::sort(out);
        return out;
    }
    std::string raw_fingerprint() const {
        return chunk_context(folder_, "openai", config_, "en", false, TrackChannel::Mic, deps_.env).fingerprint;
    }
    // The samples of the first chunk the back end was sent: the mic track goes first.
    std::size_t first_call_samples() const {
        auto calls = backend_->timed_calls();
        return calls.empty() ? 0 : (calls.front().wav.size() - 44) / 2;
    }
    std::string log_matching(const std::string& pattern) const {
        const std::regex re(pattern);
        for (const std::string& line : log_.messages()) {
            const std::string m = line.substr(line.find(": ") + 2);  // after " LEVEL target: "
            if (std::regex_search(m, re)) return m;
        }
        return {};
    }

    parlox::testing::LogCapture log_;
    parlox::testing::TempDir tmp_;
    runtime::Runtime rt_{{.blocking_threads = 4}};
    config::Config config_;
    ProcessingDeps deps_;
    std::shared_ptr<FakeTranscriptionBackend> backend_ = std::make_shared<FakeTranscriptionBackend>();
    fs::path folder_;
    std::string id_;
};

TEST_F(EchoProcessing, TheMicIsTranscribedWithoutTheLoudspeakersEcho) {
    backend_->queue_timed(answer("good morning"));
    backend_->queue_timed(answer("hello there"));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text() << "\n" << log_.joined_messages();

    EXPECT_NE(log_matching("^recording " + id_ +
                           R"(: removed the speaker echo from the mic track \(lag 40 ms, drift 0 ms over 2 block\(s\), echo path -?[0-9.]+ dB\)$)"),
              "")
        << log_.joined_messages();
    // Only the near-end sweep is speech: one region, one short chunk, none of the echo stretches.
    EXPECT_NE(log_matching(R"(^mic track: [0-9.]+ s of speech in 1 region\(s\) of 20\.0 s, 1 chunk\(s\)$)"), "")
        << log_.joined_messages();
    EXPECT_LT(first_call_samples(), 3 * kRate);
    EXPECT_GT(first_call_samples(), 2 * kRate);

    // About -10 dB: a strong echo, in the record and in the rendered transcript.
    const TrackQuality& mic = *done->tracks.at(0).quality;
    ASSERT_TRUE(mic.echo_path_db.has_value());
    EXPECT_NEAR(*mic.echo_path_db, -10.0f, 3.0f);
    EXPECT_NE(std::ranges::find(mic.warnings, "strong-echo"), mic.warnings.end());
    auto md = read_file_bytes(folder_ / (id_ + ".md"));
    ASSERT_TRUE(md);
    const auto warnings_at = md->find("audio_warnings:");
    ASSERT_NE(warnings_at, std::string::npos) << *md;
    EXPECT_NE(md->find("mic: strong speaker echo", warnings_at), std::string::npos) << *md;

    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav"));
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.mask"));
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav.tmp"));
}

TEST_F(EchoProcessing, ARetryReusesTheCleanedTrackUntilItsMaskIsStale) {
    // Raw first: the mic chunks of the recorded mic, under the plain fingerprint.
    deps_.echo = nullptr;
    run_failing_at_the_system_track();
    const auto raw = mic_chunks();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].second, raw_fingerprint());

    deps_.echo = cancel_mic_echo;
    run_failing_at_the_system_track();
    EXPECT_EQ(log_.count("recording " + id_ + ": reusing the echo-cancelled mic track"), 0u);
    auto both = mic_chunks();
    ASSERT_EQ(both.size(), 2u) << "the cleaned mic's chunk is another file";
    std::erase(both, raw[0]);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].second, echo_cancelled_fingerprint(raw_fingerprint()));
    const fs::path mask = cache() / "mic-echo-cancelled.mask";
    ASSERT_TRUE(fs::exists(mask));
    EXPECT_EQ(fs::status(mask).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(cache() / "mic-echo-cancelled.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(cache()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The retry reuses the cleaned track, and with it the cleaned mic's chunk.
    backend_->queue_timed(std::unexpected(Error("the service said no")));
    auto again = run();
    ASSERT_FALSE(again);
    EXPECT_EQ(log_.count("recording " + id_ + ": reusing the echo-cancelled mic track"), 1u) << log_.joined_messages();
    EXPECT_EQ(log_.count("reusing a cached mic chunk from sample"), 1u);
    EXPECT_EQ(log_.count("removed the speaker echo from the mic track"), 1u);

    // A mask of another version is stale: the track is built again.
    auto bytes = read_file_bytes(mask);
    ASSERT_TRUE(bytes);
    (*bytes)[0] = 2;
    ASSERT_TRUE(write_file(mask, *bytes));
    backend_->queue_timed(answer("hello there"));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(log_.count("removed the speaker echo from the mic track"), 2u) << log_.joined_messages();
    EXPECT_EQ(log_.count("recording " + id_ + ": reusing the echo-cancelled mic track"), 1u);
}

// The run fails at the system track, so the mic's chunk stays in the cache
// and shows which audio was sent.
void EchoProcessing::expect_mic_as_recorded(const std::string& cause) {
    backend_->queue_timed(answer("good morning"));
    backend_->queue_timed(std::unexpected(Error("the service said no")));
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_NE(log_matching("^recording " + id_ + ": echo cancellation failed, transcribing the mic as recorded: " + cause),
              "")
        << log_.joined_messages();
    EXPECT_NE(log_matching(R"(^mic track: [0-9.]+ s of speech in 3 region\(s\))"), "") << log_.joined_messages();
    const auto chunks = mic_chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].second, raw_fingerprint());
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav.tmp"));
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav"));
}

TEST_F(EchoProcessing, AnUnreadableSystemTrackLeavesTheMicAsRecorded) {
    ASSERT_TRUE(write_file(folder_ / "audio/system.wav", "not a wav file"));
    expect_mic_as_recorded("failed to open .*system\\.wav");
}

TEST_F(EchoProcessing, AStoppedRemovalLeavesTheMicAsRecorded) {
    deps_.echo = [](const EchoRequest& r, std::stop_token) {
        std::stop_source stopped;
        stopped.request_stop();
        return cancel_mic_echo(r, stopped.get_token());
    };
    // A temporary left by a crash goes too.
    fs::create_directories(cache());
    ASSERT_TRUE(write_file(cache() / "mic-echo-cancelled.wav.tmp", "half a track"));
    expect_mic_as_recorded("echo cancellation was stopped$");
}

TEST_F(EchoProcessing, AMaskOfAnotherLengthIsIgnoredWithAWarning) {
    // A step that hands back the mic itself with a mask one block short.
    deps_.echo = [](const EchoRequest& r, std::stop_token) -> Result<echo::MicEchoOutcome> {
        fs::create_directories(r.cache_path.parent_path());
        fs::copy_file(r.mic, r.cache_path, fs::copy_options::overwrite_existing);
        return echo::MicEchoOutcome{echo::EchoReused{std::vector<bool>(199, true)}};
    };
    backend_->queue_timed(answer("good morning"));
    backend_->queue_timed(answer("hello there"));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(log_.count("mic near-end mask has 199 frames for a track of 200; finding speech by the speech mask alone"),
              1u)
        << log_.joined_messages();
    // The speech flags alone: both echo stretches count as mic speech too.
    EXPECT_NE(log_matching(R"(^mic track: [0-9.]+ s of speech in 3 region\(s\) of 20\.0 s)"), "")
        << log_.joined_messages();
}

}  // namespace
}  // namespace parlox::recording
