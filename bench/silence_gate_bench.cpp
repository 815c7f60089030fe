// Our voice-activity detector and the silence gate over an hour of 16 kHz
// audio, the speech-in-noise and noise fixtures repeated: the gate runs on
// every captured chunk, so it must stay far faster than real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures.hpp"
#include "silencegate/vad.hpp"

namespace {

using namespace silencegate;
using namespace silencegate::fixtures;

constexpr std::size_t kHour = 3600 * kRate;

const Samples& hour_of_audio() {
    static const Samples hour = [] {
        Samples pieces;
        for (const std::string& name : speech_names()) {
            for (NoiseKind kind : {NoiseKind::White, NoiseKind::Pink, NoiseKind::Alsa}) {
                for (float snr : {20.0f, 10.0f}) {
                    if (auto clip = noisy_clip(name, kind, snr))
                        pieces.insert(pieces.end(), clip->samples.begin(), clip->samples.end());
                }
            }
        }
        if (pieces.empty()) {
            std::fprintf(stderr, "%s\n", missing_reason().c_str());
            std::exit(1);
        }
        const Samples noises[] = {noise(NoiseKind::White, 3, ms(10000), -40.0f),
                                  noise(NoiseKind::Pink, 3, ms(10000), -50.0f)};
        for (const Samples& n : noises) pieces.insert(pieces.end(), n.begin(), n.end());
        return looped(pieces, kHour);
    }();
    return hour;
}

void BM_GateOverAnHour(benchmark::State& state) {
    const Samples& audio = hour_of_audio();
    constexpr std::size_t kChunk = ms(50);  // one capture tick
    for (auto _ : state) {
        SilenceGate gate(dictation_gate_config(false), 800, kVadRate);
        std::size_t stops = 0;
        for (std::size_t at = 0; at < audio.size(); at += kChunk) {
            stops += silence_gate_step(gate, std::span(audio).subspan(at, std::min(kChunk, audio.size() - at)));
        }
        benchmark::DoNotOptimize(stops);
    }
    state.counters["audio_s"] = static_cast<double>(kHour / kRate);
}

BENCHMARK(BM_GateOverAnHour)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
