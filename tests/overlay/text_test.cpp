/*
 * Checks the text side of the overlay from the bottom up: the bytes of the two embedded faces, the
 * blending of one glyph bitmap, the measuring and shortening of strings, and the drawing of whole
 * runs and centred glyphs. The tests draw on small in-memory canvases and read pixels back, so
 * they need no display. Expected values are worked out by hand or compared with the measuring
 * functions, which ties measuring and drawing together. The glyph cache outlives a single draw
 * call, so its test runs on a thread of its own.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "overlay/font_data.hpp"
#include "overlay/text.hpp"
#include "overlay_test_support.hpp"

using namespace parlox::overlay;
using parlox::overlay::testing::patterned;
using parlox::overlay::testing::same_pixels;

namespace {

// Each byte is widened before its shift, since a plain byte would promote to int and a value of
// 0x80 or more shifted by 24 would not fit. The caller must keep at + 3 inside the span.
std::uint32_t be32(std::span<const unsigned char> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(std::span<const unsigned char> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The table tags of a TrueType file, and where each table starts.
std::map<std::string, std::uint32_t> tables(std::span<const unsigned char> font) {
    std::map<std::string, std::uint32_t> out;
    // The table count sits at byte 4 and the 16-byte records follow from byte 12. Record 2
    // therefore starts at 44, with its tag in bytes 44 to 47 and its table's offset at 52.
    const std::uint16_t n = be16(font, 4);
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::size_t rec = 12 + 16u * i;
        out[std::string(reinterpret_cast<const char*>(font.data() + rec), 4)] = be32(font, rec + 8);
    }
    return out;
}

// Every pixel has the same coverage and both offsets are zero, so the bitmap's left column lands
// on the pen and its bottom row just above the baseline.
GlyphBitmap solid(int w, int h, std::uint8_t v = 255) {
    return {w, h, 0, 0, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), v)};
}

}  // namespace

// Compares the raw font bytes with what the lookup functions report. The tag sets must be equal,
// so an extra table fails as surely as a lost one.
TEST(OverlayFaces, BothFacesCarryTheSubsetTheyPromise) {
    ASSERT_TRUE(overlay_faces_available());
    const std::set<std::string> expected{"OS/2", "cmap", "gasp", "glyf", "head", "hhea",
                                         "hmtx", "loca", "maxp", "name", "post"};
    const std::uint16_t weights[] = {400, 600};
    for (int face = 0; face < 2; ++face) {
        const auto bytes = embedded_face_bytes(face);
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_EQ(be32(bytes, 0), 0x00010000u) << "TrueType outlines";
        const auto t = tables(bytes);
        std::set<std::string> tags;
        for (const auto& [tag, at] : t) tags.insert(tag);
        EXPECT_EQ(tags, expected) << face;
        // In the TrueType layout the units per em are 18 bytes into head, and the weight class is
        // 4 bytes into OS/2. A missing table makes at() throw instead of reading from a wrong
        // offset.
        EXPECT_EQ(be16(bytes, t.at("head") + 18), 2048) << face;
        EXPECT_EQ(be16(bytes, t.at("OS/2") + 4), weights[face]) << face;
        EXPECT_EQ(face_units_per_em(face), 2048);

        std::set<std::uint32_t> glyphs;
        // 0x20 to 0x7E is 95 characters, and the middle dot and the ellipsis make 97. As a set
        // drops duplicates, two characters sharing a glyph would lower the count.
        for (char32_t c = 0x20; c <= 0x7E; ++c) glyphs.insert(glyph_index(face, c));
        glyphs.insert(glyph_index(face, U'\u00B7'));
        glyphs.insert(glyph_index(face, U'\u2026'));
        EXPECT_EQ(glyphs.size(), 97u) << "97 characters, each its own glyph";
        EXPECT_FALSE(glyphs.contains(0));
        // A character outside the subset maps to glyph 0, the missing glyph, which is why 0 may
        // not appear among the 97.
        EXPECT_EQ(glyph_index(face, U'\u00E9'), 0u);
    }
    // Only faces 0 and 1 exist; the next index gives an empty span.
    EXPECT_TRUE(embedded_face_bytes(2).empty());
}

TEST(BlendGlyph, FullCoverageWritesTheColourWhateverWasThere) {
    struct Case {
        double alpha;
        bool draws;
    };
    // An alpha above 1 acts as 1, and a negative one acts as 0 and leaves the canvas as it was.
    for (const Case c : {Case{1.0, true}, Case{1.5, true}, Case{-0.2, false}, Case{0.0, false}}) {
        Canvas canvas = patterned(4, 4);
        const Canvas before = patterned(4, 4);
        // Baseline 4 puts the four rows of the glyph on rows 0 to 3, so it covers the whole
        // canvas. The patterned background would show through if full coverage still mixed in the
        // old pixel.
        blend_glyph(canvas, solid(4, 4), 0, 4, Rgb::hex(0x10C0F0), c.alpha);
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                if (c.draws) {
                    EXPECT_EQ(canvas.rgba_at(x, y), (Pixel{0x10, 0xC0, 0xF0, 255})) << c.alpha;
                } else {
                    EXPECT_EQ(canvas.rgba_at(x, y), before.rgba_at(x, y)) << c.alpha;
                }
            }
        }
    }
    // Half coverage at half alpha: a quarter of the colour over transparency,
    // truncated.
    auto canvas = Canvas::create(1, 1);
    blend_glyph(*canvas, solid(1, 1, 255), 0, 1, Rgb::hex(0xFF8040), 0.25);
    // Pixels hold colour already multiplied by alpha: 255 × 0.25 = 63.75 becomes 63, 128 × 0.25 =
    // 32 and 64 × 0.25 = 16. Rounding to nearest would give 64 for the first and last values.
    EXPECT_EQ(canvas->rgba_at(0, 0), (Pixel{63, 32, 16, 63}));
}

TEST(BlendGlyph, AGlyphOverAnEdgeDrawsItsVisiblePart) {
    // A 3 × 3 glyph on a 4 × 4 canvas; the pen and baseline put it over one edge.
    struct Case {
        const char* edge;
        int pen_x;
        int baseline;
        int visible;
    };
    // The glyph covers columns pen_x to pen_x + 2 and rows baseline - 3 to baseline - 1. For
    // "top", baseline 1 gives rows -2 to 0, so one row of three pixels is left; for "corner", one
    // column and one row leave a single pixel.
    const Case cases[] = {
        {"left", -1, 3, 6}, {"top", 0, 1, 3}, {"right", 2, 3, 6}, {"bottom", 0, 5, 6},
        {"corner", -2, 1, 1}, {"outside", 4, 3, 0}, {"far", -100, 100000, 0},
    };
    for (const auto& c : cases) {
        auto canvas = Canvas::create(4, 4);
        blend_glyph(*canvas, solid(3, 3), c.pen_x, c.baseline, Rgb::hex(0xFFFFFF), 1);
        int drawn = 0;
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) drawn += canvas->rgba_at(x, y).a == 255 ? 1 : 0;
        }
        EXPECT_EQ(drawn, c.visible) << c.edge;
    }
    // Offsets place the bitmap: xmin moves it right, ymin lifts it.
    auto canvas = Canvas::create(8, 8);
    GlyphBitmap g = solid(1, 1);
    g.xmin = 2;
    g.ymin = 3;
    blend_glyph(*canvas, g, 1, 6, Rgb::hex(0xFFFFFF), 1);
    // The column is pen 1 + xmin 2 = 3. The row is baseline 6 - ymin 3 - height 1 = 2, because y
    // grows downwards while ymin counts upwards from the baseline.
    EXPECT_EQ(canvas->rgba_at(3, 2).a, 255);
}

TEST(TextLayout, EllipsizeKeepsWholeCharactersAndDropsTrailingSpace) {
    const FontSpec spec{12, 0, false};
    const double ell = text_width("\u2026", spec);
    ASSERT_GT(ell, 0);
    // The limit is inclusive: a text exactly as wide as the room stays whole.
    EXPECT_EQ(ellipsize("fits", spec, text_width("fits", spec)), "fits");
    // There is room for "ab " and the ellipsis, but the space before the ellipsis is dropped.
    EXPECT_EQ(ellipsize("ab cd", spec, text_width("ab ", spec) + ell), "ab\u2026");
    // A hundredth too little room loses the "c", and then the space left at the end goes too. With
    // the exact width on the next line the "c" stays.
    EXPECT_EQ(ellipsize("ab cdefgh", spec, text_width("ab c", spec) + ell - 0.01), "ab\u2026");
    EXPECT_EQ(ellipsize("ab cdefgh", spec, text_width("ab c", spec) + ell), "ab c\u2026");
    // With no room, or less than none, the ellipsis is still returned, so the result can be wider
    // than the limit.
    EXPECT_EQ(ellipsize("ab cd", spec, 0), "\u2026");
    EXPECT_EQ(ellipsize("ab cd", spec, -5), "\u2026");
    // Characters outside the faces still measure (as glyph 0); broken UTF-8
    // does not throw.
    EXPECT_GT(text_width("\u00E9", spec), 0);
    // The text ends in the first byte of a two-byte sequence. As it fits, it comes back byte for
    // byte, without repair.
    EXPECT_EQ(ellipsize("caf\xC3", spec, 1000), "caf\xC3");
    const std::string shortened = ellipsize(std::string(200, 'w') + "\xFF", spec, 50);
    EXPECT_LE(text_width(shortened, spec), 50);
    // The ellipsis takes three bytes in UTF-8, hence the last three bytes of the string.
    EXPECT_EQ(shortened.substr(shortened.size() - 3), "\u2026");
}

TEST(TextLayout, TabularDigitsShareOneWidth) {
    const FontSpec tab{12, 0, true};
    EXPECT_DOUBLE_EQ(text_width("1:11", tab), text_width("0:00", tab));
    // Every digit takes the advance of the widest one, so a running time does not shift as its
    // digits change.
    EXPECT_DOUBLE_EQ(text_width("8", tab), widest_digit_advance(0, 12));
    // 1.25 puts glyphs between whole pixels; the advance returned must not pick up any rounding
    // from that.
    for (double scale : {1.0, 2.0, 1.25}) {
        auto canvas = Canvas::create(200, 40);
        const CardPlacement at{0, 0, scale, 1};
        EXPECT_NEAR(draw_text_run(*canvas, at, "1:11", tab, Rgb::hex(0xFFFFFF), 0, 20, 1),
                    draw_text_run(*canvas, at, "0:00", tab, Rgb::hex(0xFFFFFF), 0, 20, 1), 1e-9)
            << scale;
    }
}

TEST(TextLayout, ARunDrawsInsideItsAdvanceAtEveryScale) {
    const FontSpec spec{13, 1, false};
    for (double scale : {1.0, 2.0}) {
        auto canvas = Canvas::create(static_cast<std::uint32_t>(300 * scale), static_cast<std::uint32_t>(40 * scale));
        const CardPlacement at{10, 0, scale, 1};
        const double advance = draw_text_run(*canvas, at, "Hello", spec, Rgb::hex(0xFFFFFF), 5, 20, 1);
        // The advance comes back in unscaled units, so it equals the measured width at scale 2 as
        // well.
        EXPECT_NEAR(advance, text_width("Hello", spec), 1e-9);
        // The pen starts at (10 + 12 + 5) × scale; the glyphs sit above the baseline.
        const double left = 27 * scale;
        const double right = (27 + advance) * scale;
        int inked = 0;
        for (std::uint32_t y = 0; y < canvas->height(); ++y) {
            for (std::uint32_t x = 0; x < canvas->width(); ++x) {
                if (canvas->rgba_at(x, y).a == 0) continue;
                ++inked;
                // One pixel of slack on each side allows for partly covered edge pixels. "Hello"
                // has no descenders, which is what lets the baseline serve as the lower bound.
                EXPECT_GE(x + 1, left) << scale;
                EXPECT_LE(x, right + 1) << scale;
                EXPECT_LE(y, 20 * scale + 1) << scale;
            }
        }
        EXPECT_GT(inked, 20) << scale;
    }
    // A zero alpha factor and spaces draw nothing but still advance.
    auto canvas = Canvas::create(100, 30);
    EXPECT_GT(draw_text_run(*canvas, {0, 0, 1, 1}, "ab", spec, Rgb::hex(0xFFFFFF), 0, 20, 0), 0);
    EXPECT_GT(draw_text_run(*canvas, {0, 0, 1, 0.5}, "   ", spec, Rgb::hex(0xFFFFFF), 0, 20, 1), 0);
    EXPECT_TRUE(canvas->is_transparent());
}

TEST(GlyphCache, TheEntryAfterTheLimitEmptiesItAndItRefills) {
    // Each thread has its own cache; a fresh one starts empty.
    std::vector<std::size_t> sizes;
    std::thread([&] {
        auto canvas = Canvas::create(40, 40);
        const auto draw = [&](int k) {
            // Each k gives a different font size and so a different cache entry. Steps of 1/64 are
            // exact in a float, so no two sizes collapse into one; they run from 4 to 36.
            draw_centred_glyph(*canvas, U'a', FontSpec{4.0f + k / 64.0f, 0, false}, Rgb::hex(0xFFFFFF), 10, 10, 1, 1);
        };
        sizes.push_back(glyph_cache_size());
        for (int k = 0; k < 2048; ++k) draw(k);
        sizes.push_back(glyph_cache_size());
        draw(0);  // a hit changes nothing
        sizes.push_back(glyph_cache_size());
        draw(2048);  // the 2049th distinct glyph
        sizes.push_back(glyph_cache_size());
        draw(0);
        draw(1);
        sizes.push_back(glyph_cache_size());
    }).join();
    // The 2049th glyph finds the cache full, empties it and is stored alone, giving 1. Glyphs 0
    // and 1 were lost with the rest, so drawing them again adds two. The join above makes it sound
    // to read the sizes here.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 2048, 2048, 1, 3}));
}

TEST(CentredGlyph, SitsOnItsCentreAndKeepsItsAlpha) {
    for (double scale : {1.0, 2.0}) {
        const auto n = static_cast<std::uint32_t>(44 * scale);
        auto canvas = Canvas::create(n, n);
        draw_centred_glyph(*canvas, U'!', FontSpec{22, 1, false}, Rgb::hex(0xFF8A3D), 22, 22, 1, scale);
        double sx = 0, sy = 0, sum = 0;
        std::uint8_t most = 0;
        for (std::uint32_t y = 0; y < n; ++y) {
            for (std::uint32_t x = 0; x < n; ++x) {
                const double a = canvas->rgba_at(x, y).a;
                most = std::max(most, canvas->rgba_at(x, y).a);
                // Sums pixel centres weighted by alpha; divided by the total alpha and by the
                // scale, they give the glyph's centre of mass in unscaled units.
                sx += a * (x + 0.5);
                sy += a * (y + 0.5);
                sum += a;
            }
        }
        // Guards the divisions below: a blank canvas would have no centre.
        ASSERT_GT(sum, 0);
        EXPECT_NEAR(sx / sum / scale, 22, 1.0) << scale;
        EXPECT_NEAR(sy / sum / scale, 22, 2.5) << scale;  // the dot weighs the lower half
        EXPECT_EQ(most, 255) << scale;
        // With alpha 0 the patterned canvas must keep every pixel, which a blank canvas could not
        // show as well.
        Canvas untouched = patterned(n, n);
        draw_centred_glyph(untouched, U'!', FontSpec{22, 1, false}, Rgb::hex(0xFF8A3D), 22, 22, 0, scale);
        EXPECT_TRUE(same_pixels(untouched, patterned(n, n)));
    }
}
