#include "daemon/dispatcher.hpp"

#include <fmt/format.h>

#include "daemon/notify.hpp"
#include "daemon/profile_switch.hpp"
#include "daemon/status_info.hpp"
#include "ipc/command_traits.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kTarget = "parloxd::dispatch";

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

ipc::Response refuse_not_built(const ipc::Command& command, std::string_view feature) {
    std::string message = not_built_message(feature);
    log::info(kTarget, "{} refused: {}", ipc::describe_command(command), message);
    return ipc::error_reply(std::move(message));
}

// Stops the dictation session's capture and side tasks; the dictation
// subsystem fills this in. No session can run before it exists.
void teardown_dictation_session(DaemonState&) {}

runtime::Task<ipc::Response> cancel(StateLock& lock, const DaemonContext& ctx) {
    auto state = co_await lock.lock();
    // Queued spoken agent messages are dropped here once agents exist.
    bool stopped_read_aloud = false;
    if (auto handle = std::move(state->read_aloud)) {
        state->read_aloud = nullptr;
        handle->stop.store(true);
        stopped_read_aloud = true;
        log::info(kTarget, "cancel: stopped TTS playback");
    }
    auto moved = apply_activity_event(state->state, ActivityEvent::Cancel);
    const bool show_notice = ctx.notify && !ctx.overlay_enabled;
    if (moved) {
        teardown_dictation_session(*state);
        if (ctx.overlay_level) ctx.overlay_level->send(0.0f);
        log::info(kTarget, "cancelled recording");
        if (show_notice) send_notification("Dictation cancelled");
        co_return ipc::ok_reply(state->state);
    }
    if (state->state == ActivityState::Transcribing && state->stream_stop) {
        auto stop = std::move(state->stream_stop);
        state->stream_stop = nullptr;
        stop->store(true);
        log::info(kTarget, "cancelled streaming session after stop; discarding untyped text");
        if (show_notice) send_notification("Dictation cancelled");
        co_return ipc::ok_reply(state->state);
    }
    if (stopped_read_aloud) co_return ipc::ok_reply(state->state);
    co_return ipc::error_reply(moved.error().message());
}

// Refuses read-aloud while a dictation records or transcribes; `text_form`
// picks the wording of speak-text over that of speak.
runtime::Task<std::optional<ipc::Response>> refuse_read_aloud_while_dictating(StateLock& lock, bool text_form) {
    auto state = co_await lock.lock();
    if (state->state == ActivityState::Recording || state->state == ActivityState::Transcribing) {
        co_return ipc::error_reply(text_form ? "busy: finish or cancel recording first"
                                             : "busy \u2014 finish or cancel recording first");
    }
    co_return std::nullopt;
}

}  // namespace

std::string not_built_message(std::string_view feature) {
    return fmt::format("{} is not built into parloxd yet", feature);
}

runtime::Task<ipc::Response> handle_command(ipc::Command command, SharedState state, SharedContext ctx) {
    if (ctx->profile.profile_switching.load() && ipc::command_traits(command).blocked_during_profile_switch) {
        log::info(kTarget, "{} refused: {}", ipc::describe_command(command), kSwitchingProfile);
        co_return ipc::error_reply(std::string(kSwitchingProfile));
    }

    // Arms that await are written out; the others answer through `reply`.
    if (std::holds_alternative<ipc::cmd::Status>(command)) co_return co_await status_reply(*state);
    if (std::holds_alternative<ipc::cmd::Cancel>(command)) co_return co_await cancel(*state, *ctx);
    if (const auto* speak = std::get_if<ipc::cmd::SpeakText>(&command)) {
        if (utf8::trim(speak->text).empty()) co_return ipc::error_reply("nothing to speak: the text is empty");
        if (auto refused = co_await refuse_read_aloud_while_dictating(*state, true)) co_return std::move(*refused);
        co_return refuse_not_built(command, "read-aloud");
    }
    if (std::holds_alternative<ipc::cmd::Speak>(command)) {
        if (auto refused = co_await refuse_read_aloud_while_dictating(*state, false)) co_return std::move(*refused);
        co_return refuse_not_built(command, "read-aloud");
    }
    if (auto* sw = std::get_if<ipc::cmd::SwitchProfile>(&command)) {
        co_return co_await handle_switch_profile(state, ctx, sw->name);
    }
    if (std::holds_alternative<ipc::cmd::AgentEvent>(command)) {
        if (ctx->config.agents.empty()) {
            log::debug(kTarget, "agent-event ignored: no agents configured");
            co_return co_await status_reply(*state);
        }
        co_return refuse_not_built(command, "agent mode");
    }

    co_return std::visit(Overloaded{
                             [&](const ipc::cmd::Info&) { return info_reply(*state, *ctx); },
                             [&](const ipc::cmd::Toggle&) { return refuse_not_built(command, "dictation"); },
                             [&](const ipc::cmd::Log&) { return refuse_not_built(command, "the transcription history"); },
                             [&](const ipc::cmd::ClearHistory&) {
                                 return refuse_not_built(command, "the transcription history");
                             },
                             [&](const ipc::cmd::CommandMode&) { return refuse_not_built(command, "command mode"); },
                             [&](const ipc::cmd::LlmCommand&) { return refuse_not_built(command, "llm commands"); },
                             [&](const ipc::cmd::SetLlmInstruction&) {
                                 return refuse_not_built(command, "llm commands");
                             },
                             [&](const ipc::cmd::Agent&) { return refuse_not_built(command, "agent mode"); },
                             [&](const ipc::cmd::Recording&) {
                                 return refuse_not_built(command, "meeting recording");
                             },
                             [&](const ipc::cmd::TranscribeRecovery&) {
                                 return refuse_not_built(command, "transcription recovery");
                             },
                             // Served above.
                             [&](const auto&) { return ipc::error_reply("internal error: command not routed"); },
                         },
                         command);
}

}  // namespace parlox::daemon
