// The MCP tools' bodies, called directly, over a store of 1,000 recordings of
// 100 segments and one of 20,000; a tools/list round trip through a running
// `parlox mcp`; and tool calls through the official SDK's client, to
// `parlox mcp` and to a minimal server written with that SDK that reads every
// record it needs in full (bench/mcp_sdk_list.mjs), medians of the same run:
// list_recordings over 100, 1,000 and 10,000 recordings, search_transcripts
// and get_recording over 1,000.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/tools/tools.hpp"
#include "mcp/tools/caches.hpp"
#include "recording/record.hpp"
#include "recording/record_json.hpp"
#include "recording/recording_id.hpp"
#include "recording/store.hpp"
#include "util/json_reader.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox::recording;

constexpr int kRecordings = 1000;
constexpr int kSegments = 100;
constexpr int kLargeSegments = 20000;
constexpr const char* kLarge = "large";

// `count` recordings of 100 segments an hour apart, and one of 20,000, written
// as the store writes them (without its syncs, which would make a store of
// 10,000 take minutes to build).
struct Store {
    fs::path base;
    fs::path root;

    explicit Store(int count) {
        char pattern[] = "/tmp/parlox-mcp-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        root = base / "data" / "parlox" / "recordings";
        const auto start = Time::parse_rfc3339_fixed("2025-03-07T09:00:00+01:00").value();
        const std::string words = "we agreed to move the launch by a week and to write the notes up before friday";
        const auto fill = [&](RecordingMeta& m, int segments) {
            m.status = RecordingPhase::Done;
            m.ended_at = m.started_at;
            m.ended_at->time += std::chrono::minutes(45);
            m.speakers = {{"me", "Ann", "self"}, {"S1", "Bo", "with"}};
            m.summary = "The launch moves by a week.";
            for (int s = 0; s < segments; ++s) {
                const auto t = static_cast<std::uint64_t>(s) * 6000;
                m.segments.push_back({t, t + 5000, s % 3 ? "S1" : "me", s % 3 ? TrackChannel::System : TrackChannel::Mic,
                                      words});
            }
        };
        const auto put = [&](const RecordingMeta& m) {
            fs::create_directories(root / m.id / "audio");
            std::ofstream(root / m.id / "recording.json", std::ios::binary) << write_recording_meta(m);
        };
        for (int r = 0; r < count; ++r) {
            Time at = start;
            at.time += std::chrono::hours(r);
            const std::string title = "Weekly sync " + std::to_string(r);
            RecordingMeta m = started_recording_meta(recording_base_id(at, title), title, at);
            fill(m, kSegments);
            put(m);
        }
        RecordingMeta large = started_recording_meta(kLarge, "A long day", start);
        fill(large, kLargeSegments);
        put(large);
    }
    ~Store() { fs::remove_all(base); }
};

const Store& store(int count = kRecordings) {
    static std::map<int, std::unique_ptr<Store>> stores;
    auto& s = stores[count];
    if (!s) s = std::make_unique<Store>(count);
    return *s;
}

// A listing read afresh, over range(0) recordings and the large one.
void BM_list_recordings(benchmark::State& state) {
    const Store& s = store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto out = parlox::mcp::list_recordings(s.root, {});
        if (!out || out->recordings.size() != 20) state.SkipWithError("list_recordings failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["us_per_recording"] = benchmark::Counter(static_cast<double>(state.range(0) + 1) * 1e-6,
                                                            benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_list_recordings)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Repeated listings of one server: the keys come from the cache.
void BM_list_recordings_cached(benchmark::State& state) {
    const Store& s = store(static_cast<int>(state.range(0)));
    parlox::recording::HeaderCache cache;
    (void)parlox::mcp::list_recordings(s.root, {}, &cache);
    for (auto _ : state) {
        auto out = parlox::mcp::list_recordings(s.root, {}, &cache);
        if (!out || out->recordings.size() != 20) state.SkipWithError("list_recordings failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["us_per_recording"] = benchmark::Counter(static_cast<double>(state.range(0) + 1) * 1e-6,
                                                            benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_list_recordings_cached)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_search_absent_phrase(benchmark::State& state) {
    const Store& s = store();
    for (auto _ : state) {
        auto out = parlox::mcp::search_transcripts(s.root, {"the notes before monday"});
        if (!out || !out->hits.empty()) state.SkipWithError("search_transcripts failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_search_absent_phrase)->Unit(benchmark::kMillisecond);

// Repeated searches of one server: headers and words from its caches.
void BM_search_absent_phrase_cached(benchmark::State& state) {
    const Store& s = store();
    parlox::recording::HeaderCache headers;
    parlox::mcp::TranscriptWords words;
    (void)parlox::mcp::search_transcripts(s.root, {"the notes before monday"}, &headers, &words);
    for (auto _ : state) {
        auto out = parlox::mcp::search_transcripts(s.root, {"the notes before monday"}, &headers, &words);
        if (!out || !out->hits.empty()) state.SkipWithError("search_transcripts failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_search_absent_phrase_cached)->Unit(benchmark::kMillisecond);

void BM_get_recording_large(benchmark::State& state) {
    const Store& s = store();
    for (auto _ : state) {
        auto out = parlox::mcp::get_recording(s.root, {kLarge});
        if (!out || out->transcript_lines == 0) state.SkipWithError("get_recording failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_get_recording_large)->Unit(benchmark::kMillisecond);

// Repeated calls of one server: the details from its cache.
void BM_get_recording_large_cached(benchmark::State& state) {
    const Store& s = store();
    parlox::recording::HeaderCache headers;
    parlox::mcp::RecordingDetailsCache details;
    (void)parlox::mcp::get_recording(s.root, {kLarge}, &headers, &details);
    for (auto _ : state) {
        auto out = parlox::mcp::get_recording(s.root, {kLarge}, &headers, &details);
        if (!out || out->transcript_lines == 0) state.SkipWithError("get_recording failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_get_recording_large_cached)->Unit(benchmark::kMillisecond);

void BM_get_transcript_page_large(benchmark::State& state) {
    const Store& s = store();
    for (auto _ : state) {
        auto out = parlox::mcp::get_transcript(s.root, {.id = kLarge, .offset = 5000});
        if (!out || out->returned == 0) state.SkipWithError("get_transcript failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_get_transcript_page_large)->Unit(benchmark::kMillisecond);

// A running `parlox mcp` on two pipes, past its handshake.
class Server {
public:
    explicit Server(const Store& s) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        const std::string home = "HOME=" + s.base.string();
        const std::string data = "XDG_DATA_HOME=" + (s.base / "data").string();
        const std::string config = "XDG_CONFIG_HOME=" + (s.base / "config").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const char* argv[] = {PARLOX_PATH, "mcp", nullptr};
            const char* envp[] = {home.c_str(), data.c_str(), config.c_str(), "TZ=UTC", nullptr};
            ::execve(PARLOX_PATH, const_cast<char**>(argv), const_cast<char**>(envp));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
        send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    ~Server() {
        ::close(to_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(from_);
    }

    void send(const std::string& message) {
        const std::string line = message + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }
    // Sends a request and reads its answer's line.
    std::string ask(const std::string& message) {
        send(message);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return answer;
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) std::abort();
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) std::abort();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

void BM_tools_list_round_trip(benchmark::State& state) {
    Server server(store());
    for (auto _ : state) {
        const std::string answer = server.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        if (answer.find("search_transcripts") == std::string::npos) state.SkipWithError("tools/list failed");
    }
}
BENCHMARK(BM_tools_list_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of the side-by-side script over a store of `count` recordings (and
// the large one) for `tools`; its medians become the counters (milliseconds;
// a ratio is parlox / peer). False when it failed, said in the state.
bool run_side_by_side(benchmark::State& state, int count, const std::string& rounds, const std::string& sessions,
                      const std::vector<std::string>& tools) {
    const Store& s = store(count);
    parlox::ProcessOptions o;
    o.argv = {"node", PARLOX_BENCH_DIR "/mcp_sdk_list.mjs", PARLOX_MCP_SDK_DIR, PARLOX_PATH, s.root.string(), rounds, sessions};
    o.argv.insert(o.argv.end(), tools.begin(), tools.end());
    const std::string parlox_env = "{\"HOME\":\"" + s.base.string() + "\",\"XDG_DATA_HOME\":\"" + (s.base / "data").string() +
                                   "\",\"XDG_CONFIG_HOME\":\"" + (s.base / "config").string() + "\",\"TZ\":\"UTC\"}";
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PARLOX_BENCH_ENV=" + parlox_env};
    o.timeout = std::chrono::minutes(10);
    auto run = parlox::run_process(o);
    if (!run || !run->success()) {
        state.SkipWithError(("the side-by-side script failed: " + (run ? run->err : run.error().full_text())).c_str());
        return false;
    }
    auto report = parlox::json::parse(run->out);
    if (!report || !report->is_object()) {
        state.SkipWithError(("no report from the script: " + run->out).c_str());
        return false;
    }
    for (std::size_t i = 0; i < report->size(); ++i) {
        const parlox::json::Value& v = report->item(i);
        const auto kind = v.kind();
        if (!v.is_number()) continue;
        state.counters[report->key(i)] = kind == parlox::json::Kind::F64   ? v.as_f64()
                                         : kind == parlox::json::Kind::U64 ? static_cast<double>(v.as_u64())
                                                                           : static_cast<double>(v.as_i64());
    }
    return true;
}

// list_recordings over range(0) recordings: the first call of seven fresh
// sessions and the later calls of one. From 1,000 to 10,000 the growth of
// each server's later calls is given as well (list_parlox_growth,
// list_sdk_growth: the time at 10,000 over the time at 1,000).
void BM_list_recordings_sdk_side_by_side(benchmark::State& state) {
    static std::map<std::int64_t, std::pair<double, double>> later;  // recordings: parlox, sdk
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!run_side_by_side(state, count, count >= 10000 ? "11" : "50", "7", {"list"})) return;
    }
    later[count] = {state.counters["list_parlox_ms"], state.counters["list_sdk_ms"]};
    if (auto base = later.find(count / 10); base != later.end()) {
        state.counters["list_parlox_growth"] = later[count].first / base->second.first;
        state.counters["list_sdk_growth"] = later[count].second / base->second.second;
    }
}
BENCHMARK(BM_list_recordings_sdk_side_by_side)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// search_transcripts of an absent phrase and get_recording of the large one
// over 1,000 recordings, the later calls of one session of each server.
void BM_search_and_get_sdk_side_by_side(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_side_by_side(state, kRecordings, "21", "0", {"search", "get"})) return;
    }
}
BENCHMARK(BM_search_and_get_sdk_side_by_side)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
