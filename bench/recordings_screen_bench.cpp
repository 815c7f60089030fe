// The Recordings screen's reads over a store of 1,000 recordings of 100
// segments (about 16 KB of record each): the first listing, an unchanged
// relisting (headers from the cache, no status request), and the reader's
// content of a three-hour recording of 20,000 segments (about 4 MB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/tui/screens/recordings.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox::recording;
namespace tui = parlox::cli::tui;

constexpr int kRecordings = 1000;

// Writes one finished recording under the given root. The index sets both its title and its start,
// in hours after a fixed date, so calls that share a root need different indexes to get distinct
// start times. Any failure aborts, as the counts checked later rely on a full store.
void fill(const fs::path& root, int index, int segments, const std::string& words) {
    Time at = Time::parse_rfc3339_fixed("2025-03-07T09:00:00+01:00").value();
    at.time += std::chrono::hours(index);
    auto made = create_recording_dir(root, at, "Weekly sync " + std::to_string(index));
    if (!made) std::abort();
    RecordingMeta m = started_recording_meta(made->id, "Weekly sync " + std::to_string(index), at);
    m.status = RecordingPhase::Done;
    m.ended_at = at;
    m.ended_at->time += std::chrono::minutes(45);
    m.speakers = {{"me", "Ann", "self"}, {"S1", "Bo", "with"}};
    for (int s = 0; s < segments; ++s) {
        // Starts are 500 apart and each segment lasts 400, leaving a gap of 100. With 20,000
        // segments the last one runs from 9,999,500 to 9,999,900.
        const auto t = static_cast<std::uint64_t>(s) * 500;
        m.segments.push_back(
            {t, t + 400, s % 2 ? "S1" : "me", s % 2 ? TrackChannel::System : TrackChannel::Mic, words});
    }
    if (!save_meta(made->folder, m)) std::abort();
}

struct Store {
    fs::path base;
    fs::path root;
    // Folder of the single large recording, which only the reader benchmark opens.
    fs::path long_one;

    Store() {
        char pattern[] = "/tmp/parlox-recordings-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        root = base / "recordings";
        const std::string sentence = "we agreed to move the launch by a week and to write the notes up before friday ";
        for (int r = 0; r < kRecordings; ++r) fill(root, r, 100, sentence);
        // The large recording goes beside the root and not under it, so the listings still find
        // exactly kRecordings entries. Its segments carry longer text: the 79-character sentence
        // plus its first 40 characters, 119 in all.
        fill(base / "long", 0, 20'000, sentence + sentence.substr(0, 40));
        // The folder's name is chosen while the recording is created and fill does not return it,
        // so it is looked up here.
        for (const auto& entry : fs::directory_iterator(base / "long")) long_one = entry.path();
    }
    ~Store() { fs::remove_all(base); }
};

// Built once, on the first call, and shared by the three benchmarks; each calls it ahead of its
// timed loop.
const Store& store() {
    static const Store s;
    return s;
}

// A fixed present keeps the listing's input the same on every run. It lies after all the
// recordings, whose starts run from March to the middle of April 2025.
const parlox::ipc::LocalTime kNow = Time::parse_rfc3339_fixed("2026-01-01T00:00:00Z").value();

void BM_first_listing(benchmark::State& state) {
    const Store& s = store();
    int asked = 0;
    // Stands in for the status request: it counts the calls and answers that there is no status.
    // It holds a reference to the counter, which therefore has to outlive it.
    const tui::RecordingStatusQuery status = [&asked]() -> std::optional<parlox::ipc::RecordingStatus> {
        ++asked;
        return std::nullopt;
    };
    for (auto _ : state) {
        // A new cache for each iteration means no headers carry over from the last one, so every
        // pass is a first listing. Creating the cache is part of the measured time.
        const auto cache = tui::listing_cache_new();
        auto list = tui::list_recordings_for_tui(s.root, kNow, status, *cache);
        if (list.error || list.entries.size() != kRecordings) state.SkipWithError("the listing failed");
        benchmark::DoNotOptimize(list);
    }
    // Every recording in the store is marked Done, so a listing has no reason to ask for a status;
    // a single call fails the benchmark.
    if (asked != 0) state.SkipWithError("parloxd was asked with nothing in progress");
}
BENCHMARK(BM_first_listing)->Unit(benchmark::kMillisecond);

void BM_unchanged_relisting(benchmark::State& state) {
    const Store& s = store();
    int asked = 0;
    const tui::RecordingStatusQuery status = [&asked]() -> std::optional<parlox::ipc::RecordingStatus> {
        ++asked;
        return std::nullopt;
    };
    const auto cache = tui::listing_cache_new();
    // This untimed listing fills the cache, which then lives across all iterations, so the loop
    // measures relistings only. The counter is not reset afterwards, so the check at the end
    // covers this call too.
    tui::list_recordings_for_tui(s.root, kNow, status, *cache);
    for (auto _ : state) {
        auto list = tui::list_recordings_for_tui(s.root, kNow, status, *cache);
        if (list.error || list.entries.size() != kRecordings) state.SkipWithError("the listing failed");
        benchmark::DoNotOptimize(list);
    }
    if (asked != 0) state.SkipWithError("parloxd was asked with nothing in progress");
}
BENCHMARK(BM_unchanged_relisting)->Unit(benchmark::kMillisecond);

void BM_reader_content_of_three_hours(benchmark::State& state) {
    const Store& s = store();
    // Read once before the loop, so the report shows the record's size beside the time without the
    // file lookup being measured.
    state.counters["record_bytes"] = static_cast<double>(fs::file_size(s.long_one / "recording.json"));
    for (auto _ : state) {
        auto content = tui::load_reader_content(s.long_one);
        if (content.failure || content.lines.empty()) state.SkipWithError("the content did not load");
        benchmark::DoNotOptimize(content);
    }
}
BENCHMARK(BM_reader_content_of_three_hours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
