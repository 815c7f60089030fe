/*
 * Restarts the daemon through the user's service manager and explains the manual way when there is
 * no service to restart. Outcomes that settle the matter return inside the switch; the remaining
 * one falls out to a message built for the detected manager.
 */
#include "cli/commands/restart.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "cli/messages.hpp"
#include "cli/service_control.hpp"
#include "runtime/blocking.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli {

using service::InitSystem;

int cmd_restart(InitSystem init, const service::ServiceHost& host, bool styled, std::ostream& out, std::ostream& err) {
    // Flushed before the restart begins, so the line is visible while the service manager is still
    // at work.
    out << painted(style::bold, fmt::format("Restarting parlox daemon ({})\u2026", manager_name(init)), styled) << "\n"
        << std::flush;
    switch (service::restart_service(init, host)) {
        case service::RestartOutcome::Restarted:
            out << painted(style::green, "Daemon restarted.", styled) << "\n" << std::flush;
            return 0;
        case service::RestartOutcome::Failed: {
            // Built from the same init and host that restart_service was given, so the text names
            // the command for this manager.
            const std::string command = service::command_line_text(service::user_restart_command(init, host));
            err << painted(style::red, command + " failed.", styled) << "\n" << std::flush;
            return 1;
        }
        // Leaves the switch for the advice below, which also ends with status 1 because nothing
        // was restarted.
        case service::RestartOutcome::NotInstalled: break;
    }
    const std::string manual = "pkill parloxd; sleep 0.2; parloxd &";
    std::string message;
    if (init == InitSystem::None) {
        message = "No service manager detected (neither systemd nor OpenRC).\n\nRestart the daemon manually:\n\n  " + manual;
    } else {
        // None was handled above, so a manager that is not systemd here is OpenRC.
        const std::string hint = init == InitSystem::Systemd
                                     ? "systemctl --user enable --now parlox.service"
                                     : "rc-update --user add parlox default && rc-service --user parlox start";
        message = fmt::format(
            "No parlox service installed for {}.\n\nInstall it (run `parlox setup` and accept the service step), "
            "then:\n\n  {}\n\nOr restart the daemon manually:\n\n  {}",
            manager_name(init), hint, manual);
    }
    err << painted(style::yellow, message, styled) << "\n" << std::flush;
    return 1;
}

runtime::Task<int> run_command(cmd::Restart, const CommandEnv& env) {
    // Detecting the manager and driving it both wait on the system.
    return runtime::run_blocking(env.pool, [&env] {
        // env is captured by reference and must stay alive until the pool has run this.
        return cmd_restart(service::detect_init_system(), service::default_host(), env.styled, env.out, env.err);
    });
}

}  // namespace parlox::cli
