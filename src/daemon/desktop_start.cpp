/*
 * Starts the optional desktop parts of the daemon, each behind its own configuration switch. The
 * bus check only writes to the log, so its caller gets no result to act on. The tray and the hooks
 * worker are created through the context's start into slots of the context, then fed by
 * subscriptions to its publisher. Profile names are read separately and handed to the tray as a
 * plain list.
 */
#include "daemon/desktop_start.hpp"

#include "config/profile_names.hpp"
#include "daemon/hotkey_command_loop.hpp"
#include "daemon/profile_switch.hpp"
#include "dbus/connection.hpp"
#include "hooks/hooks.hpp"
#include "ipc/socket_path.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "tray/service.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kDesktopStartLog = "parloxd::startup";

}  // namespace

runtime::Task<void> check_session_bus(const config::Config& config, runtime::BlockingPool& pool,
                                      SessionBusCheck check) {
    // A missing [hooks] section counts as the option being off: no connection is tried and nothing
    // is logged.
    if (!config.hooks || !config.hooks->media_auto_pause) co_return;
    auto probing = dbus::probe_session_bus(pool, check.address, check.limit);
    auto probed = co_await std::move(probing);
    if (probed) {
        log::info(kDesktopStartLog, "D-Bus session bus: available");
    } else if (probed.error().kind() == ErrorKind::Timeout) {
        log::warn(kDesktopStartLog, "D-Bus session bus connection timed out (5 s)");
        log::warn(kDesktopStartLog, "MPRIS media pause will not work.");
        log::warn(kDesktopStartLog, "Ensure dbus-broker or dbus-daemon is running and DBUS_SESSION_BUS_ADDRESS is set.");
    } else {
        log::warn(kDesktopStartLog, "D-Bus session bus unavailable: {}", probed.error().full_text());
        log::warn(kDesktopStartLog, "MPRIS media pause will not work.");
        log::warn(kDesktopStartLog, "Install dbus-broker or dbus-daemon and ensure DBUS_SESSION_BUS_ADDRESS is set.");
    }
}

std::vector<std::string> list_profile_names(const std::filesystem::path& profiles_dir) {
    auto listing = config::list_profiles(profiles_dir);
    if (!listing) {
        // The error names the folder already: "cannot read <folder>: <why>".
        log::warn(kDesktopStartLog, "{}", listing.error().full_text());
        // An empty list stands for an unreadable folder, so the caller can go on to start the tray
        // without profiles.
        return {};
    }
    for (const auto& [file, reason] : listing->skipped) log::warn(kDesktopStartLog, "{}", config::skipped_profile_message(file, reason));
    return listing->profiles;
}

void start_tray(const SharedContext& ctx, std::vector<std::string> profiles,
                runtime::Watch<ipc::RecordingStatus>::Receiver recorder) {
    if (!ctx->config.general.tray) return;
    // The tray lives inside the context: plain pointers keep it from holding
    // the context alive.
    DaemonContext* daemon = ctx.get();
    tray::TrayModel model;
    model.profiles = std::move(profiles);
    model.active_profile = ctx->profile.active();
    // The callback owns its copy of the command sender, and needs no pointer to the context.
    model.commands = [commands = ctx->commands](ipc::Command c) mutable { tray_send_command(commands, std::move(c)); };
    // "Restart Daemon" restarts as a profile switch does, with the tray's own
    // failure report.
    model.restart = [daemon](tray::RestartFailed failed) {
        // Looked up when the menu entry is used, not when the model is built, so a profile switch
        // set on the context after this point is still found.
        if (!daemon->profile_switch || !daemon->profile_switch->setup().restarter) {
            failed("the daemon cannot restart itself in this build");
            return;
        }
        // The reporter is copied into the callback because the failure may arrive after this
        // lambda has returned. Exit status 1 is requested only when the failure says parts were
        // already stopped; otherwise the message is all that happens.
        daemon->profile_switch->setup().restarter->restart([daemon, failed](const RestartFailure& f) {
            failed(f.message);
            // The failed re-execution already stopped what it had to.
            if (f.stopped) daemon->exit_requests.try_send(DaemonExit{.status = 1});
        });
    };
    // With notifications off, the model's notify callback is left unset.
    if (ctx->notify) {
        model.notify = [notifier = ctx->notifier.get()](std::string title, std::string body) {
            notifier->send({std::move(title), std::move(body)});
        };
    }
    // The socket path is worked out now and kept by value; quitting goes through that socket.
    model.quit = [socket = ipc::socket_path()] { tray::quit_daemon(socket); };
    auto& service = ctx->start(ctx->tray, std::make_unique<tray::TrayService>(ctx->executor, ctx->blocking, tray::TrayOptions{}));
    service.start({ctx->publisher.indicator.subscribe(), std::move(recorder), std::move(model)});
}

void start_hooks_worker(const SharedContext& ctx) {
    // This check also guards the dereference of the optional section below.
    if (!ctx->config.hooks) return;
    auto& worker = ctx->start(ctx->hooks, std::make_unique<hooks::HooksWorker>(ctx->executor, ctx->blocking, hooks::HooksOptions{}));
    worker.start(*ctx->config.hooks, ctx->publisher.activity.subscribe());
}

}  // namespace parlox::daemon
