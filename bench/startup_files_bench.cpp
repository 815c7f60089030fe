// A real parloxd with agents.json or config.toml replaced by a FIFO nobody
// writes, a link to /dev/zero, a folder or a sparse 300 MB file: the time
// from its start until it answers `status`, and from SIGTERM until it has
// exited, as medians; and its peak resident size.
//   cmake --build build --target startup_files_bench && build/bench/startup_files_bench
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include "bench_daemon.hpp"
#include "proc_memory.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kRequest = parlox::bench::framed(R"({"cmd":"status"})");

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// 0 FIFO, 1 link to /dev/zero, 2 folder, 3 sparse 300 MB.
void make_hostile(const fs::path& p, int kind) {
    fs::create_directories(p.parent_path());
    switch (kind) {
        case 0: ::mkfifo(p.c_str(), 0600); break;
        case 1: fs::create_symlink("/dev/zero", p); break;
        case 2: fs::create_directories(p); break;
        default:
            write(p, "{");
            fs::resize_file(p, 314572800);
            break;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "file": 0 agents.json, 1 config.toml; "kind": as make_hostile numbers them.
void BM_HostileStartupFile(benchmark::State& state) {
    const bool agents = state.range(0) == 0;
    const int kind = static_cast<int>(state.range(1));
    std::vector<double> ready_ms, stop_ms, peak_kb;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        parlox::bench::BenchDaemon d(
            [&](const fs::path& root) {
                const fs::path config = root / "parlox" / "config.toml";
                if (agents) {
                    fs::create_directories(root / "project");
                    write(config, "[[agents]]\nname = \"coder\"\nharness = \"codex\"\ndir = \"" +
                                      (root / "project").string() + "\"\ncommand = \"/bin/true\"\n");
                    make_hostile(root / "parlox" / "agents.json", kind);
                } else {
                    make_hostile(config, kind);
                }
            },
            kRequest, [](std::string_view reply) { return reply.find("\"status\":\"ok\"") != std::string_view::npos; });
        if (!d.ready()) {
            state.SkipWithError("parloxd did not serve within 10 s");
            return;
        }
        ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        peak_kb.push_back(parlox::bench::proc_kb("/proc/" + std::to_string(d.pid()) + "/status", "VmHWM:"));
        stop_ms.push_back(d.stop_ms());
    }
    state.counters["ready_ms"] = median(ready_ms);
    state.counters["stop_ms"] = median(stop_ms);
    state.counters["peak_rss_kb"] = median(peak_kb);
}
BENCHMARK(BM_HostileStartupFile)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"file", "kind"})
    ->Iterations(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
