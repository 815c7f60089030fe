// Echo removal inside the processing of a recording: the mic played back by
// the loudspeaker is cleaned before it is transcribed, the cleaned track and
// its mask are reused by a retry, and every failure falls back to the mic as
// recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <span>

#include "audio/wav.hpp"
#include "fixtures.hpp"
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
namespace fx = silencegate::fixtures;
using parlox::testing::FakeTranscriptionBackend;
using transcription::Segment;
using Samples = std::vector<std::int16_t>;
constexpr std::size_t kRate = 16000;

// The far end says one sentence at 1 s of a 16-s track; the near end says
// another at 8 s, while the loudspeaker is silent. The mic hears both, the
// far end 10 dB down and 40 ms late. Two espeak-ng voices.
constexpr std::size_t kTrack = 16 * kRate;
constexpr std::size_t kRemoteAt = 1 * kRate;
constexpr std::size_t kNearAt = 8 * kRate;
const std::string kRemoteText = "the quick brown fox";
const std::string kNearText = "please send the meeting notes";

struct Meeting {
    Samples mic;
    Samples system;
    Samples remote;  // the sentences alone
    Samples near;
};
std::optional<Meeting> meeting(double echo_db = -10.0) {
    auto remote = fx::load("espeak_en_gb_f3_1");
    auto near = fx::load("espeak_en_us_0");
    if (!remote || !near) return std::nullopt;
    Meeting m{Samples(kTrack, 0), Samples(kTrack, 0), fx::speech_at(*remote, -20.0f), fx::speech_at(*near, -20.0f)};
    std::ranges::copy(m.remote, m.system.begin() + kRemoteAt);
    const double echo_gain = std::pow(10.0, echo_db / 20.0);
    const std::size_t late = 40 * kRate / 1000;
    for (std::size_t t = late; t < m.mic.size(); ++t) {
        m.mic[t] = static_cast<std::int16_t>(std::clamp<long>(std::lround(echo_gain * m.system[t - late]), -32768, 32767));
    }
    for (std::size_t i = 0; i < m.near.size(); ++i) {
        m.mic[kNearAt + i] = static_cast<std::int16_t>(std::clamp(m.mic[kNearAt + i] + m.near[i], -32768, 32767));
    }
    return m;
}

// Loudness per 20 ms, the contour a listener follows.
std::vector<double> contour(std::span<const std::int16_t> samples) {
    constexpr std::size_t kFrame = 320;
    std::vector<double> out;
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + kFrame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        out.push_back(std::sqrt(sum / kFrame));
    }
    return out;
}

// Whether a clip holds the sentence: somewhere its loudness contour follows
// the sentence's closely, above a quiet room's level (-55 dBFS).
bool holds(std::span<const std::int16_t> clip, std::span<const std::int16_t> sentence) {
    const std::vector<double> c = contour(clip), s = contour(sentence);
    if (s.empty() || c.size() < s.size() * 3 / 4) return false;
    double s_mean = 0.0;
    for (double v : s) s_mean += v;
    s_mean /= static_cast<double>(s.size());
    const auto n = static_cast<std::ptrdiff_t>(s.size());
    // A quarter of the sentence may lie beyond either end of the clip.
    for (std::ptrdiff_t o = -n / 4; o + n * 3 / 4 <= static_cast<std::ptrdiff_t>(c.size()); ++o) {
        const auto at = [&](std::ptrdiff_t i) {
            const std::ptrdiff_t k = o + i;
            return k >= 0 && k < static_cast<std::ptrdiff_t>(c.size()) ? c[static_cast<std::size_t>(k)] : 0.0;
        };
        double c_mean = 0.0, energy = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            c_mean += at(i);
            energy += at(i) * at(i);
        }
        c_mean /= static_cast<double>(n);
        if (std::sqrt(energy / static_cast<double>(n)) < 32768.0 * std::pow(10.0, -55.0 / 20.0)) continue;
        double cross = 0.0, cc = 0.0, ss = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double a = at(i) - c_mean, b = s[static_cast<std::size_t>(i)] - s_mean;
            cross += a * b;
            cc += a * a;
            ss += b * b;
        }
        if (cc > 0.0 && ss > 0.0 && cross / std::sqrt(cc * ss) >= 0.8) return true;
    }
    return false;
}

std::vector<Segment> answer(std::string text) { return {Segment{0, 400, std::move(text), "0", std::nullopt}}; }

class EchoProcessing : public ::testing::Test {
protected:
    EchoProcessing() {
        config_.general.backend = "openai";
        config_.general.language = "en";
        deps_.pool = &rt_.blocking();
        deps_.sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
        deps_.make_backend = [this](std::string_view, const config::Config&) {
            return std::shared_ptr<const transcription::TranscriptionBackend>(backend_);
        };
        deps_.account_comment = [] { return std::optional<std::string>("Ann Lee"); };
        deps_.echo = cancel_mic_echo;
    }
    void SetUp() override {
        auto m = meeting(echo_db_);
        if (!m) GTEST_SKIP() << fx::missing_reason();
        meeting_ = std::move(*m);
        const auto stopped = parlox::testing::stopped_recording(tmp_.path(), meeting_.mic, meeting_.system);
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
            auto bytes = read_file_bytes(e.path(), recording::kCacheFileLimit);
            auto chunk = bytes ? parse_cached_chunk(*bytes) : decltype(parse_cached_chunk("")){};
            out.emplace_back(name, chunk ? chunk->fingerprint : "?");
        }
        std::ranges::sort(out);
        return out;
    }
    std::string raw_fingerprint() const {
        return chunk_context(folder_, "openai", config_, "en", false, TrackChannel::Mic, deps_.env).fingerprint;
    }
    // The sentences the back end was sent, request by request (the mic
    // track's go first).
    std::vector<Samples> clips() const {
        std::vector<Samples> out;
        for (const auto& call : backend_->timed_calls()) {
            auto header = audio::read_wav_header(call.wav);
            auto samples = header ? audio::read_wav_i16(call.wav, *header) : std::unexpected(header.error());
            EXPECT_TRUE(samples.has_value());
            out.push_back(samples ? std::move(*samples) : Samples{});
        }
        return out;
    }
    std::vector<std::vector<std::string>> heard() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& clip : clips()) {
            auto& sentences = out.emplace_back();
            if (holds(clip, meeting_.near)) sentences.push_back(kNearText);
            if (holds(clip, meeting_.remote)) sentences.push_back(kRemoteText);
        }
        return out;
    }
    // The samples of the first chunk the back end was sent.
    std::size_t first_call_samples() const {
        auto all = clips();
        return all.empty() ? 0 : all.front().size();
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
    double echo_db_ = -10.0;  // the echo's level against the loudspeaker's
    Meeting meeting_;
    fs::path folder_;
    std::string id_;
};

TEST_F(EchoProcessing, TheMicIsTranscribedWithoutTheLoudspeakersEcho) {
    backend_->queue_timed(answer(kNearText));
    backend_->queue_timed(answer(kRemoteText));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text() << "\n" << log_.joined_messages();

    const std::string removed = log_matching(
        "^recording " + id_ +
        R"(: removed the speaker echo from the mic track \(lag 40 ms, drift 0 ms over 1 block\(s\), echo path -?[0-9.]+ dB\)$)");
    EXPECT_NE(removed, "") << log_.joined_messages();
    // Only the near-end sentence is mic speech: one region, one chunk.
    EXPECT_NE(log_matching(R"(^mic track: [0-9.]+ s of speech in 1 region\(s\) of 16\.0 s, 1 chunk\(s\)$)"), "")
        << log_.joined_messages();
    // The remote sentence reaches the back end once, in the system track's chunk.
    const std::vector<std::vector<std::string>> want = {{kNearText}, {kRemoteText}};
    EXPECT_EQ(heard(), want);
    EXPECT_LT(first_call_samples(), meeting_.near.size() + 2 * kRate);

    // The level the removal learned goes into the mic's quality record. On
    // speech it reads some 8 dB under the true path: the far-end reference is
    // the loudest of the recent spectra, above the current one while a voice changes.
    const TrackQuality& mic = *done->tracks.at(0).quality;
    ASSERT_TRUE(mic.echo_path_db.has_value());
    if (const auto at = removed.rfind("echo path "); at != std::string::npos) {
        EXPECT_NEAR(std::stof(removed.substr(at + 10)), *mic.echo_path_db, 0.05f);  // kept to 0.1 dB
    }
    EXPECT_LT(*mic.echo_path_db, -10.0f);
    EXPECT_GT(*mic.echo_path_db, -25.0f);
    auto md = read_file_bytes(folder_ / (id_ + ".md"), recording::kTranscriptFileLimit);
    ASSERT_TRUE(md);
    const auto remote_at = md->find(kRemoteText);
    ASSERT_NE(remote_at, std::string::npos) << *md;
    EXPECT_EQ(md->find(kRemoteText, remote_at + 1), std::string::npos) << *md;

    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav"));
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.mask"));
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav.tmp"));
}

// The loudspeaker 3 dB under the far end's own level, the laptop at arm's length.
class LoudEchoProcessing : public EchoProcessing {
protected:
    LoudEchoProcessing() { echo_db_ = -3.0; }
};

TEST_F(LoudEchoProcessing, AStrongEchoIsAWarningOfTheMicTrack) {
    backend_->queue_timed(answer(kNearText));
    backend_->queue_timed(answer(kRemoteText));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    const TrackQuality& mic = *done->tracks.at(0).quality;
    ASSERT_TRUE(mic.echo_path_db.has_value());
    EXPECT_GT(*mic.echo_path_db, -15.0f);
    EXPECT_NE(std::ranges::find(mic.warnings, "strong-echo"), mic.warnings.end());
    auto md = read_file_bytes(folder_ / (id_ + ".md"), recording::kTranscriptFileLimit);
    ASSERT_TRUE(md);
    const auto warnings_at = md->find("audio_warnings:");
    ASSERT_NE(warnings_at, std::string::npos) << *md;
    EXPECT_NE(md->find("mic: strong speaker echo", warnings_at), std::string::npos) << *md;
    const std::vector<std::vector<std::string>> want = {{kNearText}, {kRemoteText}};
    EXPECT_EQ(heard(), want);
}

TEST_F(LoudEchoProcessing, ARunResumedAfterTheRemovalRecordsWhatAnUninterruptedRunDoes) {
    backend_->queue_timed(answer(kNearText));
    backend_->queue_timed(answer(kRemoteText));
    auto whole = run();
    ASSERT_TRUE(whole) << whole.error().full_text();
    const auto transcript = [&] {
        auto md = read_file_bytes(folder_ / (id_ + ".md"), recording::kTranscriptFileLimit);
        EXPECT_TRUE(md) << md.error().reason;
        return md ? *md : std::string();
    };
    const std::string uninterrupted = transcript();
    ASSERT_NE(uninterrupted.find("mic: strong speaker echo ("), std::string::npos) << uninterrupted;

    // Cut after the removal (here: the system track fails), then run again:
    // the cleaned track is reused, its figures with it.
    backend_->queue_timed(answer(kNearText));
    backend_->queue_timed(std::unexpected(Error("the service said no")));
    ASSERT_FALSE(run());
    ASSERT_TRUE(fs::exists(cache() / "mic-echo-cancelled.figures"));
    backend_->queue_timed(answer(kRemoteText));
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error().full_text();
    EXPECT_EQ(log_.count("recording " + id_ + ": reusing the echo-cancelled mic track"), 1u) << log_.joined_messages();
    EXPECT_EQ(resumed->tracks.at(0).quality, whole->tracks.at(0).quality);
    EXPECT_EQ(transcript(), uninterrupted);
}

TEST(EchoFiguresFile, ReadsBackOnlyForItsTrack) {
    const echo::EchoFigures figures{640, -3, 7, -9.25f};
    const auto bytes = echo::encode_echo_figures(256000, figures);
    EXPECT_EQ(bytes.size(), 37u);
    EXPECT_EQ(echo::decode_echo_figures(bytes, 256000), figures);
    EXPECT_FALSE(echo::decode_echo_figures(bytes, 256001));  // another track's
    auto other_version = bytes;
    other_version[0] = 2;
    EXPECT_FALSE(echo::decode_echo_figures(other_version, 256000));
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(echo::decode_echo_figures(longer, 256000));
    EXPECT_FALSE(echo::decode_echo_figures(std::span(bytes).first(36), 256000));
}

TEST_F(EchoProcessing, WithoutTheRemovalTheMicRepeatsTheRemoteSentence) {
    // What the removal is for, and that the listener above tells the sentences apart.
    deps_.echo = nullptr;
    backend_->queue_timed(answer(kNearText));
    backend_->queue_timed(answer(kRemoteText));
    ASSERT_TRUE(run());
    std::size_t remote = 0;
    for (const auto& sentences : heard()) remote += std::ranges::count(sentences, kRemoteText);
    EXPECT_EQ(remote, 2u);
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
    auto bytes = read_file_bytes(mask, recording::kCacheFileLimit);
    ASSERT_TRUE(bytes);
    (*bytes)[0] = 2;
    parlox::testing::write_file(mask, *bytes);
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
    EXPECT_NE(log_matching(R"(^mic track: [0-9.]+ s of speech in 2 region\(s\))"), "") << log_.joined_messages();
    const auto chunks = mic_chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].second, raw_fingerprint());
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav.tmp"));
    EXPECT_FALSE(fs::exists(cache() / "mic-echo-cancelled.wav"));
}

TEST_F(EchoProcessing, AnUnreadableSystemTrackLeavesTheMicAsRecorded) {
    parlox::testing::write_file(folder_ / "audio/system.wav", "not a wav file");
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
    parlox::testing::write_file(cache() / "mic-echo-cancelled.wav.tmp", "half a track");
    expect_mic_as_recorded("echo cancellation was stopped$");
}

TEST_F(EchoProcessing, AMaskOfAnotherLengthIsIgnoredWithAWarning) {
    // A step that hands back the mic itself with a mask one block short.
    deps_.echo = [](const EchoRequest& r, std::stop_token) -> Result<echo::MicEchoOutcome> {
        fs::create_directories(r.cache_path.parent_path());
        fs::copy_file(r.mic, r.cache_path, fs::copy_options::overwrite_existing);
        return echo::MicEchoOutcome{echo::EchoReused{std::vector<bool>(159, true)}};
    };
    backend_->queue_timed(answer("good morning"));
    backend_->queue_timed(answer("hello there"));
    auto done = run();
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(log_.count("mic near-end mask has 159 frames for a track of 160; finding speech by the speech mask alone"),
              1u)
        << log_.joined_messages();
    // The speech flags alone: the echo counts as mic speech too.
    EXPECT_NE(log_matching(R"(^mic track: [0-9.]+ s of speech in 2 region\(s\) of 16\.0 s)"), "")
        << log_.joined_messages();
}

}  // namespace
}  // namespace parlox::recording
