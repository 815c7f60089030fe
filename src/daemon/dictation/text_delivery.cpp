/*
 * Hands finished text to the injector on a blocking thread and, when that fails, moves it to the
 * clipboard and tells the user. type_prepared_text is the main road; a missing injector, an
 * injection error and a job that threw all lead to keep_untyped_text, which ends in
 * tell_text_not_typed. Its false result means that the fallback has already run, so a caller need
 * not save or report the text again.
 */
#include "daemon/dictation/text_delivery.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "daemon/injection/injection_front.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/blocking.hpp"
#include "typing/host.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {

namespace {
// Label "command mode" and line "x" give "command mode: x"; an empty label gives "x" without a
// stray colon.
std::string headed(std::string_view label, std::string_view line) {
    return label.empty() ? std::string(line) : fmt::format("{}: {}", label, line);
}
}  // namespace

runtime::Task<bool> target_is_terminal(const SharedContext& ctx) {
    auto tracker = ctx->window_tracker;
    if (!tracker) co_return false;
    auto asking = runtime::run_blocking(ctx->blocking, [tracker, classes = ctx->config.input.terminal_classes] {
        return injection::focused_window_is_terminal(*tracker, classes);
    });
    co_return co_await std::move(asking);
}

runtime::Task<bool> type_prepared_text(const SharedContext& ctx, std::string text, bool terminal,
                                       bool clear_line_first, TypingLog log, bool in_history) {
    auto front = ctx->injection;
    if (!front) {
        log::warn(log.target, "{}", headed(log.label, "failed to inject text: no text injector"));
        auto keeping = keep_untyped_text(ctx, std::move(text), in_history, log.target);
        co_await std::move(keeping);
        co_return false;
    }
    const config::InputConfig& input = ctx->config.input;
    auto settings = injection::InjectionSettings::from(input);
    auto delivery = injection::Delivery::from(input, terminal);
    // Set after Delivery::from, so the caller's choice wins over whatever the configuration gave.
    delivery.clear_line_first = clear_line_first;
    // The job takes a copy of the text; the original is still needed for the clipboard if the
    // typing fails.
    auto typing = runtime::run_blocking(ctx->blocking, [front, text, settings, delivery] {
        return front->inject_text(text, settings, delivery);
    });
    // A job that threw leaves this empty. The fallback waits until after the try block because C++
    // does not allow co_await inside a catch handler.
    std::optional<injection::InjectResult> joined;
    try {
        joined.emplace(co_await std::move(typing));
    } catch (const std::exception& e) {
        log::warn(log.target, "{}: {}", headed(log.label, log.join_failure), e.what());
    }
    if (!joined || !*joined) {
        if (joined) {
            log::warn(log.target, "{}", headed(log.label, "failed to inject text: " + joined->error().full_text()));
        }
        auto keeping = keep_untyped_text(ctx, std::move(text), in_history, log.target);
        co_await std::move(keeping);
        co_return false;
    }
    // The value inside the result is set only when the text was copied instead of typed. That
    // counts as delivered, so true is returned either way.
    if (**joined && ctx->notify && ctx->notifier) injection::notify_copied_instead(*ctx->notifier, ***joined);
    co_return true;
}

runtime::Task<void> keep_untyped_text(const SharedContext& ctx, std::string text, bool in_history,
                                      std::string_view log_target) {
    // Without an injector the system clipboard is reached through a typing host built from the
    // context's environment. Either way the clipboard itself is opened inside the blocking job,
    // not on this thread.
    std::function<std::shared_ptr<xkbtype::Clipboard>()> clipboard;
    if (auto front = ctx->injection) {
        clipboard = [front] { return front->make_clipboard(); };
    } else {
        clipboard = [host = typing::make_typing_host(ctx->env)] { return xkbtype::system_clipboard(host); };
    }
    auto copying = runtime::run_blocking(ctx->blocking, [clipboard, text = std::move(text)]() -> std::optional<std::string> {
        auto made = clipboard();
        if (!made) return "no clipboard is available";
        if (auto set = made->set_text(text); !set) return set.error().full_text();
        return std::nullopt;
    });
    // Three failures end up in this one string: no clipboard, a refused copy and a job that threw.
    // Empty means the text was copied.
    std::optional<std::string> failure;
    try {
        failure = co_await std::move(copying);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log::warn(log_target, "failed to put the text that could not be typed on the clipboard: {}", *failure);
    } else {
        log::info(log_target, "put the text that could not be typed on the clipboard");
    }
    tell_text_not_typed(*ctx, !failure, in_history);
}

// Does not look at ctx.notify, unlike the notice for a copied delivery; only a missing notifier
// keeps it silent.
void tell_text_not_typed(const DaemonContext& ctx, bool on_clipboard, bool in_history) {
    if (!ctx.notifier) return;
    ctx.notifier->notify(injection::not_typed_notice(on_clipboard, in_history, injection::is_x11_session(ctx.env),
                                                     ctx.config.input.backend));
}

}  // namespace parlox::daemon
