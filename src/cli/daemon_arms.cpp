#include "cli/daemon_arms.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/daemon_client.hpp"
#include "cli/process_end.hpp"
#include "cli/reply_printing.hpp"
#include "cli/service_control.hpp"
#include "config/load.hpp"
#include "ipc/socket_path.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli {

std::vector<std::string> status_lines(const InfoReply& reply, bool styled) {
    std::vector<std::string> lines;
    if (const auto* state = std::get_if<ipc::ActivityState>(&reply)) {
        lines.push_back(format_activity_state(*state, styled));
        return lines;
    }
    const auto& info = std::get<ipc::DaemonInfo>(reply);
    lines.push_back(info.state ? format_activity_state(*info.state, styled) : std::string("unknown"));
    if (styled) {
        if (info.profile_error) lines.push_back(*info.profile_error);
        else if (info.profile) lines.push_back("profile: " + *info.profile);
    }
    return lines;
}

asio::awaitable<Status> run_status_arm(CliRuntime& runtime) {
    const bool styled = stdout_is_terminal();
    auto reply = co_await run_on_pool(runtime.blocking, [] { return daemon_info(std::nullopt); });
    if (!reply) {
        if (reply.error().kind == IpcError::Kind::NotRunning) daemon_not_running_error();
        if (reply.error().kind == IpcError::Kind::Daemon) exit_with_error(reply.error().detail);
        co_return fail(reply.error().text());
    }
    for (const auto& line : status_lines(*reply, styled)) std::cout << line << "\n";
    std::cout.flush();
    co_return Status{};
}

namespace {
struct SwitchRequest {
    SwitchRequest(config::ProfilePaths p, std::optional<std::string> n) : paths(std::move(p)), name(std::move(n)) {}
    config::ProfilePaths paths;
    std::optional<std::string> name;
};
}  // namespace

asio::awaitable<Status> run_profile_arm(CliRuntime& runtime, std::optional<std::string> target) {
    const auto paths = config::profile_paths();
    if (!target || *target == "list") {
        // The listing with its notes comes with the profile screens; until then
        // the daemon's view and the remembered choice.
        auto info = co_await run_on_pool(runtime.blocking, [] {
            return daemon_info(std::chrono::milliseconds(2000));
        });
        if (info) {
            if (const auto* full = std::get_if<ipc::DaemonInfo>(&*info)) {
                std::cout << "parloxd runs on " << full->profile.value_or("base") << "\n";
            }
        }
        std::cout.flush();
        co_return Status{};
    }
    // Held on the heap: g++ 12 mishandles conditional temporaries in coroutines.
    auto request = std::make_shared<SwitchRequest>(paths, target);
    if (*target == "next") request->name.reset();
    auto result = co_await run_on_pool(runtime.blocking, [request] {
        return request_profile_switch(request->paths, ipc::socket_path(), request->name);
    });
    if (!result) exit_with_error(result.error());
    std::cout << *result << "\n" << std::flush;
    co_return Status{};
}

void run_restart_arm() {
    const auto init = service::detect_init_system();
    const int code = cmd_restart(init, service::default_host(), stdout_is_terminal(), std::cout, std::cerr);
    end_process(code);
}

}  // namespace parlox::cli
