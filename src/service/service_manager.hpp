#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/env.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace parlox::service {

enum class InitSystem { Systemd, OpenRc, None };
enum class RestartOutcome { Restarted, NotInstalled, Failed };

inline constexpr const char* kSystemdUnit = "parlox.service";
inline constexpr const char* kOpenRcService = "parlox";

// Where the helpers look and what they run. Tests point these at a fake /run
// tree and fake programs; nothing else differs.
struct ServiceHost {
    std::filesystem::path run_root = "/run";
    std::filesystem::path cgroup_file = "/proc/self/cgroup";
    std::string systemctl = "systemctl";
    std::string rc_service = "rc-service";
    std::string which = "which";
    std::string systemd_path = "systemd-path";
    // A hung user manager must not hang the daemon or the command line.
    std::chrono::milliseconds query_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds restart_timeout = std::chrono::seconds(30);
    EnvLookup env = process_env_lookup();
};

const ServiceHost& default_host();

// Systemd when <run>/systemd/system is a directory, else OpenRc when
// <run>/openrc is, else None.
InitSystem detect_init_system(const std::filesystem::path& run_root = "/run");

// Runs a service-manager command with its output discarded. Fails when it
// cannot be started or does not end within the limit (it is then killed and
// reaped); the error names the command.
Result<ProcessResult> run_service_command(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout);

bool service_is_enabled(InitSystem init, const ServiceHost& host = default_host());

// A program and its arguments.
struct ServiceCommand {
    std::string program;
    std::vector<std::string> args;
};

// What `parlox restart` runs: systemctl --user restart parlox.service, or
// rc-service --user parlox restart, with the host's programs.
ServiceCommand user_restart_command(InitSystem init, const ServiceHost& host = default_host());
// The command as the user would type it: the program's file name, then the
// arguments.
std::string command_line_text(const ServiceCommand& command);

// The user's restart of the installed service: NotInstalled when the manager
// does not know it (nothing runs), else Restarted when the manager's restart
// ends with status 0 within restart_timeout, and Failed otherwise (a command
// that cannot start or is stopped at the limit included).
RestartOutcome restart_service(InitSystem init, const ServiceHost& host = default_host());

// The daemon's restart of itself: runs the manager's restart without waiting
// for the job (--no-block) and waits for the command (restart_timeout). A
// command stopped by SIGTERM, as the manager stops this process with it,
// counts as restarted.
RestartOutcome restart_own_service(InitSystem init, const ServiceHost& host = default_host());

// Which manager started this process: a cgroup line ending in "/parlox.service",
// else RC_SVCNAME equal to "parlox".
std::optional<InitSystem> service_manager_of_process(const std::optional<std::string>& cgroup_text,
                                                     const std::optional<std::string>& rc_svcname);

// What restarting without a service manager reports when it returns at all.
struct FallbackRestart {
    std::string text;
    bool must_stop = false;
};
using RestartWithoutManager = std::function<FallbackRestart()>;
using ReplyCallback = std::function<void(const std::string&)>;

// The daemon's restart from inside: through the service manager that started
// it, else through `without_manager` (which replaces the process on success).
// Blocking; the caller runs it on a thread of its own. When the fallback says
// the daemon must stop, the socket file is removed a second later and
// `exit_process` is asked to end the daemon with status 1.
void restart_via_service_manager(const std::filesystem::path& socket_path,
                                 const RestartWithoutManager& without_manager, const ReplyCallback& reply,
                                 const ServiceHost& host, const std::function<void(int)>& exit_process);

// The command line of the restart command, as shown to the user.
std::string restart_command_text(InitSystem init, const ServiceHost& host = default_host());

}  // namespace parlox::service
