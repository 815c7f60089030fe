// Echo removal and speech detection of a one-hour two-track recording, the
// work a meeting's processing does before any transcription: the system track
// is the speech fixtures repeated with pauses, the mic track other speech
// plus the system's echo, 10 dB down and 40 ms late. The files are written
// once and stay in the page cache. Run it on one core:
//   taskset -c 0 build/bench/recording_dsp_bench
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

void BM_EchoRemoval(benchmark::State& state) {
    const Tracks& t = tracks();
    for (auto _ : state) {
        auto result = parlox::recording::echo::cancel_echo(t.mic, t.system, 0, t.cleaned);
        if (!result || !std::holds_alternative<parlox::recording::echo::EchoRemoval>(*result)) {
            state.SkipWithError("no echo removed");
            return;
        }
        const auto& r = std::get<parlox::recording::echo::EchoRemoval>(*result);
        state.counters["lag"] = static_cast<double>(r.lag_samples);
        state.counters["echo_path_db"] = r.echo_path_db;
    }
}

// The speech marks of a whole track, as the chunk planning makes them.
void speech_marks(benchmark::State& state, const std::filesystem::path& path, parlox::recording::TrackChannel kind) {
    const GateConfig settings = parlox::recording::track_detector_settings(kind, parlox::config::VadKind::Earshot);
    for (auto _ : state) {
        auto marks = parlox::recording::track_speech_marks(path, settings);
        if (!marks) {
            state.SkipWithError("the track did not read");
            return;
        }
        benchmark::DoNotOptimize(marks->speech.data());
    }
}

void BM_SpeechMarksCleanedMic(benchmark::State& state) {
    const Tracks& t = tracks();
    if (!std::filesystem::exists(t.cleaned)) (void)parlox::recording::echo::cancel_echo(t.mic, t.system, 0, t.cleaned);
    speech_marks(state, t.cleaned, parlox::recording::TrackChannel::Mic);
}

void BM_SpeechMarksSystem(benchmark::State& state) {
    speech_marks(state, tracks().system, parlox::recording::TrackChannel::System);
}

BENCHMARK(BM_EchoRemoval)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SpeechMarksCleanedMic)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SpeechMarksSystem)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tracks().dir, ec);
}
