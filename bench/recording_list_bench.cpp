// `parlox recording list` over a store of 500 recordings of 100 segments
// each: the whole program as a user runs it, and the header scan alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "recording/record.hpp"
#include "recording/store.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox::recording;

// Used both to fill the store and to check the scan's result, so the two cannot drift apart.
constexpr int kRecordings = 500;
constexpr int kSegments = 100;

// <base>/data/parlox/recordings, filled once per run.
struct Store {
    fs::path base;
    fs::path root;

    Store() {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/parlox-list-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        root = base / "data" / "parlox" / "recordings";
        auto start = Time::parse_rfc3339_fixed("2025-03-07T09:00:00+01:00").value();
        const std::string words = "we agreed to move the launch by a week and to write the notes up before friday";
        for (int r = 0; r < kRecordings; ++r) {
            Time at = start;
            // Each recording starts one hour after the one before, which gives all 500 their own
            // start time; the last begins 499 hours after the first.
            at.time += std::chrono::hours(r);
            auto made = create_recording_dir(root, at, "Weekly sync " + std::to_string(r));
            if (!made) std::abort();
            RecordingMeta m = started_recording_meta(made->id, "Weekly sync " + std::to_string(r), at);
            m.status = RecordingPhase::Done;
            m.ended_at = at;
            m.ended_at->time += std::chrono::minutes(45);
            m.speakers = {{"me", "Ann", "self"}, {"S1", "Bo", "with"}};
            for (int s = 0; s < kSegments; ++s) {
                // Segments start 6000 apart and last 5000, so they never overlap: segment 0 is 0
                // to 5000, segment 99 is 594000 to 599000. Even ones go to "me" on the mic track,
                // odd ones to "S1" on the system track.
                const auto t = static_cast<std::uint64_t>(s) * 6000;
                m.segments.push_back({t, t + 5000, s % 2 ? "S1" : "me", s % 2 ? TrackChannel::System : TrackChannel::Mic,
                                      words});
            }
            // Stopping here keeps a partly filled store from being measured as if it were full.
            if (!save_meta(made->folder, m)) std::abort();
        }
    }
    ~Store() { fs::remove_all(base); }
};

// The store is built on the first call and shared by both benchmarks. Each calls this before its
// timed loop, so filling is not measured, and the destructor removes the folder at normal exit.
const Store& store() {
    static const Store s;
    return s;
}

void BM_parlox_recording_list(benchmark::State& state) {
    const Store& s = store();
    parlox::ProcessOptions o;
    o.argv = {PARLOX_PATH, "recording", "list"};
    // The data home has to be the parent of "parlox/recordings" under the base folder, matching
    // the root that the constructor filled.
    o.env = std::vector<std::string>{"HOME=" + s.base.string(), "XDG_DATA_HOME=" + (s.base / "data").string(),
                                     "XDG_CONFIG_HOME=" + (s.base / "config").string(), "TZ=UTC"};
    for (auto _ : state) {
        auto r = parlox::run_process(o);
        // A zero exit code alone would also fit an empty list, so the output must reach 30,000
        // bytes, or 60 for each of the 500 recordings.
        if (!r || r->exit_code != 0 || r->out.size() < 500 * 60) state.SkipWithError("parlox recording list failed");
    }
}
// The work happens in a child process, which this process's own CPU time would miss, so wall time
// is used.
BENCHMARK(BM_parlox_recording_list)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_scan_recording_headers(benchmark::State& state) {
    const Store& s = store();
    for (auto _ : state) {
        auto scanned = scan_recording_headers(s.root);
        if (!scanned || scanned->size() != kRecordings) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(scanned);
    }
}
BENCHMARK(BM_scan_recording_headers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
