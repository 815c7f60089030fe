#include "daemon/dictation/text_delivery.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "daemon/injection/injection_front.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/blocking.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {

namespace {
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

runtime::Task<void> type_prepared_text(const SharedContext& ctx, std::string text, bool terminal,
                                       bool clear_line_first, TypingLog log) {
    auto front = ctx->injection;
    if (!front) {
        log::warn(log.target, "{}", headed(log.label, "failed to inject text: no text injector"));
        co_return;
    }
    const config::InputConfig& input = ctx->config.input;
    auto settings = injection::InjectionSettings::from(input);
    auto delivery = injection::Delivery::from(input, terminal);
    delivery.clear_line_first = clear_line_first;
    auto typing = runtime::run_blocking(ctx->blocking, [front, text = std::move(text), settings, delivery] {
        return front->inject_text(text, settings, delivery);
    });
    std::optional<injection::InjectResult> joined;
    try {
        joined.emplace(co_await std::move(typing));
    } catch (const std::exception& e) {
        log::warn(log.target, "{}: {}", headed(log.label, log.join_failure), e.what());
        co_return;
    }
    if (!*joined) {
        log::warn(log.target, "{}", headed(log.label, "failed to inject text: " + joined->error().full_text()));
    } else if (**joined && ctx->notify && ctx->notifier) {
        injection::notify_copied_instead(*ctx->notifier, ***joined);
    }
}

}  // namespace parlox::daemon
