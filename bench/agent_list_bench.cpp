// Round trip of an agent listing (`parlox agent`) over the control socket of
// a real parloxd with 8 Codex agents: connect, one request frame, one reply
// frame, closed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBody = R"({"cmd":"agent","action":"list"})";
const std::string kRequest = std::string("\x00\x00\x00", 3) + char(kBody.size()) + kBody;

// One daemon for the whole run, in private folders, its log thrown away.
class Daemon {
public:
    Daemon() {
        std::string tmpl = (fs::temp_directory_path() / "parlox-bench-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        socket_ = root_ / "run" / "parlox.sock";
        std::string config;
        for (int i = 0; i < 8; ++i) {
            const fs::path dir = root_ / ("project" + std::to_string(i));
            fs::create_directories(dir);
            config += "[[agents]]\nname = \"agent" + std::to_string(i) + "\"\nharness = \"codex\"\ndir = \"" +
                      dir.string() + "\"\n";
        }
        fs::create_directories(root_ / "parlox");
        FILE* f = std::fopen((root_ / "parlox" / "config.toml").c_str(), "w");
        if (f) {
            std::fputs(config.c_str(), f);
            std::fclose(f);
        }

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("PARLOX_LOG=")) continue;
            env.emplace_back(v);
        }
        env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
        env.push_back("XDG_CONFIG_HOME=" + root_.string());
        env.push_back("XDG_STATE_HOME=" + root_.string());
        env.push_back("XDG_DATA_HOME=" + root_.string());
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

    // One exchange; true when the reply lists the eight agents.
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
        char buf[4096];
        std::size_t got = 0;
        while (ok && got < sizeof buf) {
            const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        const std::string_view reply(buf, got);
        return ok && reply.find("\"agents\"") != std::string_view::npos &&
               reply.find("\"agent7\"") != std::string_view::npos;
    }

private:
    fs::path root_;
    fs::path socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

Daemon& daemon() {
    static Daemon d;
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
