#include "daemon/profile_switch.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "config/profile_names.hpp"
#include "config/profile_switch.hpp"
#include "notify/notifier.hpp"
#include "daemon/self_restart.hpp"
#include "ipc/socket_path.hpp"
#include "log/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "service/waited_restart.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "parloxd::profile";
constexpr const char* kUnderWay = "a profile switch is already under way";
constexpr const char* kBusyLock = "parlox is busy, try again in a moment";

std::mutex setup_mutex;
std::optional<ProfileSwitchSetup>& setup_slot() {
    static std::optional<ProfileSwitchSetup> slot;
    return slot;
}

std::string reason(const Error& e) { return e.cause() ? e.cause()->text() : e.text(); }

std::string label_of(const std::optional<std::string>& target) { return target.value_or("base"); }

bool lock_text(const std::string& text) {
    return text == kBusyLock || text == "agent mode is busy, try again in a moment";
}

std::optional<std::string> read_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Through the service manager that started this daemon, else by replacing the
// process image; blocking, on the restart thread.
void restart_now(const fs::path& socket, const RestartFailed& failed) {
    const service::ServiceHost& host = service::default_host();
    auto rc = host.env("RC_SVCNAME");
    if (rc && !utf8::is_valid(*rc)) rc.reset();
    if (const auto manager = service::service_manager_of_process(read_file_text(host.cgroup_file), rc)) {
        switch (service::restart_service_waiting(*manager, host)) {
            case service::RestartOutcome::Restarted: return;
            case service::RestartOutcome::Failed:
                failed("`" + service::restart_command_text(*manager, host) + "` failed");
                return;
            case service::RestartOutcome::NotInstalled: break;
        }
    }
    // No meeting recorder runs in this build, so its shutdown has nothing to stop.
    const RestartFailure failure = restart_daemon(socket, [] {});
    failed(failure.message);
    if (failure.stopped) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::error_code ec;
        fs::remove(socket, ec);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

runtime::Task<void> finish_profile_switch(std::string label, std::optional<std::string> previous, SharedState state,
                                          SharedContext ctx) {
    // A copy: the task outlives any one request.
    const ProfileSwitchSetup setup = profile_switch_setup();
    co_await runtime::sleep_for(setup.settle);
    for (int attempt = 1;; ++attempt) {
        auto busy = busy_activity(*state, *ctx);
        if (!busy) break;
        if (attempt > 10 || !lock_text(*busy)) {
            restore_after_failed_switch(*ctx, setup, previous, label, "parlox is no longer idle (" + *busy + ")");
            co_return;
        }
        co_await runtime::sleep_for(setup.recheck);
    }
    // The failure callback may outlive this task; it owns what it needs.
    auto once = std::make_shared<std::once_flag>();
    setup.restart(ctx, [ctx, setup, previous, label, once](const std::string& message) {
        std::call_once(*once, [&] { restore_after_failed_switch(*ctx, setup, previous, label, message); });
    });
}

}  // namespace

ProfileSwitchSetup default_profile_switch_setup() {
    return ProfileSwitchSetup{.paths = config::profile_paths(), .restart = make_restart_function()};
}

void set_profile_switch_setup(ProfileSwitchSetup setup) {
    std::lock_guard lk(setup_mutex);
    setup_slot() = std::move(setup);
}

ProfileSwitchSetup profile_switch_setup() {
    std::lock_guard lk(setup_mutex);
    if (!setup_slot()) setup_slot() = default_profile_switch_setup();
    return *setup_slot();
}

RestartFunction make_restart_function() {
    return [](SharedContext, RestartFailed failed) {
        const fs::path socket = ipc::socket_path();
        try {
            std::thread([socket, failed] { restart_now(socket, failed); }).detach();
        } catch (const std::system_error& e) {
            failed(std::string("could not start the restart: ") + e.what());
        }
    };
}

std::optional<std::string> busy_activity(StateLock& state, const DaemonContext&) {
    ActivityState activity;
    {
        auto locked = state.try_lock();
        if (!locked) return std::string(kBusyLock);
        activity = (**locked).state;
    }
    switch (activity) {
        case ActivityState::Recording: return std::string("dictating");
        case ActivityState::Transcribing: return std::string("a dictation is being transcribed");
        case ActivityState::Synthesizing:
        case ActivityState::Speaking: return std::string("reading aloud");
        case ActivityState::Idle: break;
    }
    // The meeting recorder and the agent registry join here with their subsystems.
    return std::nullopt;
}

runtime::Task<ipc::Response> handle_switch_profile(SharedState state, SharedContext ctx,
                                                   std::optional<std::string> name) {
    const ProfileSwitchSetup setup = profile_switch_setup();
    auto& profile = ctx->profile;
    if (profile.profile_switching.load()) co_return ipc::error_reply(kUnderWay);

    auto listing = config::list_profiles(setup.paths.profiles);
    if (!listing) {
        co_return ipc::error_reply("cannot read " + setup.paths.profiles.string() + ": " + reason(listing.error()));
    }

    std::optional<std::string> target;
    std::vector<std::string> skipped;
    const std::string wanted(name ? utf8::trim(*name) : std::string_view("next"));
    if (wanted == "next") {
        auto next = config::next_loadable_profile(setup.paths, listing->profiles, profile.active(), false, setup.env);
        if (!next) co_return ipc::error_reply(next.error());
        target = next->target;
        skipped = next->skipped;
    } else {
        auto chosen = config::choose_switch_target(listing->profiles, profile.active(), wanted);
        if (!chosen) co_return ipc::error_reply(chosen.error());
        target = *chosen;
    }
    const std::string label = label_of(target);

    if (target == profile.active()) {
        auto remembered = config::read_active_profile(setup.paths.state);
        const bool rewrite = remembered ? *remembered != target : target.has_value();
        if (rewrite) {
            if (auto w = config::write_active_profile(setup.paths.state, target); !w) {
                log::warn(kTarget, "cannot write {}: {}", setup.paths.state.string(), reason(w.error()));
            } else {
                profile.set_profile_error(std::nullopt);
            }
        }
        co_return ipc::reply::Profile{label, false, skipped};
    }

    if (auto busy = busy_activity(*state, *ctx)) co_return ipc::error_reply("cannot switch profile while " + *busy);
    if (auto refused = config::check_switch_target(setup.paths, target, false, setup.env)) {
        co_return ipc::error_reply(*refused);
    }
    if (profile.profile_switching.exchange(true)) co_return ipc::error_reply(kUnderWay);

    auto remembered = config::read_active_profile(setup.paths.state);
    std::optional<std::string> previous = remembered ? *remembered : std::nullopt;
    if (auto w = config::write_active_profile(setup.paths.state, target); !w) {
        profile.profile_switching.store(false);
        co_return ipc::error_reply("cannot write " + setup.paths.state.string() + ": " + reason(w.error()));
    }

    const std::string notice = config::switch_notice(label, skipped);
    log::info(kTarget, "{}: restarting", notice);
    if (ctx->notify) ctx->notifier->notify(notice);
    runtime::spawn(ctx->executor, "profile switch", finish_profile_switch(label, previous, state, ctx));
    co_return ipc::reply::Profile{label, true, skipped};
}

void restore_after_failed_switch(DaemonContext& ctx, const ProfileSwitchSetup& setup,
                                 const std::optional<std::string>& previous, const std::string& label,
                                 const std::string& message) {
    log::error(kTarget, "could not restart parloxd on profile {}: {}", label, message);
    if (auto w = config::write_active_profile(setup.paths.state, previous); !w) {
        log::error(kTarget, "cannot put back {}: {}", setup.paths.state.string(), reason(w.error()));
    }
    ctx.profile.profile_switching.store(false);
    if (ctx.notify) ctx.notifier->notify("could not switch to " + label + ": " + message);
}

}  // namespace parlox::daemon
