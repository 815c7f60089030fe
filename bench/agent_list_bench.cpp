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

void BM_AgentListRoundTrip(benchmark::State& state) { parlox::bench::time_round_trips(state, daemon(), "the reply did not list the agents"); }
BENCHMARK(BM_AgentListRoundTrip)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
