/*
 * Turns UTF-8 text into pixels on a Canvas with FreeType and measures it by the same glyph tables.
 * Text is split into code points, and each maps to one glyph index, an advance from a table of
 * unscaled font units and a bitmap from a cache, with no kerning or shaping between neighbours.
 * The faces, tables and cache belong to a thread-local object built at the first call on a thread,
 * so no locking is needed. When the faces do not load, widths come out as 0 and nothing is drawn,
 * but callers get no error.
 */
#include "overlay/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "log/log.hpp"
#include "overlay/font_data.hpp"
#include "util/utf8.hpp"

namespace parlox::overlay {

namespace {

constexpr const char* kTextLog = "parlox::overlay::text";
constexpr std::size_t kCacheLimit = 2047;  // a miss beyond this empties the cache first
constexpr char32_t kEllipsis = U'\u2026';

// Size and scale are held as the bit patterns of their floats, so equality and hash agree exactly.
// Size 12 at scale 2 and size 24 at scale 1 are separate entries, though both rasterise at 24
// pixels.
struct GlyphKey {
    std::uint32_t glyph;
    std::uint32_t size_bits;
    std::uint32_t scale_bits;
    std::uint8_t face;
    friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};

struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& k) const {
        std::uint64_t h = k.glyph;
        h = h * 0x9E3779B97F4A7C15ull ^ k.size_bits;
        h = h * 0x9E3779B97F4A7C15ull ^ k.scale_bits;
        h = h * 0x9E3779B97F4A7C15ull ^ k.face;
        // Multiplication carries only upwards, and common float sizes have zero low bits (12.0f is
        // 0x41400000), so the high bits are folded down to spread the keys over the buckets.
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// FreeType faces are not safe to share between threads, so each drawing
// thread makes its own library and faces from the embedded bytes on first use.
class ThreadFaces {
public:
    ThreadFaces() {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            log::warn(kTextLog, "overlay text is not drawn: the font rasteriser does not start");
            return;
        }
        // Both faces must load: a failure of either one releases the other too and leaves ok_
        // false, which the accessors turn into zeros and null.
        for (int i = 0; i < 2; ++i) {
            const auto bytes = embedded_face_bytes(i);
            // FreeType reads from this memory for as long as the face lives and makes no copy, so
            // the embedded bytes must outlive the face.
            const FT_Error err = FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &faces_[i]);
            if (err != 0 || !FT_IS_SCALABLE(faces_[i])) {
                log::warn(kTextLog, "overlay text is not drawn: the embedded {} face does not load (FreeType error {})",
                          i == 0 ? "regular" : "semibold", err);
                release();
                return;
            }
            FT_Face f = faces_[i];
            advances_[i].resize(static_cast<std::size_t>(f->num_glyphs));
            for (FT_Long g = 0; g < f->num_glyphs; ++g) {
                FT_Fixed adv = 0;
                // FT_LOAD_NO_SCALE gives the advance in font units, so one table serves all sizes.
                // A glyph whose advance cannot be read keeps 0.
                FT_Get_Advance(f, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &adv);
                advances_[i][static_cast<std::size_t>(g)] = static_cast<double>(adv);
            }
            units_[i] = f->units_per_EM;
            for (char32_t d = U'0'; d <= U'9'; ++d) {
                // This uses advance_units because ok_ is still false here and advance() would
                // return 0. glyph() tests the face pointer instead, so it already works.
                widest_digit_[i] = std::max(widest_digit_[i], advance_units(i, glyph(i, d)));
            }
        }
        ok_ = true;
    }
    ~ThreadFaces() { release(); }
    ThreadFaces(const ThreadFaces&) = delete;
    ThreadFaces& operator=(const ThreadFaces&) = delete;

    bool ok() const { return ok_; }
    int units_per_em(int face) const { return ok_ ? units_[face] : 0; }

    // A character the face lacks gives index 0, the font's missing-glyph shape, which is then
    // measured and drawn like any other glyph.
    std::uint32_t glyph(int face, char32_t ch) const {
        if (!faces_[face]) return 0;
        return FT_Get_Char_Index(faces_[face], static_cast<FT_ULong>(ch));
    }
    double advance_units(int face, std::uint32_t g) const {
        const auto& a = advances_[face];
        return g < a.size() ? a[g] : 0;
    }
    // Advance in pixels at `px` pixels per em.
    double advance(int face, std::uint32_t g, double px) const {
        // For example, 600 units in a face of 1000 units per em at 12 pixels make 600 * 12 / 1000
        // = 7.2 pixels. The result stays fractional; rounding is left to the drawing code.
        return ok_ ? advance_units(face, g) * px / units_[face] : 0;
    }
    double widest_digit(int face, double px) const { return ok_ ? widest_digit_[face] * px / units_[face] : 0; }

    // The cached bitmap of the glyph at size × scale; null without faces.
    const GlyphBitmap* bitmap(int face, std::uint32_t g, float size, float scale) {
        if (!ok_) return nullptr;
        const GlyphKey key{g, std::bit_cast<std::uint32_t>(size), std::bit_cast<std::uint32_t>(scale),
                           static_cast<std::uint8_t>(face)};
        if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
        // The cache can reach 2048 entries; the next miss then drops them all and starts again
        // with one.
        if (cache_.size() > kCacheLimit) cache_.clear();
        // An empty bitmap from a failed or blank glyph is cached as well, so it is not rasterised
        // again until the cache is cleared.
        return &cache_.emplace(key, rasterise(face, g, static_cast<double>(size) * scale)).first->second;
    }
    std::size_t cache_size() const { return cache_.size(); }

private:
    GlyphBitmap rasterise(int face, std::uint32_t g, double px) {
        GlyphBitmap out;
        FT_Face f = faces_[face];
        // FreeType takes sizes in 1/64 units, and at 72 dpi a point is a pixel: 12.5 pixels become
        // 800. Sizes that round to 0 give an empty bitmap.
        const auto size26 = static_cast<FT_F26Dot6>(std::lround(std::clamp(px, 0.0, 4096.0) * 64));
        if (size26 <= 0 || FT_Set_Char_Size(f, 0, size26, 72, 72) != 0) return out;
        // Unhinted outlines keep the shapes and advances linear at every size.
        if (FT_Load_Glyph(f, g, FT_LOAD_NO_HINTING | FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return out;
        const FT_Bitmap& bm = f->glyph->bitmap;
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.width == 0 || bm.rows == 0) return out;
        out.width = static_cast<int>(bm.width);
        out.height = static_cast<int>(bm.rows);
        out.xmin = f->glyph->bitmap_left;
        // bitmap_top counts up from the baseline to the top edge. With a top of 9 and 12 rows,
        // ymin is -3: the glyph reaches 3 pixels below the baseline.
        out.ymin = f->glyph->bitmap_top - out.height;
        out.coverage.resize(static_cast<std::size_t>(out.width) * out.height);
        for (int r = 0; r < out.height; ++r) {
            // FreeType's rows may be padded to a pitch larger than the width, so they are copied
            // one at a time into tightly packed coverage.
            const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
            std::copy_n(row, out.width, out.coverage.begin() + static_cast<std::ptrdiff_t>(r) * out.width);
        }
        return out;
    }

    // Faces go before the library, because FT_Done_FreeType also destroys the faces still open and
    // would leave these pointers dangling. Clearing the pointers lets the destructor run this
    // again after a failed constructor.
    void release() {
        for (auto& f : faces_) {
            if (f) FT_Done_Face(f);
            f = nullptr;
        }
        if (library_) FT_Done_FreeType(library_);
        library_ = nullptr;
        ok_ = false;
    }

    FT_Library library_ = nullptr;
    std::array<FT_Face, 2> faces_{nullptr, nullptr};
    std::array<std::vector<double>, 2> advances_;
    std::array<int, 2> units_{0, 0};
    std::array<double, 2> widest_digit_{0, 0};
    bool ok_ = false;
    std::unordered_map<GlyphKey, GlyphBitmap, GlyphKeyHash> cache_;
};

ThreadFaces& faces() {
    // A failed load is not tried again on the same thread, as the object is built once and lives
    // until the thread ends.
    thread_local ThreadFaces f;
    return f;
}

// Values other than 1 fall back to the regular face, which keeps the index inside the two-element
// arrays.
int face_of(const FontSpec& spec) { return spec.face == 1 ? 1 : 0; }

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The characters of the text; ill-formed bytes read as U+FFFD.
std::u32string characters(std::string_view text) {
    // Declared outside the if because text may be pointed at it and is still read by the loop
    // below.
    std::string fixed;
    if (!utf8::is_valid(text)) {
        fixed = utf8::decode_lossy(text);
        text = fixed;
    }
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8::next(text, pos));
    return out;
}

}  // namespace

void blend_glyph(Canvas& canvas, const GlyphBitmap& glyph, int pen_x, int baseline, Rgb colour, double alpha) {
    const double a_max = std::clamp(alpha, 0.0, 1.0);
    // Written as a negated comparison so that a NaN alpha also returns here.
    if (!(a_max > 0) || glyph.width <= 0 || glyph.height <= 0) return;
    const long w = canvas.width();
    const long h = canvas.height();
    canvas.begin_direct();
    std::uint8_t* data = canvas.data();
    const std::size_t stride = canvas.stride();
    // Rows count downwards while ymin counts upwards. With baseline 20, ymin -3 and height 12, the
    // top row is 20 - 9 = 11 and the last is 22.
    const long top = static_cast<long>(baseline) - (glyph.ymin + glyph.height);
    const long left = static_cast<long>(pen_x) + glyph.xmin;
    for (int r = 0; r < glyph.height; ++r) {
        const long y = top + r;
        if (y < 0 || y >= h) continue;
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int k = 0; k < glyph.width; ++k) {
            const long x = left + k;
            if (x < 0 || x >= w) continue;
            const std::uint8_t v = glyph.coverage[static_cast<std::size_t>(r) * glyph.width + k];
            if (v == 0) continue;
            const double a = v / 255.0 * a_max;
            const std::uint32_t d = row[x];
            // The source is weighted by a and the rest of the destination kept, then truncated. At
            // a = 0.5 over a transparent pixel, a colour channel of 255 and the alpha both become
            // 127, so the result is premultiplied.
            const auto mix = [&](std::uint32_t dst, double src) {
                return static_cast<std::uint32_t>(std::min(255.0, dst * (1 - a) + src * a));
            };
            const std::uint32_t na = mix(d >> 24, 255);
            const std::uint32_t nr = mix((d >> 16) & 0xFF, colour.r);
            const std::uint32_t ng = mix((d >> 8) & 0xFF, colour.g);
            const std::uint32_t nb = mix(d & 0xFF, colour.b);
            row[x] = na << 24 | nr << 16 | ng << 8 | nb;
        }
    }
    canvas.end_direct();
}

bool overlay_faces_available() { return faces().ok(); }

std::uint32_t glyph_index(int face, char32_t ch) { return faces().glyph(face == 1 ? 1 : 0, ch); }

int face_units_per_em(int face) { return faces().units_per_em(face == 1 ? 1 : 0); }

double widest_digit_advance(int face, double pixel_size) { return faces().widest_digit(face == 1 ? 1 : 0, pixel_size); }

double text_width(std::string_view text, const FontSpec& spec) {
    ThreadFaces& f = faces();
    const int face = face_of(spec);
    double sum = 0;
    for (char32_t c : characters(text)) {
        // Tabular digits count at the widest digit's advance, as draw_text_run moves its pen, so
        // the measured width matches the drawn run.
        sum += spec.tabular && is_digit(c) ? f.widest_digit(face, spec.size) : f.advance(face, f.glyph(face, c), spec.size);
    }
    return sum;
}

std::string ellipsize(std::string_view text, const FontSpec& spec, double limit) {
    if (text_width(text, spec) <= limit) return std::string(text);
    ThreadFaces& f = faces();
    const int face = face_of(spec);
    // Room for the ellipsis is set aside first: with a limit of 100 and an ellipsis 10 wide, the
    // prefix may take 90. A negative budget stops at the first character.
    const double budget = limit - f.advance(face, f.glyph(face, kEllipsis), spec.size);
    const std::u32string chars = characters(text);
    std::string prefix;
    double sum = 0;
    for (char32_t c : chars) {
        sum += f.advance(face, f.glyph(face, c), spec.size);
        if (sum > budget) break;
        utf8::append(prefix, c);
    }
    std::string out(utf8::trim_end(prefix));
    utf8::append(out, kEllipsis);
    return out;
}

double draw_text_run(Canvas& canvas, const CardPlacement& p, std::string_view text, const FontSpec& spec, Rgb colour,
                     double x_offset, double baseline_offset, double alpha_factor) {
    ThreadFaces& f = faces();
    const int face = face_of(spec);
    const double px = static_cast<double>(spec.size) * p.scale;
    // The run starts on a whole device pixel, while the pen stays fractional from there and each
    // glyph is rounded on its own, so rounding errors do not add up. Advances of 7.2 place glyphs
    // at 0, 7, 14 and 22 from the start.
    const double start = std::round((p.x + 12 + x_offset) * p.scale);
    const int baseline = static_cast<int>(std::lround((p.y + baseline_offset) * p.scale));
    const double alpha = alpha_factor * p.alpha;
    const double widest = f.widest_digit(face, px);
    double pen = start;
    for (char32_t c : characters(text)) {
        const std::uint32_t g = f.glyph(face, c);
        const double own = f.advance(face, g, px);
        double advance = own;
        double shift = 0;
        if (spec.tabular && is_digit(c)) {
            advance = widest;
            // A narrow digit is centred in its cell: with widest 8 and own advance 6 it moves
            // right by 1, and the pen still advances 8.
            shift = (widest - own) / 2;
        }
        // Invisible text and spaces skip the bitmap but still move the pen, so the returned
        // advance does not depend on alpha.
        if (alpha > 0 && c != U' ') {
            if (const GlyphBitmap* bm = f.bitmap(face, g, spec.size, static_cast<float>(p.scale))) {
                blend_glyph(canvas, *bm, static_cast<int>(std::lround(pen + shift)), baseline, colour, alpha);
            }
        }
        pen += advance;
    }
    // Dividing by the scale turns device pixels back into layout units; a scale of 0 returns 0 and
    // avoids the division.
    return p.scale > 0 ? (pen - start) / p.scale : 0;
}

void draw_centred_glyph(Canvas& canvas, char32_t ch, const FontSpec& spec, Rgb colour, double cx, double cy,
                        double alpha, double scale) {
    if (!(alpha > 0)) return;
    ThreadFaces& f = faces();
    const int face = face_of(spec);
    const GlyphBitmap* bm = f.bitmap(face, f.glyph(face, ch), spec.size, static_cast<float>(scale));
    if (!bm || bm->width <= 0) return;
    // This centres the inked bitmap, not the advance box. A bitmap 11 wide around cx 20 at scale 1
    // starts at 14.5, which lround takes to 15.
    const long left = std::lround(cx * scale - bm->width / 2.0);
    const long top = std::lround(cy * scale - bm->height / 2.0);
    // blend_glyph places the bitmap's top at baseline − (ymin + height).
    blend_glyph(canvas, *bm, static_cast<int>(left - bm->xmin), static_cast<int>(top + bm->ymin + bm->height), colour,
                alpha);
}

std::size_t glyph_cache_size() { return faces().cache_size(); }

}  // namespace parlox::overlay
