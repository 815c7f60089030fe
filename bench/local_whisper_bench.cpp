// The local whisper back end's own work, with a fake engine that answers at
// once: one 8 s stream window (speech check, conversion, padding, the call,
// overlap removal) and the planning of a 10-minute dictation into windows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "asrdedup/asr_dedup.hpp"
#include "silencegate/vad.hpp"
#include "support/fake_whisper_engine.hpp"
#include "support/whisper_audio.hpp"
#include "transcription/local_whisper.hpp"

namespace {

using namespace parlox;

// 3 s of sound, then 0.6 s of a quiet hum: phrases every 3.6 s.
std::vector<std::int16_t> dictation(std::size_t samples) {
    std::vector<std::int16_t> out;
    out.reserve(samples);
    const auto sound = testing::tone_burst(48'000);
    while (out.size() < samples) {
        out.insert(out.end(), sound.begin(), sound.end());
        for (int i = 0; i < 9'600; ++i) out.push_back(static_cast<std::int16_t>(i % 7 - 3));
    }
    out.resize(samples);
    return out;
}

config::VadKind vad_of(const benchmark::State& state) {
    return state.range(0) != 0 ? config::VadKind::Rms : config::VadKind::Earshot;
}

void BM_stream_window_outside_engine(benchmark::State& state) {
    const auto window = dictation(128'000);
    const auto gate = silencegate::dictation_gate_config(vad_of(state) == config::VadKind::Rms);
    testing::FakeWhisperEngine engine;
    engine.set_fallback([](const testing::RecordedDecode&) { return testing::FakeDecode::text(" one two three four"); });
    auto model = engine.load("bench", false).value();
    auto whisper_state = model->new_state().value();
    const transcription::DecodeRequest request = transcription::decode_params("en", false, std::nullopt);
    asrdedup::OverlapContext overlap;
    for (auto _ : state) {
        const auto verdict = silencegate::analyze_clip(window, 16'000, 0, gate).verdict;
        benchmark::DoNotOptimize(verdict);
        auto text = transcription::decode_text(*whisper_state, transcription::decode_input(window), request);
        auto fresh = asrdedup::dedupe_overlap(overlap, text.value());
        benchmark::DoNotOptimize(fresh);
    }
}
BENCHMARK(BM_stream_window_outside_engine)->ArgName("rms")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_plan_decode_windows_10_minutes(benchmark::State& state) {
    const auto samples = dictation(600 * 16'000);
    for (auto _ : state) {
        auto windows = transcription::plan_decode_windows(samples, 400, vad_of(state));
        benchmark::DoNotOptimize(windows);
    }
}
BENCHMARK(BM_plan_decode_windows_10_minutes)->ArgName("rms")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
