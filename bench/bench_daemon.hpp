/*
 * Starts a parloxd child in a fresh temporary folder and measures it from outside, through its
 * Unix socket. The constructor lets the caller write the config, builds an environment that points
 * into the folder, spawns the daemon and repeats the caller's exchange until the check accepts a
 * reply or ten seconds have passed. It does not throw when the daemon stays silent, so ready() has
 * to be asked before timing, as time_round_trips does. The child and the folder belong to the
 * object, whose destructor stops the one and then deletes the other.
 */
#pragma once
// One real parloxd for a benchmark run, in private folders with the given
// config.toml, its log thrown away; exchanges go over its control socket.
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace parlox::bench {

// A request body with its 4-byte length in front.
inline std::string framed(std::string_view body) {
    // The length goes out with its highest byte first: a body of 300 bytes is preceded by 0, 0, 1,
    // 44.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out += body;
    return out;
}

class BenchDaemon {
public:
    using Check = std::function<bool(std::string_view reply)>;

    // `write_config` may fill the folder before parloxd starts; `request`
    // and `check` make the exchange that tells it serves.
    BenchDaemon(std::function<void(const std::filesystem::path& root)> write_config, std::string request, Check check)
        : request_(std::move(request)), check_(std::move(check)) {
        namespace fs = std::filesystem;
        using Clock = std::chrono::steady_clock;
        // mkdtemp writes the chosen name over the X's in place, so it needs a string that may be
        // changed.
        std::string tmpl = (fs::temp_directory_path() / "parlox-bench-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "run");
        // Sets the mode to exactly 0700 whatever the umask, as XDG asks of a runtime directory.
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        socket_ = root_ / "run" / "parlox.sock";
        if (write_config) write_config(root_);

        std::vector<std::string> env;
        // The user's XDG folders and HOME are left out because a lookup usually finds the first of
        // two equal names, and that would not be the one appended below. PARLOX_LOG is dropped and
        // not replaced.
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
        // These pointers reach into the strings of `env`, which must not change until the spawn is
        // over; it is moved into env_ only after that.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = PARLOXD_PATH;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // After a failed spawn pid_ has to be -1, which the `pid_ > 0` tests skip; kill(-1) would
        // signal every process the user may signal.
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        env_ = std::move(env);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !ready_) {
            // Connecting fails until the daemon listens on its socket, so a false here usually
            // means "not yet" and is tried again after 20 ms.
            ready_ = round_trip();
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The exit is awaited before the folder is removed, so the daemon cannot write into it during
    // the removal. Errors of the removal are ignored, as a destructor must not throw.
    ~BenchDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would stop the same process and delete the same folder a second time.
    BenchDaemon(const BenchDaemon&) = delete;
    BenchDaemon& operator=(const BenchDaemon&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // SIGTERM, then the wait for its exit; the milliseconds between them.
    double stop_ms() {
        const auto t0 = std::chrono::steady_clock::now();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
            // Once reaped, the pid may be given to another process, so the destructor must not
            // signal it again. A second call finds -1 and returns about 0.
            pid_ = -1;
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }

    // Runs `path` with the daemon's environment, its output thrown away; the
    // wall time from spawn to exit, or none when it failed.
    std::optional<double> run_ms(const std::string& path, std::vector<std::string> args) const {
        // posix_spawn wants pointers to mutable characters, so this const method works on a copy;
        // `args` is taken by value for the same reason.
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
        const auto t0 = std::chrono::steady_clock::now();
        pid_t child = -1;
        const int spawned = posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) return std::nullopt;
        int st = 0;
        ::waitpid(child, &st, 0);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Death by a signal and an exit status other than 0 both count as failure, so their time
        // is not returned.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
        return ms;
    }

    // One exchange: connect, the request, the whole reply; true when the
    // check accepts it.
    bool round_trip() const { return exchange_with(socket_, request_, check_); }

    // The same exchange with another server's socket.
    static bool exchange_with(const std::filesystem::path& socket, const std::string& request, const Check& check) {
        // Opens a new connection for each exchange, so the cost of connecting is part of each
        // round trip.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Bounds each read to five seconds; a timeout makes read return -1, which ends the loop
        // below with what has arrived so far.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated.
        std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
        // The request must go out in a single send, and a short one counts as failure.
        // MSG_NOSIGNAL turns a closed peer into an error where SIGPIPE would end the benchmark.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        std::size_t got = 0;
        // Reads until the server closes, an error or a full buffer. The frame is not decoded: the
        // check gets the raw bytes, length prefix included, and at most 4096 of them.
        while (ok && got < sizeof buf) {
            const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return ok && check(std::string_view(buf, got));
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path socket_;
    std::string request_;
    Check check_;
    pid_t pid_ = -1;
    bool ready_ = false;
    // Kept so that run_ms can start programs that see the same folders as the daemon.
    std::vector<std::string> env_;
};

// Times each round trip; p50/p90/p99 in microseconds as counters.
inline void time_round_trips(benchmark::State& state, const BenchDaemon& d, const char* wrong_reply) {
    using Clock = std::chrono::steady_clock;
    if (!d.ready()) {
        state.SkipWithError("parloxd did not start");
        return;
    }
    std::vector<double> samples;
    // Room for 100,000 samples up front keeps the vector from growing during most runs.
    samples.reserve(100000);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = d.round_trip();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError(wrong_reply);
            return;
        }
    }
    std::sort(samples.begin(), samples.end());
    // Takes the sample at the rank rounded down: of 1000 sorted samples, p50 is index 499, p90
    // index 899 and p99 index 989. It needs at least one sample, since size() - 1 would wrap on
    // none.
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}

}  // namespace parlox::bench
