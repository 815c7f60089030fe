// Characters per second typed through the Wayland virtual keyboard into the
// Wayland test client under headless sway, the keymap uploads it took and
// their time. Not a test:
//   cmake --build build --target wayland_typing_bench && build/tests/typing/wayland_typing_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "desktop.hpp"
#include "support/sway.hpp"
#include "support/wayland_window.hpp"
#include "xkbtype/wayland_vk.hpp"

using namespace parlox::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the keymap uploads and times each from its request to the end of the
// round trip after it.
class TimedWire : public xkbtype::VkWire {
public:
    explicit TimedWire(std::unique_ptr<xkbtype::VkWire> inner) : inner_(std::move(inner)) {}
    int uploads = 0;
    Clock::duration upload_time{};

    void keymap(int fd, std::uint32_t size) override {
        ++uploads;
        // Taken before the request is passed on, so the measured time includes sending it.
        upload_start_ = Clock::now();
        inner_->keymap(fd, size);
    }
    void key(std::uint32_t time, std::uint32_t code, bool pressed) override { inner_->key(time, code, pressed); }
    void modifiers(std::uint32_t d, std::uint32_t la, std::uint32_t lo, std::uint32_t g) override {
        inner_->modifiers(d, la, lo, g);
    }
    xkbtype::Status flush() override { return inner_->flush(); }
    xkbtype::Status round_trip() override {
        auto s = inner_->round_trip();
        // Only a round trip that follows an upload adds time; clearing the start afterwards keeps
        // later round trips, which carry no keymap, out of the sum.
        if (upload_start_) upload_time += Clock::now() - *upload_start_;
        upload_start_.reset();
        return s;
    }

private:
    std::unique_ptr<xkbtype::VkWire> inner_;
    // Holds a value only between a keymap request and the end of the next round trip.
    std::optional<Clock::time_point> upload_start_;
};

// Writes the three-byte form only, which fits U+0800 to U+FFFF and so the CJK characters used
// here. U+4E00 becomes e4 b8 80.
void append_utf8(std::string& out, char32_t c) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
}

// 2,000 characters: seven blocks, each repeating its own 45 (the last 30) of
// 300 distinct CJK characters, with spaces and a line feed every 50.
std::string cjk_text(std::size_t& characters) {
    std::string text;
    characters = 0;
    // The index also advances on the turns that write a space or a line feed, so it stays one
    // below the character count when a character is chosen.
    for (std::size_t i = 0; characters < 2000; ++i) {
        ++characters;
        // Tested before the space, so where both 50 and 7 divide the count, as at 350, the line
        // feed wins.
        if (characters % 50 == 0) {
            text += '\n';
            continue;
        }
        if (characters % 7 == 0) {
            text += ' ';
            continue;
        }
        // Maps the position to a seventh of the text: character 286 gives 1995 / 2000, block 0,
        // and character 287 gives 2002 / 2000, block 1.
        std::size_t block = std::min<std::size_t>((characters - 1) * 7 / 2000, 6);
        std::size_t size = block == 6 ? 30 : 45;
        // The blocks do not overlap: six of 45 take offsets 0 to 269, and the last takes 270 to
        // 299, which is U+4F0E to U+4F2B.
        append_utf8(text, U'\u4e00' + static_cast<char32_t>(block * 45 + i % size));
    }
    if (text.back() != '\n') text.back() = '\n';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    HeadlessSway sway;
    auto host = desktop_host({{"WAYLAND_DISPLAY", sway.wayland_display()}});
    auto wire = xkbtype::connect_wayland_wire(host);
    if (!wire) {
        std::fprintf(stderr, "%s\n", wire.error().full_text().c_str());
        return 1;
    }
    auto timed = std::make_unique<TimedWire>(std::move(*wire));
    // Moving the unique_ptr into the keyboard does not move the object, so this reference still
    // reaches the counters while the keyboard owns the wire.
    TimedWire& counts = *timed;
    xkbtype::WaylandVirtualKeyboard keyboard(std::move(timed), host, 0ms);
    // Started after the keyboard exists, because the seat offers a keyboard only from then on.
    WaylandTestClient client(sway.wayland_display());
    client.wait_ready();

    std::size_t characters = 0;
    const auto text = cjk_text(characters);
    std::vector<double> rates, upload_ms;
    for (int run = 0; run < runs; ++run) {
        // The counters run on across calls, so each run clears them before its clock starts.
        counts.uploads = 0;
        counts.upload_time = {};
        auto start = Clock::now();
        auto typed = keyboard.type_text(text, {});
        auto arrived = client.read(text.size(), 60s);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Counts characters, while the read above waits for bytes: a CJK character is one here and
        // three there.
        rates.push_back(static_cast<double>(characters) / seconds);
        upload_ms.push_back(std::chrono::duration<double, std::milli>(counts.upload_time).count() / counts.uploads);
        std::printf("run %d: %.0f chars/s, %d uploads, %.2f ms per upload (+20 ms pause each), %s\n", run + 1,
                    rates.back(), counts.uploads, upload_ms.back(),
                    typed && arrived == text ? "all arrived" : "LOST OR WRONG");
        if (!typed) std::printf("  %s\n", typed.error().full_text().c_str());
    }
    // The two lists are sorted apart, so the median rate and the median upload time may come from
    // different runs.
    std::sort(rates.begin(), rates.end());
    std::sort(upload_ms.begin(), upload_ms.end());
    std::printf("median: %.0f chars/s, %.2f ms per upload (%zu characters)\n", rates[rates.size() / 2],
                upload_ms[upload_ms.size() / 2], characters);
    return 0;
}
