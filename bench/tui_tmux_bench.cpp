// The terminal interface in tmux, each figure beside a peer in the same run:
//   - key -> frame: `j` and `k` on the Config screen of `parlox config`, from
//     the send-keys command to the last byte of the frame as tmux reads it
//     from the pane, beside tmux_key_peer, a C program that writes the same
//     bytes for the same keys (the keys take turns, 20 on one, then 20 on
//     the other);
//   - start -> first frame: from the respawn-pane command to the last byte
//     the program writes before its pane goes quiet for 300 ms, for
//     `parlox config`, `vim -u NONE -N -n` and `less` on a 200-line file,
//     one after the other in each round.
// One private tmux server (no configuration file, escape time 0, no status
// line, a 200x60 window), a home of its own for the programs, and a
// control-mode client that sees the panes' output as tmux reads it. Medians,
// and the ratios to the peers. Run it pinned to two cores:
//   cmake --build build --target tui_tmux_bench && taskset -c 12,13 build/bench/tui_tmux_bench [--rounds=10] [--starts=15]
// --frames=DIR keeps there the bytes learnt (start, j, k), to compare two
// builds' frames.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "tui_tmux_bench: %s\n", why.c_str());
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& args, int in = -1, int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// %output's data: octal escapes for the bytes below a space and the backslash.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A tmux control-mode client: commands in, the panes' output out.
class Control {
public:
    Control(const fs::path& socket, const std::string& session) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) die("no pipes");
        pid_ = spawn({"tmux", "-S", socket.string(), "-f", "/dev/null", "-C", "attach-session", "-t", session}, to[0],
                     from[1]);
        ::close(to[0]);
        ::close(from[1]);
        in_ = to[1];
        out_ = from[0];
    }
    ~Control() {
        ::close(in_);
        ::close(out_);
        wait_for(pid_);
    }

    void command(const std::string& line) {
        const std::string bytes = line + "\n";
        if (::write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("tmux went away");
    }

    // Reads until `pane` has `want` more bytes (then their time) or until
    // nothing came for `quiet` (then the time of the last output).
    struct Got {
        std::string bytes;
        Clock::time_point last{};
    };
    Got read_pane(const std::string& pane, std::optional<std::size_t> want, std::chrono::milliseconds quiet) {
        Got got;
        auto& held = pending_[pane];
        got.bytes = std::move(held);
        held.clear();
        got.last = Clock::now();
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            if (want && got.bytes.size() >= *want) return got;
            const auto now = Clock::now();
            if (now >= deadline) die("no output from pane " + pane);
            const int wait = want ? 1000 : static_cast<int>(quiet.count());
            pollfd p{out_, POLLIN, 0};
            const int n = ::poll(&p, 1, wait);
            if (n == 0 && !want) return got;
            if (n <= 0) continue;
            char buffer[65536];
            const ssize_t r = ::read(out_, buffer, sizeof buffer);
            if (r <= 0) die("the control client ended");
            const auto at = Clock::now();
            line_.append(buffer, static_cast<std::size_t>(r));
            std::size_t from = 0;
            for (std::size_t end; (end = line_.find('\n', from)) != std::string::npos; from = end + 1) {
                const std::string_view line(line_.data() + from, end - from);
                if (!line.starts_with("%output ")) continue;
                const std::size_t space = line.find(' ', 8);
                const std::string id(line.substr(8, space - 8));
                std::string data = unescape(line.substr(space + 1));
                if (id == pane) {
                    got.bytes += data;
                    got.last = at;
                } else {
                    pending_[id] += data;
                }
            }
            line_.erase(0, from);
        }
    }
    void drop(const std::string& pane) { pending_[pane].clear(); }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string line_;
    std::map<std::string, std::string> pending_;
};

std::string tmux_output(const fs::path& socket, const std::vector<std::string>& args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) die("no pipe");
    std::vector<std::string> all = {"tmux", "-S", socket.string(), "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(all, -1, p[1]);
    ::close(p[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(p[0]);
    wait_for(pid);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::string text_option(int argc, char** argv, const char* name) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    }
    return {};
}

std::size_t option(int argc, char** argv, const char* name, std::size_t fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::strtoul(argv[i] + prefix.size(), nullptr, 10);
    }
    return fallback;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A command line for tmux: each word quoted.
std::string quoted(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        out += " '";
        for (const char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += "'";
    }
    return out;
}

double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rounds = std::max<std::size_t>(option(argc, argv, "rounds", 10), 1);
    const std::size_t starts = std::max<std::size_t>(option(argc, argv, "starts", 15), 1);
    constexpr std::size_t kKeysPerTurn = 20;
    constexpr auto kQuiet = 300ms;

    std::string pattern = (fs::temp_directory_path() / "parlox-tui-tmux-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("no temporary folder");
    const fs::path dir = pattern;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config" / "parlox");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    write_file(home / ".config" / "parlox" / "config.toml", "[general]\nlanguage = \"en\"\n");
    std::string text;
    for (int i = 1; i <= 200; ++i) text += "line " + std::to_string(i) + " of the file that less shows\n";
    write_file(dir / "text.txt", text);
    // The programs' surroundings, which the server passes on to its panes.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    for (const char* name : {"LC_ALL", "NO_COLOR", "COLORTERM", "COLORFGBG", "TMUX", "VISUAL", "EDITOR"}) ::unsetenv(name);

    const fs::path socket = dir / "socket";
    const std::string parlox = PARLOX_PATH;
    {
        const pid_t pid = spawn({"tmux", "-S", socket.string(), "-f", "/dev/null", "new-session", "-d", "-s", "bench",
                                 "-x", "200", "-y", "60", "-n", "parlox", parlox, "config", ";", "set-option", "-s",
                                 "escape-time", "0", ";", "set-option", "-g", "status", "off", ";", "set-option",
                                 "-g", "remain-on-exit", "on"});
        if (wait_for(pid) != 0) die("the tmux server did not start");
    }
    const std::string server_pid = tmux_output(socket, {"display-message", "-p", "#{pid}"});
    Control control(socket, "bench");
    // The control client's size is the windows' (the window-size option at
    // manual makes tmux 3.3a crash on new-window).
    control.command("refresh-client -C 200x60");
    const std::string parlox_pane = tmux_output(socket, {"display-message", "-p", "-t", "bench:parlox", "#{pane_id}"});
    if (const std::string size = tmux_output(socket, {"display-message", "-p", "-t", "bench:parlox", "#{window_width}x#{window_height}"});
        size != "200x60") {
        die("the window is " + size);
    }

    // parlox's start and the frames of j and k, learnt once the screen is
    // still (the second cycle's, so that nothing of the start is in them).
    Control::Got start = control.read_pane(parlox_pane, std::nullopt, 1000ms);
    std::string frame_j, frame_k;
    for (int cycle = 0; cycle < 2; ++cycle) {
        control.command("send-keys -t " + parlox_pane + " j");
        frame_j = control.read_pane(parlox_pane, std::nullopt, kQuiet).bytes;
        control.command("send-keys -t " + parlox_pane + " k");
        frame_k = control.read_pane(parlox_pane, std::nullopt, kQuiet).bytes;
        if (cycle == 0) start.bytes += frame_j + frame_k;
    }
    if (frame_j.empty() || frame_k.empty()) die("parlox config drew nothing for j or k");
    write_file(dir / "start", start.bytes);
    write_file(dir / "j", frame_j);
    write_file(dir / "k", frame_k);
    if (const std::string keep = text_option(argc, argv, "frames"); !keep.empty()) {
        fs::create_directories(keep);
        for (const char* name : {"start", "j", "k"}) fs::copy_file(dir / name, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    }
    control.command("new-window -d -n peer" +
                    quoted({PEER_PATH, (dir / "start").string(), (dir / "j").string(), (dir / "k").string()}));
    const std::string peer_pane = tmux_output(socket, {"display-message", "-p", "-t", "bench:peer", "#{pane_id}"});
    (void)control.read_pane(peer_pane, std::nullopt, kQuiet);

    struct Program {
        const char* name;
        std::string pane;
        std::vector<double> j, k;
        std::size_t off = 0;  // frames that were not the bytes learnt
    };
    std::vector<Program> programs = {{"parlox config", parlox_pane, {}, {}, 0}, {"C peer", peer_pane, {}, {}, 0}};
    for (std::size_t round = 0; round < rounds; ++round) {
        for (Program& p : programs) {
            for (std::size_t i = 0; i < kKeysPerTurn; ++i) {
                const bool down = i % 2 == 0;
                const std::string& frame = down ? frame_j : frame_k;
                const auto sent = Clock::now();
                control.command("send-keys -t " + p.pane + (down ? " j" : " k"));
                const Control::Got got = control.read_pane(p.pane, frame.size(), kQuiet);
                if (got.bytes != frame) {
                    ++p.off;
                    (void)control.read_pane(p.pane, std::nullopt, kQuiet);
                    continue;
                }
                (down ? p.j : p.k).push_back(ms_since(sent, got.last));
            }
        }
    }
    std::printf("key -> frame under tmux (%zu keys each; the frames are %zu and %zu bytes)\n", rounds * kKeysPerTurn,
                frame_j.size(), frame_k.size());
    std::printf("  %-16s %10s %10s %6s\n", "program", "j ms", "k ms", "off");
    for (const Program& p : programs) {
        std::printf("  %-16s %10.3f %10.3f %6zu\n", p.name, median(p.j), median(p.k), p.off);
    }
    std::printf("  parlox over the peer: j %.2fx, k %.2fx\n\n", median(programs[0].j) / median(programs[1].j),
                median(programs[0].k) / median(programs[1].k));

    // Start -> first frame, the programs in turn in one pane.
    control.command("new-window -d -n start" + quoted({"sleep", "100000"}));
    const std::string start_pane = tmux_output(socket, {"display-message", "-p", "-t", "bench:start", "#{pane_id}"});
    // Each start alone, with no other parlox holding the agents' socket.
    control.command("kill-window -t bench:parlox");
    control.command("kill-window -t bench:peer");
    struct Starter {
        const char* name;
        std::vector<std::string> argv;
        std::vector<double> ms;
    };
    std::vector<Starter> starters = {{"parlox config", {parlox, "config"}, {}},
                                     {"vim -u NONE -N -n", {"vim", "-u", "NONE", "-N", "-n"}, {}},
                                     {"less", {"less", (dir / "text.txt").string()}, {}}};
    for (std::size_t round = 0; round < starts + 1; ++round) {
        for (Starter& s : starters) {
            control.command("respawn-pane -k -t " + start_pane + quoted({"sleep", "100000"}));
            (void)control.read_pane(start_pane, std::nullopt, 100ms);
            control.drop(start_pane);
            const auto sent = Clock::now();
            control.command("respawn-pane -k -t " + start_pane + quoted(s.argv));
            const Control::Got got = control.read_pane(start_pane, std::nullopt, kQuiet);
            if (got.bytes.empty()) die(std::string(s.name) + " wrote nothing");
            if (round > 0) s.ms.push_back(ms_since(sent, got.last));  // the first warms the caches
        }
    }
    std::printf("start -> first frame under tmux (%zu starts each)\n", starts);
    for (const Starter& s : starters) std::printf("  %-20s %8.2f ms\n", s.name, median(s.ms));
    std::printf("  parlox config over vim: %.2fx, over less: %.2fx\n", median(starters[0].ms) / median(starters[1].ms),
                median(starters[0].ms) / median(starters[2].ms));

    control.command("kill-server");
    if (!server_pid.empty()) {
        const pid_t pid = static_cast<pid_t>(std::stol(server_pid));
        const auto deadline = Clock::now() + 5s;
        while (::kill(pid, 0) == 0 && Clock::now() < deadline) ::usleep(10000);
        if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
