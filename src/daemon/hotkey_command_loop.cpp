/*
 * Drains the channel of hotkey and tray commands and turns selected error replies into desktop
 * notices. Recording commands become tasks in the same group that runs the loop, so the loop moves
 * on at once; other dispatched commands are awaited before the next one is taken. Stopping closes
 * that group, aborts its tasks and joins them by the deadline.
 */
#include "daemon/hotkey_command_loop.hpp"

#include <array>
#include <string_view>

#include "daemon/dispatcher.hpp"
#include "daemon/state_publisher.hpp"
#include "ipc/command_traits.hpp"
#include "log/log.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kHotkeyCommandLoopLog = "parloxd::hotkey";

// Answers of the agent subsystem that tell the user something already shown
// or spoken; a notice would repeat them.
bool silent_agent_reply(std::string_view message) {
    // These must open the message, while the text searched for below may stand anywhere in it. The
    // match is on exact wording, so an answer reworded at its source would start to appear as a
    // notice.
    constexpr std::array<std::string_view, 3> prefixes = {
        "Still working on the last one.", "It's still running a background task.", "A recording is in progress."};
    for (auto p : prefixes) {
        if (message.starts_with(p)) return true;
    }
    return message.find("A plain press answers it; to start fresh, stop it first:") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> reply_notice(const ipc::Command& command, const ipc::Response& reply) {
    const auto* error = std::get_if<ipc::reply::Error>(&reply);
    if (!error) return std::nullopt;
    // A silent agent answer fails this test, is no profile switch either, and so ends as nullopt
    // at the bottom.
    if (std::holds_alternative<ipc::cmd::Agent>(command) && !silent_agent_reply(error->message)) {
        return "Agent: " + error->message;
    }
    if (std::holds_alternative<ipc::cmd::SwitchProfile>(command)) return error->message;
    return std::nullopt;
}

runtime::Task<void> hotkey_command_loop(runtime::Receiver<ipc::Command> commands, SharedContext ctx,
                                        SharedState state, HotkeyLoopOptions options,
                                        runtime::TaskGroup& recording_tasks) {
    for (;;) {
        std::optional<ipc::Command> next = co_await commands.recv();
        if (!next) co_return;
        ipc::Command command = std::move(*next);
        const std::string description = ipc::describe_command(command);
        log::info(kHotkeyCommandLoopLog, "internal command (hotkey/tray): {}", description);

        // handle_command makes the same check, but recording commands do not pass through it, and
        // reply_notice would drop the refusal of other command types. Refusing here covers both
        // and gives the user a notice.
        if (ctx->profile.profile_switching.load() && ipc::command_traits(command).blocked_during_profile_switch) {
            log::info(kHotkeyCommandLoopLog, "{} refused: {}", description, kSwitchingProfile);
            if (ctx->notify) options.notice(std::string(kSwitchingProfile));
            continue;
        }
        if (auto* recording = std::get_if<ipc::cmd::Recording>(&command)) {
            spawn_hotkey_recording_task(recording_tasks, std::move(*recording), ctx, options.recording,
                                        options.notice);
            continue;
        }
        // `command` is passed as a copy because reply_notice still needs its type once the reply
        // is in.
        auto dispatched = handle_command(command, state, ctx, description);
        const ipc::Response reply = co_await std::move(dispatched);
        if (ctx->notify) {
            if (auto body = reply_notice(command, reply)) options.notice(std::move(*body));
        }
        // The lock is taken after the dispatch, so it is not held while the handler runs. It is
        // released at the end of this iteration, before the loop waits for another command.
        auto locked = co_await state->lock();
        set_state(ctx->publisher, *locked);
    }
}

HotkeyCommands::HotkeyCommands(runtime::Executor ex, HotkeyLoopOptions options)
    : options_(std::move(options)), tasks_(std::move(ex), "hotkey commands") {}

void HotkeyCommands::start(runtime::Receiver<ipc::Command> commands, SharedState state, SharedContext ctx) {
    // The loop gets a reference to the group it runs in, so stop() reaches the loop and its
    // recordings together.
    tasks_.spawn("hotkey command loop",
                 hotkey_command_loop(std::move(commands), std::move(ctx), std::move(state), options_, tasks_));
}

runtime::Task<void> HotkeyCommands::stop(runtime::Deadline deadline) {
    tasks_.close();
    tasks_.abort_all();
    co_await tasks_.join(deadline);
}

void tray_send_command(runtime::Sender<ipc::Command>& commands, ipc::Command command) {
    switch (commands.try_send(std::move(command))) {
        case runtime::TrySend::Sent: return;
        case runtime::TrySend::Full:
            log::warn("parloxd::tray", "tray: failed to queue command for daemon: {}", "the channel is full");
            return;
        case runtime::TrySend::Closed:
            log::warn("parloxd::tray", "tray: failed to queue command for daemon: {}", "the channel is closed");
            return;
    }
}

}  // namespace parlox::daemon
