/*
 * Finds out which service manager a host runs, whether the service is installed there, and
 * restarts it through the manager's command-line tool. One restart path serves callers outside the
 * service and reports the command's result; the other is for the service restarting itself, which
 * may be stopped before the command ends. The last function ties this together: it looks for signs
 * that a manager started this process, tries that manager, and otherwise uses the caller's
 * fallback. Program names, timeouts and the cgroup file come from ServiceHost.
 */
#include "service/service_manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::service {
namespace {

constexpr const char* kServiceManagerLog = "parlox::service";

// The error_code overload makes a missing or unreadable path count as no directory instead of
// throwing.
bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// Arguments are joined without quoting, so the text is for display; commands run from the argument
// list.
std::string join_command(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
}

// With --no-block systemctl returns once the job is queued; a service restarting itself would
// otherwise wait for its own stop.
std::vector<std::string> systemd_restart_args() { return {"--user", "restart", "--no-block", kSystemdUnit}; }
std::vector<std::string> openrc_restart_args() { return {"--user", kOpenRcService, "restart"}; }

// Any read failure becomes nullopt, which the caller treats as a file that says nothing.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    auto bytes = read_file_bytes(p, ReadLimit{1 << 20, LinkRule::Follow});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

const ServiceHost& default_host() {
    static const ServiceHost host;
    return host;
}

// Systemd is tested first, so it wins when both directories exist.
InitSystem detect_init_system(const std::filesystem::path& run_root) {
    if (is_dir(run_root / "systemd/system")) return InitSystem::Systemd;
    if (is_dir(run_root / "openrc")) return InitSystem::OpenRc;
    return InitSystem::None;
}

// A command that ran but exited with a failure is still returned as a value, so callers must also
// check success(). Only a failed start or a timeout gives an error.
Result<ProcessResult> run_service_command(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
    ProcessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.timeout = timeout;
    opts.output_cap = 0;
    auto r = run_process(opts);
    if (!r) {
        log::debug(kServiceManagerLog, "cannot run {}: {}", program, r.error().cause() ? r.error().cause()->text() : r.error().text());
        return r;
    }
    if (r->timed_out) {
        // The cast truncates: a limit of 2500 ms is reported as 2 s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return fail("`" + join_command(program, args) + "` did not finish within " + std::to_string(secs) +
                        " s and was stopped",
                    ErrorKind::Timeout);
    }
    return r;
}

bool service_is_enabled(InitSystem init, const ServiceHost& host) {
    switch (init) {
        case InitSystem::Systemd: {
            auto q = run_service_command(host.systemctl, {"--user", "is-enabled", kSystemdUnit}, host.query_timeout);
            if (q && q->success()) return true;
            // A linked unit is not "enabled" but is installed all the same.
            ProcessOptions opts{.argv = {host.systemctl, "--user", "list-unit-files", kSystemdUnit},
                                .timeout = host.query_timeout};
            // Run directly because the listing itself is needed, while run_service_command sets
            // the output cap to 0. The timeout therefore has to be checked here.
            auto list = run_process(opts);
            if (!list || list->timed_out || !list->success()) return false;
            return utf8::decode_lossy(list->out).find(kSystemdUnit) != std::string::npos;
        }
        case InitSystem::OpenRc: {
            // The -e option asks whether the service exists, not whether it is in a runlevel.
            auto q = run_service_command(host.rc_service, {"--user", "-e", kOpenRcService}, host.query_timeout);
            return q && q->success();
        }
        case InitSystem::None:
            return false;
    }
    return false;
}

// Every value except OpenRc, None included, gives the systemctl command.
std::string restart_command_text(InitSystem init, const ServiceHost& host) {
    if (init == InitSystem::OpenRc) return join_command(host.rc_service, openrc_restart_args());
    return join_command(host.systemctl, systemd_restart_args());
}

// Leaves out --no-block, so systemctl waits for the restart job and its exit status reflects the
// result. That suits a caller that is not the service being restarted.
ServiceCommand user_restart_command(InitSystem init, const ServiceHost& host) {
    if (init == InitSystem::OpenRc) return {host.rc_service, openrc_restart_args()};
    return {host.systemctl, {"--user", "restart", kSystemdUnit}};
}

// Drops the program's directory: /usr/bin/systemctl is shown as systemctl.
std::string command_line_text(const ServiceCommand& command) {
    return join_command(std::filesystem::path(command.program).filename().string(), command.args);
}

RestartOutcome restart_service(InitSystem init, const ServiceHost& host) {
    if (!service_is_enabled(init, host)) return RestartOutcome::NotInstalled;
    const ServiceCommand command = user_restart_command(init, host);
    auto r = run_service_command(command.program, command.args, host.restart_timeout);
    return r && r->success() ? RestartOutcome::Restarted : RestartOutcome::Failed;
}

// For systemd, Restarted can mean merely that the job was queued. NotInstalled is returned before
// any restart is attempted, which leaves the caller free to use another way.
RestartOutcome restart_own_service(InitSystem init, const ServiceHost& host) {
    if (!service_is_enabled(init, host)) return RestartOutcome::NotInstalled;
    const bool openrc = init == InitSystem::OpenRc;
    const char* label = openrc ? "rc-service" : "systemctl";
    auto r = openrc ? run_service_command(host.rc_service, openrc_restart_args(), host.restart_timeout)
                    : run_service_command(host.systemctl, systemd_restart_args(), host.restart_timeout);
    if (!r) {
        // Other errors were already logged at debug level by run_service_command; a timeout was
        // not.
        if (r.error().kind() == ErrorKind::Timeout) log::warn(kServiceManagerLog, "{}", r.error().text());
        return RestartOutcome::Failed;
    }
    if (r->success()) return RestartOutcome::Restarted;
    // The manager stops this very process as part of the restart, and may stop
    // the command with it.
    if (r->signal == SIGTERM || r->exit_code == 143) {
        log::info(kServiceManagerLog, "{} was stopped with this service: the restart is under way", label);
        return RestartOutcome::Restarted;
    }
    log::warn(kServiceManagerLog, "{}: {}", label, r->describe());
    return RestartOutcome::Failed;
}

// The cgroup text is consulted before the OpenRC name, so it decides when both match.
std::optional<InitSystem> service_manager_of_process(const std::optional<std::string>& cgroup_text,
                                                     const std::optional<std::string>& rc_svcname) {
    if (cgroup_text) {
        // The leading slash demands a whole path component at the end of the line: for a unit
        // x.service, /app.slice/x.service matches, but /my-x.service and /x.service/child do not.
        const std::string suffix = std::string("/") + kSystemdUnit;
        std::istringstream lines(*cgroup_text);
        std::string line;
        while (std::getline(lines, line)) {
            const auto trimmed = utf8::trim_end(line);
            if (trimmed.ends_with(suffix)) return InitSystem::Systemd;
        }
    }
    if (rc_svcname && *rc_svcname == kOpenRcService) return InitSystem::OpenRc;
    return std::nullopt;
}

// The reply callback is skipped after a successful restart, since this process is about to be
// replaced. Both reply and without_manager may be empty; exit_process must be callable if the
// fallback can set must_stop.
void restart_via_service_manager(const std::filesystem::path& socket_path,
                                 const RestartWithoutManager& without_manager, const ReplyCallback& reply,
                                 const ServiceHost& host, const std::function<void(int)>& exit_process) {
    const auto cgroup = read_text(host.cgroup_file);
    auto rc = host.env("RC_SVCNAME");
    // A name that is not valid UTF-8 is treated as unset.
    if (rc && !utf8::is_valid(*rc)) rc.reset();
    if (const auto manager = service_manager_of_process(cgroup, rc)) {
        switch (restart_own_service(*manager, host)) {
            case RestartOutcome::Restarted:
                return;
            case RestartOutcome::Failed:
                if (reply) reply("`" + restart_command_text(*manager, host) + "` failed");
                return;
            case RestartOutcome::NotInstalled:
                // Leaves the switch and goes on to the fallback, as if no manager had been found.
                break;
        }
    }
    const FallbackRestart fallback = without_manager ? without_manager() : FallbackRestart{"could not restart parloxd", false};
    if (reply) reply(fallback.text);
    if (fallback.must_stop) {
        // Blocks the calling thread between reply and exit, giving a reply that is sent
        // asynchronously a second to get out.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::error_code ec;
        // Errors are ignored, so a socket file that is already gone does not prevent the exit.
        std::filesystem::remove(socket_path, ec);
        exit_process(1);
    }
}

}  // namespace parlox::service
