#pragma once

// The agent side's questions and orders to the systemd user manager, each a
// `systemctl --user` run with a time limit, and the programs, folders and
// waits the scope code works with. Tests point the tools at fake scripts and
// temporary folders and shorten the waits.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

// The programs and kernel folders of the service manager, named once.
struct ServiceTools {
    std::string systemd_run = "systemd-run";
    std::string systemctl = "systemctl";
    std::filesystem::path cgroup_root = "/sys/fs/cgroup";
    std::filesystem::path proc_root = "/proc";
};

// The waits after SIGINT, SIGTERM and SIGKILL.
using StopWaits = std::array<std::chrono::steady_clock::duration, 3>;

struct AgentTimings {
    // For the stop of a turn and for the sweep of leftover scopes alike.
    StopWaits stop_waits{std::chrono::seconds(3), std::chrono::seconds(2), std::chrono::seconds(2)};
    std::chrono::steady_clock::duration systemctl_limit = std::chrono::seconds(5);
    // How often a stop looks again whether everything has ended.
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(50);
    // How long a turn's output is still read once the child has exited.
    std::chrono::steady_clock::duration output_after_exit = std::chrono::seconds(2);
    // Claude Code: a start or resume with "--bg"; a session list inside the
    // waits and activity checks; one from the turn watch; a stop or an rm.
    std::chrono::steady_clock::duration claude_launch_limit = std::chrono::seconds(90);
    std::chrono::steady_clock::duration claude_list_limit = std::chrono::seconds(5);
    std::chrono::steady_clock::duration claude_watch_list_limit = std::chrono::seconds(20);
    std::chrono::steady_clock::duration claude_command_limit = std::chrono::seconds(20);
    // How long a finished claude's pipes are still read: its background
    // service may inherit them and never close them.
    std::chrono::steady_clock::duration claude_output_drain = std::chrono::milliseconds(250);
    // A Claude Code turn's watch: the session-list poll, the pause after a
    // run reported "done" before its transcript is read, and the transcript
    // tail's period.
    std::chrono::steady_clock::duration claude_watch_interval = std::chrono::seconds(10);
    std::chrono::steady_clock::duration claude_done_grace = std::chrono::seconds(2);
    std::chrono::steady_clock::duration claude_tail_period = std::chrono::milliseconds(750);
    // A new run is looked for in the session list this often, this far apart.
    int claude_new_session_polls = 10;
    std::chrono::steady_clock::duration claude_new_session_pause = std::chrono::seconds(1);
    // Sessions working on their own are asked about first after this, then
    // at doubling intervals up to the longest.
    std::chrono::steady_clock::duration background_first_poll = std::chrono::seconds(10);
    std::chrono::steady_clock::duration background_longest_poll = std::chrono::seconds(120);
};

// What the scope code needs to reach the service manager: the blocking pool
// its systemctl runs wait on, the tools and the waits. Shared by the sweeper,
// the drivers and every scope handle; the pool outlives them all.
struct ServiceAccess {
    runtime::BlockingPool* pool = nullptr;
    ServiceTools tools;
    AgentTimings timings;
};

// Kept per stream of a systemctl run; more is a failure.
inline constexpr std::size_t kSystemctlOutputCap = 4 * 1024 * 1024;

// What systemctl printed on standard output (decoded, untrimmed), or a
// failure text for the log: its trimmed standard error (possibly empty), the
// time limit ("systemctl --user <first> did not answer in 5 seconds"), or
// "systemctl: <error>". Logs nothing and leaves no process behind.
using SystemctlResult = std::expected<std::string, std::string>;
runtime::Task<SystemctlResult> systemctl_user(std::shared_ptr<const ServiceAccess> access,
                                              std::vector<std::string> args);

// Whether `cgroup_root` is a unified control-group hierarchy (it holds
// cgroup.controllers); asked once per root and kept.
bool cgroup_v2_present(const std::filesystem::path& cgroup_root);

}  // namespace parlox::agent
