/*
 * Shows the recording pill in an X11 window and runs the loop that keeps it current. `open` makes
 * the connection, the window and the renderer in that order and gathers them in one `Impl`. Each
 * `frame` lets the renderer draw into its canvas, derives the window's shape from the visible
 * pixels, converts the canvas and sends it. Whether the window is mapped is remembered between
 * frames, because placing, showing and hiding happen only when that changes. `run_x11_overlay`
 * calls `frame` until it answers false or an error, and between calls it either sleeps briefly or
 * waits for a state byte.
 */
#include "overlay/x11/recording_window.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "config/overlay_palette.hpp"
#include "log/log.hpp"

namespace parlox::overlay::x11 {

namespace {
constexpr const char* kX11RecordingWindowLog = "parlox::overlay::x11";
// In pixels: kept from the screen's edges at creation and handed to the placement at each
// appearance.
constexpr std::int32_t kMargin = 16;
// The longest single wait of a pill at rest; it then waits again.
constexpr std::chrono::hours kPillRestLimit{1};
}  // namespace

// Built in one go in `open`, because `Connection` and `PixelFormat` have no default constructor.
// `d` is declared first and so destroyed last, after everything made from it. `mapped` and
// `last_rects` remember what was last sent, so that `frame` can tell a change from a repeat.
struct RecordingWindow::Impl {
    OverlayDisplay d;
    WindowIds ids;
    PixelFormat format;
    OverlayRenderer renderer;
    config::OverlayPosition position;
    std::uint32_t width;
    std::uint32_t height;
    // The converted frame, allocated once and overwritten by each shown frame; 200 × 50 pixels
    // take 40,000 bytes.
    std::vector<std::uint8_t> image;
    std::vector<ShapeRect> last_rects;
    bool mapped = false;
};

RecordingWindow::RecordingWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordingWindow::~RecordingWindow() = default;

std::expected<std::unique_ptr<RecordingWindow>, OverlayError> RecordingWindow::open(
    runtime::Receiver<std::uint8_t> state_rx, runtime::Receiver<float> level_rx, const config::OverlayConfig& config,
    const WindowOptions& options, Clock::time_point now) {
    const config::Palette palette = config::palette_for_theme(config);
    // A position name the parser does not take is no error: the pill then goes to the bottom
    // centre.
    const config::OverlayPosition position =
        config::parse_overlay_position(config.position).value_or(config::OverlayPosition::BottomCenter);
    const std::uint32_t width = recording_width(config.width);
    const std::uint32_t height = recording_height(config.height);
    auto display = open_overlay_display(options);
    if (!display) return std::unexpected(display.error());
    const ScreenInfo& screen = display->conn.screen();
    // A first place within the whole screen; `frame` places the window again before it maps it.
    const Point at = place_in_area(screen.width, screen.height, width, height, position, kMargin);
    auto ids = create_overlay_window(*display, at, width, height, "parlox overlay");
    if (!ids) return std::unexpected(ids.error());

    auto renderer = new_overlay_renderer(std::move(state_rx), std::move(level_rx), width, height, palette,
                                         is_top_position(position), now);
    if (!renderer) return std::unexpected(renderer.error());
    // Built while `display` still holds the visual, since the next statement moves it into the
    // `Impl`.
    const PixelFormat format(display->visual.masks);
    auto impl = std::make_unique<Impl>(Impl{
        .d = std::move(*display),
        .ids = *ids,
        .format = format,
        .renderer = std::move(*renderer),
        .position = position,
        .width = width,
        .height = height,
        .image = std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0),
        .last_rects = {},
    });
    log::info(kX11RecordingWindowLog, "recording X11 overlay started");
    return std::unique_ptr<RecordingWindow>(new RecordingWindow(std::move(impl)));
}

// The canvas decides whether something shows: no row with a visible pixel gives an empty list, and
// the window is unmapped. An error leaves `mapped` as it was.
std::expected<bool, OverlayError> RecordingWindow::frame(Clock::time_point now) {
    Impl& w = *impl_;
    // Nothing here acts on events, but left unread they would pile up in the connection's queue.
    if (auto drained = drain_events(w.d.conn.get()); !drained) return std::unexpected(drained.error());
    render_overlay_frame(w.renderer, now);
    if (w.renderer.disconnected) {
        if (w.mapped) {
            // The flush result is ignored, as the loop ends here either way.
            w.d.requests->unmap(w.ids.window);
            (void)w.d.requests->flush();
            w.mapped = false;
        }
        return false;
    }
    std::vector<ShapeRect> rects = opaque_row_rects(w.renderer.pixmap);
    if (rects.empty()) {
        if (w.mapped) {
            w.d.requests->unmap(w.ids.window);
            if (auto flushed = w.d.requests->flush(); !flushed) return std::unexpected(flushed.error());
            w.mapped = false;
            // Forgets the outline, so that the next appearance differs from the empty list and
            // sends its shape again.
            w.last_rects.clear();
        }
        return true;
    }
    // A steady outline sends only its pixels. Without SHAPE `last_rects` stays empty and no shape
    // is sent.
    if (w.ids.shape_available && !rects_equal(rects, w.last_rects)) {
        set_bounding_shape(*w.d.requests, w.ids.window, rects);
        w.last_rects = std::move(rects);
    }
    pixmap_to_visual_pixels(w.renderer.pixmap, w.format, w.image);
    // Placed only on appearing, so a visible pill does not jump when the focus moves. The move
    // goes before the map, or the pill would flash up at its old place.
    if (!w.mapped) {
        const Point at = place_overlay_x11(w.d.conn, w.d.atoms.net_active_window, w.width, w.height, w.position, kMargin);
        w.d.requests->configure(w.ids.window, at.x, at.y, false);
        w.d.requests->map(w.ids.window);
    }
    // Sent after the map request, because X discards what is drawn into an unmapped window.
    w.d.requests->put_image(w.ids.window, w.ids.gc, static_cast<std::uint16_t>(w.width),
                          static_cast<std::uint16_t>(w.height), 0, w.image);
    if (auto flushed = w.d.requests->flush(); !flushed) return std::unexpected(flushed.error());
    // Set only after the flush succeeded.
    w.mapped = true;
    return true;
}

// The receivers were handed to the renderer in `open`, so the wait goes through it.
void RecordingWindow::wait_for_state(std::chrono::milliseconds limit) {
    wait_for_overlay_state(impl_->renderer, limit);
}

std::uint32_t RecordingWindow::window_id() const { return impl_->ids.window; }
bool RecordingWindow::mapped() const { return impl_->mapped; }
const OverlayRenderer& RecordingWindow::renderer() const { return impl_->renderer; }

std::expected<void, OverlayError> run_x11_overlay(runtime::Receiver<std::uint8_t> state_rx,
                                                  runtime::Receiver<float> level_rx,
                                                  const config::OverlayConfig& config, const WindowOptions& options) {
    auto window = RecordingWindow::open(std::move(state_rx), std::move(level_rx), config, options, Clock::now());
    if (!window) return std::unexpected(window.error());
    for (;;) {
        auto shown = (*window)->frame(Clock::now());
        // An error and the normal end are separate: no value means that the frame failed, the
        // value false that a sender is gone.
        if (!shown) return std::unexpected(shown.error());
        if (!*shown) return {};
        // Frames every 16 ms only while the pill opens, shows or closes.
        // Closed, the window is unmapped and every frame would be empty: the
        // loop sleeps until the next state byte (or the relay's end) instead
        // of turning 60 times a second for nothing, which kept an idle
        // laptop's core awake. Queued X events are taken at the next frame.
        if (overlay_at_rest((*window)->renderer())) {
            (*window)->wait_for_state(kPillRestLimit);
        } else {
            // The sleep adds to the frame's own work: after a frame of 4 ms the next one starts
            // about 20 ms after it did.
            std::this_thread::sleep_for(kRecordingFrame);
        }
    }
}

}  // namespace parlox::overlay::x11
