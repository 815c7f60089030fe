// A three-hour two-track meeting through the whole processing pipeline, on
// one blocking thread, with a back end that answers every chunk at once
// (600-s requests) and no echo step. Reports the wall time (goal: under 35 s
// on one core; the speech marks of six hours of audio are most of it) and
// how far the peak resident size rose (goal: under 80 MB: one chunk at a
// time is held).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/wav.hpp"
#include "fixtures.hpp"
#include "proc_memory.hpp"
#include "recording/pipeline.hpp"
#include "recording/store.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = parlox::recording;
namespace sg = silencegate;

constexpr std::uint64_t kMinute = 60 * 16000;

// A minute of speech, then two of silence: a third of the meeting is talk.
std::vector<std::int16_t> three_minutes(bool noisy) {
    std::vector<std::int16_t> speech;
    for (const std::string& name : sg::fixtures::speech_names()) {
        auto clip = noisy ? sg::fixtures::noisy_clip(name, sg::fixtures::NoiseKind::Pink, 20.0f)
                          : sg::fixtures::clean_clip(name, -20.0f);
        if (clip) speech.insert(speech.end(), clip->samples.begin(), clip->samples.end());
    }
    if (speech.empty()) {
        std::fprintf(stderr, "%s\n", sg::fixtures::missing_reason().c_str());
        std::exit(1);
    }
    auto out = sg::fixtures::looped(speech, kMinute);
    out.resize(3 * kMinute, 0);
    return out;
}

void write_track(const fs::path& path, const std::vector<std::int16_t>& pattern, std::uint64_t minutes) {
    fs::create_directories(path.parent_path());
    const std::uint64_t samples = minutes * kMinute;
    std::ofstream out(path, std::ios::binary);
    std::uint8_t header[parlox::audio::kWavHeaderSize];
    parlox::audio::put_wav_header(header, static_cast<std::uint32_t>(samples * 2));
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    for (std::uint64_t m = 0; m < minutes; m += 3) {
        out.write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(pattern.size() * 2));
    }
}

// Answers every chunk at once with one segment and keeps nothing.
class InstantBackend final : public parlox::transcription::TranscriptionBackend {
public:
    parlox::runtime::Task<parlox::Result<std::string>> transcribe(
        parlox::audio::ByteView, const parlox::transcription::TranscribeOptions&) const override {
        co_return std::string("words");
    }
    bool is_streaming() const override { return false; }
    bool supports_prompt(const parlox::transcription::TranscribeOptions&) const override { return false; }
    bool uses_server_turn_detection() const override { return false; }
    parlox::runtime::Task<parlox::Result<std::vector<parlox::transcription::Segment>>> transcribe_timed(
        parlox::audio::ByteView, const parlox::transcription::TranscribeOptions&) const override {
        ++calls;
        co_return std::vector<parlox::transcription::Segment>{{0, 1000, "words", std::nullopt, {}}};
    }
    std::optional<std::uint32_t> max_request_secs() const override { return 600; }
    mutable std::size_t calls = 0;
};

double peak_rss_mb() { return parlox::bench::proc_kb("/proc/self/status", "VmHWM:") / 1024.0; }

}  // namespace

int main() {
    parlox::testing::TempDir tmp;
    const fs::path root = tmp / "recordings";
    const auto started = rec::Time::local(std::chrono::system_clock::now());
    auto created = rec::create_recording_dir(root, started, std::string("bench"));
    if (!created) return 1;
    rec::RecordingMeta meta = rec::started_recording_meta(created->id, std::string("bench"), started);
    meta.status = rec::RecordingPhase::Processing;
    for (const auto kind : {rec::TrackChannel::Mic, rec::TrackChannel::System}) {
        rec::TrackMeta t;
        t.kind = kind;
        t.file = kind == rec::TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
        t.samples = 180 * kMinute;
        t.quality = rec::TrackQuality{};
        t.quality->vad = "earshot";  // measured at the stop
        write_track(created->folder / t.file, three_minutes(kind == rec::TrackChannel::System), 180);
        meta.tracks.push_back(t);
    }
    if (!rec::save_meta(created->folder, meta)) return 1;

    parlox::config::Config config;
    config.general.backend = "openai";
    auto backend = std::make_shared<InstantBackend>();
    parlox::runtime::Runtime rt({.blocking_threads = 1});
    rec::ProcessingDeps deps;
    deps.pool = &rt.blocking();
    deps.dictation_backend = backend;
    const double before = peak_rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    auto done = rt.block_on(rec::process_recording(created->folder, config, std::move(deps)));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) {
        std::fprintf(stderr, "processing failed: %s\n", done.error().full_text().c_str());
        return 1;
    }
    std::printf("three hours, two tracks: %.1f s wall, %zu chunks sent, peak RSS +%.1f MB (%.1f -> %.1f MB)\n", secs,
                backend->calls, peak_rss_mb() - before, before, peak_rss_mb());
    return 0;
}
