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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kRequest = std::string("\x00\x00\x00\x10", 4) + R"({"cmd":"status"})";
const std::string kReply = std::string("\x00\x00\x00\x1e", 4) + R"({"status":"ok","state":"idle"})";

// One daemon for the whole run, in private folders, its log thrown away.
class Daemon {
public:
    Daemon() {
        std::string tmpl = (fs::temp_directory_path() / "parlox-bench-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        socket_ = root_ / "run" / "parlox.sock";

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("PARLOX_LOG=")) continue;
            env.emplace_back(v);
        }
        env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
        env.push_back("XDG_CONFIG_HOME=" + root_.string());
        env.push_back("XDG_STATE_HOME=" + root_.string());
        env.push_back("HOME=" + root_.string());
        env.push_back("WAYLAND_DISPLAY=parlox-bench-no-display");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = PARLOXD_PATH;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        env_ = std::move(env);
        posix_spawn_file_actions_destroy(&fa);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !ready_) {
            ready_ = round_trip();
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // Runs `path` with the daemon's environment, its output thrown away; the
    // wall time from spawn to exit, or none when it failed.
    std::optional<double> run_ms(const std::string& path, std::vector<std::string> args) const {
        std::vector<std::string> env = env_;
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = path;
        std::vector<char*> argv{program.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const auto t0 = Clock::now();
        pid_t child = -1;
        const int spawned = posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) return std::nullopt;
        int st = 0;
        ::waitpid(child, &st, 0);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
        return ms;
    }

    // One exchange; true when the reply is the idle status, byte for byte.
    bool round_trip() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size());
        ::shutdown(fd, SHUT_WR);
        char buf[64];
        std::size_t got = 0;
        while (ok && got < sizeof buf) {
            const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return ok && std::string_view(buf, got) == kReply;
    }

private:
    fs::path root_;
    fs::path socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::vector<std::string> env_;
};

Daemon& daemon() {
    static Daemon d;
    return d;
}

void BM_StatusRoundTrip(benchmark::State& state) {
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
            state.SkipWithError("status reply was not the idle status");
            return;
        }
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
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
        state.counters["threads"] = parlox::bench::proc_kb(proc + "/status", "Threads:");
    }
}
BENCHMARK(BM_IdleWeight)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
