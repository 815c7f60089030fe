// parloxd idling with nothing on screen, with its tray, recording pill and
// agents' panel, beside the same daemon with all three off: wake-ups a second
// (every thread, and the overlays' threads alone), CPU and resident memory.
// On a private Xvfb and on headless sway, each daemon with a private session
// bus whose stand-in StatusNotifierWatcher takes the tray, and a private
// pulseaudio. The two daemons take turns, `--runs` times; medians.
//   cmake --build build --target idle_bench && build/bench/idle_bench [--seconds=60] [--runs=3]
// --mappings adds each daemon's resident memory by mapping.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_sni_watcher.hpp"
#include "support/pulse_server.hpp"
#include "support/sway.hpp"
#include "support/thread_wakeups.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using parlox::daemon::testing::DaemonHome;
using parlox::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// The pool threads a start borrows idle out after 10 s.
constexpr auto kSettle = 15s;

// What one run of one daemon yields. measure() fills it and report() takes medians of the four
// rates and sizes, but sums by_thread over the runs.
struct Idle {
    double wakeups_per_s = 0;          // every thread
    double overlay_wakeups_per_s = 0;  // "parlox-overlay" and "parlox-agent-ov"
    double cpu_percent = 0;            // of one core
    double rss_mb = 0;
    std::map<std::string, long long> by_thread;  // wake-ups over the window, by name
};

// User and system time the process has used so far, in clock ticks. It is a running total, so a
// caller takes the difference of two readings.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces or ")", so the search is for the last ")". Two
    // characters on, the state letter is field 1, which makes utime field 12 and stime field 13.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // utime and stime: the 12th and 13th fields after the command's ")".
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i == 12 || i == 13) ticks += std::stoll(field);
    return ticks;
}

// The kernel gives VmRSS in kB, and stod skips the padding and stops before the unit: "VmRSS:
// 51200 kB" gives 50. The result is -1 when there is no such line, as for a process that has gone.
double rss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Resident kB by what is mapped (a file, or "[heap]", "[anon]"...), most first.
std::vector<std::pair<double, std::string>> rss_by_mapping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> kb;
    std::string line, current = "[anon]";
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        // A mapping's first line starts with a hex address range, so its dash comes before its
        // first space. Attribute lines such as "Anonymous:" also start with a hex digit, but have
        // no dash: find then returns npos, which is never less than the space's position.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && dash < line.find(' ')) {
            std::istringstream fields(line);
            std::string skip, path;
            // Skips the address range, permissions, offset, device and inode. Anonymous memory has
            // nothing after them, so path stays empty. A path is kept only up to its first space.
            for (int i = 0; i < 5; ++i) fields >> skip;
            fields >> path;
            current = path.empty() ? "[anon]" : path;
        } else if (line.starts_with("Rss:")) {
            // A file is usually mapped in several pieces, so the sizes add up under its name.
            kb[current] += std::stod(line.substr(4));
        }
    }
    std::vector<std::pair<double, std::string>> out;
    for (const auto& [name, k] : kb) out.emplace_back(k, name);
    // An ascending sort over reverse iterators leaves the largest first.
    std::sort(out.rbegin(), out.rend());
    return out;
}

// Set from the command line before the first run starts, then only read by measure().
bool show_mappings = false;

// Lets the daemon settle, then takes the switch and tick counters on both sides of the window.
// Memory is read once, after the window, so a run takes kSettle plus the window.
Idle measure(pid_t pid, std::chrono::seconds window) {
    std::this_thread::sleep_for(kSettle);
    const auto before = parlox::testing::thread_switches(pid, {});
    const long long ticks = cpu_ticks(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    // The rates are divided by the time that really passed, since a sleep may last longer than
    // asked.
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    Idle idle;
    // At 100 ticks a second, 30 ticks over 60 s are 0.3 s of CPU time, or 0.5 %. A single tick is
    // then about 0.017 %, so short windows give coarse figures.
    idle.cpu_percent = 100.0 * static_cast<double>(cpu_ticks(pid) - ticks) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK)) / took;
    long long all = 0, overlays = 0;
    for (const auto& t : parlox::testing::switches_between(before, parlox::testing::thread_switches(pid, {}))) {
        // A voluntary switch means the thread gave up the CPU to wait, so its count stands for the
        // wake-ups. Being preempted does not count.
        all += t.voluntary;
        // These must match the names the threads carry at run time. Linux keeps 15 characters of a
        // thread name, and "parlox-agent-ov" is exactly that long.
        if (t.name == "parlox-overlay" || t.name == "parlox-agent-ov") overlays += t.voluntary;
        if (t.voluntary > 0) idle.by_thread[t.name] += t.voluntary;
    }
    idle.wakeups_per_s = static_cast<double>(all) / took;
    idle.overlay_wakeups_per_s = static_cast<double>(overlays) / took;
    idle.rss_mb = rss_mb(pid);
    // Walking smaps comes after all the readings, so its cost does not enter the figures.
    if (show_mappings) {
        std::printf("resident memory of pid %d by mapping (kB):\n", static_cast<int>(pid));
        for (const auto& [k, name] : rss_by_mapping(pid))
            if (k >= 64) std::printf("  %8.0f  %s\n", k, name.c_str());
    }
    return idle;
}

// What differs between the X11 and the sway rows. The two log lines must match the daemon's
// output, or each run with the desktop parts on gives up after its 30 s wait.
struct Session {
    std::string name;
    std::vector<std::string> display_env;  // DISPLAY or WAYLAND_DISPLAY, XDG_SESSION_TYPE
    std::string pill_line;                 // logged once the pill's thread runs
    std::string panel_line;
};

// One daemon's run: started, its desktop parts up (when on), measured, stopped.
std::optional<Idle> run_daemon(const Session& session, bool desktop, const std::string& bus, const std::string& pulse,
                               std::chrono::seconds window) {
    // Up before the daemon, so that the tray finds a watcher to register with. It is new for each
    // run, so a registration from an earlier daemon cannot satisfy the wait below.
    parlox::testing::FakeSniWatcher watcher(bus);
    DaemonHome home;
    fs::create_directories(home.root() / "config" / "parlox");
    std::string config = desktop ? "[general]\noverlay = true\ntray = true\nnotify = false\n"
                                   "[[agents]]\nname = \"bot\"\ndir = \"" +
                                       home.root().string() + "\"\n"
                                 : "[general]\noverlay = false\ntray = false\nnotify = false\n";
    parlox::testing::write_file(home.root() / "config" / "parlox" / "config.toml", config);
    std::vector<std::string> env;
    // Drops any display the fixture passes on, so that the daemon sees only the session's own.
    // Both kinds of daemon get the same environment; only the config tells them apart.
    for (auto& e : home.env("info"))
        if (!e.starts_with("WAYLAND_DISPLAY=") && !e.starts_with("DISPLAY=")) env.push_back(std::move(e));
    env.insert(env.end(), session.display_env.begin(), session.display_env.end());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    env.push_back("PULSE_SERVER=" + pulse);
    auto daemon = parlox::daemon::testing::start_parloxd(env);
    if (!parlox::daemon::testing::wait_until_serving(home.socket(), 30s)) {
        std::fprintf(stderr, "%s: parloxd did not serve:\n%s\n", session.name.c_str(),
                     daemon->read_all_stdout(1s).c_str());
        return std::nullopt;
    }
    if (desktop) {
        bool pill = false, panel = false;
        // The two lines may come in either order. A read that times out after 1 s is simply tried
        // again until the deadline.
        for (const auto deadline = Clock::now() + 30s; !(pill && panel) && Clock::now() < deadline;) {
            const auto line = daemon->read_line(1s);
            if (!line) continue;
            pill = pill || line->find(session.pill_line) != std::string::npos;
            panel = panel || line->find(session.panel_line) != std::string::npos;
        }
        // The tray is waited for only once both log lines have been seen, with 30 s of its own.
        if (!pill || !panel || watcher.wait_for_registrations(1, 30s).empty()) {
            std::fprintf(stderr, "%s: the pill, the panel or the tray did not start\n", session.name.c_str());
            return std::nullopt;
        }
    }
    Idle idle = measure(daemon->pid(), window);
    parlox::daemon::testing::stop_parloxd(*daemon);
    return idle;
}

// Takes its own copy because it sorts. With an even number of runs it gives the upper of the two
// middle values, so of 4 runs the third smallest; with none it gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Prints the medians with the number of runs that succeeded, then the total of each thread name
// over those runs. Names that never woke are not listed.
void report(const std::string& session, const std::string& which, const std::vector<Idle>& runs, int seconds) {
    std::vector<double> wake, overlay, cpu, rss;
    std::map<std::string, long long> threads;
    for (const auto& r : runs) {
        wake.push_back(r.wakeups_per_s);
        overlay.push_back(r.overlay_wakeups_per_s);
        cpu.push_back(r.cpu_percent);
        rss.push_back(r.rss_mb);
        for (const auto& [name, n] : r.by_thread) threads[name] += n;
    }
    std::printf("%-6s %-22s wake-ups/s %7.2f  overlays' threads %7.2f  CPU %6.3f %%  RSS %6.1f MB  (%zu runs of %d s)\n",
                session.c_str(), which.c_str(), median(wake), median(overlay), median(cpu), median(rss), runs.size(),
                seconds);
    for (const auto& [name, n] : threads)
        std::printf("         %-16s %lld wake-ups in all runs\n", name.c_str(), n);
}

// One bus and one pulseaudio serve all runs of the session. With the defaults a session takes at
// least 3 x 2 x (15 + 60) s, or 7.5 minutes.
void run_session(const Session& session, int seconds, int runs) {
    parlox::testing::DbusDaemon bus;
    parlox::testing::PulseServer pulse;
    if (!pulse.ready()) {
        std::fprintf(stderr, "%s: pulseaudio did not start\n", session.name.c_str());
        return;
    }
    std::vector<Idle> bare, desktop;
    // Alternating the two daemons spreads a slow drift of the machine's load over both rows. A
    // failed run is dropped and not repeated, so the rows may rest on different numbers of runs.
    for (int i = 0; i < runs; ++i) {
        if (auto r = run_daemon(session, false, bus.address(), pulse.server(), std::chrono::seconds(seconds)))
            bare.push_back(*r);
        if (auto r = run_daemon(session, true, bus.address(), pulse.server(), std::chrono::seconds(seconds)))
            desktop.push_back(*r);
    }
    report(session.name, "tray, pill, panel off", bare, seconds);
    report(session.name, "tray, pill, panel on", desktop, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--seconds=")) {
            seconds = std::atoi(a.c_str() + 10);
        } else if (a.starts_with("--runs=")) {
            runs = std::atoi(a.c_str() + 7);
        } else if (a == "--mappings") {
            show_mappings = true;
        } else {
            std::fprintf(stderr, "usage: idle_bench [--seconds=60] [--runs=3] [--mappings]\n");
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so "--runs=x" ends here too.
    if (seconds < 1 || runs < 1) return 2;
    if (!parlox::testing::DbusDaemon::available() || !parlox::testing::PulseServer::available()) {
        std::fprintf(stderr, "idle_bench: needs dbus-daemon and pulseaudio\n");
        return 1;
    }
    if (parlox::testing::Xvfb::available()) {
        // The display server has to outlive every run of its session. The block ends it before
        // sway is started.
        parlox::testing::Xvfb x(parlox::testing::Xvfb::Options{.screen = "1920x1080x24"});
        run_session({.name = "X11",
                     .display_env = {"DISPLAY=" + x.display(), "XDG_SESSION_TYPE=x11"},
                     .pill_line = "recording X11 overlay started",
                     .panel_line = "agent X11 overlay started"},
                    seconds, runs);
    } else {
        std::fprintf(stderr, "idle_bench: no Xvfb, the X11 rows are left out\n");
    }
    if (parlox::testing::HeadlessSway::available()) {
        parlox::testing::HeadlessSway sway;
        run_session({.name = "sway",
                     .display_env = {"WAYLAND_DISPLAY=" + sway.wayland_display(), "XDG_SESSION_TYPE=wayland"},
                     .pill_line = "recording overlay started",
                     .panel_line = "agent overlay started"},
                    seconds, runs);
    } else {
        std::fprintf(stderr, "idle_bench: no headless sway, the sway rows are left out\n");
    }
    // A missing display server only leaves out its rows, so the exit status is 0 even when both
    // are missing.
    return 0;
}
