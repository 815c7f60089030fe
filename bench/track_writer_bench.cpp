// A meeting's two track writers with their meters over three hours of
// synthetic audio, all on one core (run it under taskset): they must keep
// far ahead of real time. The speech detector alone, twice, is the bound;
// the second benchmark measures it so the difference is what writing and
// the live monitor cost. The third feeds both writers at real time through a
// disk that sleeps 50 ms per write and reports the peak the chunk channels
// held.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixtures.hpp"
#include "recording/track_writer.hpp"
#include "support/fake_wav_sink.hpp"

namespace {

using namespace std::chrono_literals;
using parlox::audio::AudioChunk;
using parlox::recording::Clock;
namespace rec = parlox::recording;
namespace sg = silencegate;

constexpr std::size_t kChunk = 1600;  // a sound-server period
constexpr std::uint64_t kThreeHours = 3ull * 3600 * 16000;

// A minute of each track, looped: speech on the microphone, noisy speech on
// the system audio.
struct Minute {
    std::vector<std::int16_t> mic, system;
};
const Minute& minute() {
    static const Minute m = [] {
        Minute out;
        for (const std::string& name : sg::fixtures::speech_names()) {
            if (auto clean = sg::fixtures::clean_clip(name, -20.0f)) {
                out.mic.insert(out.mic.end(), clean->samples.begin(), clean->samples.end());
            }
            if (auto noisy = sg::fixtures::noisy_clip(name, sg::fixtures::NoiseKind::Pink, 20.0f)) {
                out.system.insert(out.system.end(), noisy->samples.begin(), noisy->samples.end());
            }
        }
        if (out.mic.empty() || out.system.empty()) {
            std::fprintf(stderr, "%s\n", sg::fixtures::missing_reason().c_str());
            std::exit(1);
        }
        out.mic = sg::fixtures::looped(out.mic, 60 * 16000);
        out.system = sg::fixtures::looped(out.system, 60 * 16000);
        return out;
    }();
    return m;
}

// A writer on a thread of its own, with a clock that moves 100 ms at every
// reading (one chunk's worth), so flushes and the far-end rule run as they
// would at real time. Its readings tell how many chunks it took.
struct Writer {
    Writer(rec::TrackMeter meter, std::chrono::milliseconds disk_delay, Clock::time_point start) {
        sink->delay = disk_delay;
        sink->keep = false;
        setup.path = "/bench/track.wav";
        setup.open = [s = sink](const std::filesystem::path&) -> parlox::Result<std::unique_ptr<parlox::audio::WavSink>> {
            return std::make_unique<parlox::testing::FakeWavSink>(s);
        };
        setup.clock = [this, start] { return start + 100ms * readings.fetch_add(1, std::memory_order_relaxed); };
        auto [tx, rx] = parlox::runtime::make_unbounded_channel<AudioChunk>();
        sender = std::move(tx);
        thread = std::thread([this, rx = std::move(rx), m = std::move(meter)]() mutable {
            auto r = rec::write_track(rx, setup, m);
            if (!r) std::fprintf(stderr, "writer failed: %s\n", r.error().full_text().c_str());
        });
    }
    // Chunks sent but not yet taken by the writer.
    std::uint64_t queued() const {
        const std::uint64_t overwrites = [&] {
            std::lock_guard lock(sink->mutex);
            return sink->overwrites;
        }();
        // One reading at the start and one after each flush (two overwrites).
        const std::uint64_t taken = readings.load() - 1 - overwrites / 2;
        return sent > taken ? sent - taken : 0;
    }
    void send(const std::vector<std::int16_t>& loop, std::uint64_t at) {
        const std::size_t offset = at % loop.size();
        sender.try_send(AudioChunk(loop.begin() + offset, loop.begin() + offset + kChunk));
        ++sent;
    }
    void finish() {
        { auto gone = std::move(sender); }
        thread.join();
    }

    std::shared_ptr<parlox::testing::FakeWavSink::State> sink = std::make_shared<parlox::testing::FakeWavSink::State>();
    rec::TrackWriterSetup setup;
    std::atomic<std::uint64_t> readings{0};
    std::uint64_t sent = 0;
    parlox::runtime::Sender<AudioChunk> sender;
    std::thread thread;
};

struct TwoTracks {
    explicit TwoTracks(std::chrono::milliseconds disk_delay)
        : activity(std::make_shared<rec::SystemActivity>(start)),
          mic(rec::TrackMeter(std::in_place_type<rec::MicMeter>, parlox::config::VadKind::Earshot, activity,
                              rec::kMicSilenceLimit, [] {}, [](const parlox::audio::QualityFinding&) {}),
              disk_delay, start),
          system(rec::TrackMeter(std::in_place_type<rec::SystemMeter>, parlox::config::VadKind::Earshot, activity),
                 disk_delay, start) {}

    Clock::time_point start = Clock::now();
    std::shared_ptr<rec::SystemActivity> activity;
    Writer mic;
    Writer system;
};

void BM_TwoWritersOverThreeHours(benchmark::State& state) {
    const Minute& audio = minute();
    for (auto _ : state) {
        TwoTracks tracks(0ms);
        for (std::uint64_t at = 0; at + kChunk <= kThreeHours; at += kChunk) {
            // The capture runs ahead by at most a few seconds, as it would.
            while (tracks.mic.queued() > 64 || tracks.system.queued() > 64) std::this_thread::yield();
            tracks.mic.send(audio.mic, at);
            tracks.system.send(audio.system, at);
        }
        tracks.mic.finish();
        tracks.system.finish();
        benchmark::DoNotOptimize(tracks.mic.sink->appended_bytes.load());
    }
    state.counters["audio_s"] = static_cast<double>(kThreeHours) / 16000.0;
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(kThreeHours) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The bound: the two tracks' quality meters alone, on one thread.
void BM_TwoQualityMetersOverThreeHours(benchmark::State& state) {
    const Minute& audio = minute();
    for (auto _ : state) {
        auto mic = rec::mic_quality_meter(parlox::config::VadKind::Earshot);
        auto system = rec::system_quality_meter(parlox::config::VadKind::Earshot);
        for (std::uint64_t at = 0; at + kChunk <= kThreeHours; at += kChunk) {
            const std::size_t offset = at % audio.mic.size();
            mic.push(std::span(audio.mic).subspan(offset, kChunk), true);
            system.push(std::span(audio.system).subspan(offset, kChunk), true);
        }
        benchmark::DoNotOptimize(mic.speech_samples() + system.speech_samples());
    }
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(kThreeHours) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// 30 s at real time through a disk that sleeps 50 ms per write.
void BM_SlowDiskChannelPeak(benchmark::State& state) {
    const Minute& audio = minute();
    std::uint64_t peak_chunks = 0;
    for (auto _ : state) {
        TwoTracks tracks(50ms);
        const auto begin = std::chrono::steady_clock::now();
        for (std::uint64_t at = 0, n = 0; at + kChunk <= 30 * 16000; at += kChunk, ++n) {
            std::this_thread::sleep_until(begin + 100ms * n);
            tracks.mic.send(audio.mic, at);
            tracks.system.send(audio.system, at);
            peak_chunks = std::max(peak_chunks, tracks.mic.queued() + tracks.system.queued());
        }
        tracks.mic.finish();
        tracks.system.finish();
    }
    state.counters["peak_queued_chunks"] = static_cast<double>(peak_chunks);
    state.counters["peak_queued_KiB"] = static_cast<double>(peak_chunks * kChunk * 2) / 1024.0;
}

BENCHMARK(BM_TwoWritersOverThreeHours)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TwoQualityMetersOverThreeHours)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SlowDiskChannelPeak)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
