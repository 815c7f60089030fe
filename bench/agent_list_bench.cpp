// Round trip of an agent listing (`parlox agent`) over the control socket of
// a real parloxd with 8 Codex agents: connect, one request frame, one reply
// frame, closed.
#include <benchmark/benchmark.h>

#include "bench_daemon.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Daemon = parlox::bench::BenchDaemon;

// Eight Codex agents, each with a folder of its own.
void write_agents(const fs::path& root) {
    std::string config;
    for (int i = 0; i < 8; ++i) {
        const fs::path dir = root / ("project" + std::to_string(i));
        fs::create_directories(dir);
        config += "[[agents]]\nname = \"agent" + std::to_string(i) + "\"\nharness = \"codex\"\ndir = \"" +
                  dir.string() + "\"\n";
    }
    fs::create_directories(root / "parlox");
    if (FILE* f = std::fopen((root / "parlox" / "config.toml").c_str(), "w")) {
        std::fputs(config.c_str(), f);
        std::fclose(f);
    }
}

Daemon& daemon() {
    static Daemon d(write_agents, parlox::bench::framed(R"({"cmd":"agent","action":"list"})"),
                    [](std::string_view reply) {
                        return reply.find("\"agents\"") != std::string_view::npos &&
                               reply.find("\"agent7\"") != std::string_view::npos;
                    });
    return d;
}

void BM_AgentListRoundTrip(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    std::vector<double> samples;
    samples.reserve(100000);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = d.round_trip();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("the reply did not list the agents");
            return;
        }
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_AgentListRoundTrip)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
