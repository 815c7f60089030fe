// What both overlay windows on X11 share: the connection with its screen and
// extensions, the atoms and window hints, click-through and the outline
// shapes, the conversion of a canvas into the visual's pixels, and where a
// window goes on the monitors.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/choices.hpp"
#include "overlay/canvas.hpp"
#include "overlay/error.hpp"

struct xcb_connection_t;

namespace parlox::overlay::x11 {

// How long a request made at start or for a placement waits for its reply.
inline constexpr std::chrono::milliseconds kReplyLimit{2000};

struct OverlayAtoms {
    std::uint32_t atom = 4;  // the predefined type ATOM
    std::uint32_t net_active_window = 0;
    std::uint32_t net_wm_name = 0;
    std::uint32_t net_wm_window_type = 0;
    std::uint32_t net_wm_window_type_notification = 0;
    std::uint32_t net_wm_state = 0;
    std::uint32_t net_wm_state_above = 0;
    std::uint32_t net_wm_state_skip_pager = 0;
    std::uint32_t net_wm_state_skip_taskbar = 0;
    std::uint32_t net_wm_state_sticky = 0;
    std::uint32_t net_wm_bypass_compositor = 0;
    std::uint32_t utf8_string = 0;
};

struct ShapeRect {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

// The bits of a visual's colour channels; alpha takes the bits none covers.
struct VisualMasks {
    std::uint32_t red = 0;
    std::uint32_t green = 0;
    std::uint32_t blue = 0;
    std::uint32_t alpha() const { return ~(red | green | blue); }
};

struct ArgbVisual {
    std::uint32_t id = 0;
    VisualMasks masks;
};

struct ScreenInfo {
    std::uint32_t root = 0;
    std::uint16_t width = 0;  // pixels
    std::uint16_t height = 0;
};

// One X connection, owned by the overlay thread that opened it.
class Connection {
public:
    // `display` is DISPLAY's value (none: xcb's own default); error 7 when
    // the server cannot be reached. Extension data is asked for at once, so
    // that later requests never wait without a limit.
    static std::expected<Connection, OverlayError> open(const std::optional<std::string>& display);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    xcb_connection_t* get() const { return c_.get(); }
    const ScreenInfo& screen() const { return screen_; }
    // The first 32-bit TrueColor visual whose colour masks leave bits for
    // alpha; error 11 without one.
    std::expected<ArgbVisual, OverlayError> argb_visual() const;
    // Whether the server has the extension (answered within the reply limit;
    // error 8 or 9 otherwise).
    std::expected<bool, OverlayError> has_shape() const;
    std::expected<bool, OverlayError> has_randr() const;
    // The largest request the server takes, in bytes.
    std::size_t max_request_bytes() const;

private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const;
    };
    Connection(std::unique_ptr<xcb_connection_t, Disconnect> c, ScreenInfo screen);
    std::unique_ptr<xcb_connection_t, Disconnect> c_;
    ScreenInfo screen_;
};

// Sends what is queued and waits (within the reply limit) until the server
// has handled it: error 8 for a broken connection, 9 when one of the
// requests sent before was refused.
std::expected<void, OverlayError> sync(xcb_connection_t* c);

std::expected<OverlayAtoms, OverlayError> intern_overlay_atoms(xcb_connection_t* c);

// The name (as _NET_WM_NAME and WM_NAME), the notification window type, the
// four state hints and the compositor bypass.
std::expected<void, OverlayError> set_overlay_window_properties(xcb_connection_t* c, std::uint32_t window,
                                                                const OverlayAtoms& atoms, std::string_view title);

enum class ShapeOp : std::uint8_t { Set = 0, Union = 1 };
enum class ShapeKind : std::uint8_t { Bounding = 0, Input = 2 };

// The requests the frame loops send. The real side sends them on the
// connection; tests wrap it to see the order.
class Requests {
public:
    virtual ~Requests() = default;
    virtual void shape_rectangles(ShapeOp op, ShapeKind kind, bool y_sorted, std::uint32_t window,
                                  std::span<const ShapeRect> rects) = 0;
    // Into a window or a pixmap.
    virtual void put_image(std::uint32_t window, std::uint32_t gc, std::uint16_t width, std::uint16_t rows,
                           std::int16_t dst_y, std::span<const std::uint8_t> bytes) = 0;
    // The whole of `source` (a pixmap of the window's size) onto `target` in
    // one request, so that nobody sees a frame half drawn.
    virtual void copy_area(std::uint32_t source, std::uint32_t target, std::uint32_t gc, std::uint16_t width,
                           std::uint16_t height) = 0;
    // Moves the window; `raise` also puts it on top.
    virtual void configure(std::uint32_t window, std::int32_t x, std::int32_t y, bool raise) = 0;
    virtual void map(std::uint32_t window) = 0;
    virtual void unmap(std::uint32_t window) = 0;
    // Error 8 when the connection failed.
    virtual std::expected<void, OverlayError> flush() = 0;
    virtual std::size_t max_request_bytes() = 0;
};

// Valid while the connection lives (also after the Connection object moved).
std::unique_ptr<Requests> connection_requests(const Connection& c);

// Lets a test put its own wrapper around the real requests.
using WrapRequests = std::function<std::unique_ptr<Requests>(std::unique_ptr<Requests>)>;

// Sets the input region empty, so that clicks pass through, when the server
// has SHAPE; otherwise warns once and answers false.
bool make_click_through(Requests& requests, std::uint32_t window, bool shape_present);

// Per row with any visible pixel: from its first to its last such pixel.
std::vector<ShapeRect> opaque_row_rects(const Canvas& canvas);
// The runs of visible pixels of each row; a row whose runs equal the row
// above's grows those rectangles instead. Banded, sorted by y then x.
std::vector<ShapeRect> agent_shape_rects(const Canvas& canvas);
bool rects_equal(std::span<const ShapeRect> a, std::span<const ShapeRect> b);
void set_bounding_shape(Requests& requests, std::uint32_t window, std::span<const ShapeRect> rects);
void add_bounding_shape(Requests& requests, std::uint32_t window, std::span<const ShapeRect> rects);

// Canvas pixels in the visual's layout: each channel scaled to its mask's
// width and shifted into place, one little-endian word per pixel.
class PixelFormat {
public:
    explicit PixelFormat(const VisualMasks& masks);
    // `out` holds width × height × 4 bytes.
    void convert(const Canvas& canvas, std::span<std::uint8_t> out) const;
    std::uint32_t word(const Pixel& p) const;

private:
    std::array<std::array<std::uint32_t, 256>, 4> tables_{};  // red, green, blue, alpha
};
void pixmap_to_visual_pixels(const Canvas& canvas, const PixelFormat& format, std::span<std::uint8_t> out);

// PutImage in bands of rows that each fit the request limit (one row at
// least); error 8 when the connection failed.
std::expected<void, OverlayError> put_image_chunked(Requests& requests, std::uint32_t window, std::uint32_t gc,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> bytes);
// How many rows go into one request.
std::uint32_t rows_per_request(std::size_t max_request_bytes, std::uint32_t width);

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

// top-left, top-center and top-right.

// A w × h box at its position inside a monitor, `margin` from its edges,
// never outside it when it fits and at its left/top edge when it does not.
Point place_in_monitor(const Monitor& monitor, std::uint32_t w, std::uint32_t h, config::OverlayPosition position,
                       std::int32_t margin);
// The same inside a W × H area at the origin.
Point place_in_area(std::uint32_t area_width, std::uint32_t area_height, std::uint32_t w, std::uint32_t h,
                    config::OverlayPosition position, std::int32_t margin);
// The monitor holding `centre`, else the first primary one, else the first.
std::optional<Monitor> choose_monitor(std::span<const Monitor> monitors, std::optional<Point> centre);

// The monitors (RANDR) and the focused window's centre (_NET_ACTIVE_WINDOW);
// a failing query is logged and placement falls back.
Point place_overlay_x11(const Connection& c, std::uint32_t net_active_window, std::uint32_t w, std::uint32_t h,
                        config::OverlayPosition position, std::int32_t margin);

struct WindowOptions {
    std::optional<std::string> display;  // DISPLAY's value
    WrapRequests wrap_requests;          // tests: to see the requests' order
    std::optional<bool> shape_present;   // tests: the SHAPE query's answer
};

// What a window is made on: the connection with its 32-bit visual (error 11
// without one), the atoms, the requests and whether the server has SHAPE.
struct OverlayDisplay {
    Connection conn;
    ArgbVisual visual;
    OverlayAtoms atoms;
    std::unique_ptr<Requests> requests;
    bool shape_present = false;
};
std::expected<OverlayDisplay, OverlayError> open_overlay_display(const WindowOptions& options);

// The ids of a created overlay window.
struct WindowIds {
    std::uint32_t colormap = 0;
    std::uint32_t window = 0;
    std::uint32_t gc = 0;
    bool shape_available = false;
};

// Colormap, an override-redirect 32-bit window at (x, y), its hints,
// click-through and a graphics context; checked with one round trip.
std::expected<WindowIds, OverlayError> create_overlay_window(OverlayDisplay& d, Point at, std::uint32_t width,
                                                             std::uint32_t height, std::string_view title);

// Takes every queued event without waiting and drops it; error 8 when the
// connection failed.
std::expected<void, OverlayError> drain_events(xcb_connection_t* c);

}  // namespace parlox::overlay::x11
