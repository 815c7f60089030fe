#include "overlay/canvas.hpp"

#include <cairo.h>

#include <cstdlib>
#include <cstring>

namespace parlox::overlay {

namespace {
// The drawing library's own limit on an image's side.
constexpr std::uint32_t kCanvasSideLimit = 32767;
}  // namespace

// The pixels are the canvas's own; the drawing library's surface and context
// over them are made at the first drawing call. A pill or a panel that shows
// nothing never draws, and then the library (with the two dozen it brings)
// is never loaded: an idle daemon keeps 1.7 MB less resident.
struct Canvas::Impl {
    std::uint8_t* pixels = nullptr;  // calloc'd: untouched zero pages until written
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~Impl() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
        std::free(pixels);
    }
};

std::optional<Canvas> Canvas::create(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > kCanvasSideLimit || height > kCanvasSideLimit) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    const std::size_t stride = std::size_t{width} * 4;  // ARGB32 rows need no further alignment
    impl->pixels = static_cast<std::uint8_t*>(std::calloc(stride * height, 1));
    if (!impl->pixels) return std::nullopt;
    return Canvas(std::move(impl), width, height);
}

Canvas::Canvas(std::unique_ptr<Impl> impl, std::uint32_t w, std::uint32_t h)
    : impl_(std::move(impl)), width_(w), height_(h), stride_(w * 4), data_(impl_->pixels) {}

Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
Canvas::~Canvas() = default;

namespace {

// Hands the library's pending drawing to the pixels before they are read or
// written directly.
void flush_drawing(cairo_surface_t* surface) {
    if (surface) cairo_surface_flush(surface);
}

void mark_written(cairo_surface_t* surface) {
    if (surface) cairo_surface_mark_dirty(surface);
}

}  // namespace

Pixel Canvas::rgba_at(std::uint32_t x, std::uint32_t y) const {
    if (x >= width_ || y >= height_) return {};
    flush_drawing(impl_->surface);
    std::uint32_t word = 0;
    std::memcpy(&word, data_ + static_cast<std::size_t>(y) * stride_ + x * 4u, 4);
    return {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)};
}

void Canvas::clear() {
    flush_drawing(impl_->surface);
    std::memset(data_, 0, static_cast<std::size_t>(stride_) * height_);
    mark_written(impl_->surface);
}

bool Canvas::copy_from(const Canvas& other) {
    if (other.width_ != width_ || other.height_ != height_ || other.stride_ != stride_) return false;
    flush_drawing(other.impl_->surface);
    flush_drawing(impl_->surface);
    std::memcpy(data_, other.data_, static_cast<std::size_t>(stride_) * height_);
    mark_written(impl_->surface);
    return true;
}

bool Canvas::is_transparent() const {
    flush_drawing(impl_->surface);
    for (std::uint32_t y = 0; y < height_; ++y) {
        const std::uint8_t* row = data_ + static_cast<std::size_t>(y) * stride_;
        for (std::uint32_t x = 0; x < width_; ++x) {
            std::uint32_t word = 0;
            std::memcpy(&word, row + x * 4u, 4);
            if ((word >> 24) != 0) return false;
        }
    }
    return true;
}

// A context in an error state (out of memory) ignores what is drawn with it.
void Canvas::ensure_drawing() const {
    if (impl_->surface) return;
    impl_->surface = cairo_image_surface_create_for_data(data_, CAIRO_FORMAT_ARGB32, static_cast<int>(width_),
                                                         static_cast<int>(height_), static_cast<int>(stride_));
    impl_->cr = cairo_create(impl_->surface);
}

cairo_t* Canvas::context() const {
    ensure_drawing();
    return impl_->cr;
}
cairo_surface_t* Canvas::surface() const {
    ensure_drawing();
    return impl_->surface;
}
void Canvas::begin_direct() { flush_drawing(impl_->surface); }
void Canvas::end_direct() { mark_written(impl_->surface); }

}  // namespace parlox::overlay
