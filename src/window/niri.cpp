/*
 * Reads and moves niri's window focus by running the niri client as a child program. One query
 * serves both lookups: it runs the command, parses the reply and hands back id and app_id
 * together, of which each lookup keeps one. The id travels as decimal text and is parsed back
 * before a focus request. Errors reach callers of the id and focus calls with their cause, while
 * the class lookup only logs them.
 */
#include "window/niri.hpp"

#include "log/log.hpp"
#include "util/json_record.hpp"
#include "window/ids.hpp"
#include "window/program.hpp"

namespace parlox::window {

namespace {

constexpr const char* kNiriLog = "parlox::window::niri";
namespace rec = json::record;
const rec::Ctx kNiriCtx{.positions = true};

std::expected<NiriFocusedWindow, json::Error> read_window(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(rec::err_for(kNiriCtx, json::invalid_type(v, "struct NiriFocusedWindow"), v));
    NiriFocusedWindow out;
    // Both readers fill `out` in place. `id` must be present, while `app_id` may be missing and
    // then stays without a value.
    std::vector<rec::Field> fields{
        {"id", true, rec::into(out.id, [](const json::Value& x) { return rec::read_u64(kNiriCtx, x); })},
        {"app_id", false, rec::into(out.app_id, [](const json::Value& x) { return rec::read_opt_string(kNiriCtx, x); })},
    };
    std::vector<rec::MemberRef> ignored;
    if (auto err = rec::take_fields(kNiriCtx, rec::members_of(v), fields, v.end(), &ignored)) return std::unexpected(*err);
    return out;
}

// {"Ok": {"FocusedWindow": window}}: `Ok` required, other keys ignored; the
// inner object names exactly one variant.
std::optional<NiriFocusedWindow> read_envelope(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    const json::Value* ok = nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v.key(i) != "Ok") continue;
        // A second `Ok` makes the reply ambiguous, so neither is taken.
        if (ok) return std::nullopt;
        ok = &v.item(i);
    }
    // The size is tested before key(0) is read, so an empty inner object is refused without
    // touching a first member.
    if (!ok || !ok->is_object() || ok->size() != 1 || ok->key(0) != "FocusedWindow") return std::nullopt;
    auto window = read_window(ok->item(0));
    if (!window) return std::nullopt;
    return std::move(*window);
}

}  // namespace

std::expected<NiriFocusedWindow, json::Error> parse_niri_focused_window(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    // The bare form is tried first: {"id": 7} ends here with id 7. {"Ok": {"FocusedWindow": {"id":
    // 7}}} has no id at the top, so it fails this reading and is unwrapped by the next. The
    // specific error of either attempt is dropped for the general one below.
    if (auto bare = read_window(*value)) return std::move(*bare);
    if (auto inner = read_envelope(*value)) return std::move(*inner);
    return std::unexpected(json::Error("data did not match any variant of untagged enum NiriFocusedWindowResponse"));
}

Result<NiriFocusedWindow> NiriTracker::query_niri_focused_window() {
    auto run = run_tracker_program({niri_, "msg", "--json", "focused-window"}, limit_);
    if (!run) {
        return std::unexpected(
            Error("failed to run niri msg --json focused-window — is Niri running?").with_cause(std::move(run.error())));
    }
    if (!run->success) return fail("niri msg --json focused-window failed: " + run->err);
    auto window = parse_niri_focused_window(run->out);
    if (!window) {
        return std::unexpected(Error("failed to parse niri focused-window JSON").with_cause(window.error().text()));
    }
    return std::move(*window);
}

Result<std::string> NiriTracker::focused_window() {
    auto window = query_niri_focused_window();
    if (!window) return std::unexpected(std::move(window.error()));
    log::debug(kNiriLog, "niri focused window id: {}", window->id);
    return std::to_string(window->id);
}

Status NiriTracker::focus_window(std::string_view id) {
    const auto parsed = parse_unsigned_id(id);
    // Parsing before the run keeps anything but a number off the command line, and the number is
    // written out anew: "+7" and "007" are both sent as 7.
    if (!parsed) return fail("invalid niri window id: " + std::string(id));
    const std::uint64_t number = *parsed;
    log::debug(kNiriLog, "focusing niri window id: {}", number);
    auto run = run_tracker_program({niri_, "msg", "action", "focus-window", "--id", std::to_string(number)}, limit_);
    if (!run) return std::unexpected(Error("failed to run niri msg action focus-window").with_cause(std::move(run.error())));
    if (!run->success) return fail("niri msg action focus-window failed: " + run->err);
    return {};
}

std::optional<std::string> NiriTracker::focused_window_class() {
    auto window = query_niri_focused_window();
    if (!window) {
        log::debug(kNiriLog, "niri focused window class: query failed: {}", window.error().full_text());
        return std::nullopt;
    }
    // Missing and empty app_id mean the same to callers: no class.
    if (!window->app_id || window->app_id->empty()) {
        log::debug(kNiriLog, "niri focused window class: empty (no app_id reported)");
        return std::nullopt;
    }
    log::debug(kNiriLog, "niri focused window class: {}", *window->app_id);
    return std::move(window->app_id);
}

}  // namespace parlox::window
