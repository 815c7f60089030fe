/*
 * Shows the agents' panel in an X11 overlay window and runs the loop that keeps it drawn. The
 * thread body builds the host and hands it to the run loop, which opens the window and then
 * alternates pass(), one possible frame, with a wait for the relay or for the next frame's time.
 * Opening goes in a fixed order: the display's scale is read, the host is scaled by it, and the
 * window and its back buffer take their size from the scaled canvas. State between passes lives in
 * Impl: whether the window is mapped, the last shape sent and the time of the last frame. The loop
 * ends when the agents' list or the wake channel closes, or with an error.
 */
#include "overlay/x11/agents_window.hpp"

#include <xcb/xcb.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "log/log.hpp"
#include "util/utf8.hpp"
#include "window/xcb_reply.hpp"

namespace parlox::overlay::x11 {

namespace {

constexpr const char* kX11AgentsWindowLog = "parlox::overlay::agent_x11";

config::OverlayPosition corner_position(config::AgentOverlayCorner corner) {
    switch (corner) {
        case config::AgentOverlayCorner::BottomRight: return config::OverlayPosition::BottomRight;
        case config::AgentOverlayCorner::BottomLeft: return config::OverlayPosition::BottomLeft;
        case config::AgentOverlayCorner::TopRight: return config::OverlayPosition::TopRight;
        case config::AgentOverlayCorner::TopLeft: return config::OverlayPosition::TopLeft;
    }
    // Reached only by a value outside the four named corners; without it the function would end
    // with no return value.
    return config::OverlayPosition::BottomRight;
}

// A number as the resource files write one; none for anything else.
std::optional<double> parse_number(std::string_view text) {
    // std::from_chars takes a leading minus but no plus, so "+120" would fail without this.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "120" passes, "120dpi" stops early and is refused, as is a
    // value out of range for a double. "inf" and "nan" do parse, so the caller has to test for
    // them.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The resource database as the root window holds it; none when it is not
// set. A reply error is logged and costs only the scale.
std::optional<std::string> read_resource_manager(const Connection& c) {
    // The length counts 4-byte units, so up to 256 KiB of the database is read; the 0 before the
    // root window keeps the property from being deleted.
    const auto cookie = xcb_get_property(c.get(), 0, c.screen().root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0,
                                         65536);
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    auto reply = window::await_reply<xcb_get_property_reply_t>(c.get(), cookie.sequence,
                                                               std::chrono::steady_clock::now() + kReplyLimit,
                                                               kReplyLimit);
    if (!reply) {
        log::warn(kX11AgentsWindowLog, "failed to read the X resource database: {}", reply.error().full_text());
        return std::nullopt;
    }
    // A reply of type None is how the server says that the property does not exist, which is not
    // an error and so is not logged.
    if ((*reply)->type == XCB_ATOM_NONE) return std::nullopt;
    // The value carries no terminating zero and belongs to the reply, so it is copied by its
    // length before the reply goes.
    return std::string(static_cast<const char*>(xcb_get_property_value(reply->get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply->get())));
}

// The back buffer: a pixmap of the window's size that every frame is drawn
// into, also the window's background, so that a mapping or a grown shape
// shows the frame in it. Checked with one round trip.
std::expected<std::uint32_t, OverlayError> create_back_buffer(const Connection& c, std::uint32_t window,
                                                               std::uint32_t width, std::uint32_t height) {
    xcb_connection_t* conn = c.get();
    const std::uint32_t pixmap = xcb_generate_id(conn);
    // xcb_generate_id returns all ones when it has no id to give.
    if (pixmap == std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(OverlayError{OverlayErrorKind::X11ReplyOrId, "no id left for the back buffer"});
    }
    // The casts lose nothing, as open() refuses a canvas of 65536 or more on either side before it
    // gets here.
    xcb_create_pixmap(conn, 32, pixmap, window, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXMAP, &pixmap);
    if (auto checked = sync(conn); !checked) return std::unexpected(checked.error());
    return pixmap;
}

}  // namespace

// Turns the first usable "Xft.dpi" line into a scale over 96 dpi, held between 1 and 3: 144 gives
// 1.5, 72 gives 1 and 480 gives 3. A line whose value is not a number is passed over and the
// search goes on, but a number that is zero, negative or not finite ends it with 1. The key has to
// match exactly, capitals included.
float xft_dpi_scale(std::string_view resources) {
    // Every view below points into this string, so it has to outlive the loop.
    const std::string text = utf8::decode_lossy(resources);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // The last line may lack its newline; the rest then becomes empty, which ends the loop
        // after this line.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (utf8::trim(line.substr(0, colon)) != "Xft.dpi") continue;
        const auto value = parse_number(utf8::trim(line.substr(colon + 1)));
        if (!value) continue;
        if (!std::isfinite(*value) || *value <= 0) return 1;
        return static_cast<float>(std::clamp(*value / 96.0, 1.0, 3.0));
    }
    return 1;
}

// open() fills this with designated initializers, which C++ requires in declaration order, so
// moving a member here means moving it there too. The display comes first and is therefore
// destroyed last, after the members that follow it.
struct AgentsWindow::Impl {
    OverlayDisplay d;
    WindowIds ids;
    std::uint32_t back = 0;  // the back buffer
    PixelFormat format;
    AgentOverlayHost host;
    config::OverlayPosition position;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t margin;
    std::vector<std::uint8_t> pixels;
    std::vector<ShapeRect> previous_rects;
    std::uint64_t frames_sent = 0;
    std::optional<Clock::time_point> last_render;
    bool mapped = false;
    bool first = true;
};

AgentsWindow::AgentsWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because unique_ptr can only delete Impl where its
// definition is known.
AgentsWindow::~AgentsWindow() = default;

std::expected<std::unique_ptr<AgentsWindow>, OverlayError> AgentsWindow::open(AgentOverlayHost host,
                                                                             const runtime::Watch<bool>& on_screen,
                                                                             const WindowOptions& options) {
    auto display = open_overlay_display(options);
    if (!display) return std::unexpected(display.error());
    float scale = 1;
    if (const auto resources = read_resource_manager(display->conn)) scale = xft_dpi_scale(*resources);
    // Has to come before the canvas is measured: the window, the back buffer and the pixel buffer
    // all take the size read below.
    if (auto scaled = set_agent_overlay_scale(host, scale); !scaled) return std::unexpected(scaled.error());
    const std::uint32_t width = host.canvas.width();
    const std::uint32_t height = host.canvas.height();
    if (width >= 65536 || height >= 65536) return std::unexpected(OverlayError::pixmap(width, height));
    // The margin grows with the panel: 16 pixels at scale 1, 24 at 1.5, 48 at 3.
    const double rounded_margin = std::round(16.0 * scale);
    const std::int32_t margin = rounded_margin >= std::numeric_limits<std::int32_t>::max()
                                    ? std::numeric_limits<std::int32_t>::max()
                                    : static_cast<std::int32_t>(rounded_margin);
    const config::OverlayPosition position = corner_position(host.corner);

    const ScreenInfo& screen = display->conn.screen();
    // Only a starting place, worked out from the whole screen; pass() places the window afresh
    // each time it maps it.
    const Point at = place_in_area(screen.width, screen.height, width, height, position, margin);
    auto ids = create_overlay_window(*display, at, width, height, "parlox agents");
    if (!ids) return std::unexpected(ids.error());
    auto back = create_back_buffer(display->conn, ids->window, width, height);
    if (!back) return std::unexpected(back.error());
    // The window exists: from now on the daemon leaves progress to it. This
    // back end never clears the flag.
    set_agent_overlay_on_screen(on_screen);

    const PixelFormat format(display->visual.masks);
    auto impl = std::make_unique<Impl>(Impl{
        .d = std::move(*display),
        .ids = *ids,
        .back = *back,
        .format = format,
        .host = std::move(host),
        .position = position,
        .width = width,
        .height = height,
        .margin = margin,
        .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0),
        .previous_rects = {},
    });
    log::info(kX11AgentsWindowLog, "agent X11 overlay started (scale {})", scale);
    return std::unique_ptr<AgentsWindow>(new AgentsWindow(std::move(impl)));
}

// Takes in pending events and changes, then draws at most one frame. False means that the agents'
// list has closed and the loop should end; true covers a pass that had nothing to draw as well.
std::expected<bool, OverlayError> AgentsWindow::pass(Clock::time_point now) {
    Impl& w = *impl_;
    if (auto drained = drain_events(w.d.conn.get()); !drained) return std::unexpected(drained.error());
    const bool changed = poll_agent_changes(w.host);
    if (w.host.agents_closed) return false;
    // The first pass draws even without a change. If that frame turns out idle, nothing is sent,
    // since the window is not mapped yet, and the loop sleeps until a wake-up.
    const bool due = changed || w.first || !w.host.idle;
    w.first = false;
    if (!due) return true;

    w.last_render = now;
    // Kept from before the frame is rendered, so that the log call can compare the two states.
    const bool was_idle = w.host.idle;
    const bool idle = render_agent_frame(w.host, now);
    if (idle) {
        // Going idle sends one last frame, into the back buffer only, and hides the window. Later
        // idle passes find it unmapped and send nothing.
        if (w.mapped) {
            pixmap_to_visual_pixels(w.host.canvas, w.format, w.pixels);
            if (auto put = put_image_chunked(*w.d.requests, w.back, w.ids.gc, w.width, w.height, w.pixels); !put)
                return std::unexpected(put.error());
            w.d.requests->unmap(w.ids.window);
            if (auto flushed = w.d.requests->flush(); !flushed) return std::unexpected(flushed.error());
            ++w.frames_sent;
        }
        log_agent_overlay_activity(was_idle, true, w.host.frames_drawn, w.frames_sent);
        w.mapped = false;
        return true;
    }

    log_agent_overlay_activity(was_idle, false, w.host.frames_drawn, w.frames_sent);
    std::vector<ShapeRect> rects = agent_shape_rects(w.host.canvas);
    // The shape stays on the window while it is hidden, so the comparison holds across an unmap
    // and an unchanged shape is not sent again. Without the shape extension this stays false and
    // no shape request is made.
    const bool shape_changed = w.ids.shape_available && !rects_equal(rects, w.previous_rects);
    pixmap_to_visual_pixels(w.host.canvas, w.format, w.pixels);
    // The whole frame is in the back buffer before any of it is shown: the
    // window only ever gets it in one copy (or, as it maps, as its
    // background), never band by band or before it arrived.
    if (auto put = put_image_chunked(*w.d.requests, w.back, w.ids.gc, w.width, w.height, w.pixels); !put)
        return std::unexpected(put.error());
    if (!w.mapped) {
        // Not shown yet: the shape is set once, before the window maps.
        if (shape_changed) {
            set_bounding_shape(*w.d.requests, w.ids.window, rects);
            w.previous_rects = std::move(rects);
        }
        const Point at = place_overlay_x11(w.d.conn, w.d.atoms.net_active_window, w.width, w.height, w.position, w.margin);
        log::debug(kX11AgentsWindowLog, "agent X11 overlay mapped at {},{}", at.x, at.y);
        w.d.requests->configure(w.ids.window, at.x, at.y, true);
        w.d.requests->map(w.ids.window);
        w.d.requests->copy_area(w.back, w.ids.window, w.ids.gc, static_cast<std::uint16_t>(w.width),
                                static_cast<std::uint16_t>(w.height));
    } else {
        // Grown before the new pixels are shown and trimmed after them, so
        // that no visible pixel is ever outside the shape; what the growth
        // uncovers is painted from the back buffer, the new frame.
        if (shape_changed) add_bounding_shape(*w.d.requests, w.ids.window, rects);
        // Between the two shape requests the window has the old and new shapes joined, so this
        // copy reaches every pixel of the new one.
        w.d.requests->copy_area(w.back, w.ids.window, w.ids.gc, static_cast<std::uint16_t>(w.width),
                                static_cast<std::uint16_t>(w.height));
        if (shape_changed) {
            set_bounding_shape(*w.d.requests, w.ids.window, rects);
            w.previous_rects = std::move(rects);
        }
    }
    if (auto flushed = w.d.requests->flush(); !flushed) return std::unexpected(flushed.error());
    ++w.frames_sent;
    // Set only once the flush has succeeded; a failure before this returns the error, which ends
    // the loop.
    w.mapped = true;
    return true;
}

// When the next frame is due, counted from the start of the last one, so drawing time does not add
// to the interval. None while the host is idle: only a wake-up then leads to another pass.
std::optional<Clock::time_point> AgentsWindow::wait_until() const {
    const Impl& w = *impl_;
    if (w.host.idle || !w.last_render) return std::nullopt;
    return *w.last_render + kAgentFrame;
}

// Hides the window at an orderly end. The flush result is dropped, as nothing is left to do about
// a failure, and a second call sends no further unmap.
void AgentsWindow::close() {
    Impl& w = *impl_;
    if (w.mapped) {
        w.d.requests->unmap(w.ids.window);
        (void)w.d.requests->flush();
        w.mapped = false;
    }
    log::info(kX11AgentsWindowLog, "agent X11 overlay stopped");
}

std::uint32_t AgentsWindow::window_id() const { return impl_->ids.window; }
bool AgentsWindow::mapped() const { return impl_->mapped; }
std::uint64_t AgentsWindow::frames_sent() const { return impl_->frames_sent; }
const AgentOverlayHost& AgentsWindow::host() const { return impl_->host; }
std::uint32_t AgentsWindow::margin() const { return static_cast<std::uint32_t>(impl_->margin); }

namespace {

// Waits for a wake-up until `until` (none: until one comes), then takes
// every further one; false once the relay's sender is gone.
bool wait_for_wake(runtime::Receiver<AgentWake>& wake, std::optional<Clock::time_point> until) {
    for (;;) {
        // With no time given, the wait is cut into hours: a timeout just goes round again.
        std::chrono::milliseconds limit{std::chrono::hours(1)};
        if (until) {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of returning early and spinning.
            // A time already past gives 0, which only looks for a wake-up.
            limit = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
            if (limit.count() < 0) limit = std::chrono::milliseconds(0);
        }
        auto got = wake.recv_for(limit);
        if (got) break;
        if (got.error() == runtime::RecvError::Closed) return false;
        if (until) break;  // the next frame is due
    }
    // Wake-ups that piled up during a frame lead to one pass, not one each; nothing is lost,
    // because pass() polls the host for what changed. A channel found closed here ends the loop as
    // well.
    for (;;) {
        auto more = wake.try_take();
        if (!more) return more.error() != runtime::RecvError::Closed;
    }
}

}  // namespace

// Owns the window for its whole run. close() is reached only when the list or the wake channel has
// closed; an error returns at once and leaves the rest to the window's destructor.
std::expected<void, OverlayError> run_agent_x11_overlay(AgentOverlayHost host, runtime::Receiver<AgentWake> wake,
                                                        const runtime::Watch<bool>& on_screen,
                                                        const WindowOptions& options) {
    auto window = AgentsWindow::open(std::move(host), on_screen, options);
    if (!window) return std::unexpected(window.error());
    for (;;) {
        auto going = (*window)->pass(Clock::now());
        if (!going) return std::unexpected(going.error());
        if (!*going) break;
        if (!wait_for_wake(wake, (*window)->wait_until())) break;
    }
    (*window)->close();
    return {};
}

// Both failures, of making the host and of running the window, end as one warning, so the thread
// finishes normally and the caller gets no result. The flag is held by value here, since the run
// loop only borrows it.
void agent_overlay_thread_x11(runtime::Watch<bool> on_screen, runtime::Receiver<AgentWake> wake,
                              runtime::Watch<AgentList>::Receiver agents, runtime::Watch<float>::Receiver level,
                              config::AgentOverlayStyle style, config::AgentOverlayCorner corner,
                              const WindowOptions& options) {
    auto host = new_agent_overlay_host(std::move(agents), std::move(level), style, corner);
    if (!host) {
        log::warn(kX11AgentsWindowLog, "agent overlay unavailable: {}", host.error().text());
        return;
    }
    auto ran = run_agent_x11_overlay(std::move(*host), std::move(wake), on_screen, options);
    if (!ran) log::warn(kX11AgentsWindowLog, "agent overlay unavailable: {}", ran.error().text());
}

}  // namespace parlox::overlay::x11
