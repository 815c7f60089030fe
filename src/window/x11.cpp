/*
 * Reads and sets the focused X11 window over one xcb connection. The factory connects, finds the
 * root window and interns the atom, then hands all three to the tracker, which disconnects when
 * destroyed. A lookup sends a property request and waits for the reply while holding `exchange_`;
 * waiting for the lock and for the reply share one deadline. The class lookup asks for the active
 * window first, so it makes two such exchanges. Setting the focus takes the same lock but waits
 * for no reply.
 */
#include "window/x11.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

#include "log/log.hpp"
#include "util/utf8.hpp"
#include "window/ids.hpp"
#include "window/xcb_reply.hpp"

namespace parlox::window {

namespace {

constexpr const char* kX11Log = "parlox::window::x11";
// An array, not a pointer, so that sizeof less the closing zero gives the name's length for the
// intern request.
constexpr char kActiveAtom[] = "_NET_ACTIVE_WINDOW";
using Clock = std::chrono::steady_clock;

std::string hex(std::uint32_t id) { return fmt::format("{:x}", id); }

}  // namespace

X11Tracker::X11Tracker(xcb_connection_t* conn, std::uint32_t root, std::uint32_t net_active_window,
                       std::chrono::milliseconds limit)
    : conn_(conn), root_(root), net_active_window_(net_active_window), limit_(limit) {}

X11Tracker::~X11Tracker() { xcb_disconnect(conn_); }

Result<std::unique_ptr<X11Tracker>> new_x11_tracker(const std::optional<std::string>& display,
                                                    std::chrono::milliseconds limit) {
    auto connect_error = [](std::string cause) {
        return std::unexpected(Error("failed to connect to X11 display").with_cause(std::move(cause)));
    };
    if (!display) return connect_error("DISPLAY is not set");
    int screen_number = 0;
    // Owns the connection until the tracker takes it, so each early return below disconnects.
    // xcb_connect returns an object even when it fails, and that one must be disconnected too.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(display->c_str(), &screen_number),
                                                                       xcb_disconnect);
    if (const int code = xcb_connection_has_error(c.get())) {
        return connect_error(xcb_connection_error_text(code) + " (DISPLAY=" + *display + ")");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Steps to the screen the display name chose: for screen 1 of 2, one step leaves `rem` at 1. A
    // number past the end runs `rem` down to 0, which is reported next.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0) {
        return connect_error("the server has no screen " + std::to_string(screen_number) + " (DISPLAY=" + *display +
                             ")");
    }
    const std::uint32_t root = it.data->root;

    // The 0 lets the server create the atom when it does not exist yet, so interning does not
    // depend on a window manager having used it.
    const auto cookie = xcb_intern_atom(c.get(), 0, sizeof(kActiveAtom) - 1, kActiveAtom);
    if (auto ok = xcb_connection_ok(c.get()); !ok) return std::unexpected(std::move(ok.error()));
    auto reply = await_reply<xcb_intern_atom_reply_t>(c.get(), cookie.sequence, Clock::now() + limit, limit);
    if (!reply) {
        return std::unexpected(Error("failed to intern _NET_ACTIVE_WINDOW atom").with_cause(std::move(reply.error())));
    }
    // release() passes the duty to disconnect to the tracker's destructor.
    return std::make_unique<X11Tracker>(c.release(), root, (*reply)->atom, limit);
}

Result<std::uint32_t> X11Tracker::active_window() {
    const auto deadline = Clock::now() + limit_;
    // Not locked at once, so that the wait can be bounded: time spent behind another caller's
    // exchange is taken from the reply's time.
    std::unique_lock lock(exchange_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        return std::unexpected(Error("failed to get _NET_ACTIVE_WINDOW property")
                                   .with_cause(Error(timed_out_text(limit_), ErrorKind::Timeout)));
    }
    // The length counts 32-bit units, so 1 asks for at most 4 bytes, a single window id.
    const auto cookie = xcb_get_property(conn_, 0, root_, net_active_window_, XCB_ATOM_WINDOW, 0, 1);
    if (auto ok = xcb_connection_ok(conn_); !ok) return std::unexpected(std::move(ok.error()));
    auto reply = await_reply<xcb_get_property_reply_t>(conn_, cookie.sequence, deadline, limit_);
    drop_queued_xcb_events(conn_);
    // `reply` owns its memory, so the next caller can go ahead before the value is read.
    lock.unlock();
    if (!reply) {
        return std::unexpected(Error("failed to get _NET_ACTIVE_WINDOW property").with_cause(std::move(reply.error())));
    }
    const auto* r = reply->get();
    // A property that is not set still gets a reply, with format 0 and no bytes. Both checks must
    // pass before the 4-byte read below.
    if (r->format != 32 || xcb_get_property_value_length(r) < 4) return fail("_NET_ACTIVE_WINDOW returned empty value");
    const std::uint32_t window = *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    if (window == 0) return fail("no active window (root focused)");
    return window;
}

Result<std::string> X11Tracker::focused_window() {
    auto window = active_window();
    if (!window) return std::unexpected(std::move(window.error()));
    log::debug(kX11Log, "X11 focused window: 0x{}", hex(*window));
    // The id is returned in decimal while the log shows hex: window 0x1a becomes "26".
    return std::to_string(*window);
}

Status X11Tracker::focus_window(std::string_view id) {
    const auto parsed = parse_unsigned_id(id);
    // Larger values are refused because the cast below would cut them: 4294967296 would become
    // window 0.
    if (!parsed || *parsed > UINT32_MAX) return fail("invalid X11 window ID: " + std::string(id));
    const auto window = static_cast<std::uint32_t>(*parsed);
    log::debug(kX11Log, "focusing X11 window: 0x{}", hex(window));
    std::unique_lock lock(exchange_, std::defer_lock);
    if (!lock.try_lock_until(Clock::now() + limit_)) {
        return std::unexpected(
            Error("failed to flush X11 connection").with_cause(Error(timed_out_text(limit_), ErrorKind::Timeout)));
    }
    // Unchecked: a window that is gone makes an error nobody needs.
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    if (auto ok = xcb_connection_ok(conn_); !ok) return ok;
    if (xcb_flush(conn_) <= 0) {
        auto cause = xcb_connection_ok(conn_);
        return std::unexpected(Error("failed to flush X11 connection")
                                   .with_cause(cause ? Error("flush failed") : std::move(cause.error())));
    }
    // Takes only what is already queued. An error answering the request just sent may arrive later
    // and is then left for a later call to drop.
    drop_queued_xcb_events(conn_);
    return {};
}

std::optional<std::string> wm_class_text(std::string_view bytes) {
    if (const auto zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
    const std::string text = utf8::decode_lossy(bytes);
    // Trimming comes after decoding, so a field of nothing but blanks counts as empty.
    const auto trimmed = utf8::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> X11Tracker::focused_window_class() {
    auto window = active_window();
    if (!window) {
        log::debug(kX11Log, "X11 focused window class: active window lookup failed: {}", window.error().full_text());
        return std::nullopt;
    }
    // The active window lookup had a deadline of its own, so the whole call can take about twice
    // `limit_`.
    const auto deadline = Clock::now() + limit_;
    auto request_failed = [](const Error& e) {
        log::debug(kX11Log, "X11 focused window class: WM_CLASS request failed: {}", e.full_text());
        return std::nullopt;
    };
    std::unique_lock lock(exchange_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return request_failed(Error(timed_out_text(limit_), ErrorKind::Timeout));
    // 2048 units of 4 bytes, so at most 8192 bytes of the value come back.
    const auto cookie = xcb_get_property(conn_, 0, *window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 2048);
    if (auto ok = xcb_connection_ok(conn_); !ok) return request_failed(ok.error());
    auto reply = await_reply<xcb_get_property_reply_t>(conn_, cookie.sequence, deadline, limit_);
    drop_queued_xcb_events(conn_);
    lock.unlock();
    if (!reply) return request_failed(reply.error());
    const auto* r = reply->get();
    if (r->type == XCB_ATOM_NONE) {
        log::debug(kX11Log, "X11 focused window class: no WM_CLASS property on 0x{}", hex(*window));
        return std::nullopt;
    }
    if (r->type != XCB_ATOM_STRING || r->format != 8) return request_failed(Error("WM_CLASS is not an 8-bit STRING"));
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(r)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(r)));
    // The bytes `term\0Term\0` split into instance `term` and, once the last zero is removed,
    // class `Term`. Without a zero the whole value is the instance and the class stays empty.
    const auto zero = value.find('\0');
    const std::string_view instance = value.substr(0, zero);
    std::string_view cls = zero == std::string_view::npos ? std::string_view() : value.substr(zero + 1);
    if (cls.ends_with('\0')) cls.remove_suffix(1);
    if (auto text = wm_class_text(cls)) {
        log::debug(kX11Log, "X11 focused window class: {}", *text);
        return text;
    }
    if (auto text = wm_class_text(instance)) {
        log::debug(kX11Log, "X11 focused window class: {} (class field empty, used instance)", *text);
        return text;
    }
    log::debug(kX11Log, "X11 focused window class: empty (WM_CLASS has neither class nor instance)");
    return std::nullopt;
}

}  // namespace parlox::window
