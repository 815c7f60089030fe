// Round trip of `status` over the control socket of a real parloxd: connect,
// one request frame, one reply frame, closed. Then `parlox status` as a whole
// process beside the least C client doing the same exchange, and the idle
// daemon's weight (default configuration, no model).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_daemon.hpp"
#include "proc_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequest = std::string("\x00\x00\x00\x10", 4) + R"({"cmd":"status"})";
const std::string kReply = std::string("\x00\x00\x00\x1e", 4) + R"({"status":"ok","state":"idle"})";

using Daemon = parlox::bench::BenchDaemon;

// One daemon for the whole run; ready once it answers the idle status byte for byte.
Daemon& daemon() {
    static Daemon d(nullptr, kRequest, [](std::string_view reply) { return reply == kReply; });
    return d;
}

void BM_StatusRoundTrip(benchmark::State& state) {
    parlox::bench::time_round_trips(state, daemon(), "status reply was not the idle status");
}
BENCHMARK(BM_StatusRoundTrip)->MinTime(2.0)->UseRealTime();

// Many clients at once: each thread runs its own exchanges.
void BM_StatusRoundTripConcurrent(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    for (auto _ : state) {
        if (!d.round_trip()) {
            state.SkipWithError("status reply was not the idle status");
            return;
        }
    }
}
BENCHMARK(BM_StatusRoundTripConcurrent)->Threads(8)->MinTime(1.0)->UseRealTime();

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Taken in turns, so that both see the same load.
void BM_StatusProcessBesideCClient(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    std::vector<double> parlox, client, version;
    for (auto _ : state) {
        const auto p = d.run_ms(PARLOX_PATH, {"status"});
        const auto c = d.run_ms(STATUS_CLIENT_PATH, {});
        const auto v = d.run_ms(PARLOX_PATH, {"--version"});
        if (!p || !c || !v) {
            state.SkipWithError("a status process failed");
            return;
        }
        parlox.push_back(*p);
        client.push_back(*c);
        version.push_back(*v);
    }
    state.counters["parlox_status_ms"] = median(parlox);
    state.counters["c_client_ms"] = median(client);
    state.counters["parlox_version_ms"] = median(version);
    state.counters["ratio"] = median(parlox) / median(client);
}
BENCHMARK(BM_StatusProcessBesideCClient)->Iterations(301)->UseRealTime()->Unit(benchmark::kMillisecond);

// The idle daemon once its start-up work is done and the pool threads it
// borrowed have idled out (after 10 s): resident set, private memory,
// threads.
void BM_IdleWeight(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const std::string proc = "/proc/" + std::to_string(d.pid());
    for (auto _ : state) {
        state.counters["rss_kb"] = parlox::bench::proc_kb(proc + "/status", "VmRSS:");
        state.counters["rss_anon_kb"] = parlox::bench::proc_kb(proc + "/status", "RssAnon:");
        state.counters["private_kb"] = parlox::bench::private_kb(d.pid());
        const auto split = parlox::bench::private_split(d.pid(), "parloxd");
        state.counters["private_own_kb"] = split.program_kb;
        state.counters["private_no_file_kb"] = split.no_file_kb;
        state.counters["private_libs_kb"] = split.libraries_kb;
        state.counters["threads"] = parlox::bench::proc_kb(proc + "/status", "Threads:");
    }
}
BENCHMARK(BM_IdleWeight)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
