// Writes PNG strips of the overlays' pictures for review: the recording pill
// (opening, recording, sweep, closing) in each theme, and the agents' panel
// (both styles, every state, the four corners, the transitions) at scales 1
// and 2. With --overview, only the README's picture: the pill recording in
// each theme above the agents' panel with three agents at work.
//   cmake --build build --target overlay_frames && build/bench/overlay_frames [folder]
//   build/bench/overlay_frames --overview docs/images/overlays.png
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/display.hpp"
#include "config/overlay_palette.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/agent_render.hpp"
#include "overlay/renderer.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;
using agent::AgentOverlayRow;
using agent::RowKind;

namespace {

// Frames side by side in rows, over a dark grey so that translucency shows.
class Sheet {
public:
    // Later frames go into the newest row. A row left without frames still takes one gap of height
    // in write().
    void row() { rows_.emplace_back(); }
    // Copies every pixel, because callers draw their next frame into the same canvas. Without a
    // row yet, it opens the first one itself.
    void add(const Canvas& c) {
        if (rows_.empty()) row();
        Frame f{c.width(), c.height(), {}};
        f.pixels.reserve(static_cast<std::size_t>(c.width()) * c.height());
        for (std::uint32_t y = 0; y < c.height(); ++y) {
            for (std::uint32_t x = 0; x < c.width(); ++x) f.pixels.push_back(c.rgba_at(x, y));
        }
        rows_.back().push_back(std::move(f));
    }

    // Works in two passes: the first measures the sheet, the second blends each frame into it.
    // Both must advance by the same widths, heights and gaps, or the pixel index would run outside
    // the buffer. Returns false when the file cannot be opened, encoded or closed.
    bool write(const std::filesystem::path& path) const {
        constexpr std::uint32_t gap = 6;
        // Both start with one gap for the left and top margins. Two frames of 100 × 40 in one row
        // give a width of 6 + 106 + 106 = 218 and a height of 6 + 46 = 52.
        std::uint32_t width = gap, height = gap;
        for (const auto& r : rows_) {
            std::uint32_t w = gap, h = 0;
            for (const auto& f : r) w += f.w + gap, h = std::max(h, f.h);
            width = std::max(width, w);
            height += h + gap;
        }
        const Pixel bg{0x3C, 0x3F, 0x44, 255};
        std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
        // The whole sheet starts as opaque background, so gaps and the space beside short rows or
        // below low frames need no further care. The blend below writes only three channels and
        // relies on the 255 set here.
        for (std::size_t i = 0; i < out.size(); i += 4) out[i] = bg.r, out[i + 1] = bg.g, out[i + 2] = bg.b, out[i + 3] = 255;
        std::uint32_t oy = gap;
        for (const auto& r : rows_) {
            std::uint32_t ox = gap, h = 0;
            for (const auto& f : r) {
                for (std::uint32_t y = 0; y < f.h; ++y) {
                    for (std::uint32_t x = 0; x < f.w; ++x) {
                        const Pixel p = f.pixels[static_cast<std::size_t>(y) * f.w + x];
                        // The row offset uses the sheet's width, not the frame's. The cast comes
                        // before the multiplication so that the product is computed in size_t.
                        std::uint8_t* o = &out[(static_cast<std::size_t>(oy + y) * width + ox + x) * 4];
                        // Frame pixels are taken as premultiplied: their colour is added in full
                        // and only the background is scaled. Red 100 at alpha 128 over background
                        // red 60 gives 100 + 60 × 0.498, rounded to 130. The sum stays within 255
                        // as long as no colour exceeds its alpha.
                        const double keep = 1 - p.a / 255.0;
                        o[0] = static_cast<std::uint8_t>(std::lround(p.r + bg.r * keep));
                        o[1] = static_cast<std::uint8_t>(std::lround(p.g + bg.g * keep));
                        o[2] = static_cast<std::uint8_t>(std::lround(p.b + bg.b * keep));
                    }
                }
                ox += f.w + gap;
                h = std::max(h, f.h);
            }
            oy += h + gap;
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) return false;
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        spng_set_png_file(ctx, file);
        spng_ihdr ihdr{width, height, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
        spng_set_ihdr(ctx, &ihdr);
        const int err = spng_encode_image(ctx, out.data(), out.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
        spng_ctx_free(ctx);
        // Buffered bytes may reach the disk only at fclose, so a failure here, such as a full
        // disk, also means there is no good picture.
        const bool closed = std::fclose(file) == 0;
        if (err) std::fprintf(stderr, "overlay_frames: %s: %s\n", path.c_str(), spng_strerror(err));
        return err == 0 && closed;
    }

private:
    struct Frame {
        std::uint32_t w, h;
        std::vector<Pixel> pixels;
    };
    std::vector<std::vector<Frame>> rows_;
};

// A fixed start makes the drawing times the same on each run. It lies 1000 s after the clock's
// epoch, so that earlier times such as T0 - 425s are still positive.
const Clock::time_point T0 = Clock::time_point{} + 1000s;

// Only "custom" gets colours of its own; for other names the config carries just the theme name
// and the default for its colours.
config::OverlayConfig theme_config(const std::string& theme) {
    config::OverlayConfig cfg;
    cfg.theme = theme;
    if (theme == "custom") {
        config::OverlayColors c;
        c.background = "#101828E0";
        c.recording = "#F472B6";
        c.glow = "#F472B640";
        cfg.colors = c;
    }
    return cfg;
}

// Each block takes a fresh renderer, so no animation or level carries over from the row above. The
// path is recorded only after a successful write, because main judges the whole run by the number
// of paths.
void pill_sheet(const std::string& theme, const std::filesystem::path& dir, std::vector<std::string>& written) {
    const config::OverlayConfig cfg = theme_config(theme);
    Sheet sheet;
    // Hands the sending ends back with the renderer, so that the caller can feed it and both
    // channels stay open while it draws.
    const auto fresh = [&] {
        auto [stx, srx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [ltx, lrx] = runtime::make_unbounded_channel<float>();
        auto r = new_overlay_renderer(std::move(srx), std::move(lrx), 100, 40, config::palette_for_theme(cfg), false, T0);
        return std::tuple{std::move(stx), std::move(ltx), std::move(*r)};
    };
    {  // open, at level 0.6
        auto [state, level, r] = fresh();
        state.try_send(1);
        level.try_send(0.6f);
        sheet.row();
        // Fourteen pictures, from 0 to 260 ms in steps of 20.
        for (int ms = 0; ms <= 260; ms += 20) {
            render_overlay_frame(r, T0 + std::chrono::milliseconds(ms));
            sheet.add(r.pixmap);
        }
    }
    {  // record: levels rising, then speaking
        auto [state, level, r] = fresh();
        state.try_send(1);
        render_overlay_frame(r, T0);
        sheet.row();
        int ms = 300;
        for (float v : {0.0f, 0.15f, 0.3f, 0.5f, 0.7f, 0.85f, 1.0f}) {
            level.try_send(v);
            // Draws 20 frames, 320 ms in all, for each level and keeps only the last, so the
            // picture shows the level after it has had time to settle. The counter runs on across
            // levels, so time never steps back: the first kept picture is at 300 + 320 = 620 ms.
            for (int k = 0; k < 20; ++k) render_overlay_frame(r, T0 + std::chrono::milliseconds(ms += 16));
            sheet.add(r.pixmap);
        }
        // The same renderer changes state here without a new row, so the speaking pictures
        // continue the recording strip.
        state.try_send(4);
        for (float v : {0.3f, 0.8f}) {
            level.try_send(v);
            for (int k = 0; k < 20; ++k) render_overlay_frame(r, T0 + std::chrono::milliseconds(ms += 16));
            sheet.add(r.pixmap);
        }
    }
    {  // sweep
        auto [state, level, r] = fresh();
        state.try_send(2);
        render_overlay_frame(r, T0);
        sheet.row();
        for (std::uint32_t f = 0; f < 36; f += 3) {
            // The counter is set by hand while the time stays at 400 ms, so the twelve pictures
            // show the sweep at counts 0, 3 and on to 33.
            r.frame_count = f;
            render_overlay_frame(r, T0 + 400ms);
            sheet.add(r.pixmap);
        }
    }
    {  // close
        auto [state, level, r] = fresh();
        state.try_send(1);
        level.try_send(0.5f);
        // These frames are drawn but not kept: they bring the pill to its open state, from which
        // the closing has to start.
        for (int ms = 0; ms <= 400; ms += 16) render_overlay_frame(r, T0 + std::chrono::milliseconds(ms));
        state.try_send(0);
        sheet.row();
        // The closing is first drawn at 500 ms, after the last open frame at 400 ms, which keeps
        // time moving forward.
        for (int ms = 0; ms <= 140; ms += 20) {
            render_overlay_frame(r, T0 + 500ms + std::chrono::milliseconds(ms));
            sheet.add(r.pixmap);
        }
    }
    const auto path = dir / ("pill-" + theme + ".png");
    if (sheet.write(path)) written.push_back(path.string());
}

// The start time is fixed at 425 s before T0 for all rows. A fade time is passed only for a row
// that is to disappear.
AgentOverlayRow agent_row(std::string name, RowKind kind, std::optional<std::string> label,
                          std::optional<Clock::time_point> fade = std::nullopt) {
    return {std::move(name), std::move(label), T0 - 425s, fade, kind};
}

// The order of the members matters: the host's initialiser subscribes to both watches, so they
// must be constructed before it.
struct Panel {
    runtime::Watch<AgentList> list{{}};
    runtime::Watch<float> level{0.4f};
    AgentOverlayHost host;
    Panel(config::AgentOverlayStyle style, config::AgentOverlayCorner corner, float scale)
        : host(*new_agent_overlay_host(list.subscribe(), level.subscribe(), style, corner)) {
        (void)set_agent_overlay_scale(host, scale);
    }
    // Polls right after sending, so the host has the new list before the next frame is drawn.
    void show(AgentList items) {
        list.send(std::move(items));
        poll_agent_changes(host);
    }
    // Returns the host's own canvas, which the next call draws into again; a picture to keep must
    // be copied first, as Sheet::add does.
    const Canvas& at(Clock::duration d) {
        render_agent_frame(host, T0 + d);
        return host.canvas;
    }
};

// Indexed by the numeric value of RowKind, so the order must follow that enum. A null entry stands
// for a row without detail text.
const char* const kDetails[] = {nullptr, "Transcribing your instruction", "Reading src/overlay/text.cpp",
                                "Reading the reply aloud", "Waiting for your approval", "Finished in 1:42",
                                "Failed after 1:02:05"};

// Makes two files for one style and scale, the panel strip and the icon strip, with the style and
// whole-number scale in their names, such as "orb-x2".
void panel_sheets(config::AgentOverlayStyle style, float scale, const std::filesystem::path& dir,
                  std::vector<std::string>& written) {
    using Corner = config::AgentOverlayCorner;
    const std::string name = std::string(style == config::AgentOverlayStyle::Face ? "face" : "orb") + "-x" +
                             std::to_string(static_cast<int>(scale));
    Sheet sheet;
    sheet.row();  // the seven states, one agent each
    for (int s = 0; s < 7; ++s) {
        Panel p(style, Corner::BottomRight, scale);
        const char* d = kDetails[s];
        p.show({agent_row("coder", static_cast<RowKind>(s), d ? std::optional<std::string>(d) : std::nullopt)});
        // The frame at 0 s starts the slide-in and is thrown away; the one a second later shows
        // the panel at rest.
        p.at(0s);
        sheet.add(p.at(1s));
    }
    sheet.row();  // the four corners with a crowd: three rows and "+2 more"
    for (Corner c : {Corner::BottomRight, Corner::BottomLeft, Corner::TopRight, Corner::TopLeft}) {
        Panel p(style, c, scale);
        p.show({agent_row("coder", RowKind::Working, "Reading main.cpp"),
                agent_row("a-very-long-agent-name-that-does-not-fit-on-the-card", RowKind::Waiting,
                          "Waiting for your approval to run the whole test suite again"),
                agent_row("reviewer", RowKind::Speaking, "Reading the reply aloud"),
                agent_row("docs", RowKind::Working, std::nullopt), agent_row("ops", RowKind::Transcribing, std::nullopt)});
        p.at(0s);
        sheet.add(p.at(1s));
    }
    sheet.row();  // slide-in, then Working → Done, then the fade-out
    {
        Panel p(style, Corner::BottomRight, scale);
        p.show({agent_row("coder", RowKind::Working, "Reading main.cpp")});
        for (int ms = 0; ms <= 180; ms += 45) sheet.add(p.at(std::chrono::milliseconds(ms)));
        // The change is sent after the frame at 180 ms and first drawn at 1000 ms. The fade time
        // of T0 + 2s is where the third group of pictures begins.
        p.show({agent_row("coder", RowKind::Finished, "Finished in 1:42", T0 + 2s)});
        for (int ms = 1000; ms <= 1180; ms += 36) sheet.add(p.at(std::chrono::milliseconds(ms)));
        for (int ms = 2000; ms <= 2600; ms += 150) sheet.add(p.at(std::chrono::milliseconds(ms)));
    }
    auto path = dir / ("panel-" + name + ".png");
    if (sheet.write(path)) written.push_back(path.string());

    Sheet icons;  // each state's animation, 0 to 1.8 s
    for (int s = 0; s < 7; ++s) {
        icons.row();
        for (int k = 0; k < 10; ++k) {
            // Rounds up so that a fractional scale would not cut off the icon's edge. Scales 1 and
            // 2 give 44 and 88 pixels.
            auto c = Canvas::create(static_cast<std::uint32_t>(std::ceil(44 * scale)),
                                    static_cast<std::uint32_t>(std::ceil(44 * scale)));
            // Drawn on a new canvas each time, so no earlier picture shows through. The time 0.2 ×
            // k runs from 0 to 1.8 s for k = 0 to 9.
            draw_agent_icon(style, *c, static_cast<RowKind>(s), {0, 0, scale, 1, 0.2 * k, 0.5});
            icons.add(*c);
        }
    }
    path = dir / ("icons-" + name + ".png");
    if (icons.write(path)) written.push_back(path.string());
}

// The README's picture: a pill in each theme while you speak, and the panel
// with an agent at work, one waiting for you and one reading its reply.
bool overview(const std::filesystem::path& path) {
    Sheet sheet;
    sheet.row();
    for (const char* theme : {"ember", "carbon", "cyan", "custom"}) {
        auto [stx, srx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [ltx, lrx] = runtime::make_unbounded_channel<float>();
        auto r = new_overlay_renderer(std::move(srx), std::move(lrx), 120, 48,
                                      config::palette_for_theme(theme_config(theme)), false, T0);
        if (!r) return false;
        stx.try_send(1);
        render_overlay_frame(*r, T0);
        ltx.try_send(0.7f);
        // Fifty frames of 16 ms let the opening finish and the level settle; only the picture at
        // 800 ms goes on the sheet.
        for (int ms = 16; ms <= 800; ms += 16) render_overlay_frame(*r, T0 + std::chrono::milliseconds(ms));
        sheet.add(r->pixmap);
    }
    sheet.row();
    Panel p(config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::BottomRight, 1.0f);
    p.show({agent_row("coder", RowKind::Working, "Running a command"),
            agent_row("reviewer", RowKind::Waiting, "Waiting for your approval"),
            agent_row("docs", RowKind::Speaking, "Reading the reply aloud")});
    p.at(0s);
    sheet.add(p.at(1s));
    return sheet.write(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--overview") {
        const std::filesystem::path path = argc > 2 ? argv[2] : "overlays.png";
        if (!overview(path)) return 1;
        std::printf("%s\n", path.c_str());
        return 0;
    }
    const std::filesystem::path dir = argc > 1 ? argv[1] : "overlay-frames";
    std::error_code ec;
    // The error_code form reports failure without throwing, and a folder that already exists is
    // not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "overlay_frames: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    std::vector<std::string> written;
    for (const char* theme : {"ember", "carbon", "cyan", "custom"}) pill_sheet(theme, dir, written);
    for (auto style : {config::AgentOverlayStyle::Orb, config::AgentOverlayStyle::Face}) {
        for (float scale : {1.0f, 2.0f}) panel_sheets(style, scale, dir, written);
    }
    for (const auto& w : written) std::printf("%s\n", w.c_str());
    // Twelve is four pill sheets plus two files for each of two styles at two scales. A new theme,
    // style or scale changes this number, or the program reports failure.
    return written.size() == 12 ? 0 : 1;
}
