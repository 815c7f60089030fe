#include "overlay/canvas.hpp"

#include <cairo.h>

#include <cstring>
#include <limits>

namespace parlox::overlay {

struct Canvas::Impl {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~Impl() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

std::optional<Canvas> Canvas::create(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    constexpr auto limit = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    if (width > limit || height > limit) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(impl->surface) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    impl->cr = cairo_create(impl->surface);
    if (cairo_status(impl->cr) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return Canvas(std::move(impl), width, height);
}

Canvas::Canvas(std::unique_ptr<Impl> impl, std::uint32_t w, std::uint32_t h)
    : impl_(std::move(impl)), width_(w), height_(h) {
    stride_ = static_cast<std::uint32_t>(cairo_image_surface_get_stride(impl_->surface));
    data_ = cairo_image_surface_get_data(impl_->surface);
    clear();
}

Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
Canvas::~Canvas() = default;

Pixel Canvas::rgba_at(std::uint32_t x, std::uint32_t y) const {
    if (x >= width_ || y >= height_) return {};
    cairo_surface_flush(impl_->surface);
    std::uint32_t word = 0;
    std::memcpy(&word, data_ + static_cast<std::size_t>(y) * stride_ + x * 4u, 4);
    return {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)};
}

void Canvas::clear() {
    cairo_surface_flush(impl_->surface);
    std::memset(data_, 0, static_cast<std::size_t>(stride_) * height_);
    cairo_surface_mark_dirty(impl_->surface);
}

bool Canvas::copy_from(const Canvas& other) {
    if (other.width_ != width_ || other.height_ != height_ || other.stride_ != stride_) return false;
    cairo_surface_flush(other.impl_->surface);
    cairo_surface_flush(impl_->surface);
    std::memcpy(data_, other.data_, static_cast<std::size_t>(stride_) * height_);
    cairo_surface_mark_dirty(impl_->surface);
    return true;
}

bool Canvas::is_transparent() const {
    cairo_surface_flush(impl_->surface);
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

cairo_t* Canvas::context() const { return impl_->cr; }
cairo_surface_t* Canvas::surface() const { return impl_->surface; }
void Canvas::begin_direct() { cairo_surface_flush(impl_->surface); }
void Canvas::end_direct() { cairo_surface_mark_dirty(impl_->surface); }

}  // namespace parlox::overlay
