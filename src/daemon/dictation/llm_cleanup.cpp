/*
 * Runs a finished transcript through the language model and decides whether the model's reply or
 * the transcript itself gets typed. Every exit before the last line returns the transcript with
 * changed false, so the caller has text to type in each case. The request races a time limit, and
 * failures are told twice: in full to the log, shortly to the user.
 */
#include "daemon/dictation/llm_cleanup.hpp"

#include <utility>

#include "daemon/dictation/friendly_error.hpp"
#include "llm/chat_client.hpp"
#include "llm/edit_prompt.hpp"
#include "llm/reply_text.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/timeout.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kDictationLlmCleanupLog = "parloxd::dictation";

void tell_user(const DaemonContext& ctx, std::string body) {
    // Both the switch and the pointer are tested, so a context without a notifier just stays
    // quiet.
    if (ctx.notify && ctx.notifier) ctx.notifier->notify(std::move(body));
}

}  // namespace

runtime::Task<CleanedText> post_process_with_llm(std::string transcript, SharedContext ctx, CleanupOptions options) {
    const config::GeneralConfig& general = ctx->config.general;
    if (!general.llm_post_process) co_return CleanedText{std::move(transcript), false};
    std::string instruction(utf8::trim(general.llm_instruction));
    if (instruction.empty()) co_return CleanedText{std::move(transcript), false};

    log::info(kDictationLlmCleanupLog, "llm post-processing: sending {} chars to the LLM", transcript.size());
    config::LlmConfig llm = ctx->config.llm.value_or(config::default_llm_config());
    // The transcript is not moved in, because the fallbacks below hand it back.
    auto edit = llm::llm_edit(std::move(llm), transcript, std::move(instruction), std::move(options.env));
    auto raced = runtime::with_timeout(options.limit, std::move(edit));
    // The outer result fails when the limit ran out, the inner one when the request failed. The
    // outer must be tested first, or the inner would be read without existing.
    Result<Result<std::string>> outcome = co_await std::move(raced);

    if (!outcome) {
        // Shown in the short form, so a limit under a second still reads right.
        const std::string limit = llm::limit_text(options.limit);
        log::error(kDictationLlmCleanupLog, "llm post-processing timed out after {}", limit);
        tell_user(*ctx, "LLM post-processing timed out after " + limit + "\nTyping the raw transcript");
        co_return CleanedText{std::move(transcript), false};
    }
    if (!*outcome) {
        const Error& e = outcome->error();
        log::error(kDictationLlmCleanupLog, "llm post-processing failed: {}", e.full_text());
        tell_user(*ctx, "LLM post-processing failed: " + friendly_transcription_error(e) + "\nTyping the raw transcript");
        co_return CleanedText{std::move(transcript), false};
    }
    const std::string& reply = **outcome;
    if (utf8::trim(reply).empty()) {
        log::warn(kDictationLlmCleanupLog, "llm post-processing returned empty text — injecting the raw transcript");
        tell_user(*ctx, "LLM post-processing returned nothing — typing the raw transcript");
        co_return CleanedText{std::move(transcript), false};
    }
    std::string cleaned = llm::split_llm_reply_lines(reply);
    // The reply was not blank, but the splitting can still leave nothing; the transcript then goes
    // out without a notice.
    if (cleaned.empty()) co_return CleanedText{std::move(transcript), false};
    co_return CleanedText{std::move(cleaned), true};
}

}  // namespace parlox::daemon
