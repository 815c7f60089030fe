/*
 * Tests the Wayland virtual keyboard from the keymap text it generates up to the requests it
 * sends. The first part compares vk_keymap's output with golden text and compiles it with
 * xkbcommon, to see that each table entry really types its character. The middle part checks which
 * characters need a key of their own and where a text is cut when it needs more than 45 of them.
 * The rest drives a WaylandVirtualKeyboard over a fake wire that writes every request to a shared
 * log, while sleeps are recorded by the fake host, so order, times, pauses and failures can be
 * compared exactly.
 */
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <functional>

#include "fake_host.hpp"
#include "fake_vk_wire.hpp"
#include "xkbtype/wayland_vk.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;
using testing::FakeVkWire;
using testing::VkLog;

// --- keymap text --------------------------------------------------------------

const std::string kKeymapHead = R"(xkb_keymap {
xkb_keycodes "parlox" {
minimum = 8;
maximum = 108;
<K22> = 22;
<K37> = 37;
<K105> = 105;
<K50> = 50;
<K64> = 64;
<K108> = 108;
<K36> = 36;
<K23> = 23;
<K10> = 10;
<K11> = 11;
<K12> = 12;
<K13> = 13;
<K14> = 14;
<K15> = 15;
<K16> = 16;
<K17> = 17;
<K18> = 18;
<K19> = 19;
<K20> = 20;
<K21> = 21;
<K24> = 24;
<K25> = 25;
<K26> = 26;
<K27> = 27;
<K28> = 28;
<K29> = 29;
<K30> = 30;
<K31> = 31;
<K32> = 32;
<K33> = 33;
<K34> = 34;
<K35> = 35;
<K38> = 38;
<K39> = 39;
<K40> = 40;
<K41> = 41;
<K42> = 42;
<K43> = 43;
<K44> = 44;
<K45> = 45;
<K46> = 46;
<K47> = 47;
<K48> = 48;
<K52> = 52;
<K53> = 53;
<K54> = 54;
<K55> = 55;
<K56> = 56;
<K57> = 57;
<K58> = 58;
<K59> = 59;
<K60> = 60;
<K61> = 61;
<K49> = 49;
<K51> = 51;
<K65> = 65;
};
xkb_types "parlox" { include "complete" };
xkb_compatibility "parlox" { include "complete" };
xkb_symbols "parlox" {
key <K22> { [ BackSpace ] };
key <K37> { [ Control_L ] };
key <K105> { [ Control_R ] };
key <K50> { [ Shift_L ] };
key <K64> { [ Alt_L ] };
key <K108> { [ ISO_Level3_Shift ] };
key <K36> { [ Return ] };
key <K23> { [ Tab ] };
modifier_map Shift { <K50> };
modifier_map Mod5 { <K108> };
modifier_map Control { <K37> };
)";

// The symbol lines of the US keys, with `level3` on keys 10, 11 and 12.
std::string us_symbols(const char* k10, const char* k11, const char* k12) {
    // Must be appended to kKeymapHead: the last two closing braces end the xkb_symbols and
    // xkb_keymap blocks opened there. The third symbol of a FOUR_LEVEL key is the one given with
    // ISO_Level3_Shift held, which is where extra characters go. The result is compared as text,
    // so blanks and key order count too.
    return std::string("key <K10> { type=\"FOUR_LEVEL\", [ 1, exclam, ") + k10 + " ] };\n" +
           "key <K11> { type=\"FOUR_LEVEL\", [ 2, at, " + k11 + " ] };\n" +
           "key <K12> { type=\"FOUR_LEVEL\", [ 3, numbersign, " + k12 + " ] };\n" + R"(key <K13> { type="FOUR_LEVEL", [ 4, dollar, NoSymbol ] };
key <K14> { type="FOUR_LEVEL", [ 5, percent, NoSymbol ] };
key <K15> { type="FOUR_LEVEL", [ 6, asciicircum, NoSymbol ] };
key <K16> { type="FOUR_LEVEL", [ 7, ampersand, NoSymbol ] };
key <K17> { type="FOUR_LEVEL", [ 8, asterisk, NoSymbol ] };
key <K18> { type="FOUR_LEVEL", [ 9, parenleft, NoSymbol ] };
key <K19> { type="FOUR_LEVEL", [ 0, parenright, NoSymbol ] };
key <K20> { type="FOUR_LEVEL", [ minus, underscore, NoSymbol ] };
key <K21> { type="FOUR_LEVEL", [ equal, plus, NoSymbol ] };
key <K24> { type="FOUR_LEVEL", [ q, Q, NoSymbol ] };
key <K25> { type="FOUR_LEVEL", [ w, W, NoSymbol ] };
key <K26> { type="FOUR_LEVEL", [ e, E, NoSymbol ] };
key <K27> { type="FOUR_LEVEL", [ r, R, NoSymbol ] };
key <K28> { type="FOUR_LEVEL", [ t, T, NoSymbol ] };
key <K29> { type="FOUR_LEVEL", [ y, Y, NoSymbol ] };
key <K30> { type="FOUR_LEVEL", [ u, U, NoSymbol ] };
key <K31> { type="FOUR_LEVEL", [ i, I, NoSymbol ] };
key <K32> { type="FOUR_LEVEL", [ o, O, NoSymbol ] };
key <K33> { type="FOUR_LEVEL", [ p, P, NoSymbol ] };
key <K34> { type="FOUR_LEVEL", [ bracketleft, braceleft, NoSymbol ] };
key <K35> { type="FOUR_LEVEL", [ bracketright, braceright, NoSymbol ] };
key <K38> { type="FOUR_LEVEL", [ a, A, NoSymbol ] };
key <K39> { type="FOUR_LEVEL", [ s, S, NoSymbol ] };
key <K40> { type="FOUR_LEVEL", [ d, D, NoSymbol ] };
key <K41> { type="FOUR_LEVEL", [ f, F, NoSymbol ] };
key <K42> { type="FOUR_LEVEL", [ g, G, NoSymbol ] };
key <K43> { type="FOUR_LEVEL", [ h, H, NoSymbol ] };
key <K44> { type="FOUR_LEVEL", [ j, J, NoSymbol ] };
key <K45> { type="FOUR_LEVEL", [ k, K, NoSymbol ] };
key <K46> { type="FOUR_LEVEL", [ l, L, NoSymbol ] };
key <K47> { type="FOUR_LEVEL", [ semicolon, colon, NoSymbol ] };
key <K48> { type="FOUR_LEVEL", [ apostrophe, quotedbl, NoSymbol ] };
key <K52> { type="FOUR_LEVEL", [ z, Z, NoSymbol ] };
key <K53> { type="FOUR_LEVEL", [ x, X, NoSymbol ] };
key <K54> { type="FOUR_LEVEL", [ c, C, NoSymbol ] };
key <K55> { type="FOUR_LEVEL", [ v, V, NoSymbol ] };
key <K56> { type="FOUR_LEVEL", [ b, B, NoSymbol ] };
key <K57> { type="FOUR_LEVEL", [ n, N, NoSymbol ] };
key <K58> { type="FOUR_LEVEL", [ m, M, NoSymbol ] };
key <K59> { type="FOUR_LEVEL", [ comma, less, NoSymbol ] };
key <K60> { type="FOUR_LEVEL", [ period, greater, NoSymbol ] };
key <K61> { type="FOUR_LEVEL", [ slash, question, NoSymbol ] };
key <K49> { type="FOUR_LEVEL", [ grave, asciitilde, NoSymbol ] };
key <K51> { type="FOUR_LEVEL", [ backslash, bar, NoSymbol ] };
key <K65> { type="FOUR_LEVEL", [ space, space, NoSymbol ] };
};
};
)";
}

// Owns an xkbcommon context and the keymap compiled in it, for as long as a test asks what its
// keys type.
struct XkbKeymap {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Stays null when xkbcommon refuses the text, so a test has to check it before calling
    // typed().
    xkb_keymap* keymap = nullptr;
    explicit XkbKeymap(const std::string& text) {
        keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    ~XkbKeymap() {
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
    // The character key `keycode` gives with `mods` held, as a client sees it.
    char32_t typed(std::uint32_t keycode, std::uint32_t mods) const {
        // A new state for each call, so no modifier carries over from one lookup to the next.
        xkb_state* state = xkb_state_new(keymap);
        // Only the held modifiers are set; the latched and locked ones and the layout groups stay
        // 0.
        xkb_state_update_mask(state, mods, 0, 0, 0, 0, 0);
        auto c = static_cast<char32_t>(xkb_state_key_get_utf32(state, keycode));
        xkb_state_unref(state);
        return c;
    }
};

struct KeymapCase {
    std::string name;
    // Extras take the third level of the keys in the order given, starting at keycode 10: the
    // first goes on 10, the second on 11.
    std::vector<char32_t> extras;
    std::string golden;
};

class VkKeymapText : public ::testing::TestWithParam<KeymapCase> {};

TEST_P(VkKeymapText, MatchesTheGoldenAndCompilesToWhatTheTableSays) {
    const auto& c = GetParam();
    auto keymap = vk_keymap(c.extras);
    EXPECT_EQ(keymap.text, c.golden);

    XkbKeymap compiled(keymap.text);
    ASSERT_NE(compiled.keymap, nullptr) << "xkbcommon refused the keymap";
    // Every table entry types its character with the entry's modifiers.
    const std::uint32_t masks[] = {0, 1, 128, 0};
    // The level's numeric value picks the mask: 1 is the Shift bit and 128 the Mod5 bit. For Ω on
    // the third level of keycode 10, the compiled keymap is asked for keycode 10 with mask 128 and
    // must give Ω back.
    for (const auto& [ch, key] : keymap.keys) {
        // Fixed keys are left out because their table character is not always what the key gives:
        // U'\n' is on keycode 36, and Return yields U'\r'.
        if (key.level == VkLevel::fixed) continue;
        EXPECT_EQ(compiled.typed(key.keycode, masks[static_cast<int>(key.level)]), ch)
            << "U+" << std::hex << static_cast<std::uint32_t>(ch);
    }
    // The sizes add up only if no extra replaced a base key or was dropped.
    EXPECT_EQ(keymap.keys.size(), vk_base_keys().size() + c.extras.size());
    EXPECT_EQ(compiled.typed(36, 0), U'\r');  // Return
}

INSTANTIATE_TEST_SUITE_P(
    Extras, VkKeymapText,
    ::testing::Values(KeymapCase{"none", {}, kKeymapHead + us_symbols("NoSymbol", "NoSymbol", "NoSymbol")},
                      KeymapCase{"omega_pi_euro", {U'Ω', U'π', U'€'},
                                 kKeymapHead + us_symbols("Greek_OMEGA", "Greek_pi", "EuroSign")}),
    [](const auto& info) { return info.param.name; });

TEST(VkBaseKeys, UsSymbolsOnTheirLevelsFirstEntryWinning) {
    const auto& keys = vk_base_keys();
    EXPECT_EQ(keys.at(U'a'), (VkKey{38, VkLevel::plain}));
    EXPECT_EQ(keys.at(U'A'), (VkKey{38, VkLevel::shift}));
    EXPECT_EQ(keys.at(U'~'), (VkKey{49, VkLevel::shift}));
    // Key 65 has space on both its plain and its shifted level; the plain entry comes first and is
    // the one kept, so a space needs no modifier.
    EXPECT_EQ(keys.at(U' '), (VkKey{65, VkLevel::plain}));
    EXPECT_EQ(keys.at(U'\t'), (VkKey{23, VkLevel::fixed}));
    EXPECT_EQ(keys.at(U'\n'), (VkKey{36, VkLevel::fixed}));
    // A carriage return has no base key, which is why it takes an extra key like any other
    // character outside the table.
    EXPECT_FALSE(keys.contains(U'\r'));
}

// --- what a text needs, and its chunks ----------------------------------------

// "e1".."e50": fifty distinct Greek and Cyrillic letters outside the US set.
std::u32string extras_alphabet() {
    std::u32string s;
    // U+03B1 to U+03C9 are 25 code points, 24 without the final sigma.
    for (char32_t c = U'α'; c <= U'ω'; ++c)
        if (c != U'ς') s += c;
    // The length of the string ends this loop, not the character: 26 Cyrillic letters from U+0430
    // fill it up to fifty. All letters here take two bytes in UTF-8, which the offsets below rely
    // on.
    for (char32_t c = U'а'; s.size() < 50; ++c) s += c;
    return s;
}

// Encodes code points up to U+FFFF in one to three bytes, which covers the characters used in
// these tests.
std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Ω is U+03A9: the upper bits 0x0e give 0xce and the lower six, 0x29, give 0xa9.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            // € is U+20AC: it splits into 0x2, 0x02 and 0x2c, which give the bytes e2 82 ac.
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

TEST(VkNeededChars, DistinctNonBaseCharactersWithKeysymsInFirstOrder) {
    // Tab, LF, US characters and U+FDD0 (no keysym) need no pool key; CR does.
    EXPECT_EQ(vk_needed_chars(utf8(U"aΩ\tb\nπΩ\uFDD0\r€x")), (std::vector<char32_t>{U'Ω', U'π', U'\r', U'€'}));
    EXPECT_TRUE(vk_needed_chars("plain ASCII, with Shift: ?!\n").empty());
}

TEST(VkChunks, CutBeforeThe46thDistinctExtraOnly) {
    auto alphabet = extras_alphabet();
    auto first45 = alphabet.substr(0, 45);
    // Repeats and ASCII stay in the chunk; the 46th new extra opens the next.
    auto text = utf8(first45) + "ab " + utf8(alphabet.substr(0, 3)) + utf8(alphabet.substr(45, 1)) + "z" +
                utf8(alphabet.substr(0, 1));
    auto chunks = vk_chunks(text);
    ASSERT_EQ(chunks.size(), 2u);
    // 45 letters are 90 bytes, "ab " adds 3 and the three repeated letters 6, so the cut is at
    // byte 99, just before the 46th letter.
    std::size_t cut = utf8(first45).size() + 3 + utf8(alphabet.substr(0, 3)).size();
    EXPECT_EQ(chunks[0], (VkChunk{0, cut, {first45.begin(), first45.end()}}));
    // Each chunk collects its extras anew, so the first letter is listed again here although the
    // first chunk had it, and in order of appearance it follows the 46th.
    EXPECT_EQ(chunks[1], (VkChunk{cut, text.size(), {alphabet[45], alphabet[0]}}));
    // A text without extras still makes one chunk, with an empty list.
    EXPECT_EQ(vk_chunks("abc"), (std::vector<VkChunk>{{0, 3, {}}}));
}

// --- the keyboard over the request log ------------------------------------------

struct Fixture {
    // Shared with the fake wire, which the keyboard takes over, so the test can still read the
    // requests and set failures afterwards.
    std::shared_ptr<VkLog> log = std::make_shared<VkLog>();
    testing::FakeHost fake;
    std::vector<std::chrono::nanoseconds> slept;
    // Declared last and so destroyed first, while the log, the fake host and the list of pauses
    // still exist.
    std::unique_ptr<WaylandVirtualKeyboard> keyboard;

    // The sleep callback writes to `slept` through `this`, so a fixture has to stay where it was
    // constructed. Pauses are noted there instead of being waited for.
    explicit Fixture(std::chrono::nanoseconds delay = 0ms) {
        *fake.on_sleep = [this](std::chrono::nanoseconds d) { slept.push_back(d); };
        keyboard = std::make_unique<WaylandVirtualKeyboard>(std::make_unique<FakeVkWire>(log), fake.host(), delay);
    }
    Result<TypeOutcome> type(const std::string& text, StopCheck stop = {}) { return keyboard->type_text(text, stop); }
};

using Requests = std::vector<std::string>;

struct LogCase {
    std::string name;
    std::chrono::nanoseconds delay;
    std::function<void(Fixture&)> run;
    // Apart from '*' the letter is handed to VkLog::only, so the timing cases also use '+' for key
    // presses and '-' for releases.
    char kind;  // which requests are compared: 'k' keymaps only, '*' all
    Requests expected;
};

class VkRequestLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(VkRequestLog, SendsWhatTheTextNeeds) {
    const auto& c = GetParam();
    Fixture f(c.delay);
    c.run(f);
    EXPECT_EQ(c.kind == '*' ? f.log->requests : f.log->only(c.kind), c.expected);
    // The message is only evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(f.log->fd_problems.empty()) << f.log->fd_problems.front();
}

// A failed ASSERT returns from this helper only; the calling test goes on. A typing run that was
// stopped early counts as a failure too.
void ok(Result<TypeOutcome> r) {
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_TRUE(r->completed);
}

// Builds the log line expected for an upload: the xkbcommon names of the extras in key order, such
// as "keymap Greek_OMEGA", or "keymap -" when there are none.
std::string keymap_line(std::u32string_view extras) {
    std::string line = "keymap";
    for (char32_t c : extras) {
        char name[64];
        xkb_keysym_get_name(xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)), name, sizeof name);
        line += std::string(" ") + name;
    }
    return extras.empty() ? "keymap -" : line;
}

// "+30@0" is key 30 going down at time 0 and "-30@0" its release. These codes are 8 below the
// keycodes in the keymap text: `a` is 38 there and 30 here, and the first extra, on 10, is sent as
// 2. In "mods", 1 is Shift, 4 Control and 128 Mod5. Times advance per key event by the delay cut
// to whole milliseconds: with 3700us, `b` goes down two events after `a`, at 2 * 3 = 6, while
// 900us cuts to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VkRequestLog,
    ::testing::Values(
        LogCase{"ascii_after_a_fresh_start_uploads_no_extras", 0ms, [](Fixture& f) { ok(f.type("aB\t\n")); }, '*',
                {"keymap -", "+30@0", "-30@0", "mods 1", "+48@0", "-48@0", "mods 0", "+15@0", "-15@0", "+28@0",
                 "-28@0"}},
        LogCase{"omega_twice_uploads_once", 0ms,
                [](Fixture& f) {
                    ok(f.type(utf8(U"Ω")));
                    // Ω is already loaded, so no second upload comes before it, and `x` goes out
                    // without modifiers.
                    ok(f.type(utf8(U"xΩ")));
                },
                '*', {"keymap Greek_OMEGA", "mods 128", "+2@0", "-2@0", "mods 0", "+45@0", "-45@0", "mods 128",
                      "+2@0", "-2@0", "mods 0"}},
        LogCase{"new_characters_join_the_loaded_ones", 0ms,
                [](Fixture& f) {
                    ok(f.type(utf8(U"Ω")));
                    ok(f.type(utf8(U"π")));
                    // Both characters are loaded by now, so this text adds no third keymap line.
                    ok(f.type(utf8(U"Ωπ")));
                },
                'k', {"keymap Greek_OMEGA", "keymap Greek_OMEGA Greek_pi"}},
        LogCase{"the_46th_character_evicts_the_oldest_unneeded", 0ms,
                [](Fixture& f) {
                    auto a = extras_alphabet();
                    // Fills all 45 places, so that the next new character can only get in by
                    // pushing one out.
                    ok(f.type(utf8(a.substr(0, 45))));
                    // Needs the first one again: the second goes instead.
                    ok(f.type(utf8(a.substr(0, 1)) + utf8(a.substr(45, 1))));
                    // The first letter stays because the text needs it, letters 3 to 45 stay, and
                    // the 46th comes last: 1 + 43 + 1 = 45 again.
                    auto expected = a.substr(0, 1) + a.substr(2, 43) + a.substr(45, 1);
                    EXPECT_EQ(f.keyboard->loaded_chars(), std::vector<char32_t>(expected.begin(), expected.end()));
                },
                'k',
                {keymap_line(extras_alphabet().substr(0, 45)),
                 keymap_line(extras_alphabet().substr(0, 1) + extras_alphabet().substr(2, 43) +
                             extras_alphabet().substr(45, 1))}},
        LogCase{"46_extras_type_in_two_chunks_and_leave_none_loaded", 0ms,
                [](Fixture& f) {
                    // With one extra too many for a single keymap, the text goes out under two
                    // keymaps, of 45 extras and of 1. Afterwards the keyboard counts nothing as
                    // loaded, unlike after a text that fits in one.
                    ok(f.type(utf8(extras_alphabet().substr(0, 46))));
                    EXPECT_FALSE(f.keyboard->keymap_loaded());
                    EXPECT_TRUE(f.keyboard->loaded_chars().empty());
                    // The next text uploads again, with keys for all it needs,
                    // even those the last chunk had.
                    ok(f.type(utf8(extras_alphabet().substr(45, 1))));
                    // Here the keymap counts as loaded again, so Ω joins the letter typed before
                    // it instead of replacing it.
                    ok(f.type(utf8(U"Ω")));
                },
                'k',
                {keymap_line(extras_alphabet().substr(0, 45)), keymap_line(extras_alphabet().substr(45, 1)),
                 keymap_line(extras_alphabet().substr(45, 1)), keymap_line(extras_alphabet().substr(45, 1) + U"Ω")}},
        LogCase{"times_step_by_the_delay_in_whole_ms", 3700us, [](Fixture& f) { ok(f.type("ab")); }, '+',
                {"+30@0", "+48@6"}},
        LogCase{"times_stay_equal_under_1_ms", 900us, [](Fixture& f) { ok(f.type("ab")); }, '-', {"-30@0", "-48@0"}},
        LogCase{"control_v_chord", 0ms,
                [](Fixture& f) {
                    // Left Ctrl and V. The modifier key is not sent as a key event but as the mask
                    // 4 around the V.
                    const std::uint16_t chord[] = {29, 47};
                    ASSERT_TRUE(f.keyboard->send_chord(chord));
                },
                '*', {"keymap -", "mods 4", "+47@0", "-47@0", "mods 0"}},
        LogCase{"shift_chord_and_plain_keys", 0ms,
                [](Fixture& f) {
                    // Right Shift and right Ctrl count like the left ones and merge into the mask
                    // 1 + 4 = 5. The other two keys go down in the order given and come up in
                    // reverse.
                    const std::uint16_t chord[] = {54, 97, 30, 37};
                    ASSERT_TRUE(f.keyboard->send_chord(chord));
                    // Without a modifier no "mods" request is sent, and the keymap from the first
                    // chord is still good.
                    const std::uint16_t plain[] = {15};
                    ASSERT_TRUE(f.keyboard->send_chord(plain));
                },
                '*', {"keymap -", "mods 5", "+30@0", "+37@0", "-37@0", "-30@0", "mods 0", "+15@0", "-15@0"}},
        LogCase{"backspaces_after_the_base_keymap", 0ms,
                [](Fixture& f) {
                    ASSERT_TRUE(f.keyboard->backspace(2));
                    // Zero backspaces add nothing to the log.
                    ASSERT_TRUE(f.keyboard->backspace(0));
                },
                '*', {"keymap -", "+14@0", "-14@0", "+14@0", "-14@0"}},
        LogCase{"empty_text_sends_nothing", 0ms, [](Fixture& f) { ok(f.type("")); }, '*', {}},
        LogCase{"carriage_return_types_as_return_and_fdd0_is_skipped", 0ms,
                [](Fixture& f) { ok(f.type(utf8(U"a\r\uFDD0b"))); }, '*',
                {"keymap Return", "+30@0", "-30@0", "mods 128", "+2@0", "-2@0", "mods 0", "+48@0", "-48@0"}}),
    [](const auto& info) { return info.param.name; });

TEST(VkKeyboard, PausesTheDelayAfterEveryEventAnd20msAfterAnUpload) {
    Fixture f(2ms);
    ok(f.type("A"));
    // The 20ms follow the keymap upload. `A` then takes four events, each followed by 2ms: Shift
    // on, key down, key up, Shift off.
    EXPECT_EQ(f.slept, (std::vector<std::chrono::nanoseconds>{20ms, 2ms, 2ms, 2ms, 2ms}));
    EXPECT_EQ(f.log->round_trips, 1);
}

TEST(VkKeyboard, StopsAtTheByteOffsetOfTheFirstCharacterNotSent) {
    struct Case {
        std::string text;
        // The byte offset from which the stop check says yes; it must also be the offset reported,
        // so it has to fall on the start of a character.
        std::size_t stop_at;
        std::size_t keys_sent;
    };
    auto long_text = utf8(extras_alphabet().substr(0, 46)) + "x";
    // In "aΩb" the `b` starts at byte 1 + 2 = 3, after two characters of two key events each. The
    // long text has 46 letters of two bytes and two events each, so 92 is both its offset and its
    // key count.
    for (const auto& c : {Case{utf8(U"aΩb"), 3, 4}, Case{"ab", 0, 0},
                          // in the second chunk of the chunked path
                          Case{long_text, utf8(extras_alphabet().substr(0, 46)).size(), 92}}) {
        Fixture f;
        // Says yes at any later offset too, so a check made too late would still stop the typing
        // but report the wrong offset.
        auto r = f.type(c.text, [&](std::size_t offset) { return offset >= c.stop_at; });
        ASSERT_TRUE(r) << r.error().full_text();
        EXPECT_EQ(*r, TypeOutcome::stopped(c.stop_at)) << c.text;
        EXPECT_EQ(f.log->only('+').size() + f.log->only('-').size(), c.keys_sent) << c.text;
    }
}

TEST(VkKeyboard, FailuresNameTheirStepAndKeepThePreviousKeymap) {
    struct Case {
        std::string name;
        int fail_flush;
        int fail_round_trip;
        std::string error;
        // Requests logged by the second text up to the failure: the keymap alone, then also the
        // Mod5 mask, then also the key press.
        std::size_t requests;
    };
    // "a" takes flushes 1 to 3 (upload, down, up) and round trip 1; the
    // upload of π is flush 4 and round trip 2, its Mod5 flush 5.
    for (const auto& c : {Case{"upload flush", 4, 0, "flush after keymap upload: broken pipe", 1},
                          Case{"upload round trip", 0, 2,
                               "roundtrip after keymap upload: the compositor did not answer within 2 s", 1},
                          Case{"modifiers", 5, 0, "flush after modifiers: broken pipe", 2},
                          Case{"key event", 6, 0, "flush after key event: broken pipe", 3}}) {
        Fixture f;
        ok(f.type("a"));
        // Clears only the logged requests; the flush and round trip counts go on from the first
        // text, which is why the failing numbers start at 4 and 2.
        f.log->requests.clear();
        f.log->fail_flush = c.fail_flush;
        f.log->fail_round_trip = c.fail_round_trip;
        auto r = f.type(utf8(U"π"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().full_text(), c.error) << c.name;
        EXPECT_EQ(f.log->requests.size(), c.requests) << c.name;
        // A failed upload changes nothing: the next text asks for π again.
        if (c.requests == 1) {
            EXPECT_TRUE(f.keyboard->loaded_chars().empty()) << c.name;
            f.log->requests.clear();
            // The failing number has been passed by now, so the same fixture can type π without
            // another failure.
            ok(f.type(utf8(U"π")));
            EXPECT_EQ(f.log->only('k'), Requests{"keymap Greek_pi"}) << c.name;
        }
    }
}

}  // namespace
}  // namespace xkbtype
