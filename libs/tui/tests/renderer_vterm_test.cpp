// The renderer's bytes through a terminal emulator (libvterm): after every
// frame the emulated screen must equal the buffer cell by cell. libvterm does
// not keep the dim attribute, so the bytes it reads have dim (SGR 2) turned
// into italic (SGR 3), which the renderer never uses, and "normal intensity"
// (22) also ends italic.
#include <gtest/gtest.h>
#include <vterm.h>

#include <random>

#include "tuikit/renderer.hpp"
#include "unitext/utf8.hpp"

namespace tuikit {
namespace {

std::string dim_as_italic(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t at = bytes.find("\x1b[", i);
        if (at == std::string_view::npos) {
            out.append(bytes.substr(i));
            break;
        }
        std::size_t end = at + 2;
        while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
        out.append(bytes.substr(i, at - i));
        if (end >= bytes.size() || bytes[end] != 'm') {
            out.append(bytes.substr(at, end - at));
            i = end;
            continue;
        }
        std::vector<std::string> params;
        std::string_view list = bytes.substr(at + 2, end - at - 2);
        for (std::size_t p = 0; p <= list.size();) {
            const std::size_t semi = std::min(list.find(';', p), list.size());
            params.emplace_back(list.substr(p, semi - p));
            p = semi + 1;
        }
        std::string rewritten;
        for (std::size_t k = 0; k < params.size(); ++k) {
            std::string p = params[k];
            if ((p == "38" || p == "48") && k + 4 < params.size() && params[k + 1] == "2") {
                p += ";2;" + params[k + 2] + ";" + params[k + 3] + ";" + params[k + 4];
                k += 4;
            } else if (p == "2") {
                p = "3";
            } else if (p == "22") {
                p = "22;23";
            }
            if (!rewritten.empty()) rewritten += ';';
            rewritten += p;
        }
        out += "\x1b[" + rewritten + "m";
        i = end + 1;
    }
    return out;
}

class Emulator {
public:
    Emulator(std::uint16_t width, std::uint16_t height) : vt_(vterm_new(height, width)) {
        vterm_set_utf8(vt_, 1);
        vterm_state_set_bold_highbright(vterm_obtain_state(vt_), 0);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~Emulator() { vterm_free(vt_); }
    void resize(std::uint16_t width, std::uint16_t height) { vterm_set_size(vt_, height, width); }
    void write(std::string_view bytes) {
        const std::string fed = dim_as_italic(bytes);
        vterm_input_write(vt_, fed.data(), fed.size());
        vterm_screen_flush_damage(screen_);
    }

    // An empty text when every cell matches, else what differs first.
    std::string compare(const Buffer& buffer) const {
        const Rect area = buffer.area();
        for (std::uint16_t y = 0; y < area.height; ++y) {
            for (std::uint16_t x = 0; x < area.width; ++x) {
                const Cell& want = buffer.at(x, y);
                if (want.is_continuation()) continue;
                VTermScreenCell got{};
                vterm_screen_get_cell(screen_, VTermPos{y, x}, &got);
                std::string text;
                for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && got.chars[k] != 0; ++k) {
                    unitext::append_utf8(text, static_cast<char32_t>(got.chars[k]));
                }
                if (text.empty()) text = " ";
                const auto where = "cell " + std::to_string(x) + "," + std::to_string(y) + ": ";
                if (text != want.symbol()) return where + "'" + text + "' instead of '" + std::string(want.symbol()) + "'";
                if (got.width != want.width()) return where + "width " + std::to_string(int(got.width));
                if (!same(got.fg, want.fg, true)) return where + "foreground";
                if (!same(got.bg, want.bg, false)) return where + "background";
                if (bool(got.attrs.bold) != has(want.modifiers, Modifier::Bold)) return where + "bold";
                if (bool(got.attrs.italic) != has(want.modifiers, Modifier::Dim)) return where + "dim";
                if (bool(got.attrs.reverse) != has(want.modifiers, Modifier::Reversed)) return where + "reversed";
            }
        }
        return {};
    }

private:
    static bool same(const VTermColor& got, const Color& want, bool foreground) {
        const bool is_default = foreground ? VTERM_COLOR_IS_DEFAULT_FG(&got) : VTERM_COLOR_IS_DEFAULT_BG(&got);
        switch (want.kind) {
        case Color::Kind::Default: return is_default;
        case Color::Kind::Named: return !is_default && VTERM_COLOR_IS_INDEXED(&got) && got.indexed.idx == want.r;
        case Color::Kind::Rgb:
            return !is_default && VTERM_COLOR_IS_RGB(&got) && got.rgb.red == want.r && got.rgb.green == want.g &&
                   got.rgb.blue == want.b;
        }
        return false;
    }

    VTerm* vt_;
    VTermScreen* screen_;
};

// Text of every kind the frames are made of.
const std::vector<std::string> pieces = {
    "a", "b", "Z", "7", " ", "-", "é", "ß", "─", "│", "中", "文", "日", "한", "국", "e\u0301", "a\u0308\u0323", "o\u0302",
    "e\u0301\u0302\u0323", "\u4e2d\u0301\u0323",
};

Color random_color(std::mt19937& rng) {
    switch (rng() % 3) {
    case 0: return Color::reset();
    case 1: return Color::named(static_cast<Named>(rng() % 16));
    default: return Color::rgb(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                               static_cast<std::uint8_t>(rng()));
    }
}

Style random_style(std::mt19937& rng) {
    Style s;
    if (rng() % 2) s.fg = random_color(rng);
    if (rng() % 3 == 0) s.bg = random_color(rng);
    s.add = static_cast<Modifier>(rng() % 8);
    s.sub = static_cast<Modifier>(rng() % 8) & ~s.add;
    return s;
}

// Overwrites a few runs of the frame, so that consecutive frames differ in
// places and wide characters get covered by narrow ones and the reverse.
void scribble(Buffer& buffer, std::mt19937& rng) {
    const Rect area = buffer.area();
    const int runs = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < runs; ++r) {
        const auto x = static_cast<std::uint16_t>(rng() % area.width);
        const auto y = static_cast<std::uint16_t>(rng() % area.height);
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
        buffer.set_string(x, y, text, random_style(rng));
    }
    if (rng() % 5 == 0) {
        const Rect patch{static_cast<std::uint16_t>(rng() % area.width), static_cast<std::uint16_t>(rng() % area.height),
                         static_cast<std::uint16_t>(rng() % 8), static_cast<std::uint16_t>(rng() % 3)};
        if (rng() % 2) {
            buffer.blank(patch);
        } else {
            buffer.set_style(patch, random_style(rng));
        }
    }
}

// Narrow, and past 64 columns, where a buffer tracks what was drawn on in
// chunks of several columns (the last one cut by the edge).
std::uint16_t random_width(std::mt19937& rng) {
    return static_cast<std::uint16_t>(rng() % 4 ? 8 + rng() % 40 : 64 + rng() % 160);
}

TEST(RendererAgainstEmulator, RandomFrameSequencesLeaveTheScreenEqualToTheBuffer) {
    std::mt19937 rng(20240611);
    for (int sequence = 0; sequence < 2000; ++sequence) {
        auto width = random_width(rng);
        auto height = static_cast<std::uint16_t>(2 + rng() % 10);
        Emulator emulator(width, height);
        Renderer renderer;
        Buffer shown;
        bool first = true;
        const int frames = 2 + static_cast<int>(rng() % 6);
        for (int frame = 0; frame < frames; ++frame) {
            Buffer next = first ? Buffer(Rect{0, 0, width, height}) : shown;
            if (!first && rng() % 8 == 0) {  // a resize: the renderer paints the new size whole
                width = random_width(rng);
                height = static_cast<std::uint16_t>(2 + rng() % 10);
                emulator.resize(width, height);
                next = Buffer(Rect{0, 0, width, height});
            }
            scribble(next, rng);
            std::string bytes;
            renderer.render(first ? nullptr : &shown, next, bytes);
            emulator.write(bytes);
            const std::string difference = emulator.compare(next);
            ASSERT_EQ(difference, "") << "sequence " << sequence << ", frame " << frame;

            std::string again;
            renderer.render(&next, next, again);
            ASSERT_EQ(again, "") << "an unchanged frame writes nothing (sequence " << sequence << ")";
            shown = std::move(next);
            first = false;
        }
    }
}

// As the terminal draws: each frame drawn anew into the buffer of the frame
// before the last, reset first. Only what was drawn is blanked again and
// only what either frame drew is compared, so a cell missed by either would
// show here as a difference from the same frame drawn into a fresh buffer.
TEST(RendererAgainstEmulator, FramesDrawnAnewIntoAReusedBufferAreTheFreshOnes) {
    std::mt19937 rng(20250917);
    for (int sequence = 0; sequence < 1000; ++sequence) {
        const auto width = random_width(rng);
        const auto height = static_cast<std::uint16_t>(2 + rng() % 10);
        const Rect area{0, 0, width, height};
        Emulator emulator(width, height);
        Renderer renderer;
        Buffer shown(area), next(area);
        const int frames = 2 + static_cast<int>(rng() % 8);
        for (int frame = 0; frame < frames; ++frame) {
            next.reset();
            Buffer fresh(area);
            const std::mt19937 seed = rng;
            for (Buffer* b : {&next, &fresh}) {
                rng = seed;
                scribble(*b, rng);
                if (rng() % 3 == 0) {  // a cell written in place
                    b->at(static_cast<std::uint16_t>(rng() % width), static_cast<std::uint16_t>(rng() % height)).bg =
                        random_color(rng);
                }
            }
            ASSERT_TRUE(next.cells() == fresh.cells()) << "sequence " << sequence << ", frame " << frame;
            std::string bytes;
            renderer.render(frame == 0 ? nullptr : &shown, next, bytes);
            emulator.write(bytes);
            ASSERT_EQ(emulator.compare(next), "") << "sequence " << sequence << ", frame " << frame;
            std::swap(shown, next);
        }
    }
}

}  // namespace
}  // namespace tuikit
