// Draws the tray icon set: seven looks at 16, 22, 32 and 48 pixels, written
// as 8-bit RGBA PNG files named <look>-<size>.png into the given folder.
// Run it again after changing a drawing and commit what it writes:
//   cmake --build build --target tray_icon_art && build/tools/tray_icon_art src/tray/icons
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// Colour parts run from 0 to 1, as cairo expects.
struct Rgb {
    double r, g, b;
};

constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kSlate{0.23, 0.25, 0.28};
constexpr Rgb kRed{0.88, 0.22, 0.24};
constexpr Rgb kAmber{0.91, 0.64, 0.09};
constexpr Rgb kViolet{0.56, 0.36, 0.84};
constexpr Rgb kBlue{0.18, 0.50, 0.93};
constexpr Rgb kTeal{0.09, 0.66, 0.60};

// The colour stays in force until the next call, so each drawing function sets its own before
// painting.
void set(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Everything is drawn in a unit square; strokes keep at least 1.5 pixels.
double stroke_width(double size, double share) { return std::max(share, 1.5 / size); }

void disc(cairo_t* cr, Rgb colour) {
    // A radius of 0.47 leaves a margin of 0.03 on each side, about half a pixel at size 16.
    cairo_arc(cr, 0.5, 0.5, 0.47, 0, 2 * M_PI);
    set(cr, colour);
    cairo_fill(cr);
}

void microphone(cairo_t* cr, double size) {
    set(cr, kWhite);
    // The capsule.
    const double w = 0.20, top = 0.20, bottom = 0.54, r = w / 2;
    cairo_new_sub_path(cr);
    // With y pointing down, the angles from pi to 2 pi form the upper half circle. cairo joins its
    // end to the start of the lower arc, which gives the right side, and closing the path gives
    // the left.
    cairo_arc(cr, 0.5, top + r, r, M_PI, 2 * M_PI);
    cairo_arc(cr, 0.5, bottom - r, r, 0, M_PI);
    cairo_close_path(cr);
    cairo_fill(cr);
    // The holder, the stem and the foot.
    cairo_set_line_width(cr, stroke_width(size, 0.065));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // The lower half of a circle around (0.5, 0.47). Its lowest point is 0.47 + 0.17 = 0.64, where
    // the stem begins.
    cairo_arc(cr, 0.5, 0.47, 0.17, 0, M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, 0.5, 0.64);
    cairo_line_to(cr, 0.5, 0.76);
    cairo_move_to(cr, 0.39, 0.78);
    cairo_line_to(cr, 0.61, 0.78);
    cairo_stroke(cr);
}

void three_dots(cairo_t* cr) {
    set(cr, kWhite);
    // Each dot is filled on its own; filling clears the path, so no line joins one dot to the
    // next.
    for (double x : {0.28, 0.5, 0.72}) {
        cairo_arc(cr, x, 0.5, 0.075, 0, 2 * M_PI);
        cairo_fill(cr);
    }
}

// A voice being made: bars of a waveform.
void waveform(cairo_t* cr, double size) {
    set(cr, kWhite);
    // At 16 pixels the minimum wins, 1.5 / 16 = 0.094 over 0.08. From 22 pixels on the share wins,
    // since 1.5 / 22 is 0.068.
    cairo_set_line_width(cr, stroke_width(size, 0.08));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    const double heights[] = {0.12, 0.26, 0.36, 0.26, 0.12};
    for (int i = 0; i < 5; ++i) {
        // The bars stand at 0.26, 0.38, 0.50, 0.62 and 0.74, centred in the square.
        const double x = 0.26 + i * 0.12;
        cairo_move_to(cr, x, 0.5 - heights[i] / 2);
        cairo_line_to(cr, x, 0.5 + heights[i] / 2);
    }
    cairo_stroke(cr);
}

void speaker(cairo_t* cr, double size) {
    set(cr, kWhite);
    // The outline mirrors itself about y = 0.5: a small box on the left that widens into the cone
    // at x = 0.47.
    cairo_move_to(cr, 0.22, 0.41);
    cairo_line_to(cr, 0.33, 0.41);
    cairo_line_to(cr, 0.47, 0.28);
    cairo_line_to(cr, 0.47, 0.72);
    cairo_line_to(cr, 0.33, 0.59);
    cairo_line_to(cr, 0.22, 0.59);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_line_width(cr, stroke_width(size, 0.06));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (double r : {0.12, 0.22}) {
        cairo_new_sub_path(cr);
        // Quarter circles from -45 to 45 degrees, opening to the right like sound leaving the
        // cone.
        cairo_arc(cr, 0.50, 0.5, r, -M_PI / 4, M_PI / 4);
        cairo_stroke(cr);
    }
}

// A meeting recording: the record sign inside a ring.
void record_sign(cairo_t* cr, double size) {
    set(cr, kWhite);
    cairo_set_line_width(cr, stroke_width(size, 0.06));
    cairo_arc(cr, 0.5, 0.5, 0.30, 0, 2 * M_PI);
    cairo_stroke(cr);
    set(cr, kRed);
    // Smaller than the ring so that a gap stays between them. At 16 pixels the ring's inner edge
    // is at 0.253, which leaves about one pixel.
    cairo_arc(cr, 0.5, 0.5, 0.19, 0, 2 * M_PI);
    cairo_fill(cr);
}

// A recording being worked on: an open circle with its arrow head.
void turning_arrow(cairo_t* cr, double size) {
    set(cr, kWhite);
    cairo_set_line_width(cr, stroke_width(size, 0.08));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Runs clockwise from 0.5 radians past the top to 0.3 short of it, leaving a gap of 0.8
    // radians.
    cairo_arc(cr, 0.5, 0.5, 0.23, -M_PI / 2 + 0.5, 3 * M_PI / 2 - 0.3);
    cairo_stroke(cr);
    // The same angle as the start of the arc, so the head sits on that end, at about (0.61, 0.30).
    // Change both together.
    const double a = -M_PI / 2 + 0.5;
    const double x = 0.5 + 0.23 * std::cos(a), y = 0.5 + 0.23 * std::sin(a);
    cairo_move_to(cr, x - 0.02, y - 0.13);
    cairo_line_to(cr, x + 0.13, y + 0.02);
    cairo_line_to(cr, x - 0.06, y + 0.09);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// The numbers are indexes into the names in main, so both lists must keep the same order. The disc
// comes first because the sign is painted over it.
void draw(cairo_t* cr, int look, double size) {
    switch (look) {
        case 0: disc(cr, kSlate); microphone(cr, size); break;
        case 1: disc(cr, kRed); microphone(cr, size); break;
        case 2: disc(cr, kAmber); three_dots(cr); break;
        case 3: disc(cr, kViolet); waveform(cr, size); break;
        case 4: disc(cr, kBlue); speaker(cr, size); break;
        case 5: disc(cr, kSlate); record_sign(cr, size); break;
        case 6: disc(cr, kTeal); turning_arrow(cr, size); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Also makes missing parent folders, and accepts a folder that is already there.
    std::filesystem::create_directories(folder);
    const char* looks[] = {"idle", "dictating", "transcribing", "synthesizing", "speaking", "recording", "processing"};
    for (int look = 0; look < 7; ++look) {
        for (int size : {16, 22, 32, 48}) {
            // A new image surface starts fully transparent, so the corners outside the disc stay
            // clear.
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
            cairo_t* cr = cairo_create(surface);
            // Maps the unit square onto the whole image; line widths are scaled with it.
            cairo_scale(cr, size, size);
            draw(cr, look, size);
            cairo_destroy(cr);
            const auto file = folder / (std::string(looks[look]) + "-" + std::to_string(size) + ".png");
            // The status is kept so that the surface can be released before either outcome is
            // handled.
            const cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
            cairo_surface_destroy(surface);
            if (written != CAIRO_STATUS_SUCCESS) {
                std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), cairo_status_to_string(written));
                // Stops at the first failure; files written before it stay in the folder.
                return 1;
            }
        }
    }
    return 0;
}
