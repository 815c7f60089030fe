/*
 * Turns the embedded PNG files into ARGB pixmaps and serves them by look. The first call of
 * tray_icon_pixmaps runs decode_all, which passes each file through decode_icon_png and gathers
 * the results in one table; later calls copy a row of it. A file that fails costs its look that
 * one size.
 */
#include "tray/icons.hpp"

#include <spng.h>

#include <array>
#include <memory>

#include "log/log.hpp"
#include "tray/icon_data.hpp"

namespace parlox::tray {

namespace {

constexpr const char* kIconsLog = "parlox::tray::service";

using Table = std::array<std::vector<IconPixmap>, kIconVariants>;

Table decode_all() {
    Table table;
    for (std::size_t look = 0; look < kIconVariants; ++look) {
        for (std::size_t step = 0; step < kTrayIconSizes.size(); ++step) {
            const int size = kTrayIconSizes[step];
            // A look's files lie side by side: look 2 at step 1 (22 pixels) is index 2 × 4 + 1 =
            // 9.
            auto pixmap = decode_icon_png(embedded_tray_icon(static_cast<int>(look * kTrayIconSizes.size() + step)), size);
            if (!pixmap) {
                log::warn(kIconsLog, "tray icon {} at {} pixels left out: {}", look, size, pixmap.error().full_text());
                continue;
            }
            table[look].push_back(std::move(*pixmap));
        }
    }
    return table;
}

Error spng_error(const char* what, int rc) { return Error(what).with_cause(spng_strerror(rc)); }

}  // namespace

Result<IconPixmap> decode_icon_png(std::span<const unsigned char> png, int size) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
    if (!ctx) return fail("embedded tray icon is a valid PNG");
    // Set before the header is read, so that a larger image is refused before its pixel buffer is
    // allocated.
    int rc = spng_set_image_limits(ctx.get(), static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size));
    if (rc == 0) rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
    spng_ihdr ihdr{};
    if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
    if (rc != 0) return std::unexpected(spng_error("embedded tray icon is a valid PNG", rc));
    // RGBA8 output would convert other PNG formats without a word; this check refuses them
    // instead.
    if (ihdr.bit_depth != 8 || ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
        return fail("tray icons must be 8-bit RGBA (rsvg-convert's output)");
    std::size_t length = 0;
    rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &length);
    if (rc != 0) return std::unexpected(spng_error("tray icon size fits in memory", rc));
    std::vector<std::uint8_t> pixels(length);
    rc = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0);
    if (rc != 0) return std::unexpected(spng_error("embedded tray icon decodes", rc));
    // Shifts each pixel in place, from bytes (10, 20, 30, 255) to (255, 10, 20, 30). All four are
    // read first because the writes overlap them.
    for (std::size_t p = 0; p + 3 < pixels.size(); p += 4) {
        const std::uint8_t r = pixels[p], g = pixels[p + 1], b = pixels[p + 2], a = pixels[p + 3];
        pixels[p] = a;
        pixels[p + 1] = r;
        pixels[p + 2] = g;
        pixels[p + 3] = b;
    }
    return IconPixmap{static_cast<std::int32_t>(ihdr.width), static_cast<std::int32_t>(ihdr.height), std::move(pixels)};
}

std::vector<IconPixmap> tray_icon_pixmaps(TrayIconVariant variant) {
    static const Table table = decode_all();
    return table[static_cast<std::size_t>(variant)];
}

}  // namespace parlox::tray
