#include <gtest/gtest.h>

#include "cli/tui/keys.hpp"
#include "tuikit/event.hpp"

namespace parlox::cli::tui {

void PrintTo(Key k, std::ostream* os) { *os << key_name(k); }

namespace {

using tuikit::KeyCode;
using tuikit::KeyEvent;
using tuikit::KeyModifiers;

constexpr KeyModifiers none{};
constexpr KeyModifiers shift{true, false, false};
constexpr KeyModifiers ctrl{false, true, false};
constexpr KeyModifiers alt{false, false, true};

KeyEvent code(KeyCode c, KeyModifiers m = none) {
    KeyEvent e;
    e.code = c;
    e.modifiers = m;
    return e;
}
KeyEvent ch(char32_t c, KeyModifiers m = none) {
    KeyEvent e = code(KeyCode::Char, m);
    e.ch = c;
    return e;
}
KeyEvent fn(std::uint8_t n) {
    KeyEvent e = code(KeyCode::Function);
    e.function = n;
    return e;
}

constexpr InputMode Normal = InputMode::Normal;
constexpr InputMode Typing = InputMode::Typing;
constexpr InputMode Dialog = InputMode::DialogOpen;
constexpr InputMode Picker = InputMode::PickerOpen;
constexpr InputMode Capture = InputMode::CaptureOpen;
constexpr InputMode List = InputMode::ListKeys;
constexpr InputMode Profiles = InputMode::ProfileListKeys;
constexpr InputMode all_modes[] = {Normal, Typing, Dialog, Picker, Capture, List, Profiles};

struct Row {
    KeyEvent event;
    InputMode mode;
    Key key;
};

TEST(TranslateKey, EveryRowOfTheTables) {
    const Row rows[] = {
        // Ctrl
        {ch(U'd', ctrl), List, key::HalfPageDown},
        {ch(U'd', ctrl), Normal, key::None},
        {ch(U'n', ctrl), Picker, key::Down},
        {ch(U'n', ctrl), Typing, key::None},
        {ch(U'p', ctrl), Picker, key::Up},
        {ch(U'p', ctrl), List, key::None},
        {ch(U'u', ctrl), Typing, key::ClearLine},
        {ch(U'u', ctrl), Picker, key::ClearLine},
        {ch(U'u', ctrl), List, key::HalfPageUp},
        {ch(U'u', ctrl), Normal, key::None},
        {ch(U'a', ctrl), Normal, key::None},
        {ch(U'C', ctrl), Normal, key::None},
        {ch(U'C', KeyModifiers{true, true, false}), Typing, key::None},
        {code(KeyCode::Left, ctrl), Normal, key::None},
        {code(KeyCode::Enter, ctrl), Normal, key::None},
        // Mode 0
        {code(KeyCode::Backspace), Normal, key::Previous},
        {code(KeyCode::Home), Normal, key::First},
        {code(KeyCode::End), Normal, key::Last},
        {code(KeyCode::Tab), Normal, key::NextField},
        {code(KeyCode::BackTab, shift), Normal, key::NextField},
        {ch(U' '), Normal, key::Space},
        {ch(U'/'), Normal, key::Filter},
        {ch(U'?'), Normal, key::Help},
        {ch(U'g'), Normal, key::First},
        {ch(U'G'), Normal, key::Last},
        {ch(U'h'), Normal, key::Left},
        {ch(U'j'), Normal, key::Down},
        {ch(U'k'), Normal, key::Up},
        {ch(U'l'), Normal, key::Right},
        {ch(U'H'), Normal, key::ShiftLeft},
        {ch(U'L'), Normal, key::ShiftRight},
        {ch(U'a'), Normal, key::Add},
        {ch(U'd'), Normal, key::Delete},
        {ch(U'e'), Normal, key::OpenEditor},
        {ch(U'q'), Normal, key::Quit},
        {ch(U'r'), Normal, key::Restart},
        {ch(U's'), Normal, key::Skip},
        {ch(U't'), Normal, key::Test},
        {ch(U'w'), Normal, key::Write},
        {ch(U'x'), Normal, key::ResetValue},
        {ch(U'q', alt), Normal, key::Quit},
        {ch(U'a', alt), Normal, key::Add},
        {ch(U'z'), Normal, key::None},
        {ch(U'Q'), Normal, key::None},
        {code(KeyCode::Delete), Normal, key::None},
        {code(KeyCode::Insert), Normal, key::None},
        {fn(5), Normal, key::None},
        // Mode 1
        {code(KeyCode::Backspace), Typing, key::Backspace},
        {code(KeyCode::Delete), Typing, key::DeleteForward},
        {code(KeyCode::Home), Typing, key::LineStart},
        {code(KeyCode::End), Typing, key::LineEnd},
        {code(KeyCode::Tab), Typing, key::Complete},
        {code(KeyCode::BackTab, shift), Typing, key::None},
        {ch(U'q'), Typing, key::ch(U'q')},
        {ch(U' '), Typing, key::ch(U' ')},
        {ch(U'é'), Typing, key::ch(U'é')},
        {ch(U'中'), Typing, key::ch(U'中')},
        {ch(U'a', alt), Typing, key::None},
        {code(KeyCode::Insert), Typing, key::None},
        // Mode 2
        {ch(U'Y'), Dialog, key::ch(U'y')},
        {ch(U'y'), Dialog, key::ch(U'y')},
        {ch(U'N', alt), Dialog, key::ch(U'n')},
        {ch(U'1'), Dialog, key::ch(U'1')},
        {ch(U'É'), Dialog, key::ch(U'É')},
        {code(KeyCode::Backspace), Dialog, key::None},
        {code(KeyCode::Home), Dialog, key::None},
        {code(KeyCode::Tab), Dialog, key::None},
        // Mode 3
        {code(KeyCode::Backspace), Picker, key::Backspace},
        {code(KeyCode::Home), Picker, key::First},
        {code(KeyCode::End), Picker, key::Last},
        {code(KeyCode::Tab), Picker, key::Complete},
        {ch(U'?'), Picker, key::Help},
        {ch(U'q'), Picker, key::ch(U'q')},
        {ch(U'q', alt), Picker, key::None},
        {code(KeyCode::BackTab, shift), Picker, key::None},
        {code(KeyCode::Delete), Picker, key::None},
        // Mode 4
        {code(KeyCode::Tab), Capture, key::Down},
        {code(KeyCode::BackTab, shift), Capture, key::Up},
        {ch(U' '), Capture, key::Space},
        {ch(U'?'), Capture, key::Help},
        {ch(U'h'), Capture, key::Left},
        {ch(U'j'), Capture, key::Down},
        {ch(U'k'), Capture, key::Up},
        {ch(U'l'), Capture, key::Right},
        {ch(U'x'), Capture, key::ResetValue},
        {ch(U't'), Capture, key::ch(U't')},
        {ch(U'q'), Capture, key::None},
        {code(KeyCode::Backspace), Capture, key::None},
        {code(KeyCode::Enter), Capture, key::Enter},
        // Mode 5
        {code(KeyCode::Home), List, key::First},
        {code(KeyCode::End), List, key::Last},
        {ch(U'/'), List, key::Filter},
        {ch(U'?'), List, key::Help},
        {ch(U'g'), List, key::First},
        {ch(U'G'), List, key::Last},
        {ch(U'j'), List, key::Down},
        {ch(U'k'), List, key::Up},
        {ch(U'c'), List, key::Copy},
        {ch(U'C'), List, key::Clear},
        {ch(U'd'), List, key::Delete},
        {ch(U'n'), List, key::Name},
        {ch(U'q'), List, key::Quit},
        {ch(U'r'), List, key::Retry},
        {ch(U'S'), List, key::Summarize},
        {ch(U's'), List, key::None},
        {ch(U'h'), List, key::None},
        {code(KeyCode::Backspace), List, key::None},
        {code(KeyCode::Tab), List, key::None},
        // Mode 6
        {code(KeyCode::Home), Profiles, key::First},
        {code(KeyCode::End), Profiles, key::Last},
        {ch(U'?'), Profiles, key::Help},
        {ch(U'g'), Profiles, key::First},
        {ch(U'G'), Profiles, key::Last},
        {ch(U'j'), Profiles, key::Down},
        {ch(U'k'), Profiles, key::Up},
        {ch(U'l'), Profiles, key::Right},
        {ch(U'd'), Profiles, key::Delete},
        {ch(U'e'), Profiles, key::OpenEditor},
        {ch(U'n'), Profiles, key::New},
        {ch(U'q'), Profiles, key::Quit},
        {ch(U'/'), Profiles, key::None},
        {ch(U'h'), Profiles, key::None},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(translate_key(r.event, r.mode), r.key)
            << tuikit::describe(r.event) << " in mode " << int(r.mode);
    }
}

TEST(TranslateKey, KeysThatMeanTheSameInEveryMode) {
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
        const Key shifted = mode == Normal ? key::ShiftLeft : key::Left;
        EXPECT_EQ(translate_key(code(KeyCode::Left, shift), mode), shifted) << int(mode);
        EXPECT_EQ(translate_key(code(KeyCode::Right, shift), mode), mode == Normal ? key::ShiftRight : key::Right);
        // Pages page only where there is a list behind.
        const bool pages = mode == Normal || mode == Picker || mode == List || mode == Profiles;
        EXPECT_EQ(translate_key(code(KeyCode::PageDown), mode), pages ? key::PageDown : key::None) << int(mode);
        EXPECT_EQ(translate_key(code(KeyCode::PageUp), mode), pages ? key::PageUp : key::None) << int(mode);
        // Ctrl+Left, Insert and function keys are nothing anywhere.
        EXPECT_EQ(translate_key(code(KeyCode::Left, ctrl), mode), key::None) << int(mode);
        EXPECT_EQ(translate_key(code(KeyCode::Insert), mode), key::None) << int(mode);
        EXPECT_EQ(translate_key(fn(1), mode), key::None) << int(mode);
        // BackTab: NextField in mode 0, Up in mode 4, nothing elsewhere.
        const Key back = mode == Normal ? key::NextField : mode == Capture ? key::Up : key::None;
        EXPECT_EQ(translate_key(code(KeyCode::BackTab, shift), mode), back) << int(mode);
    }
}

TEST(KeyName, NamesAndCharacters) {
    EXPECT_EQ(key_name(key::Up), "Up");
    EXPECT_EQ(key_name(key::ShiftLeft), "ShiftLeft");
    EXPECT_EQ(key_name(key::Complete), "Complete");
    EXPECT_EQ(key_name(key::None), "None");
    EXPECT_EQ(key_name(key::ch(U'中')), "'中'");
}

}  // namespace
}  // namespace parlox::cli::tui
