/*
 * Builds a folder with shell scripts in place of systemctl and systemd-run and a small cgroup
 * tree, and tools() points the code under test at them. The scripts log their arguments and answer
 * from files that the other methods write. They read these files at each call, so a test can
 * change the answers between calls. Process data still comes from the real /proc.
 */
#include "fake_service_manager.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent/process/turn_scope.hpp"

namespace parlox::agent::testing {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::write_file;

namespace {

// Quotes a path for the shell, so spaces in it are kept; the path must hold no single quote
// itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Looks through all of /proc for a member of the group. Zombies and dead processes do not count,
// or a killed child not yet reaped would keep its group alive.
bool group_alive(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto status = read_process_status("/proc", std::stoi(name));
        // The status is empty when the process ended between the listing and the read.
        if (status && status->group == group && status->state != 'Z' && status->state != 'X') return true;
    }
    return false;
}

FakeServiceManager::FakeServiceManager(RunMode mode) {
    const fs::path& d = dir_.path();
    fs::create_directories(d / "cgroup" / "app.slice");
    fs::create_directories(d / "show");
    fs::create_directories(d / "empty");
    write_file(d / "cgroup" / "cgroup.controllers", "cpu memory pids\n");
    // After --user is dropped, "kill --signal=SIGTERM a.scope" has the signal in $2 and the unit
    // in $3. No signal is sent: the unit's cgroup.procs is emptied if empty_on named this pair.
    // For show, the loop leaves the last argument in unit.
    write_script(d / "systemctl", "d=" + quoted(d) + R"sh(
[ "$1" = --user ] && shift
printf '%s\n' "$*" >> "$d/systemctl.calls"
case "$1" in
show)
    for unit; do :; done
    [ -f "$d/show/$unit" ] && cat "$d/show/$unit"
    ;;
kill)
    signal=${2#--signal=}
    [ -f "$d/empty/$3/$signal" ] && : > "$d/cgroup/app.slice/$3/cgroup.procs"
    ;;
list-units)
    [ -f "$d/listing-delay" ] && sleep "$(cat "$d/listing-delay")"
    [ -f "$d/units" ] && cat "$d/units"
    ;;
esac
exit 0
)sh");
    std::string refusal;
    switch (mode) {
        case RunMode::PassThrough: break;
        case RunMode::TooOld:
            // The search stops at "--", so the same option in the command's own arguments is not
            // refused.
            refusal = R"sh(for arg; do
    [ "$arg" = -- ] && break
    if [ "$arg" = --expand-environment=no ]; then
        echo "systemd-run: unrecognized option '--expand-environment=no'" >&2
        exit 1
    fi
done
)sh";
            break;
        case RunMode::NoBus:
            refusal = "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
            break;
    }
    // The call is logged before any refusal. Otherwise the script drops everything up to "--" and
    // execs the rest, so the command keeps the script's pid.
    write_script(d / "systemd-run", "d=" + quoted(d) + R"sh(
printf '%s\n' "$*" >> "$d/systemd-run.calls"
)sh" + refusal + R"sh(while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
shift
exec "$@"
)sh");
}

ServiceTools FakeServiceManager::tools() const {
    return ServiceTools{.systemd_run = (dir() / "systemd-run").string(),
                        .systemctl = (dir() / "systemctl").string(),
                        .cgroup_root = dir() / "cgroup",
                        .proc_root = "/proc"};
}

std::vector<std::string> FakeServiceManager::systemctl_calls() const { return file_lines(dir() / "systemctl.calls"); }

std::vector<std::string> FakeServiceManager::systemd_run_calls() const {
    return file_lines(dir() / "systemd-run.calls");
}

// Writes both sides of a scope: the cgroup folder with its pids, and the path that show prints,
// relative to the cgroup root.
fs::path FakeServiceManager::add_scope(const std::string& unit, const std::string& procs) {
    const fs::path folder = dir() / "cgroup" / "app.slice" / unit;
    fs::create_directories(folder);
    write_file(folder / "cgroup.procs", procs);
    write_file(dir() / "show" / unit, "/app.slice/" + unit + "\n");
    return folder;
}

// The signal must be spelled as the caller passes it after --signal=, since it is used as a file
// name.
void FakeServiceManager::empty_on(const std::string& unit, const std::string& signal) {
    fs::create_directories(dir() / "empty" / unit);
    write_file(dir() / "empty" / unit / signal, "");
}

void FakeServiceManager::set_units(const std::string& listing) { write_file(dir() / "units", listing); }

void FakeServiceManager::delay_listing(const std::string& seconds) { write_file(dir() / "listing-delay", seconds); }

}  // namespace parlox::agent::testing
