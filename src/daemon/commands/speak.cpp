#include "daemon/commands/handlers.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon::commands {
namespace {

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

Reply handle(const ipc::cmd::Speak&, const CommandEnv& env) {
    if (auto refused = co_await refuse_read_aloud_while_dictating(*env.state, false)) co_return std::move(*refused);
    co_return refuse_not_built(env, "read-aloud");
}

Reply handle(const ipc::cmd::SpeakText& c, const CommandEnv& env) {
    if (utf8::trim(c.text).empty()) co_return ipc::error_reply("nothing to speak: the text is empty");
    if (auto refused = co_await refuse_read_aloud_while_dictating(*env.state, true)) co_return std::move(*refused);
    co_return refuse_not_built(env, "read-aloud");
}

}  // namespace parlox::daemon::commands
