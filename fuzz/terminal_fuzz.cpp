// Random bytes through the terminal toolkit: as input to the decoder (whole
// and in pieces, which must decode alike), and as text drawn into a cell
// buffer and rendered (no control byte of the text reaches the wire, wide
// characters keep their continuation cells).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "tuikit/decoder.hpp"
#include "tuikit/renderer.hpp"
#include "unitext/utf8.hpp"

namespace {

using namespace tuikit;

bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        if (!step.valid) return false;
        pos += step.size;
    }
    return true;
}

void check_events(const std::vector<Event>& events) {
    for (const Event& e : events) {
        if (const auto* k = std::get_if<KeyEvent>(&e)) {
            if (k->code != KeyCode::Char) continue;
            fuzz_check(k->ch < 0x110000 && !(k->ch >= 0xD800 && k->ch <= 0xDFFF));
            fuzz_check(k->ch >= 0x20 && k->ch != 0x7F);
        } else if (const auto* p = std::get_if<PasteEvent>(&e)) {
            fuzz_check(valid_utf8(p->text));
        }
    }
}

void decode(std::string_view input) {
    const auto t = Decoder::Clock::time_point{} + std::chrono::hours(1);
    Decoder whole;
    std::vector<Event> all;
    whole.feed(input, t, all);
    whole.settle(t + std::chrono::hours(1), all);
    fuzz_check(!whole.deadline());
    check_events(all);

    // The same bytes in pieces at the same instant decode alike.
    Decoder pieces;
    std::vector<Event> split;
    std::size_t at = 0;
    for (std::size_t n = 1; at < input.size(); n = n % 7 + 1) {
        pieces.feed(input.substr(at, n), t, split);
        at += std::min(n, input.size() - at);
    }
    pieces.settle(t + std::chrono::hours(1), split);
    fuzz_check(split == all);
}

void draw(std::string_view text) {
    Buffer before(Rect{0, 0, 13, 3});
    Buffer after = before;
    for (std::uint16_t y = 0; y < 3; ++y) after.set_string(static_cast<std::uint16_t>(y * 3), y, text, {});
    const Rect area = after.area();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        for (std::uint16_t x = 0; x < area.width; ++x) {
            const Cell& c = after.at(x, y);
            if (c.width() == 2) fuzz_check(x + 1 < area.width && after.at(x + 1, y).is_continuation());
            if (c.is_continuation()) fuzz_check(x > 0 && after.at(x - 1, y).width() == 2);
            for (const char b : c.symbol()) {
                const auto u = static_cast<unsigned char>(b);
                fuzz_check(u >= 0x20 && u != 0x7F);
            }
            fuzz_check(valid_utf8(c.symbol()));
        }
    }
    Renderer renderer;
    std::string out;
    renderer.render(nullptr, before, out);
    out.clear();
    renderer.render(&before, after, out);
    // Only the renderer's own CSI sequences, carriage returns and line feeds.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto u = static_cast<unsigned char>(out[i]);
        if (u == 0x1B) {
            fuzz_check(i + 1 < out.size() && out[i + 1] == '[');
        } else if (u < 0x20 || u == 0x7F) {
            fuzz_check(u == '\r' || u == '\n');
        }
    }
    fuzz_check(valid_utf8(out));
    std::string again;
    renderer.render(&after, after, again);
    fuzz_check(again.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    decode(input);
    draw(input);
    return 0;
}
