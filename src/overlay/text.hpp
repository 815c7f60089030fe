// Text in the overlays: the embedded faces, glyph blending, runs, widths,
// the ellipsis and one centred glyph, all through a per-thread glyph cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/canvas.hpp"
#include "overlay/draw.hpp"

namespace parlox::overlay {

struct FontSpec {
    float size = 12;          // pixels per em, in layout units
    std::uint8_t face = 0;    // 0 regular, 1 semibold
    bool tabular = false;     // digits take the widest digit's advance
};

// A rasterised glyph: coverage rows from the top; xmin and ymin place the
// bitmap's left and bottom edges relative to the pen on the baseline (y up).
struct GlyphBitmap {
    int width = 0;
    int height = 0;
    int xmin = 0;
    int ymin = 0;
    std::vector<std::uint8_t> coverage;
};

// Source-over of the colour at coverage × alpha (alpha clamped to 0..1);
// the parts outside the canvas are skipped.
void blend_glyph(Canvas& canvas, const GlyphBitmap& glyph, int pen_x, int baseline, Rgb colour, double alpha);

// Whether this thread's faces loaded (a face that does not load is logged
// once per thread, and that thread draws no text).
bool overlay_faces_available();
// The face's glyph for a character; 0 when the face lacks it.
std::uint32_t glyph_index(int face, char32_t ch);
// Units per em of the face; 0 without faces.
int face_units_per_em(int face);

// Layout units at the spec's size, unscaled.
double text_width(std::string_view text, const FontSpec& spec);
double widest_digit_advance(int face, double pixel_size);
// The text when it fits; else its longest fitting prefix, trailing white
// space removed, then "…"; "…" alone when nothing fits.
std::string ellipsize(std::string_view text, const FontSpec& spec, double limit);

// Draws from the text origin (placement x + 12 + x_offset) on the baseline
// (placement y + baseline_offset); alpha = alpha_factor × placement alpha.
// Returns the run's advance in layout units.
double draw_text_run(Canvas& canvas, const CardPlacement& placement, std::string_view text, const FontSpec& spec,
                     Rgb colour, double x_offset, double baseline_offset, double alpha_factor);
// The glyph's bitmap centred on (cx, cy) × scale, edges on whole pixels.
void draw_centred_glyph(Canvas& canvas, char32_t ch, const FontSpec& spec, Rgb colour, double cx, double cy,
                        double alpha, double scale);

// Entries in this thread's glyph cache.
std::size_t glyph_cache_size();

}  // namespace parlox::overlay
