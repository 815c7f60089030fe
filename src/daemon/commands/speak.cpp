/*
 * Reads aloud either the selected text or text sent with the command. Both handlers check the
 * activity under the state lock, release it, find a speech back end and then await handle_speak.
 * Because the lock is free in between, another command can get in first, which comes back as
 * SpeakBusy.
 */
#include "daemon/commands/handlers.hpp"
#include "daemon/speak.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon::commands {
namespace {

constexpr const char* kCommandsSpeakLog = "parloxd::dispatch";

bool dictating(ActivityState s) { return s == ActivityState::Recording || s == ActivityState::Transcribing; }
bool reading_aloud(ActivityState s) { return s == ActivityState::Synthesizing || s == ActivityState::Speaking; }

}  // namespace

Reply handle(const ipc::cmd::Speak&, const CommandEnv& env) {
    const SharedContext& ctx = env.ctx;
    // Declared outside the locked block so that it outlives the lock; it stays empty when the
    // command is refused or only stops a reading.
    std::optional<SpeechHold> hold;
    {
        auto state = co_await env.state->lock();
        if (dictating(state->state)) co_return ipc::error_reply("busy \u2014 finish or cancel recording first");
        // A second speak is the stop key: nothing new is read.
        if (reading_aloud(state->state)) {
            const ActivityState now = interrupt_read_aloud(*state, *ctx);
            log::info(kCommandsSpeakLog, "speak: stopped in-progress read-aloud");
            co_return ipc::ok_reply(now);
        }
        // Taken before the state lock is released, so agent replies are already held back when the
        // selection is fetched.
        hold.emplace(ctx->speech_hold);
    }
    // Checked before the selection is fetched: without a back end the desktop is not asked for it.
    auto backend = require_tts_backend(ctx->config, ctx->read_aloud->env().tts);
    if (!backend) co_return ipc::error_reply(backend.error().text());
    log::info(kCommandsSpeakLog, "speak: getting selected text");
    auto taking = ctx->read_aloud->env().selection(*ctx);
    auto selected = co_await std::move(taking);
    if (!selected) {
        std::string message = selection_refusal_message(selected.error());
        if (ctx->notify && ctx->notifier) ctx->notifier->notify("Read-aloud: " + message);
        co_return ipc::error_reply(std::move(message));
    }
    auto speaking = handle_speak(env.state, ctx, std::move(*backend), std::move(*selected), ReadAloudSource::Selection);
    SpeakOutcome outcome = co_await std::move(speaking);
    hold.reset();
    // Losing the race still answers ok, with the activity that was found; the text variant answers
    // an error instead.
    if (const auto* busy = std::get_if<SpeakBusy>(&outcome)) co_return ipc::ok_reply(busy->found);
    co_return std::get<ipc::Response>(std::move(outcome));
}

Reply handle(const ipc::cmd::SpeakText& c, const CommandEnv& env) {
    // Trimming serves only this check: three spaces are refused, while " hi " is later spoken from
    // the untrimmed text.
    if (utf8::trim(c.text).empty()) co_return ipc::error_reply("nothing to speak: the text is empty");
    const SharedContext& ctx = env.ctx;
    {
        auto state = co_await env.state->lock();
        if (dictating(state->state)) co_return ipc::error_reply("busy: finish or cancel recording first");
        // The new text replaces what is being read.
        if (reading_aloud(state->state)) {
            // The returned activity is dropped, since this handler goes on to start a new reading.
            interrupt_read_aloud(*state, *ctx);
            log::info(kCommandsSpeakLog, "speak-text: stopped in-progress read-aloud");
        }
    }
    auto backend = require_tts_backend(ctx->config, ctx->read_aloud->env().tts);
    if (!backend) co_return ipc::error_reply(backend.error().text());
    auto speaking = handle_speak(env.state, ctx, std::move(*backend), c.text, ReadAloudSource::Text);
    SpeakOutcome outcome = co_await std::move(speaking);
    if (std::holds_alternative<SpeakBusy>(outcome)) {
        co_return ipc::error_reply("busy: another command started first; try again");
    }
    co_return std::get<ipc::Response>(std::move(outcome));
}

}  // namespace parlox::daemon::commands
