/*
 * Feeds terminal input bytes to a decoder and checks the key, mouse, focus and paste events that
 * come out. Time is passed in as a value with each feed and settle, so delays are exact and no
 * test sleeps. A table drives run() through reads, pauses and a final settle; the later tests call
 * the decoder directly to check deadlines and pastes that are unfinished, oversized or hold
 * invalid bytes.
 */
#include <gtest/gtest.h>

#include "tuikit/decoder.hpp"

namespace tuikit {

// Readable failures: events by name, not as bytes.
void PrintTo(const Event& event, std::ostream* os) { *os << describe(event); }

namespace {

using namespace std::chrono_literals;
using Clock = Decoder::Clock;

KeyEvent key(KeyCode code, KeyModifiers mods = {}) {
    KeyEvent k;
    k.code = code;
    k.modifiers = mods;
    return k;
}
KeyEvent ch(char32_t c, KeyModifiers mods = {}) {
    KeyEvent k = key(KeyCode::Char, mods);
    k.ch = c;
    return k;
}
KeyEvent fn(std::uint8_t n) {
    KeyEvent k = key(KeyCode::Function);
    k.function = n;
    return k;
}
KeyEvent with_kind(KeyEvent k, KeyKind kind) {
    k.kind = kind;
    return k;
}
// The flags are positional: Shift, Ctrl, Alt. KeyModifiers{true, true, false} in the table is
// therefore Ctrl+Shift.
constexpr KeyModifiers shift{true, false, false};
constexpr KeyModifiers ctrl{false, true, false};
constexpr KeyModifiers alt{false, false, true};

// One read: its bytes and how long after the previous read it came.
struct Read {
    std::string bytes;
    std::chrono::milliseconds after = 0ms;
};

struct Case {
    const char* name;
    std::vector<Read> reads;
    std::vector<Event> events;
    // How long after the last read the decoder is asked to settle.
    std::chrono::milliseconds settle_after = 100ms;
};

// Plays the reads on a made-up clock, each one its own delay after the one before, then settles
// once after the last. Events from all the calls gather in one list, so their order is checked
// too.
std::vector<Event> run(const Case& c) {
    Decoder decoder;
    std::vector<Event> out;
    auto now = Clock::time_point{} + 1h;
    for (const Read& r : c.reads) {
        now += r.after;
        // Nothing settles between reads, so feed itself must notice that a wait has run out. In
        // "ESC, 30 ms, then q" it has to report Esc before it looks at the q; after 10 ms the same
        // bytes are Alt+q.
        decoder.feed(r.bytes, now, out);
    }
    // The default of 100 ms is past the 25 ms wait for a lone ESC. Two cases set 25 and 24 ms to
    // pin both sides of that limit.
    decoder.settle(now + c.settle_after, out);
    return out;
}

TEST(Decoder, BytesSplitsAndDelaysBecomeEvents) {
    // The pasted text holds an arrow sequence, an Alt key and a Ctrl+c byte, all of which must
    // arrive as text and not as keys. The literal is split because "e" is a hex digit and would be
    // read as part of \x03.
    const std::string pasted = "dw\x1b[A\x1bq\x03" "end";
    // The modifier parameter is 1 plus a sum of Shift 1, Alt 2 and Ctrl 4, so 5 is Ctrl and 6 is
    // Ctrl+Shift. After a colon, 2 means repeat and 3 release. Mouse reports count from 1 and
    // events from 0, so 10;5 becomes 9, 4. An X10 report carries three bytes after its M, which
    // must go with it or they would look like typed keys. Sequences with no event of their own are
    // followed by a plain key in several cases, to show where swallowing stops.
    const Case cases[] = {
        {"CSI up", {{"\x1b[A"}}, {key(KeyCode::Up)}},
        {"SS3 up", {{"\x1bOA"}}, {key(KeyCode::Up)}},
        {"Shift+Left", {{"\x1b[1;2D"}}, {key(KeyCode::Left, shift)}},
        {"Ctrl+Left", {{"\x1b[1;5D"}}, {key(KeyCode::Left, ctrl)}},
        {"Home by tilde", {{"\x1b[1~"}}, {key(KeyCode::Home)}},
        {"Home by H", {{"\x1b[H"}}, {key(KeyCode::Home)}},
        {"End by tilde", {{"\x1b[4~"}}, {key(KeyCode::End)}},
        {"End by F", {{"\x1b[F"}}, {key(KeyCode::End)}},
        {"Page up", {{"\x1b[5~"}}, {key(KeyCode::PageUp)}},
        {"Page down", {{"\x1b[6~"}}, {key(KeyCode::PageDown)}},
        {"Delete", {{"\x1b[3~"}}, {key(KeyCode::Delete)}},
        {"Insert", {{"\x1b[2~"}}, {key(KeyCode::Insert)}},
        {"BackTab", {{"\x1b[Z"}}, {key(KeyCode::BackTab, shift)}},
        {"F1 by SS3", {{"\x1bOP"}}, {fn(1)}},
        {"F5", {{"\x1b[15~"}}, {fn(5)}},
        {"Enter", {{"\r"}}, {key(KeyCode::Enter)}},
        {"Tab", {{"\t"}}, {key(KeyCode::Tab)}},
        {"DEL", {{"\x7f"}}, {key(KeyCode::Backspace)}},
        {"BS", {{"\x08"}}, {key(KeyCode::Backspace)}},
        {"Ctrl+c", {{"\x03"}}, {ch(U'c', ctrl)}},
        {"Ctrl+space", {{std::string(1, '\0')}}, {ch(U' ', ctrl)}},
        {"Ctrl+z", {{"\x1a"}}, {ch(U'z', ctrl)}},
        {"Alt+q", {{"\x1bq"}}, {ch(U'q', alt)}},
        {"Alt+q in two reads", {{"\x1b"}, {"q", 10ms}}, {ch(U'q', alt)}},
        {"lone ESC", {{"\x1b"}}, {key(KeyCode::Esc)}, 25ms},
        {"lone ESC not yet", {{"\x1b"}}, {}, 24ms},
        {"ESC then [A within 25 ms", {{"\x1b"}, {"[A", 20ms}}, {key(KeyCode::Up)}},
        {"ESC, 30 ms, then q", {{"\x1b"}, {"q", 30ms}}, {key(KeyCode::Esc), ch(U'q')}},
        {"two ESC bytes", {{"\x1b\x1b"}}, {key(KeyCode::Esc), key(KeyCode::Esc)}},
        {"é split", {{"\xC3"}, {"\xA9", 5ms}}, {ch(U'é')}},
        {"中 split", {{"\xE4"}, {"\xB8\xAD", 5ms}}, {ch(U'中')}},
        {"stray 0xFF", {{"a\xFF" "b"}}, {ch(U'a'), ch(U'b')}},
        {"broken sequence", {{"\xE4\xB8" "x"}}, {ch(U'x')}},
        {"overlong", {{"\xC0\xAF" "y"}}, {ch(U'y')}},
        {"CSI u Ctrl+a", {{"\x1b[97;5u"}}, {ch(U'a', ctrl)}},
        {"CSI u Esc", {{"\x1b[27u"}}, {key(KeyCode::Esc)}},
        {"CSI u release", {{"\x1b[97;1:3u"}}, {with_kind(ch(U'a'), KeyKind::Release)}},
        {"CSI u repeat", {{"\x1b[97;1:2u"}}, {with_kind(ch(U'a'), KeyKind::Repeat)}},
        {"CSI u Ctrl+Shift+c", {{"\x1b[99;6u"}}, {ch(U'C', KeyModifiers{true, true, false})}},
        {"CSI u functional key", {{"\x1b[57399u"}}, {}},
        {"Up released", {{"\x1b[1;1:3A"}}, {with_kind(key(KeyCode::Up), KeyKind::Release)}},
        {"bracketed paste", {{"\x1b[200~" + pasted + "\x1b[201~"}}, {PasteEvent{pasted}}},
        {"paste in pieces", {{"\x1b[200~ab"}, {"c\x1b[20", 5ms}, {"1~x", 5ms}}, {PasteEvent{"abc"}, ch(U'x')}},
        {"SGR mouse", {{"\x1b[<0;10;5M"}}, {MouseEvent{MouseKind::Press, MouseButton::Left, 9, 4, {}}}},
        {"SGR mouse release", {{"\x1b[<0;10;5m"}}, {MouseEvent{MouseKind::Release, MouseButton::Left, 9, 4, {}}}},
        {"SGR wheel", {{"\x1b[<65;1;1M"}}, {MouseEvent{MouseKind::ScrollDown, MouseButton::None, 0, 0, {}}}},
        {"focus in", {{"\x1b[I"}}, {FocusEvent{true}}},
        {"focus out", {{"\x1b[O"}}, {FocusEvent{false}}},
        {"unknown CSI swallowed", {{"\x1b[?99z"}}, {}},
        {"unknown CSI then a key", {{"\x1b[?99zk"}}, {ch(U'k')}},
        {"device attributes answer", {{"\x1b[?62;22c"}}, {}},
        {"OSC answer swallowed", {{"\x1b]11;rgb:0000/0000/0000\x07z"}}, {ch(U'z')}},
        {"OSC ended by ST", {{"\x1b]10;rgb:ffff/ffff/ffff\x1b\\z"}}, {ch(U'z')}},
        {"over-long CSI swallowed whole", {{"\x1b[" + std::string(300, '1') + "~q"}}, {ch(U'q')}},
        {"X10 mouse report swallowed", {{"\x1b[M !!w"}}, {ch(U'w')}},
        {"Alt+[ alone", {{"\x1b["}}, {ch(U'[', alt)}},
        {"cut CSI dropped", {{"\x1b[1;"}}, {}},
        {"Alt+Enter", {{"\x1b\r"}}, {key(KeyCode::Enter, alt)}},
        {"Alt+é", {{"\x1b\xC3\xA9"}}, {ch(U'é', alt)}},
        {"Ctrl+Delete", {{"\x1b[3;5~"}}, {key(KeyCode::Delete, ctrl)}},
        {"F12", {{"\x1b[24~"}}, {fn(12)}},
        {"keypad Enter", {{"\x1bOM"}}, {key(KeyCode::Enter)}},
        {"C0 inside CSI", {{"\x1b[1\x03"}}, {ch(U'c', ctrl)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c), c.events) << c.name;
    }
}

TEST(Decoder, DeadlineFollowsTheUnfinishedSequence) {
    Decoder decoder;
    std::vector<Event> out;
    const auto t0 = Clock::time_point{} + 1h;
    EXPECT_FALSE(decoder.deadline());
    decoder.feed("a", t0, out);
    // A plain key is complete at once, so there is nothing to wait for and no deadline.
    EXPECT_FALSE(decoder.deadline());
    decoder.feed("\x1b", t0, out);
    ASSERT_TRUE(decoder.deadline());
    EXPECT_EQ(*decoder.deadline(), t0 + 25ms);
    // These bytes turn the pending ESC into the start of a paste. The short wait gives way to the
    // paste's own, counted from this read at 1 ms and not from the ESC at t0.
    decoder.feed("[200~x", t0 + 1ms, out);
    ASSERT_TRUE(decoder.deadline());
    EXPECT_EQ(*decoder.deadline(), t0 + 1ms + Decoder::paste_wait);
}

TEST(Decoder, APasteWithoutItsEndIsStillAPasteNeverKeys) {
    Decoder decoder;
    std::vector<Event> out;
    const auto t0 = Clock::time_point{} + 1h;
    decoder.feed("\x1b[200~qq", t0, out);
    // One second is far beyond the wait for an ESC but still within the paste's, so nothing may
    // come out yet.
    decoder.settle(t0 + 1s, out);
    EXPECT_TRUE(out.empty());
    // At exactly paste_wait the text gathered so far is delivered as a paste, and the decoder goes
    // back to reading keys, as the next q shows.
    decoder.settle(t0 + Decoder::paste_wait, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Event{PasteEvent{"qq"}});
    decoder.feed("q", t0 + 3s, out);
    EXPECT_EQ(out.back(), Event{ch(U'q')});
}

TEST(Decoder, AHugePasteKeepsItsLimitAndEnds) {
    Decoder decoder;
    std::vector<Event> out;
    const auto t0 = Clock::time_point{} + 1h;
    decoder.feed("\x1b[200~", t0, out);
    const std::string chunk(64 * 1024, 'x');
    // 20 chunks of 64 KiB make 1,310,720 bytes, more than the limit. The surplus is dropped, but
    // the end marker must still be recognised, or the k after it would be lost in the paste.
    for (int i = 0; i < 20; ++i) decoder.feed(chunk, t0, out);
    decoder.feed("\x1b[201~k", t0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<PasteEvent>(out[0]).text.size(), Decoder::paste_limit);
    EXPECT_EQ(out[1], Event{ch(U'k')});
}

TEST(Decoder, PastedTextKeepsOnlyValidUtf8) {
    Decoder decoder;
    std::vector<Event> out;
    // The stray 0xFF is dropped without harming its neighbours, while the three bytes of 中 pass
    // whole.
    decoder.feed("\x1b[200~a\xFF" "b\xE4\xB8\xAD\x1b[201~", Clock::time_point{} + 1h, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<PasteEvent>(out[0]).text, "ab中");
}

}  // namespace
}  // namespace tuikit
