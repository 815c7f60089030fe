// A premultiplied ARGB32 pixmap that the overlays draw into and the window
// back ends copy out. The drawing library stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

struct _cairo;
struct _cairo_surface;

namespace parlox::overlay {

// One pixel, premultiplied by its alpha.
struct Pixel {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

class Canvas {
public:
    // Fully transparent; none when the size is zero, a side is over 32767
    // or the pixels cannot be allocated.
    static std::optional<Canvas> create(std::uint32_t width, std::uint32_t height);

    Canvas(Canvas&&) noexcept;
    Canvas& operator=(Canvas&&) noexcept;
    ~Canvas();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Bytes per row; each pixel is one native-endian 32-bit word A<<24|R<<16|G<<8|B.
    std::uint32_t stride() const { return stride_; }
    const std::uint8_t* data() const { return data_; }
    std::uint8_t* data() { return data_; }

    Pixel rgba_at(std::uint32_t x, std::uint32_t y) const;
    void clear();
    // Takes every pixel of a canvas of the same size; false when the sizes differ.
    bool copy_from(const Canvas& other);
    // Every pixel's alpha is 0.
    bool is_transparent() const;

    // For the drawing code: the context and surface. Direct writes to data()
    // happen between begin_direct() and end_direct().
    _cairo* context() const;
    _cairo_surface* surface() const;
    void begin_direct();
    void end_direct();

private:
    struct Impl;
    Canvas(std::unique_ptr<Impl> impl, std::uint32_t w, std::uint32_t h);
    void ensure_drawing() const;
    std::unique_ptr<Impl> impl_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t stride_ = 0;
    std::uint8_t* data_ = nullptr;
};

}  // namespace parlox::overlay
