/*
 * Opens an X connection, creates an unmapped ARGB window on it that lets clicks through where
 * SHAPE allows, and supplies the shape, pixel and placement steps for drawing there.
 * open_overlay_display comes first and gathers the visual, atoms and request sink that
 * create_overlay_window then uses. Pixels go from a Canvas through PixelFormat into bytes and on
 * through put_image_chunked, while the canvas's alpha yields the rectangles of the bounding shape.
 * Drawing requests are sent without waiting for an answer, so a refusal by the server comes to
 * light when sync makes a round trip and reads the queue. Connection owns the xcb connection; the
 * Requests object merely borrows it.
 */
#include "overlay/x11/common.hpp"

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "log/log.hpp"
#include "overlay/renderer.hpp"
#include "window/xcb_reply.hpp"

namespace parlox::overlay::x11 {

namespace {

constexpr const char* kX11CommonLog = "parlox::overlay::x11";
using Clock = std::chrono::steady_clock;

OverlayError error_of(OverlayErrorKind kind, std::string cause) { return OverlayError{kind, std::move(cause)}; }

// A broken connection is the connection's error (8); a refused request or
// a reply that did not come is the request's (9).
OverlayError reply_error(const Error& e) {
    return error_of(e.kind() == ErrorKind::Io ? OverlayErrorKind::X11Connection : OverlayErrorKind::X11Reply,
                    e.full_text());
}

// Restates the window layer's connection error as an OverlayError. It looks at the connection's
// own state only; a request the server refused does not show up here but in sync.
std::expected<void, OverlayError> connection_ok(xcb_connection_t* c) {
    if (auto ok = window::xcb_connection_ok(c); !ok) {
        return std::unexpected(error_of(OverlayErrorKind::X11Connection, ok.error().full_text()));
    }
    return {};
}

// R has to be the reply type of the request that `sequence` came from, as nothing checks the
// match. The deadline counts from this call, so several replies awaited in a row can each take up
// to kReplyLimit.
template <typename R>
std::expected<window::XcbReply<R>, OverlayError> reply_within_limit(xcb_connection_t* c, unsigned sequence) {
    auto reply = window::await_reply<R>(c, sequence, Clock::now() + kReplyLimit, kReplyLimit);
    if (!reply) return std::unexpected(reply_error(reply.error()));
    return std::move(*reply);
}

// Because of the sync, this also empties the event queue, and it fails with the refusal of an
// earlier, unrelated request if one was waiting there.
std::expected<bool, OverlayError> extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
    // Asked for at connect time; the wait makes sure its answer is in
    // before xcb's own, unlimited, lookup reads it.
    if (auto synced = sync(c); !synced) return std::unexpected(synced.error());
    // The returned record belongs to xcb's cache and must not be freed.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
    return data && data->present;
}

// Error code 3 for major opcode 12 and minor 0 reads "X error 3 (request 12.0)".
std::string x_error_text(const xcb_generic_error_t& e) {
    return "X error " + std::to_string(e.error_code) + " (request " + std::to_string(e.major_code) + "." +
           std::to_string(e.minor_code) + ")";
}

bool is_left(config::OverlayPosition p) {
    return p == config::OverlayPosition::BottomLeft || p == config::OverlayPosition::TopLeft;
}
bool is_centre(config::OverlayPosition p) {
    return p == config::OverlayPosition::BottomCenter || p == config::OverlayPosition::TopCenter;
}

// The Requests that really reach the server. The calls only queue into xcb's output buffer; flush
// is what makes sure they leave the process.
class XcbRequests final : public Requests {
public:
    explicit XcbRequests(xcb_connection_t* c) : c_(c) {}

    // The two enums are cast straight to protocol bytes, so their enumerators must keep the
    // numbers of the SHAPE protocol. `y_sorted` is a promise about the list: the server may refuse
    // a list declared sorted that is not. An empty list is valid and, with Set, gives an empty
    // region.
    void shape_rectangles(ShapeOp op, ShapeKind kind, bool y_sorted, std::uint32_t window,
                          std::span<const ShapeRect> rects) override {
        std::vector<xcb_rectangle_t> list;
        list.reserve(rects.size());
        for (const auto& r : rects) list.push_back({r.x, r.y, r.width, r.height});
        xcb_shape_rectangles(c_, static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(kind),
                             y_sorted ? XCB_CLIP_ORDERING_Y_SORTED : XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             static_cast<std::uint32_t>(list.size()), list.data());
    }
    // Sends one band of 32-bit pixels at the window's left edge. `bytes` must hold exactly width ×
    // rows × 4 bytes, and the whole request must fit the server's limit, which put_image_chunked
    // arranges through rows_per_request.
    void put_image(std::uint32_t window, std::uint32_t gc, std::uint16_t width, std::uint16_t rows,
                   std::int16_t dst_y, std::span<const std::uint8_t> bytes) override {
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, width, rows, 0, dst_y, 0, 32,
                      static_cast<std::uint32_t>(bytes.size()), bytes.data());
    }
    void copy_area(std::uint32_t source, std::uint32_t target, std::uint32_t gc, std::uint16_t width,
                   std::uint16_t height) override {
        xcb_copy_area(c_, source, target, gc, 0, 0, 0, 0, width, height);
    }
    void configure(std::uint32_t window, std::int32_t x, std::int32_t y, bool raise) override {
        // xcb reads the values in the order of the mask's bits, and the stack mode's bit lies
        // above those of x and y. The third value can therefore stay in the array when `raise` is
        // false: without its bit it is not read. Negative coordinates survive the cast as two's
        // complement.
        const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                        XCB_STACK_MODE_ABOVE};
        std::uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        if (raise) mask |= XCB_CONFIG_WINDOW_STACK_MODE;
        xcb_configure_window(c_, window, mask, values);
    }
    void map(std::uint32_t window) override { xcb_map_window(c_, window); }
    void unmap(std::uint32_t window) override { xcb_unmap_window(c_, window); }
    std::expected<void, OverlayError> flush() override {
        // A failed flush normally leaves the connection in an error state, whose text says more,
        // so that is asked first; the plain "flush failed" is for a connection that still claims
        // to be well.
        if (xcb_flush(c_) <= 0) {
            auto ok = connection_ok(c_);
            if (!ok) return ok;
            return std::unexpected(error_of(OverlayErrorKind::X11Connection, "flush failed"));
        }
        return connection_ok(c_);
    }
    // The protocol counts in 4-byte units: a limit of 65535 units is 262140 bytes.
    std::size_t max_request_bytes() override {
        return static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
    }

private:
    // Borrowed, so this object must not be used after its Connection is gone.
    xcb_connection_t* c_;
};

}  // namespace

// ---- Connection ----

void Connection::Disconnect::operator()(xcb_connection_t* c) const { xcb_disconnect(c); }

Connection::Connection(std::unique_ptr<xcb_connection_t, Disconnect> c, ScreenInfo screen)
    : c_(std::move(c)), screen_(screen) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Without a `display`, xcb takes the DISPLAY variable itself; the error text then shows "(unset)",
// meaning that no name was configured here.
std::expected<Connection, OverlayError> Connection::open(const std::optional<std::string>& display) {
    int screen_number = 0;
    // xcb_connect returns an object even when it fails, and that one needs xcb_disconnect as well,
    // so it gets its owner before the error check.
    std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(display ? display->c_str() : nullptr, &screen_number));
    const std::string shown = display ? *display : std::string("(unset)");
    if (const int code = xcb_connection_has_error(c.get())) {
        return std::unexpected(error_of(OverlayErrorKind::X11Connect,
                                        window::xcb_connection_error_text(code) + " (DISPLAY=" + shown + ")"));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // The screen number comes from the display name and can exceed what the server has. The loop
    // stops at the end of the list, and `rem` of 0 then tells that the screen does not exist.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0) {
        return std::unexpected(error_of(OverlayErrorKind::X11Connect,
                                        "the server has no screen " + std::to_string(screen_number)));
    }
    const ScreenInfo screen{it.data->root, it.data->width_in_pixels, it.data->height_in_pixels};
    // Sends the three questions now without waiting. Their answers are usually in by the time
    // has_shape, has_randr or max_request_bytes wants them, which saves a round trip each.
    xcb_prefetch_extension_data(c.get(), &xcb_shape_id);
    xcb_prefetch_extension_data(c.get(), &xcb_randr_id);
    xcb_prefetch_maximum_request_length(c.get());
    return Connection(std::move(c), screen);
}

// Finds the screen again by its root window and returns its first 32-bit TrueColor visual with an
// alpha mask. Depth 32 alone is not enough: a visual whose masks leave no alpha bits could not
// carry the overlay's transparency.
std::expected<ArgbVisual, OverlayError> Connection::argb_visual() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_.get()));
    for (; it.rem > 0; xcb_screen_next(&it)) {
        if (it.data->root != screen_.root) continue;
        for (auto d = xcb_screen_allowed_depths_iterator(it.data); d.rem > 0; xcb_depth_next(&d)) {
            if (d.data->depth != 32) continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
                const xcb_visualtype_t& vt = *v.data;
                const VisualMasks masks{vt.red_mask, vt.green_mask, vt.blue_mask};
                if (vt._class == XCB_VISUAL_CLASS_TRUE_COLOR && masks.alpha() != 0) {
                    return ArgbVisual{vt.visual_id, masks};
                }
            }
        }
    }
    return std::unexpected(error_of(OverlayErrorKind::X11NoArgbVisual, {}));
}

std::expected<bool, OverlayError> Connection::has_shape() const { return extension_present(c_.get(), &xcb_shape_id); }
std::expected<bool, OverlayError> Connection::has_randr() const { return extension_present(c_.get(), &xcb_randr_id); }

std::size_t Connection::max_request_bytes() const {
    // In 4-byte units; asked for at connect time.
    return static_cast<std::size_t>(xcb_get_maximum_request_length(c_.get())) * 4;
}

// Makes a round trip with a cheap request. The server handles requests in order, so once this
// reply is in, the errors of those sent earlier are in xcb's queue. The queue is then emptied: the
// first error becomes the result, while later errors and ordinary events such as Expose are thrown
// away, so a caller must not count on seeing them afterwards.
std::expected<void, OverlayError> sync(xcb_connection_t* c) {
    const auto cookie = xcb_get_input_focus(c);
    if (auto ok = connection_ok(c); !ok) return ok;
    auto reply = reply_within_limit<xcb_get_input_focus_reply_t>(c, cookie.sequence);
    if (!reply) return std::unexpected(reply.error());
    // Errors of the requests before it have arrived by now.
    std::optional<OverlayError> refused;
    // Only what has already been read is looked at. The loop goes on after the first error so that
    // nothing stale is left to be blamed on a later request.
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
        if (ev->response_type == 0 && !refused) {
            refused = error_of(OverlayErrorKind::X11Reply,
                               x_error_text(*reinterpret_cast<const xcb_generic_error_t*>(ev)));
        }
        std::free(ev);
    }
    if (refused) return std::unexpected(*refused);
    return {};
}

// Sends all eleven requests before waiting for the first reply, so the names cost about one round
// trip together instead of one each.
std::expected<OverlayAtoms, OverlayError> intern_overlay_atoms(xcb_connection_t* c) {
    static constexpr std::string_view kNames[] = {
        "_NET_ACTIVE_WINDOW",         "_NET_WM_NAME",          "_NET_WM_WINDOW_TYPE",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_STATE",   "_NET_WM_STATE_ABOVE",
        "_NET_WM_STATE_SKIP_PAGER",   "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY",
        "_NET_WM_BYPASS_COMPOSITOR",  "UTF8_STRING",
    };
    OverlayAtoms atoms;
    // Must stay in the same order as kNames. The static_assert below compares only the lengths, so
    // two swapped entries would compile and set the wrong properties.
    std::uint32_t* slots[] = {&atoms.net_active_window,         &atoms.net_wm_name,
                              &atoms.net_wm_window_type,        &atoms.net_wm_window_type_notification,
                              &atoms.net_wm_state,              &atoms.net_wm_state_above,
                              &atoms.net_wm_state_skip_pager,   &atoms.net_wm_state_skip_taskbar,
                              &atoms.net_wm_state_sticky,       &atoms.net_wm_bypass_compositor,
                              &atoms.utf8_string};
    static_assert(std::size(kNames) == std::size(slots));
    xcb_intern_atom_cookie_t cookies[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        // The 0 is only_if_exists: an atom unknown to the server is created rather than answered
        // with None, so these work without a window manager too.
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kNames[i].size()), kNames[i].data());
    }
    if (auto ok = connection_ok(c); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        auto reply = reply_within_limit<xcb_intern_atom_reply_t>(c, cookies[i].sequence);
        if (!reply) {
            // The replies still on their way have no reader any more; unless they are discarded,
            // xcb would keep them until the connection closes.
            for (std::size_t j = i + 1; j < std::size(kNames); ++j) xcb_discard_reply(c, cookies[j].sequence);
            OverlayError e = reply.error();
            e.cause = "interning " + std::string(kNames[i]) + ": " + e.cause;
            return std::unexpected(std::move(e));
        }
        *slots[i] = (*reply)->atom;
    }
    return atoms;
}

// Meant to run before the window is mapped, since _NET_WM_STATE is read from the property at that
// point. The result covers only the connection; a refused property shows up in the sync at the end
// of create_overlay_window.
std::expected<void, OverlayError> set_overlay_window_properties(xcb_connection_t* c, std::uint32_t window,
                                                                const OverlayAtoms& atoms, std::string_view title) {
    const auto length = static_cast<std::uint32_t>(title.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.net_wm_name, atoms.utf8_string, 8, length,
                        title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, length, title.data());
    const std::uint32_t type[] = {atoms.net_wm_window_type_notification};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.net_wm_window_type, atoms.atom, 32, 1, type);
    const std::uint32_t state[] = {atoms.net_wm_state_above, atoms.net_wm_state_skip_pager,
                                   atoms.net_wm_state_skip_taskbar, atoms.net_wm_state_sticky};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.net_wm_state, atoms.atom, 32, 4, state);
    // By the EWMH specification, 2 asks the compositor not to stop redirecting this window. Its
    // alpha is blended only while compositing runs.
    const std::uint32_t bypass[] = {2};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.net_wm_bypass_compositor, XCB_ATOM_CARDINAL, 32, 1,
                        bypass);
    return connection_ok(c);
}

bool make_click_through(Requests& requests, std::uint32_t window, bool shape_present) {
    if (!shape_present) {
        log::warn(kX11CommonLog, "X11 SHAPE extension unavailable; overlay may intercept clicks");
        return false;
    }
    // An empty input region means no point of the window takes the pointer, so clicks go to
    // whatever lies beneath. The bounding shape, and with it what is seen, is unaffected.
    requests.shape_rectangles(ShapeOp::Set, ShapeKind::Input, false, window, {});
    return true;
}

// ---- shapes ----

std::vector<ShapeRect> opaque_row_rects(const Canvas& canvas) {
    std::vector<ShapeRect> rects;
    const std::uint32_t w = canvas.width();
    for (std::uint32_t y = 0; y < canvas.height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(canvas.data() + std::size_t{y} * canvas.stride());
        // `first == w` stands for "nothing found yet", as no pixel has that index.
        std::uint32_t first = w;
        std::uint32_t last = 0;
        for (std::uint32_t x = 0; x < w; ++x) {
            if (row[x] >> 24) {
                if (first == w) first = x;
                last = x;
            }
        }
        if (first == w) continue;
        rects.push_back({static_cast<std::int16_t>(first), static_cast<std::int16_t>(y),
                         static_cast<std::uint16_t>(last - first + 1), 1});
    }
    return rects;
}

// Unlike opaque_row_rects, keeps gaps within a row open and joins equal rows into taller
// rectangles. Three rows with the runs (0, 10) and (20, 10) give two rectangles of height 3; a
// fourth row with the run (0, 30) starts a new one. Since a rectangle grows only downwards, the
// list stays sorted by y.
std::vector<ShapeRect> agent_shape_rects(const Canvas& canvas) {
    std::vector<ShapeRect> rects;
    // The runs of the row before, as (x, width), and where their
    // rectangles start in `rects`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> previous;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::size_t band_start = 0;
    const std::uint32_t w = canvas.width();
    for (std::uint32_t y = 0; y < canvas.height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(canvas.data() + std::size_t{y} * canvas.stride());
        runs.clear();
        for (std::uint32_t x = 0; x < w;) {
            if (!(row[x] >> 24)) {
                ++x;
                continue;
            }
            const std::uint32_t start = x;
            while (x < w && (row[x] >> 24)) ++x;
            runs.emplace_back(start, x - start);
        }
        // The rectangles from `band_start` to the end are those of the row above, so making each
        // one row taller covers this row. An empty row fails this test, pushes nothing and leaves
        // `previous` empty; equal rows on either side of a gap are thus never joined across it.
        if (!runs.empty() && runs == previous) {
            for (std::size_t i = band_start; i < rects.size(); ++i) ++rects[i].height;
            continue;
        }
        band_start = rects.size();
        for (const auto& [x, width] : runs) {
            rects.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width), 1});
        }
        previous.swap(runs);
    }
    return rects;
}

// The form with both ends compares lengths as well. It compares lists, not regions: the same area
// cut into other rectangles counts as different.
bool rects_equal(std::span<const ShapeRect> a, std::span<const ShapeRect> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Replaces the visible region, so an empty list leaves nothing of the window to see. Both this and
// add_bounding_shape declare the list sorted by y, which holds for the two builders above; a list
// from elsewhere must be sorted first.
void set_bounding_shape(Requests& requests, std::uint32_t window, std::span<const ShapeRect> rects) {
    requests.shape_rectangles(ShapeOp::Set, ShapeKind::Bounding, true, window, rects);
}

// Union only ever grows the region: what was visible stays so until the next set_bounding_shape.
void add_bounding_shape(Requests& requests, std::uint32_t window, std::span<const ShapeRect> rects) {
    requests.shape_rectangles(ShapeOp::Union, ShapeKind::Bounding, true, window, rects);
}

// ---- pixels ----

PixelFormat::PixelFormat(const VisualMasks& masks) {
    const std::uint32_t channel_masks[] = {masks.red, masks.green, masks.blue, masks.alpha()};
    for (int ch = 0; ch < 4; ++ch) {
        const std::uint32_t mask = channel_masks[ch];
        // A mask of 0 would give a shift of 32, which is undefined for a 32-bit value.
        if (mask == 0) continue;
        const int shift = std::countr_zero(mask);
        const int bits = std::popcount(mask >> shift);
        // Shifting a 64-bit one keeps this defined for wide masks, and the result is the channel's
        // largest value, for example 255 for 8 bits.
        const double top = bits >= 32 ? 4294967295.0 : static_cast<double>((std::uint64_t{1} << bits) - 1);
        for (int v = 0; v < 256; ++v) {
            const auto scaled = static_cast<std::uint64_t>(std::llround(v * top / 255.0));
            tables_[ch][v] = static_cast<std::uint32_t>(scaled << shift) & mask;
        }
    }
}

std::uint32_t PixelFormat::word(const Pixel& p) const {
    return tables_[0][p.r] | tables_[1][p.g] | tables_[2][p.b] | tables_[3][p.a];
}

// `out` needs width × height × 4 bytes; it is not checked. Rows are found through the canvas's
// stride but written without padding, since put_image_chunked reckons with rows of exactly width ×
// 4 bytes.
void PixelFormat::convert(const Canvas& canvas, std::span<std::uint8_t> out) const {
    const std::uint32_t w = canvas.width();
    std::uint8_t* dst = out.data();
    for (std::uint32_t y = 0; y < canvas.height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(canvas.data() + std::size_t{y} * canvas.stride());
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t px = row[x];  // A<<24 | R<<16 | G<<8 | B, premultiplied
            const std::uint32_t word =
                tables_[0][(px >> 16) & 0xFF] | tables_[1][(px >> 8) & 0xFF] | tables_[2][px & 0xFF] | tables_[3][px >> 24];
            // Writes the word byte by byte, lowest first, so the output is little-endian whatever
            // the host's own order.
            dst[0] = static_cast<std::uint8_t>(word);
            dst[1] = static_cast<std::uint8_t>(word >> 8);
            dst[2] = static_cast<std::uint8_t>(word >> 16);
            dst[3] = static_cast<std::uint8_t>(word >> 24);
            dst += 4;
        }
    }
}

void pixmap_to_visual_pixels(const Canvas& canvas, const PixelFormat& format, std::span<std::uint8_t> out) {
    format.convert(canvas, out);
}

// How many whole rows fit one PutImage. With a limit of 262140 bytes and a width of 400, 262116
// bytes are left for rows of 1600, hence 163. The result is at least 1, because put_image_chunked
// advances by it and would never end with 0, and at most 65535, because the request's height field
// has 16 bits.
std::uint32_t rows_per_request(std::size_t max_request_bytes, std::uint32_t width) {
    // The PutImage request's own fields take 24 bytes.
    const std::size_t room = max_request_bytes < 24 ? 0 : max_request_bytes - 24;
    const std::size_t row_bytes = std::size_t{width} * 4;
    if (row_bytes == 0) return 1;
    const std::size_t rows = room / row_bytes;
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(rows, 1, std::numeric_limits<std::uint16_t>::max()));
}

// Cuts the image into bands from the top down; the last may be shorter. At 163 rows per request, a
// height of 400 goes out as 163, 163 and 74. `bytes` must cover the full width × height × 4.
// Nothing is flushed here, so success does not mean the server has the image.
std::expected<void, OverlayError> put_image_chunked(Requests& requests, std::uint32_t window, std::uint32_t gc,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> bytes) {
    const std::uint32_t band = rows_per_request(requests.max_request_bytes(), width);
    const std::size_t row_bytes = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; y += band) {
        const std::uint32_t rows = std::min(band, height - y);
        requests.put_image(window, gc, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows),
                           static_cast<std::int16_t>(y), bytes.subspan(y * row_bytes, rows * row_bytes));
    }
    return {};
}

// ---- placement ----


Point place_in_monitor(const Monitor& m, std::uint32_t w, std::uint32_t h, config::OverlayPosition position,
                       std::int32_t margin) {
    // 64 bits keep the sums and differences below from wrapping, as the sizes are unsigned and the
    // origin may be negative.
    const std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
    // The furthest origin at which the window still ends inside the monitor. A window larger than
    // the monitor gets the monitor's own edge, which also keeps the clamps below valid, as they
    // need low ≤ high.
    const std::int64_t right = std::max<std::int64_t>(mx + mw - w, mx);
    const std::int64_t bottom = std::max<std::int64_t>(my + mh - h, my);
    // On a 1920×1080 monitor at (0, 0), a 400×100 window at the bottom centre with margin 20 gets
    // x = 1520 / 2 = 760 and y = 980 - 20 = 960. The margin does not move a centred window
    // sideways.
    std::int64_t x = is_left(position) ? mx + margin : is_centre(position) ? mx + (mw - std::int64_t{w}) / 2
                                                                           : right - margin;
    std::int64_t y = is_top_position(position) ? my + margin : bottom - margin;
    // Clamping lets an oversized margin push the window only to the opposite edge, not off the
    // monitor. The cap of 32767 is there because X window coordinates are signed 16-bit numbers.
    x = std::min<std::int64_t>(std::clamp(x, mx, right), 32767);
    y = std::min<std::int64_t>(std::clamp(y, my, bottom), 32767);
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Point place_in_area(std::uint32_t area_width, std::uint32_t area_height, std::uint32_t w, std::uint32_t h,
                    config::OverlayPosition position, std::int32_t margin) {
    return place_in_monitor(Monitor{0, 0, area_width, area_height, false}, w, h, position, margin);
}

// Prefers the monitor that contains `centre`, then the first one marked primary, then the first of
// the list; none only when the list is empty. A centre outside all monitors falls through to the
// later choices.
std::optional<Monitor> choose_monitor(std::span<const Monitor> monitors, std::optional<Point> centre) {
    if (centre) {
        for (const auto& m : monitors) {
            const std::int64_t cx = centre->x, cy = centre->y;
            // The right and bottom edges are exclusive, so neighbours do not both claim a point:
            // with two 1920-wide monitors side by side, x = 1920 belongs to the second.
            if (cx >= m.x && cx < std::int64_t{m.x} + m.width && cy >= m.y && cy < std::int64_t{m.y} + m.height) {
                return m;
            }
        }
    }
    for (const auto& m : monitors) {
        if (m.primary) return m;
    }
    if (!monitors.empty()) return monitors.front();
    return std::nullopt;
}

namespace {

std::expected<std::vector<Monitor>, OverlayError> query_monitors(const Connection& c) {
    auto present = c.has_randr();
    if (!present) return std::unexpected(present.error());
    // A server without RANDR is no failure: the empty list makes the caller place by the whole
    // screen.
    if (!*present) return std::vector<Monitor>{};
    // The 1 asks for active monitors only.
    const auto cookie = xcb_randr_get_monitors(c.get(), c.screen().root, 1);
    auto reply = reply_within_limit<xcb_randr_get_monitors_reply_t>(c.get(), cookie.sequence);
    if (!reply) return std::unexpected(reply.error());
    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
    }
    return monitors;
}

// The centre of the focused window in root coordinates; none when no window
// is focused.
std::expected<std::optional<Point>, OverlayError> active_window_centre(const Connection& c,
                                                                       std::uint32_t net_active_window) {
    xcb_connection_t* conn = c.get();
    const auto prop = xcb_get_property(conn, 0, c.screen().root, net_active_window, XCB_ATOM_WINDOW, 0, 1);
    auto reply = reply_within_limit<xcb_get_property_reply_t>(conn, prop.sequence);
    if (!reply) return std::unexpected(reply.error());
    // A property that is missing or empty gives a short value, which counts as no focused window,
    // just like the id 0 below.
    if (xcb_get_property_value_length(reply->get()) < 4) return std::optional<Point>{};
    std::uint32_t window = 0;
    std::memcpy(&window, xcb_get_property_value(reply->get()), 4);
    if (window == 0) return std::optional<Point>{};
    // Both questions go out together to save a round trip. The translation is needed because a
    // window's geometry is relative to its parent, often a window manager's frame, not to the
    // root. If the window closes in between, the server answers with an error, and
    // place_overlay_x11 carries on without a centre.
    const auto geometry_cookie = xcb_get_geometry(conn, window);
    const auto translate_cookie = xcb_translate_coordinates(conn, window, c.screen().root, 0, 0);
    auto geometry = reply_within_limit<xcb_get_geometry_reply_t>(conn, geometry_cookie.sequence);
    if (!geometry) {
        xcb_discard_reply(conn, translate_cookie.sequence);
        return std::unexpected(geometry.error());
    }
    auto translated = reply_within_limit<xcb_translate_coordinates_reply_t>(conn, translate_cookie.sequence);
    if (!translated) return std::unexpected(translated.error());
    if (!(*translated)->same_screen) return std::optional<Point>{};
    // A window of 800×600 whose corner is at (100, 50) on the root has its centre at (500, 350).
    return std::optional<Point>(Point{(*translated)->dst_x + (*geometry)->width / 2,
                                      (*translated)->dst_y + (*geometry)->height / 2});
}

}  // namespace

// Always yields a position: a failed query is logged and merely makes the choice coarser, from the
// focused window's monitor to the primary or first one, and without monitors to the whole screen.
// It waits for several replies, so it can hold up its thread.
Point place_overlay_x11(const Connection& c, std::uint32_t net_active_window, std::uint32_t w, std::uint32_t h,
                        config::OverlayPosition position, std::int32_t margin) {
    std::vector<Monitor> monitors;
    if (auto found = query_monitors(c)) {
        monitors = std::move(*found);
    } else {
        log::warn(kX11CommonLog, "failed to query XRandR monitors for overlay placement: {}", found.error().text());
    }
    std::optional<Point> centre;
    if (auto active = active_window_centre(c, net_active_window)) {
        centre = *active;
    } else {
        log::warn(kX11CommonLog, "failed to query active X11 window for overlay placement: {}", active.error().text());
    }
    window::drop_queued_xcb_events(c.get());
    if (const auto monitor = choose_monitor(monitors, centre)) return place_in_monitor(*monitor, w, h, position, margin);
    return place_in_area(c.screen().width, c.screen().height, w, h, position, margin);
}

// ---- windows ----

std::expected<OverlayDisplay, OverlayError> open_overlay_display(const WindowOptions& options) {
    auto conn = Connection::open(options.display);
    if (!conn) return std::unexpected(conn.error());
    auto visual = conn->argb_visual();
    if (!visual) return std::unexpected(visual.error());
    auto atoms = intern_overlay_atoms(conn->get());
    if (!atoms) return std::unexpected(atoms.error());
    std::unique_ptr<Requests> requests = connection_requests(*conn);
    // The wrapper takes ownership and its result replaces the sink, so calls made through Requests
    // pass it. Requests made straight on the connection, such as creating the window, do not.
    if (options.wrap_requests) requests = options.wrap_requests(std::move(requests));
    bool shape_present = false;
    // A value given in the options wins, and the server is then not asked.
    if (options.shape_present) {
        shape_present = *options.shape_present;
    } else {
        auto queried = conn->has_shape();
        if (!queried) return std::unexpected(queried.error());
        shape_present = *queried;
    }
    // Moving the Connection hands on the same xcb pointer, so the one borrowed by `requests` stays
    // valid.
    return OverlayDisplay{std::move(*conn), *visual, *atoms, std::move(requests), shape_present};
}

std::expected<WindowIds, OverlayError> create_overlay_window(OverlayDisplay& d, Point at, std::uint32_t width,
                                                             std::uint32_t height, std::string_view title) {
    const Connection& c = d.conn;
    Requests& requests = *d.requests;
    const ArgbVisual& visual = d.visual;
    const OverlayAtoms& atoms = d.atoms;
    xcb_connection_t* conn = c.get();
    WindowIds ids;
    // xcb_generate_id signals failure with all bits set; used as an id, that value would only fail
    // later and less clearly.
    auto new_id = [conn](const char* what) -> std::expected<std::uint32_t, OverlayError> {
        const std::uint32_t id = xcb_generate_id(conn);
        if (id == std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(error_of(OverlayErrorKind::X11ReplyOrId, std::string("no id left for the ") + what));
        }
        return id;
    };
    auto colormap = new_id("colormap");
    if (!colormap) return std::unexpected(colormap.error());
    ids.colormap = *colormap;
    // A window whose visual differs from its parent's cannot inherit the parent's colormap, so it
    // needs one made for this visual.
    xcb_create_colormap(conn, XCB_COLORMAP_ALLOC_NONE, ids.colormap, c.screen().root, visual.id);

    auto window = new_id("window");
    if (!window) return std::unexpected(window.error());
    ids.window = *window;
    // In the order of the value mask's bits.
    const std::uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE, ids.colormap};
    // The border pixel is given although the border is 0 wide: with a depth unlike the parent's,
    // the default would make the server refuse the window. Back pixel 0 is fully transparent, and
    // override-redirect keeps the window manager from placing or framing it. The window is not
    // mapped yet.
    xcb_create_window(conn, 32, ids.window, c.screen().root, static_cast<std::int16_t>(at.x),
                      static_cast<std::int16_t>(at.y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual.id,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                          XCB_CW_COLORMAP,
                      values);
    if (auto set = set_overlay_window_properties(conn, ids.window, atoms, title); !set) return std::unexpected(set.error());
    ids.shape_available = make_click_through(requests, ids.window, d.shape_present);

    auto gc = new_id("graphics context");
    if (!gc) return std::unexpected(gc.error());
    ids.gc = *gc;
    xcb_create_gc(conn, ids.gc, ids.window, 0, nullptr);
    // None of the requests above was checked on its own. The flush goes through the sink, and the
    // sync then reports the first refusal, so ids are returned only after the server has had its
    // say.
    if (auto flushed = requests.flush(); !flushed) return std::unexpected(flushed.error());
    if (auto checked = sync(conn); !checked) return std::unexpected(checked.error());
    return ids;
}

// Frees what has arrived, errors included, without waiting for more. The poll returns null both
// when nothing is left and when the connection broke, so the check after it tells the two apart.
std::expected<void, OverlayError> drain_events(xcb_connection_t* c) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
    return connection_ok(c);
}

std::unique_ptr<Requests> connection_requests(const Connection& c) { return std::make_unique<XcbRequests>(c.get()); }

}  // namespace parlox::overlay::x11
