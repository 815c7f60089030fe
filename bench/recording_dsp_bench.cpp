// Echo removal and speech detection of a one-hour two-track recording, the
// work a meeting's processing does before any transcription: the system track
// is the speech fixtures repeated with pauses, the mic track other speech
// plus the system's echo, 10 dB down and 40 ms late. The files are written
// once and stay in the page cache. Each pass of the echo removal is timed
// alone, then all four, each track's speech marks, and the whole. Run it on
// one core, medians only:
//   taskset -c 0 build/bench/recording_dsp_bench --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

#include <unistd.h>

#include "audio/wav.hpp"
#include "fixtures.hpp"
#include "recording/echo/cancel_echo.hpp"
#include "recording/echo/echo_passes.hpp"
#include "recording/track_read.hpp"
#include "silencegate/vad.hpp"

namespace {

using namespace silencegate;
using namespace silencegate::fixtures;

constexpr std::size_t kHour = 3600 * kRate;
constexpr std::size_t kEchoDelay = ms(40);

struct Tracks {
    std::filesystem::path dir;
    std::filesystem::path mic, system, cleaned;
};

void write_wav(const std::filesystem::path& path, const Samples& samples) {
    auto bytes = parlox::audio::encode_wav(samples);
    if (!bytes) std::exit(1);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                 static_cast<std::streamsize>(bytes->size()));
}

const Tracks& tracks() {
    static const Tracks t = [] {
        Samples far, near;
        const Samples pause = silence(ms(1500));
        for (const std::string& name : speech_names()) {
            auto clip = load(name);
            if (!clip) continue;
            const Samples voice = speech_at(*clip, -26.0f);
            // Each voice talks to the far end in turn: the near side in the pauses.
            far.insert(far.end(), voice.begin(), voice.end());
            far.insert(far.end(), pause.begin(), pause.end());
            near.insert(near.end(), voice.size() + pause.size(), 0);
            near.insert(near.end(), voice.begin(), voice.end());
            far.insert(far.end(), voice.size(), 0);
        }
        if (far.empty()) {
            std::fprintf(stderr, "%s\n", missing_reason().c_str());
            std::exit(1);
        }
        Samples system = looped(far, kHour);
        Samples mic = looped(near, kHour);
        for (std::size_t i = kEchoDelay; i < kHour; ++i) {
            const int v = mic[i] + static_cast<int>(system[i - kEchoDelay] * 0.316f);
            mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
        }
        Tracks out;
        out.dir = std::filesystem::temp_directory_path() / ("parlox-recording-dsp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(out.dir);
        out.mic = out.dir / "mic.wav";
        out.system = out.dir / "system.wav";
        out.cleaned = out.dir / "mic-echo-cancelled.wav";
        write_wav(out.mic, mic);
        write_wav(out.system, system);
        return out;
    }();
    return t;
}

namespace echo = parlox::recording::echo;

// What each pass takes from the ones before it, worked out once.
struct Earlier {
    std::uint64_t frames = 0;
    echo::LagPass lags;
    double threshold = 0.0;
    echo::Spectrum gain{};
};

const Earlier& earlier() {
    static const Earlier e = [] {
        const Tracks& t = tracks();
        Earlier out;
        auto header = parlox::recording::open_wav(t.mic);
        if (!header) std::exit(1);
        out.frames = header->samples();
        auto lags = echo::measure_lags(t.mic, t.system, out.frames, 0, {});
        if (!lags || lags->points.empty()) std::exit(1);
        out.lags = std::move(*lags);
        auto threshold = echo::far_end_threshold(t.mic, t.system, out.lags.points, {});
        if (!threshold) std::exit(1);
        out.threshold = *threshold;
        auto gain = echo::learn_echo_path(t.mic, t.system, out.lags.points, out.threshold, {});
        if (!gain || !*gain) std::exit(1);
        out.gain = **gain;
        return out;
    }();
    return e;
}

// Seconds of audio per second: 200/s means 18 s for the hour.
void per_hour(benchmark::State& state) {
    state.counters["audio_s"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Pass1Lags(benchmark::State& state) {
    const Tracks& t = tracks();
    const std::uint64_t frames = earlier().frames;
    for (auto _ : state) {
        auto lags = echo::measure_lags(t.mic, t.system, frames, 0, {});
        if (!lags) return state.SkipWithError("the lag pass failed");
        state.counters["blocks"] = static_cast<double>(lags->points.size());
    }
    per_hour(state);
}

void BM_Pass2FarEndLevel(benchmark::State& state) {
    const Tracks& t = tracks();
    const Earlier& e = earlier();
    for (auto _ : state) {
        auto threshold = echo::far_end_threshold(t.mic, t.system, e.lags.points, {});
        if (!threshold) return state.SkipWithError("the far-end pass failed");
        benchmark::DoNotOptimize(*threshold);
    }
    per_hour(state);
}

void BM_Pass3EchoPath(benchmark::State& state) {
    const Tracks& t = tracks();
    const Earlier& e = earlier();
    for (auto _ : state) {
        auto gain = echo::learn_echo_path(t.mic, t.system, e.lags.points, e.threshold, {});
        if (!gain || !*gain) return state.SkipWithError("the echo path pass failed");
        benchmark::DoNotOptimize(gain->value().data());
    }
    per_hour(state);
}

void BM_Pass4Suppression(benchmark::State& state) {
    const Tracks& t = tracks();
    const Earlier& e = earlier();
    for (auto _ : state) {
        auto mask = echo::suppress(t.mic, t.system, e.lags.points, e.gain, t.cleaned, {});
        if (!mask) return state.SkipWithError("the suppression pass failed");
        benchmark::DoNotOptimize(mask->size());
    }
    per_hour(state);
}

parlox::Status remove_echo(const Tracks& t, benchmark::State& state) {
    auto result = echo::cancel_echo(t.mic, t.system, 0, t.cleaned);
    if (!result) return std::unexpected(std::move(result.error()));
    const auto* r = std::get_if<echo::EchoRemoval>(&*result);
    if (!r) return parlox::fail("no echo removed");
    state.counters["lag"] = static_cast<double>(r->lag_samples);
    state.counters["echo_path_db"] = r->echo_path_db;
    return {};
}

// All four passes, as processing runs them.
void BM_EchoRemoval(benchmark::State& state) {
    const Tracks& t = tracks();
    for (auto _ : state) {
        if (!remove_echo(t, state)) return state.SkipWithError("no echo removed");
    }
    per_hour(state);
}

// The speech marks of a whole track, as the chunk planning makes them.
parlox::Status speech_marks(const std::filesystem::path& path, parlox::recording::TrackChannel kind) {
    const GateConfig settings = parlox::recording::track_detector_settings(kind, parlox::config::VadKind::Earshot);
    auto marks = parlox::recording::track_speech_marks(path, settings);
    if (!marks) return std::unexpected(std::move(marks.error()));
    benchmark::DoNotOptimize(marks->speech.data());
    return {};
}

void BM_SpeechMarksCleanedMic(benchmark::State& state) {
    const Tracks& t = tracks();
    if (!std::filesystem::exists(t.cleaned)) (void)echo::cancel_echo(t.mic, t.system, 0, t.cleaned);
    for (auto _ : state) {
        if (!speech_marks(t.cleaned, parlox::recording::TrackChannel::Mic)) return state.SkipWithError("no marks");
    }
    per_hour(state);
}

void BM_SpeechMarksSystem(benchmark::State& state) {
    for (auto _ : state) {
        if (!speech_marks(tracks().system, parlox::recording::TrackChannel::System))
            return state.SkipWithError("no marks");
    }
    per_hour(state);
}

// The goal: the echo removal and both tracks' speech marks, one after the other.
void BM_Whole(benchmark::State& state) {
    const Tracks& t = tracks();
    for (auto _ : state) {
        if (!remove_echo(t, state) || !speech_marks(t.cleaned, parlox::recording::TrackChannel::Mic) ||
            !speech_marks(t.system, parlox::recording::TrackChannel::System)) {
            return state.SkipWithError("the whole run failed");
        }
    }
    per_hour(state);
}

#define ONE_HOUR(bm) BENCHMARK(bm)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime()
ONE_HOUR(BM_Pass1Lags);
ONE_HOUR(BM_Pass2FarEndLevel);
ONE_HOUR(BM_Pass3EchoPath);
ONE_HOUR(BM_Pass4Suppression);
ONE_HOUR(BM_EchoRemoval);
ONE_HOUR(BM_SpeechMarksCleanedMic);
ONE_HOUR(BM_SpeechMarksSystem);
ONE_HOUR(BM_Whole);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tracks().dir, ec);
}
