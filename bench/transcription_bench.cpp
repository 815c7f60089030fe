// The two encodings every long upload goes through, on a 30 s dictation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio/wav.hpp"
#include "transcription/flac.hpp"

namespace {

// Speech-like enough for the encoder: a wandering tone with some noise.
std::vector<std::int16_t> dictation() {
    std::vector<std::int16_t> out(480'000);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const int tone = static_cast<int>(((i * (37 + i / 16000)) % 400) * 30) - 6000;
        out[i] = static_cast<std::int16_t>(tone + static_cast<int>(x >> 22) - 512);
    }
    return out;
}

void BM_encode_wav(benchmark::State& state) {
    const auto samples = dictation();
    for (auto _ : state) {
        auto wav = parlox::audio::encode_wav(samples);
        benchmark::DoNotOptimize(wav);
    }
}
BENCHMARK(BM_encode_wav)->Unit(benchmark::kMillisecond);

void BM_wav_to_flac(benchmark::State& state) {
    const auto wav = parlox::audio::encode_wav(dictation()).value();
    for (auto _ : state) {
        auto flac = parlox::transcription::wav_to_flac(wav);
        benchmark::DoNotOptimize(flac);
    }
}
BENCHMARK(BM_wav_to_flac)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
