// The two encodings every long upload goes through, on a 30 s dictation, and
// the cut of a 600 s recording chunk at its pauses.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio/wav.hpp"
#include "transcription/flac.hpp"
#include "transcription/phrase_split.hpp"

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

// 600 s of 3 s utterances with 0.6 s pauses between them.
std::vector<std::int16_t> recording_chunk() {
    std::vector<std::int16_t> out(600 * 16'000);
    std::uint32_t x = 777;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const bool speaking = i % 57'600 < 48'000;
        out[i] = speaking ? static_cast<std::int16_t>(static_cast<int>(x >> 19) - 4096) : 0;
    }
    return out;
}

void BM_split_at_silences_rms(benchmark::State& state) {
    const auto samples = recording_chunk();
    for (auto _ : state) {
        auto phrases = parlox::transcription::split_at_silences(parlox::config::VadKind::Rms, true, samples);
        benchmark::DoNotOptimize(phrases);
    }
}
BENCHMARK(BM_split_at_silences_rms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
