/*
 * Checks that the embedded tray icons decode to square ARGB images of the right size, and that
 * unfit files are refused with a fixed message. Both go through decode_icon_png; the unfit ones
 * are copies of a real icon, cut short or with a changed header.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tray/icon_data.hpp"
#include "tray/icons.hpp"

using namespace parlox;
using namespace parlox::tray;

namespace {

// The CRC-32 that PNG chunks use, one bit at a time. `0u - (c & 1u)` is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The file with its header's colour type replaced (and the header's
// checksum made to match).
std::vector<std::uint8_t> with_colour_type(std::span<const unsigned char> icon, std::uint8_t colour_type) {
    std::vector<std::uint8_t> png(icon.begin(), icon.end());
    // Signature (8), length (4), "IHDR" (4), width, height, depth, colour type.
    png[8 + 4 + 4 + 9] = colour_type;
    // The checksum covers the chunk type and its 13 data bytes, but not the length. It is stored
    // big-endian, and a stale one could get the file refused before its colour type is looked at.
    const std::uint32_t crc = crc32(&png[12], 4 + 13);
    for (int i = 0; i < 4; ++i) png[8 + 4 + 4 + 13 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

}  // namespace

TEST(TrayIcons, AllTwentyEightDecodeToArgbOfTheirSize) {
    EXPECT_TRUE(embedded_tray_icon(28).empty());
    for (int i = 0; i < 28; ++i) {
        // The icons are stored look by look, four sizes each: index 7 is the second look at 48
        // pixels.
        const int size = kTrayIconSizes[i % 4];
        auto pixmap = decode_icon_png(embedded_tray_icon(i), size);
        ASSERT_TRUE(pixmap.has_value()) << i << ": " << pixmap.error().full_text();
        EXPECT_EQ(pixmap->width, size);
        EXPECT_EQ(pixmap->height, size);
        EXPECT_EQ(pixmap->argb.size(), static_cast<std::size_t>(4 * size * size));
        // Every look is a disc: opaque in the middle, clear in the corner.
        const std::size_t middle = 4 * (static_cast<std::size_t>(size / 2) * size + size / 2);
        EXPECT_EQ(pixmap->argb[middle], 255) << i;
        EXPECT_EQ(pixmap->argb[0], 0) << i;
    }
    for (std::size_t v = 0; v < kIconVariants; ++v) {
        const auto pixmaps = tray_icon_pixmaps(static_cast<TrayIconVariant>(v));
        ASSERT_EQ(pixmaps.size(), 4u) << v;
        EXPECT_EQ(pixmaps[0].width, 16);
        EXPECT_EQ(pixmaps[3].width, 48);
    }
    // Two looks differ.
    EXPECT_NE(tray_icon_pixmaps(TrayIconVariant::Idle)[3].argb, tray_icon_pixmaps(TrayIconVariant::Dictating)[3].argb);
}

TEST(TrayIcons, AFileThatDoesNotFitIsRefusedWithItsReason) {
    const auto big = embedded_tray_icon(3);  // 48 pixels
    struct Case {
        std::vector<std::uint8_t> bytes;
        int size;
        std::string text;
    };
    const std::vector<std::uint8_t> whole(big.begin(), big.end());
    // The first 20 bytes end inside the header. Dropping the last 40 leaves the header whole, so
    // that file fails only later, when its pixels are read.
    const Case cases[] = {
        {std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20), 48, "embedded tray icon is a valid PNG"},
        {whole, 16, "embedded tray icon is a valid PNG"},  // larger than its limit
        {with_colour_type(big, 2), 48, "tray icons must be 8-bit RGBA (rsvg-convert's output)"},
        {std::vector<std::uint8_t>(whole.begin(), whole.end() - 40), 48, "embedded tray icon decodes"},
    };
    for (const auto& c : cases) {
        auto pixmap = decode_icon_png(c.bytes, c.size);
        ASSERT_FALSE(pixmap.has_value()) << c.text;
        EXPECT_EQ(pixmap.error().message(), c.text);
    }
}
