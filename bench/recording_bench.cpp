// Reading and writing the recording.json of a three-hour meeting: 20,000
// transcript segments, about 4 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "recording/record_json.hpp"

namespace {

using namespace parlox::recording;

// Builds one large meeting in memory and writes it as JSON, which the cases then use as input. Two
// of them parse the same text, one for the header alone and one for the full record, so their
// times can be compared directly. The third parses it once before timing and then measures only
// the writing.
std::string meeting_json() {
    auto started = Time::parse_rfc3339_fixed("2025-03-07T14:05:09.250+01:00").value();
    RecordingMeta m = started_recording_meta("2025-03-07_1405_quarterly-planning", "Quarterly planning", started);
    m.status = RecordingPhase::Done;
    m.tracks.push_back({TrackChannel::Mic, "audio/mic.wav", "alsa_input.usb-Blue_Yeti", 0, 172'800'000,
                        TrackQuality{.vad = "earshot", .speech_dbfs = -23.4F, .noise_dbfs = -61.2F, .snr_db = 37.8F}});
    m.tracks.push_back({TrackChannel::System, "audio/system.wav", "alsa_output.monitor", -120, 172'798'000, TrackQuality{}});
    for (int i = 1; i <= 6; ++i) {
        m.speakers.push_back({"S" + std::to_string(i), "Speaker " + std::to_string(i), "none", std::nullopt, 1'000'000,
                              TrackChannel::System, false});
    }
    const std::string words =
        "so the plan for the next quarter is to ship the new onboarding flow, then look at the numbers again and decide "
        "whether the pricing page needs another round with design";
    std::uint64_t t = 0;
    for (int i = 0; i < 20'000; ++i) {
        // Start and length vary with i, so neighbouring texts differ. The furthest end is 39 + 88
        // = 127 characters, which lies inside the sentence; a shorter sentence would give cut
        // texts, or make substr throw.
        const std::string text = words.substr(static_cast<std::size_t>(i % 40), 72 + static_cast<std::size_t>(i % 17));
        // Speaker ids run from S1 to S6 and match the list above. Segments last 4,800 and start
        // 5,400 apart, so they never overlap.
        m.segments.push_back({t, t + 4'800, "S" + std::to_string(1 + i % 6), i % 3 == 0 ? TrackChannel::Mic : TrackChannel::System, text});
        t += 5'400;
    }
    return write_recording_meta(m);
}

void BM_parse_recording_header(benchmark::State& state) {
    const std::string json = meeting_json();
    for (auto _ : state) {
        auto h = parse_recording_header(json);
        if (!h) state.SkipWithError(h.error().text().c_str());
        benchmark::DoNotOptimize(h);
    }
    // Iterations times text size lets the library report bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
    state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_parse_recording_header)->Unit(benchmark::kMillisecond);

void BM_parse_recording_meta(benchmark::State& state) {
    const std::string json = meeting_json();
    for (auto _ : state) {
        auto m = parse_recording_meta(json);
        if (!m) state.SkipWithError(m.error().text().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_parse_recording_meta)->Unit(benchmark::kMillisecond);

void BM_write_recording_meta(benchmark::State& state) {
    // Reading the text back gives the writer a record that has been through the parser; value()
    // throws if that fails.
    const auto m = parse_recording_meta(meeting_json()).value();
    for (auto _ : state) {
        auto text = write_recording_meta(m);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_write_recording_meta)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
