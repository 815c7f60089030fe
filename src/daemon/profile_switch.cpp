/*
 * Switches the daemon to another profile by writing the choice to a state file and restarting.
 * handle() picks and checks the target, refuses while other work runs, writes the file and
 * answers; the spawned finish() then waits for an idle daemon and asks the restarter to act. If
 * that fails, the file gets its earlier value back and profile_switching is cleared, which lets a
 * later switch through. The flag stays set from just before the write until such a failure or the
 * daemon's end.
 */
#include "daemon/profile_switch.hpp"

#include "config/profile_names.hpp"
#include "config/profile_switch.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/recording_command.hpp"
#include "daemon/agent/context.hpp"
#include "daemon/agent/speech.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

namespace fs = std::filesystem;
constexpr const char* kProfileSwitchLog = "parloxd::profile";
constexpr const char* kUnderWay = "a profile switch is already under way";
constexpr const char* kBusyLock = "parlox is busy, try again in a moment";

// Prefers the direct cause, because callers put their own "cannot read PATH" in front: a wrapper
// caused by "permission denied" yields just "permission denied".
std::string reason(const Error& e) { return e.cause() ? e.cause()->text() : e.text(); }

std::string label_of(const std::optional<std::string>& target) { return target.value_or("base"); }

// Tells a lock that was briefly held from real work. Both strings must match those busy_activity
// returns, or finish() would give up at once instead of checking again.
bool lock_text(const std::string& text) {
    return text == kBusyLock || text == "agent mode is busy, try again in a moment";
}

}  // namespace

ProfileSwitchSetup default_profile_switch_setup(const fs::path& socket, std::function<void()> shutdown_recording) {
    return ProfileSwitchSetup{.paths = config::profile_paths(),
                              .restarter = make_service_restarter(socket, std::move(shutdown_recording))};
}

ProfileSwitcher::ProfileSwitcher(runtime::Executor ex, ProfileSwitchSetup setup)
    : setup_(std::move(setup)), tasks_(std::move(ex), "profile switch") {}

ProfileSwitcher::~ProfileSwitcher() = default;

runtime::Task<void> ProfileSwitcher::stop(runtime::Deadline deadline) {
    tasks_.close();
    tasks_.abort_all();
    // The tasks come before the restarter, since finish() is what starts a restart.
    co_await tasks_.join(deadline);
    // A restart attempt is bounded by the service manager's own limits.
    if (setup_.restarter) setup_.restarter->join();
}

runtime::Task<void> ProfileSwitcher::finish(std::string label, std::optional<std::string> previous,
                                            SharedState state, SharedContext ctx) {
    co_await runtime::sleep_for(setup_.settle);
    for (int attempt = 1;; ++attempt) {
        auto busy = busy_activity(*state, *ctx);
        if (!busy) break;
        // Real work ends the switch at once; a held lock is retried. Checks 1 to 10 each lead to a
        // pause, and an 11th that still finds the lock held gives up.
        if (attempt > 10 || !lock_text(*busy)) {
            restore_after_failed_switch(*ctx, setup_.paths, previous, label,
                                        "parlox is no longer idle (" + *busy + ")");
            co_return;
        }
        co_await runtime::sleep_for(setup_.recheck);
    }
    // Reported from the restart thread: the rollback runs on the loop. The
    // context keeps this switcher alive until then.
    setup_.restarter->restart([this, ctx, previous, label](RestartFailure failure) {
        ctx->executor.post([this, ctx, previous, label, failure = std::move(failure)] {
            restart_failed(*ctx, previous, label, failure);
        });
    });
}

void ProfileSwitcher::restart_failed(DaemonContext& ctx, const std::optional<std::string>& previous,
                                     const std::string& label, const RestartFailure& failure) {
    // The file is put back before the daemon is told to end, so it no longer names the profile
    // that failed.
    restore_after_failed_switch(ctx, setup_.paths, previous, label, failure.message);
    // The failed re-execution already stopped what it had to: the daemon ends.
    if (failure.stopped) ctx.exit_requests.try_send(DaemonExit{.status = 1});
}

std::optional<std::string> busy_activity(StateLock& state, const DaemonContext& ctx) {
    ActivityState activity;
    {
        // Does not wait for the state lock: a held one counts as busy. The activity is copied out
        // so that the lock is free before the recorder and the agents are asked.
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
    switch (locked_recording_status(ctx).phase) {
        case ipc::RecordingPhase::Recording: return std::string("a recording runs");
        case ipc::RecordingPhase::Processing: return std::string("a recording is being transcribed");
        case ipc::RecordingPhase::Idle: break;
    }
    // Covers the moments when a recording starts or stops while its phase still reads Idle.
    if (ctx.recorder && ctx.recorder->busy()) return std::string("a recording starts or stops");
    switch (agent_turn_status(ctx.agents.get())) {
        case AgentTurnStatus::Locked: return std::string("agent mode is busy, try again in a moment");
        case AgentTurnStatus::Running: return std::string("an agent turn runs");
        case AgentTurnStatus::None: break;
    }
    return std::nullopt;
}

runtime::Task<ipc::Response> ProfileSwitcher::handle(SharedState state, SharedContext ctx,
                                                      std::optional<std::string> name) {
    const ProfileSwitchSetup& setup = setup_;
    auto& profile = ctx->profile;
    if (profile.profile_switching.load()) co_return ipc::error_reply(kUnderWay);

    auto listing = config::list_profiles(setup.paths.profiles);
    if (!listing) {
        co_return ipc::error_reply("cannot read " + setup.paths.profiles.string() + ": " + reason(listing.error()));
    }

    std::optional<std::string> target;
    std::vector<std::string> skipped;
    // No name means "next", and that word is taken as the request to step on, not as a profile's
    // name.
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

    // Already running, so no restart; only the file may need correcting. With "work" active and
    // "home" in the file, "work" is written. If the file cannot be read, a named profile is
    // written but base is not.
    if (target == profile.active()) {
        auto remembered = config::read_active_profile(setup.paths.state);
        const bool rewrite = remembered ? *remembered != target : target.has_value();
        if (rewrite) {
            if (auto w = config::write_active_profile(setup.paths.state, target); !w) {
                log::warn(kProfileSwitchLog, "cannot write {}: {}", setup.paths.state.string(), reason(w.error()));
            } else {
                profile.set_profile_error(std::nullopt);
            }
        }
        // The false says that no restart follows; the reply at the end of a real switch has true.
        co_return ipc::reply::Profile{label, false, skipped};
    }

    if (auto busy = busy_activity(*state, *ctx)) co_return ipc::error_reply("cannot switch profile while " + *busy);
    if (auto refused = config::check_switch_target(setup.paths, target, false, setup.env)) {
        co_return ipc::error_reply(*refused);
    }
    // exchange returns the old value, so testing and setting are one step. It comes after the
    // checks, whose refusals therefore have no flag to clear.
    if (profile.profile_switching.exchange(true)) co_return ipc::error_reply(kUnderWay);

    // The rollback value comes from the file, not from active(), as the two differ when the
    // remembered profile could not be applied. An unreadable file counts as base.
    auto remembered = config::read_active_profile(setup.paths.state);
    std::optional<std::string> previous = remembered ? *remembered : std::nullopt;
    if (auto w = config::write_active_profile(setup.paths.state, target); !w) {
        profile.profile_switching.store(false);
        wake_agent_speech(*ctx);
        co_return ipc::error_reply("cannot write " + setup.paths.state.string() + ": " + reason(w.error()));
    }

    const std::string notice = config::switch_notice(label, skipped);
    log::info(kProfileSwitchLog, "{}: restarting", notice);
    if (ctx->notify) ctx->notifier->notify(notice);
    // Spawned with its own copies, so the answer below does not wait for the restart.
    tasks_.spawn("profile switch", finish(label, previous, state, ctx));
    co_return ipc::reply::Profile{label, true, skipped};
}

// Shared by finish(), when the daemon does not become idle, and restart_failed(). A failed write
// is logged and the rest still runs, or the flag would block every later switch.
void restore_after_failed_switch(DaemonContext& ctx, const config::ProfilePaths& paths,
                                 const std::optional<std::string>& previous, const std::string& label,
                                 const std::string& message) {
    log::error(kProfileSwitchLog, "could not restart parloxd on profile {}: {}", label, message);
    if (auto w = config::write_active_profile(paths.state, previous); !w) {
        log::error(kProfileSwitchLog, "cannot put back {}: {}", paths.state.string(), reason(w.error()));
    }
    // Cleared before the wake, so that the agents' speech finds the switch over.
    ctx.profile.profile_switching.store(false);
    wake_agent_speech(ctx);
    if (ctx.notify) ctx.notifier->notify("could not switch to " + label + ": " + message);
}

}  // namespace parlox::daemon
