/*
 * Takes a screenshot with xwd and gives its pixels as 8-bit RGB. capture_root hands the program's
 * output to parse, which checks the header and keeps the rows with the layout needed to read them.
 * at() decodes one pixel on request.
 */
#include "support/xwd_image.hpp"

#include <bit>
#include <stdexcept>

#include "util/process.hpp"

namespace parlox::testing {

namespace {

// The caller ensures four bytes at `at`. The casts matter where char is signed: 0xff would
// otherwise widen with its upper bits set.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8 | static_cast<std::uint8_t>(bytes[at + 3]);
}

// Scales to 0..255 with rounding: mask 0xf800 gives shift 11 and top 31, so value 16 becomes (4080
// + 15) / 31 = 132.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint32_t value = (pixel & mask) >> shift;
    const std::uint32_t top = (1u << bits) - 1;
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
}

}  // namespace

XwdImage XwdImage::parse(std::string_view bytes) {
    // The header's fields, 25 big-endian words.
    enum Field { HeaderSize = 0, Version = 1, Format = 2, Width = 4, Height = 5, ByteOrder = 7,
                 BitsPerPixel = 11, BytesPerLine = 12, RedMask = 14, GreenMask = 15, BlueMask = 16, ColourCount = 19 };
    if (bytes.size() < 100) throw std::runtime_error("xwd: shorter than its header");
    // Counts in words: Width is field 4, at byte 16.
    auto field = [&](int f) { return big_endian(bytes, static_cast<std::size_t>(f) * 4); };
    if (field(Version) != 7) throw std::runtime_error("xwd: not version 7");
    if (field(Format) != 2) throw std::runtime_error("xwd: not a ZPixmap");
    XwdImage image;
    image.width_ = field(Width);
    image.height_ = field(Height);
    image.bytes_per_line_ = field(BytesPerLine);
    const std::uint32_t bpp = field(BitsPerPixel);
    if (bpp != 24 && bpp != 32) throw std::runtime_error("xwd: " + std::to_string(bpp) + " bits per pixel");
    image.bytes_per_pixel_ = bpp / 8;
    image.msb_first_ = field(ByteOrder) == 1;
    image.masks_[0] = field(RedMask);
    image.masks_[1] = field(GreenMask);
    image.masks_[2] = field(BlueMask);
    // The rows follow the header and 12 bytes per colormap entry: a header of 104 and 256 entries
    // put them at 3176.
    const std::size_t data_at = std::size_t{field(HeaderSize)} + std::size_t{field(ColourCount)} * 12;
    // Widened before multiplying, so that the product is not cut to 32 bits.
    const std::size_t data_size = std::size_t{image.bytes_per_line_} * image.height_;
    if (bytes.size() < data_at + data_size) throw std::runtime_error("xwd: shorter than its rows");
    image.data_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(data_at + data_size));
    return image;
}

XwdImage XwdImage::capture_root(const std::string& display) {
    ProcessOptions options;
    options.argv = {"xwd", "-root", "-silent", "-display", display};
    options.timeout = std::chrono::seconds(20);
    // 64 MiB; a 3840x2160 screen at 4 bytes per pixel needs about 32.
    options.output_cap = std::size_t{64} << 20;
    auto run = run_process(options);
    if (!run) throw std::runtime_error("xwd did not start: " + run.error().full_text());
    if (!run->success()) throw std::runtime_error("xwd failed: " + run->describe() + ": " + run->err);
    return parse(run->out);
}

Rgb8 XwdImage::at(std::uint32_t x, std::uint32_t y) const {
    if (x >= width_ || y >= height_) throw std::out_of_range("xwd: pixel outside the image");
    // Steps by the stored row length, as rows may be padded beyond their pixels.
    const std::uint8_t* p = data_.data() + std::size_t{y} * bytes_per_line_ + std::size_t{x} * bytes_per_pixel_;
    std::uint32_t pixel = 0;
    for (std::uint32_t i = 0; i < bytes_per_pixel_; ++i) {
        const std::uint32_t byte = p[i];
        // Bytes 11 22 33 give 0x112233 with the most significant byte first, otherwise 0x332211.
        pixel |= msb_first_ ? byte << (8 * (bytes_per_pixel_ - 1 - i)) : byte << (8 * i);
    }
    return {channel(pixel, masks_[0]), channel(pixel, masks_[1]), channel(pixel, masks_[2])};
}

}  // namespace parlox::testing
