/*
 * Checks how terminal key events become the program's own keys. Small builders make a KeyEvent,
 * translate_key turns it into a Key for one InputMode, and the result is compared with the key
 * expected. One test walks a table of event, mode and key; a second crosses a few events with a
 * list of modes, for keys that mean the same throughout or differ in known modes; the last checks
 * the text key_name gives. That text also serves failure messages, through PrintTo. Only constants
 * are shared, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include "cli/tui/keys.hpp"
#include "tuikit/event.hpp"

namespace parlox::cli::tui {

// gtest finds this by argument-dependent lookup when it prints a Key in a failed EXPECT_EQ. It has
// to stand in the same named namespace as Key: lookup through the argument does not enter the
// unnamed namespace below.
void PrintTo(Key k, std::ostream* os) { *os << key_name(k); }

namespace {

using tuikit::KeyCode;
using tuikit::KeyEvent;
using tuikit::KeyModifiers;

// The three flags are positional: shift, ctrl, alt. The table's KeyModifiers{true, true, false} is
// thus Shift and Ctrl together.
constexpr KeyModifiers none{};
constexpr KeyModifiers shift{true, false, false};
constexpr KeyModifiers ctrl{false, true, false};
constexpr KeyModifiers alt{false, false, true};

// Sets only the code and the modifiers; the other fields of KeyEvent keep their defaults. ch and
// fn start from here and fill in the one field they add.
KeyEvent code(KeyCode c, KeyModifiers m = none) {
    KeyEvent e;
    e.code = c;
    e.modifiers = m;
    return e;
}
// Builds what the terminal reports; key::ch, of the same name, is the translated key on the
// expected side. Letter case is in the character itself, so U'G' comes without the shift flag.
KeyEvent ch(char32_t c, KeyModifiers m = none) {
    KeyEvent e = code(KeyCode::Char, m);
    e.ch = c;
    return e;
}
// The number goes in its own field and not in the code, so fn(5) and fn(1) share
// KeyCode::Function.
KeyEvent fn(std::uint8_t n) {
    KeyEvent e = code(KeyCode::Function);
    e.function = n;
    return e;
}

constexpr InputMode InNormal = InputMode::Normal;
constexpr InputMode InTyping = InputMode::Typing;
constexpr InputMode InDialog = InputMode::DialogOpen;
constexpr InputMode InPicker = InputMode::PickerOpen;
constexpr InputMode InCapture = InputMode::CaptureOpen;
constexpr InputMode InList = InputMode::ListKeys;
constexpr InputMode InProfiles = InputMode::ProfileListKeys;
// Kept by hand: a mode missing here is skipped by the test that loops over the modes, with no
// failure to show it.
constexpr InputMode all_modes[] = {InNormal, InTyping, InDialog, InPicker, InCapture, InList, InProfiles};

// The mode matters as much as the event: Ctrl+d is HalfPageDown in InList and None in InTyping.
struct KeyRow {
    KeyEvent event;
    InputMode mode;
    Key key;
};

TEST(TranslateKey, EveryRowOfTheTables) {
    // A row's meaning often lies in its neighbours. Ctrl+u clears the line where text is entered
    // (InTyping, InPicker) and goes half a page up in InNormal and InList. Alt is ignored for a
    // letter in InNormal, so Alt+q still quits, but it drops the character in InTyping and
    // InPicker. InDialog lowers the case of Y and N, while É stays É. The None rows count as much
    // as the others: they hold that an unbound key does nothing, such as Q beside q.
    const KeyRow rows[] = {
        // Ctrl
        {ch(U'd', ctrl), InList, key::HalfPageDown},
        {ch(U'd', ctrl), InNormal, key::HalfPageDown},
        {ch(U'd', ctrl), InTyping, key::None},
        {ch(U'n', ctrl), InPicker, key::Down},
        {ch(U'n', ctrl), InTyping, key::None},
        {ch(U'p', ctrl), InPicker, key::Up},
        {ch(U'p', ctrl), InList, key::None},
        {ch(U'u', ctrl), InTyping, key::ClearLine},
        {ch(U'u', ctrl), InPicker, key::ClearLine},
        {ch(U'u', ctrl), InList, key::HalfPageUp},
        {ch(U'u', ctrl), InNormal, key::HalfPageUp},
        {ch(U'a', ctrl), InNormal, key::None},
        {ch(U'C', ctrl), InNormal, key::None},
        {ch(U'C', KeyModifiers{true, true, false}), InTyping, key::None},
        {code(KeyCode::Left, ctrl), InNormal, key::None},
        {code(KeyCode::Enter, ctrl), InNormal, key::None},
        // Mode 0
        {code(KeyCode::Backspace), InNormal, key::Previous},
        {code(KeyCode::Home), InNormal, key::First},
        {code(KeyCode::End), InNormal, key::Last},
        {code(KeyCode::Tab), InNormal, key::NextField},
        {code(KeyCode::BackTab, shift), InNormal, key::NextField},
        {ch(U' '), InNormal, key::Space},
        {ch(U'/'), InNormal, key::Filter},
        {ch(U'?'), InNormal, key::Help},
        {ch(U'g'), InNormal, key::First},
        {ch(U'G'), InNormal, key::Last},
        {ch(U'h'), InNormal, key::Left},
        {ch(U'j'), InNormal, key::Down},
        {ch(U'k'), InNormal, key::Up},
        {ch(U'l'), InNormal, key::Right},
        {ch(U'H'), InNormal, key::ShiftLeft},
        {ch(U'L'), InNormal, key::ShiftRight},
        {ch(U'a'), InNormal, key::Add},
        {ch(U'd'), InNormal, key::Delete},
        {ch(U'e'), InNormal, key::OpenEditor},
        {ch(U'q'), InNormal, key::Quit},
        {ch(U'r'), InNormal, key::Restart},
        {ch(U's'), InNormal, key::Skip},
        {ch(U't'), InNormal, key::Test},
        {ch(U'w'), InNormal, key::Write},
        {ch(U'x'), InNormal, key::ResetValue},
        {ch(U'q', alt), InNormal, key::Quit},
        {ch(U'a', alt), InNormal, key::Add},
        {ch(U'z'), InNormal, key::None},
        {ch(U'Q'), InNormal, key::None},
        {code(KeyCode::Delete), InNormal, key::None},
        {code(KeyCode::Insert), InNormal, key::None},
        {fn(5), InNormal, key::None},
        // Mode 1
        {code(KeyCode::Backspace), InTyping, key::Backspace},
        {code(KeyCode::Delete), InTyping, key::DeleteForward},
        {code(KeyCode::Home), InTyping, key::LineStart},
        {code(KeyCode::End), InTyping, key::LineEnd},
        {code(KeyCode::Tab), InTyping, key::Complete},
        {code(KeyCode::BackTab, shift), InTyping, key::None},
        {ch(U'q'), InTyping, key::ch(U'q')},
        {ch(U' '), InTyping, key::ch(U' ')},
        {ch(U'é'), InTyping, key::ch(U'é')},
        {ch(U'中'), InTyping, key::ch(U'中')},
        {ch(U'a', alt), InTyping, key::None},
        {code(KeyCode::Insert), InTyping, key::None},
        // Mode 2
        {ch(U'Y'), InDialog, key::ch(U'y')},
        {ch(U'y'), InDialog, key::ch(U'y')},
        {ch(U'N', alt), InDialog, key::ch(U'n')},
        {ch(U'1'), InDialog, key::ch(U'1')},
        {ch(U'É'), InDialog, key::ch(U'É')},
        {code(KeyCode::Backspace), InDialog, key::None},
        {code(KeyCode::Home), InDialog, key::None},
        {code(KeyCode::Tab), InDialog, key::None},
        // Mode 3
        {code(KeyCode::Backspace), InPicker, key::Backspace},
        {code(KeyCode::Home), InPicker, key::First},
        {code(KeyCode::End), InPicker, key::Last},
        {code(KeyCode::Tab), InPicker, key::Complete},
        {ch(U'?'), InPicker, key::Help},
        {ch(U'q'), InPicker, key::ch(U'q')},
        {ch(U'q', alt), InPicker, key::None},
        {code(KeyCode::BackTab, shift), InPicker, key::None},
        {code(KeyCode::Delete), InPicker, key::None},
        // Mode 4
        {code(KeyCode::Tab), InCapture, key::Down},
        {code(KeyCode::BackTab, shift), InCapture, key::Up},
        {ch(U' '), InCapture, key::Space},
        {ch(U'?'), InCapture, key::Help},
        {ch(U'h'), InCapture, key::Left},
        {ch(U'j'), InCapture, key::Down},
        {ch(U'k'), InCapture, key::Up},
        {ch(U'l'), InCapture, key::Right},
        {ch(U'x'), InCapture, key::ResetValue},
        {ch(U't'), InCapture, key::ch(U't')},
        {ch(U'q'), InCapture, key::None},
        {code(KeyCode::Backspace), InCapture, key::None},
        {code(KeyCode::Enter), InCapture, key::Enter},
        // Mode 5
        {code(KeyCode::Home), InList, key::First},
        {code(KeyCode::End), InList, key::Last},
        {ch(U'/'), InList, key::Filter},
        {ch(U'?'), InList, key::Help},
        {ch(U'g'), InList, key::First},
        {ch(U'G'), InList, key::Last},
        {ch(U'j'), InList, key::Down},
        {ch(U'k'), InList, key::Up},
        {ch(U'c'), InList, key::Copy},
        {ch(U'C'), InList, key::Clear},
        {ch(U'd'), InList, key::Delete},
        {ch(U'n'), InList, key::Name},
        {ch(U'q'), InList, key::Quit},
        {ch(U'r'), InList, key::Retry},
        {ch(U'S'), InList, key::Summarize},
        {ch(U's'), InList, key::None},
        {ch(U'h'), InList, key::None},
        {code(KeyCode::Backspace), InList, key::None},
        {code(KeyCode::Tab), InList, key::None},
        // Mode 6
        {code(KeyCode::Home), InProfiles, key::First},
        {code(KeyCode::End), InProfiles, key::Last},
        {ch(U'?'), InProfiles, key::Help},
        {ch(U'g'), InProfiles, key::First},
        {ch(U'G'), InProfiles, key::Last},
        {ch(U'j'), InProfiles, key::Down},
        {ch(U'k'), InProfiles, key::Up},
        {ch(U'l'), InProfiles, key::Right},
        {ch(U'd'), InProfiles, key::Delete},
        {ch(U'e'), InProfiles, key::OpenEditor},
        {ch(U'n'), InProfiles, key::New},
        {ch(U'q'), InProfiles, key::Quit},
        {ch(U'/'), InProfiles, key::None},
        {ch(U'h'), InProfiles, key::None},
    };
    // EXPECT, not ASSERT, so one run reports each wrong row. The message has to name the event and
    // the mode, since a failure inside the loop points at the same source line whichever row it
    // came from.
    for (const KeyRow& r : rows) {
        EXPECT_EQ(translate_key(r.event, r.mode), r.key)
            << tuikit::describe(r.event) << " in mode " << int(r.mode);
    }
}

TEST(TranslateKey, KeysThatMeanTheSameInEveryMode) {
    // The alt and shift rows show that a modifier is ignored here: Alt+Enter is still Enter,
    // Shift+Down still Down.
    const struct {
        KeyEvent event;
        Key key;
    } rows[] = {
        {code(KeyCode::Enter), key::Enter},
        {code(KeyCode::Enter, alt), key::Enter},
        {code(KeyCode::Left), key::Left},
        {code(KeyCode::Right), key::Right},
        {code(KeyCode::Up), key::Up},
        {code(KeyCode::Down, shift), key::Down},
        {code(KeyCode::Esc), key::Esc},
        {code(KeyCode::Esc, alt), key::Esc},
    };
    for (const InputMode mode : all_modes) {
        for (const auto& r : rows) {
            EXPECT_EQ(translate_key(r.event, mode), r.key) << tuikit::describe(r.event) << " in mode " << int(mode);
        }
        // Ctrl+c quits everywhere, while typing and in a dialog too.
        EXPECT_EQ(translate_key(ch(U'c', ctrl), mode), key::Quit) << int(mode);
        // Shift+Left changes a number's big step only in mode 0.
        const Key shifted = mode == InNormal ? key::ShiftLeft : key::Left;
        EXPECT_EQ(translate_key(code(KeyCode::Left, shift), mode), shifted) << int(mode);
        EXPECT_EQ(translate_key(code(KeyCode::Right, shift), mode), mode == InNormal ? key::ShiftRight : key::Right);
        // Pages page only where there is a list behind.
        const bool pages = mode == InNormal || mode == InPicker || mode == InList || mode == InProfiles;
        // pages is false for InTyping, InDialog and InCapture, where both page keys give None.
        EXPECT_EQ(translate_key(code(KeyCode::PageDown), mode), pages ? key::PageDown : key::None) << int(mode);
        EXPECT_EQ(translate_key(code(KeyCode::PageUp), mode), pages ? key::PageUp : key::None) << int(mode);
        // Ctrl+Left, Insert and function keys are nothing anywhere.
        EXPECT_EQ(translate_key(code(KeyCode::Left, ctrl), mode), key::None) << int(mode);
        EXPECT_EQ(translate_key(code(KeyCode::Insert), mode), key::None) << int(mode);
        EXPECT_EQ(translate_key(fn(1), mode), key::None) << int(mode);
        // BackTab: NextField in mode 0, Up in mode 4, nothing elsewhere.
        const Key back = mode == InNormal ? key::NextField : mode == InCapture ? key::Up : key::None;
        // The None matters in InTyping and InPicker, where plain Tab gives Complete: Shift+Tab
        // must not complete too.
        EXPECT_EQ(translate_key(code(KeyCode::BackTab, shift), mode), back) << int(mode);
    }
}

// A named key gives its bare name; a character key gives the character as UTF-8 in single quotes,
// which keeps the two kinds apart in a message.
TEST(KeyName, NamesAndCharacters) {
    EXPECT_EQ(key_name(key::Up), "Up");
    EXPECT_EQ(key_name(key::ShiftLeft), "ShiftLeft");
    EXPECT_EQ(key_name(key::Complete), "Complete");
    EXPECT_EQ(key_name(key::None), "None");
    EXPECT_EQ(key_name(key::ch(U'中')), "'中'");
}

}  // namespace
}  // namespace parlox::cli::tui
