/*
 * Reads and moves Hyprland's window focus by running hyprctl as a child program. Both queries run
 * the same activewindow command and pass its output through one parser, then keep either the
 * address or the class. The id given out is the address as hyprctl wrote it, and focusing puts it
 * back into a dispatch argument. Id and focus calls return errors with their cause, while the
 * class lookup turns each failure into no value.
 */
#include "window/hyprland.hpp"

#include "log/log.hpp"
#include "util/json_record.hpp"
#include "window/program.hpp"

namespace parlox::window {

namespace {

constexpr const char* kHyprlandLog = "parlox::window::hyprland";
constexpr std::string_view kStruct = "struct HyprctlActiveWindow";
const json::record::Ctx kCtx{.positions = true};

Result<ProgramOutput> active_window_run(const std::string& hyprctl, std::chrono::milliseconds limit) {
    return run_tracker_program({hyprctl, "activewindow", "-j"}, limit);
}

}  // namespace

std::expected<HyprctlActiveWindow, json::Error> parse_hyprctl_active_window(std::string_view text) {
    namespace rec = json::record;
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    HyprctlActiveWindow out;
    auto as_string = [](const json::Value& v) { return rec::read_string(kCtx, v); };
    // The array form goes by position: ["0x1", "kitty"] gives address 0x1 and class kitty. ["0x1"]
    // alone leaves the class empty, and a length of 0 or 3 is refused.
    if (value->is_array()) {
        const std::size_t n = value->size();
        if (n == 0 || n > 2) {
            return std::unexpected(
                rec::err_for(kCtx, json::invalid_length(n, fmt::format("{} with 2 elements", kStruct)), *value));
        }
        auto address = as_string(value->item(0));
        if (!address) return std::unexpected(address.error());
        out.address = std::move(*address);
        if (n == 2) {
            auto cls = as_string(value->item(1));
            if (!cls) return std::unexpected(cls.error());
            out.window_class = std::move(*cls);
        }
        return out;
    }
    if (!value->is_object()) return std::unexpected(rec::err_for(kCtx, json::invalid_type(*value, kStruct), *value));
    // The readers write straight into `out`, so `out` has to outlive `fields`. Only `address` is
    // required: an empty object is an error, not a window without an id.
    std::vector<rec::Field> fields{
        {"address", true, rec::into(out.address, as_string)},
        {"class", false, rec::into(out.window_class, as_string)},
    };
    std::vector<rec::MemberRef> ignored;
    if (auto err = rec::take_fields(kCtx, rec::members_of(*value), fields, value->end(), &ignored)) {
        return std::unexpected(*err);
    }
    return out;
}

Result<std::string> HyprlandTracker::focused_window() {
    auto run = active_window_run(hyprctl_, limit_);
    // Three failures are kept apart: the program did not start or ran out of time, it ended
    // unsuccessfully, or its output did not parse.
    if (!run) {
        return std::unexpected(Error("failed to run hyprctl — is Hyprland running?").with_cause(std::move(run.error())));
    }
    if (!run->success) return fail("hyprctl activewindow failed: " + run->err);
    auto window = parse_hyprctl_active_window(run->out);
    if (!window) {
        return std::unexpected(Error("failed to parse hyprctl activewindow JSON").with_cause(window.error().text()));
    }
    log::debug(kHyprlandLog, "hyprland focused window: {}", window->address);
    return std::move(window->address);
}

Status HyprlandTracker::focus_window(std::string_view id) {
    // An id of 0x1a2b becomes address:0x1a2b, one single argument for the dispatcher. It is logged
    // before the run because the call moves it away.
    std::string target = "address:" + std::string(id);
    log::debug(kHyprlandLog, "focusing hyprland window: {}", target);
    auto run = run_tracker_program({hyprctl_, "dispatch", "focuswindow", std::move(target)}, limit_);
    if (!run) {
        return std::unexpected(Error("failed to run hyprctl dispatch focuswindow").with_cause(std::move(run.error())));
    }
    if (!run->success) return fail("hyprctl dispatch focuswindow failed: " + run->err);
    return {};
}

std::optional<std::string> HyprlandTracker::focused_window_class() {
    auto run = active_window_run(hyprctl_, limit_);
    if (!run) return std::nullopt;
    if (!run->success) {
        log::debug(kHyprlandLog, "hyprland focused window class: hyprctl activewindow failed");
        return std::nullopt;
    }
    auto window = parse_hyprctl_active_window(run->out);
    if (!window) {
        log::debug(kHyprlandLog, "hyprland focused window class: failed to parse hyprctl JSON: {}", window.error().text());
        return std::nullopt;
    }
    // An absent class was left empty by the parser, so absent and empty both end as no class.
    if (window->window_class.empty()) {
        log::debug(kHyprlandLog, "hyprland focused window class: empty (no class reported)");
        return std::nullopt;
    }
    log::debug(kHyprlandLog, "hyprland focused window class: {}", window->window_class);
    return std::move(window->window_class);
}

}  // namespace parlox::window
