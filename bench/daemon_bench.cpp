// Round trip of `status` over the control socket of a real parloxd: connect,
// one request frame, one reply frame, closed; alone, and in turns with the
// least epoll server answering the same frame. Then `parlox status` as a whole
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
#include <fstream>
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

// The CPU time all threads of `pid` have run, in ns (schedstat's first field).
double process_cpu_ns(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns;
}

// The least epoll server answering the same frame (epoll_status_server), in
// the daemon's folder; stopped with the run.
class EpollServer {
public:
    explicit EpollServer(const std::filesystem::path& dir) : socket_(dir / "epoll.sock") {
        std::string path = EPOLL_SERVER_PATH;
        std::string where = socket_.string();
        char* argv[] = {path.data(), where.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && Clock::now() < deadline && !ready_) {
            ready_ = round_trip();
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~EpollServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    bool round_trip() const {
        return Daemon::exchange_with(socket_, kRequest, [](std::string_view reply) { return reply == kReply; });
    }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// parloxd's round trip and the bare epoll server's, taken in turns so that
// both see the same load.
void BM_StatusRoundTripBesideEpollServer(benchmark::State& state) {
    Daemon& d = daemon();
    static EpollServer peer(d.root());
    if (!d.ready() || !peer.ready()) {
        state.SkipWithError("parloxd or the epoll server did not start");
        return;
    }
    std::vector<double> ours, bare;
    ours.reserve(100000);
    bare.reserve(100000);
    const auto timed = [](const auto& exchange) {
        const auto t0 = Clock::now();
        const bool ok = exchange();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        return ok ? us : -1.0;
    };
    // What each server's threads ran per exchange, which a busy machine
    // does not stretch as it does the wall time.
    const double ours_cpu0 = process_cpu_ns(d.pid());
    const double bare_cpu0 = process_cpu_ns(peer.pid());
    for (auto _ : state) {
        const double p = timed([&] { return d.round_trip(); });
        const double e = timed([&] { return peer.round_trip(); });
        if (p < 0 || e < 0) {
            state.SkipWithError("a status reply was not the idle status");
            return;
        }
        ours.push_back(p);
        bare.push_back(e);
    }
    const auto n = static_cast<double>(ours.size());
    const double ours_cpu = (process_cpu_ns(d.pid()) - ours_cpu0) / n / 1000;
    const double bare_cpu = (process_cpu_ns(peer.pid()) - bare_cpu0) / n / 1000;
    state.counters["parloxd_us"] = median(ours);
    state.counters["epoll_server_us"] = median(bare);
    state.counters["ratio"] = median(ours) / median(bare);
    state.counters["parloxd_cpu_us"] = ours_cpu;
    state.counters["epoll_server_cpu_us"] = bare_cpu;
    state.counters["cpu_ratio"] = ours_cpu / bare_cpu;
}
BENCHMARK(BM_StatusRoundTripBesideEpollServer)->MinTime(2.0)->UseRealTime();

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

// history.jsonl of `entries` lines of about 270 bytes, oldest first.
void write_history(const std::filesystem::path& file, int entries) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int n = 0; n < entries; ++n) {
        out << R"({"timestamp":"2026-03-01T08:00:00.250+01:00","text":"Dictation )" << n
            << R"(: please send the quarterly report to the team before Friday and book the meeting room for )"
               R"(Tuesday afternoon, then remind me about the dentist.","backend":"groq","language":"en",)"
               R"("duration_secs":4.2})"
            << '\n';
    }
}

// `parlox log` (its 20 newest) with 1,000, 10,000 and 100,000 entries, each
// beside `tail -n 20` of the same file, in turns: each history is renamed
// into place for its run.
void BM_LogBesideTail(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    namespace fs = std::filesystem;
    const fs::path file = d.root() / "parlox" / "history.jsonl";
    const int sizes[] = {1000, 10000, 100000};
    const char* names[] = {"1k", "10k", "100k"};
    fs::create_directories(file.parent_path());
    for (const int n : sizes) write_history(d.root() / ("history-" + std::to_string(n)), n);
    std::vector<double> times[3], tail[3];
    for (auto _ : state) {
        for (std::size_t i = 0; i < 3; ++i) {
            const fs::path kept = d.root() / ("history-" + std::to_string(sizes[i]));
            fs::rename(kept, file);
            const auto ms = d.run_ms(PARLOX_PATH, {"log"});
            const auto t = d.run_ms("/usr/bin/tail", {"-n", "20", file.string()});
            fs::rename(file, kept);
            if (!ms || !t) {
                state.SkipWithError("parlox log or tail failed");
                return;
            }
            times[i].push_back(*ms);
            tail[i].push_back(*t);
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        state.counters[std::string("log_") + names[i] + "_ms"] = median(times[i]);
        state.counters[std::string("tail_") + names[i] + "_ms"] = median(tail[i]);
    }
    state.counters["growth"] = median(times[2]) / median(times[0]);
    state.counters["ratio_to_tail"] = median(times[2]) / median(tail[2]);
}
BENCHMARK(BM_LogBesideTail)->Iterations(51)->UseRealTime()->Unit(benchmark::kMillisecond);

// More than a frame asked for: 5,000 entries of about 270 bytes.
void BM_LogOfMoreThanAFrame(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    const std::filesystem::path file = d.root() / "parlox" / "history.jsonl";
    write_history(file, 5000);
    std::vector<double> times;
    for (auto _ : state) {
        const auto ms = d.run_ms(PARLOX_PATH, {"log", "-n", "5000"});
        if (!ms) {
            state.SkipWithError("parlox log -n 5000 failed");
            break;
        }
        times.push_back(*ms);
    }
    std::filesystem::remove(file);
    if (!times.empty()) state.counters["log_5000_ms"] = median(times);
}
BENCHMARK(BM_LogOfMoreThanAFrame)->Iterations(21)->UseRealTime()->Unit(benchmark::kMillisecond);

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
