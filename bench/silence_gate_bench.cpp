// Our voice-activity detector and the silence gate over an hour of 16 kHz
// audio, the speech-in-noise and noise fixtures repeated: the gate runs on
// every captured chunk, so it must stay far faster than real time. The
// WebRTC voice-activity detector, where its library is installed, runs over
// the same hour in the same run as the peer to measure against (goal: ours
// within 2 times its time); each row gives what it decided as well (the
// gate's stops, the speech map's speech blocks, the peer's voiced frames).
// Run it on one core, the three in random turns so that a busy spell of a
// shared machine falls on each alike:
//   taskset -c 0 build/bench/silence_gate_bench --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "silencegate/vad.hpp"

#ifdef PARLOX_BENCH_WEBRTC
// The C interface of the WebRTC detector that libwebrtc-audio-processing
// exports without installing its header.
extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* audio_frame, std::size_t frame_length);
}
#endif

namespace {

using namespace silencegate;
using namespace silencegate::fixtures;

constexpr std::size_t kHour = 3600 * kRate;
constexpr std::size_t kChunk = ms(50);  // one capture tick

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

void per_hour(benchmark::State& state) {
    state.counters["x_real_time"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}

// What a run decided, beside its time, in full digits (a counter would be
// rounded): a faster detector must decide the same.
void decisions(benchmark::State& state, const char* name, std::size_t count) {
    state.SetLabel(std::string(name) + " " + std::to_string(count));
}

void BM_GateOverAnHour(benchmark::State& state) {
    const Samples& audio = hour_of_audio();
    for (auto _ : state) {
        SilenceGate gate(dictation_gate_config(false), 800, kVadRate);
        std::size_t stops = 0;
        for (std::size_t at = 0; at < audio.size(); at += kChunk) {
            stops += silence_gate_step(gate, std::span(audio).subspan(at, std::min(kChunk, audio.size() - at)));
        }
        benchmark::DoNotOptimize(stops);
        decisions(state, "stops", stops);
    }
    per_hour(state);
}

// A recorded track's speech map, as the chunk planning makes it.
void BM_TrackMapOverAnHour(benchmark::State& state) {
    const Samples& audio = hour_of_audio();
    for (auto _ : state) {
        StreamingVad vad(microphone_track_gate_config(false), 1600);
        for (std::size_t at = 0; at < audio.size(); at += kChunk) {
            push_vad_samples(vad, std::span(audio).subspan(at, std::min(kChunk, audio.size() - at)));
        }
        const std::vector<bool> map = vad_speech_frames(std::move(vad));
        benchmark::DoNotOptimize(map.size());
        decisions(state, "speech_units", static_cast<std::size_t>(std::count(map.begin(), map.end(), true)));
    }
    per_hour(state);
}

#ifdef PARLOX_BENCH_WEBRTC
// The peer: its 10 ms frames (the shortest it takes), in its most aggressive mode.
void BM_WebRtcVadOverAnHour(benchmark::State& state) {
    const Samples& audio = hour_of_audio();
    constexpr std::size_t kFrame = ms(10);
    for (auto _ : state) {
        WebRtcVadInst* vad = WebRtcVad_Create();
        if (vad == nullptr || WebRtcVad_Init(vad) != 0 || WebRtcVad_set_mode(vad, 3) != 0) {
            return state.SkipWithError("the WebRTC detector did not start");
        }
        std::size_t voiced = 0;
        for (std::size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
            voiced += WebRtcVad_Process(vad, static_cast<int>(kRate), audio.data() + at, kFrame) == 1;
        }
        WebRtcVad_Free(vad);
        benchmark::DoNotOptimize(voiced);
        decisions(state, "voiced", voiced);
    }
    per_hour(state);
}
#endif

#define ONE_HOUR(bm) BENCHMARK(bm)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(5)->UseRealTime()
ONE_HOUR(BM_GateOverAnHour);
ONE_HOUR(BM_TrackMapOverAnHour);
#ifdef PARLOX_BENCH_WEBRTC
ONE_HOUR(BM_WebRtcVadOverAnHour);
#endif

}  // namespace

BENCHMARK_MAIN();
