// Round trip of `status` over the control socket of a real parloxd: connect,
// one request frame, one reply frame, closed.
#include <benchmark/benchmark.h>

#include "bench_daemon.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequest = std::string("\x00\x00\x00\x10", 4) + R"({"cmd":"status"})";
const std::string kReply = std::string("\x00\x00\x00\x1e", 4) + R"({"status":"ok","state":"idle"})";

using Daemon = parlox::bench::BenchDaemon;

Daemon& daemon() {
    static Daemon d({}, kRequest, [](std::string_view reply) { return reply == kReply; });
    return d;
}

void BM_StatusRoundTrip(benchmark::State& state) { parlox::bench::time_round_trips(state, daemon(), "status reply was not the idle status"); }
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

}  // namespace

BENCHMARK_MAIN();
