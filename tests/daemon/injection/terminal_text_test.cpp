/*
 * Checks, mostly through tables of cases, the rules for text that may end up in a terminal: which
 * window classes count as one, how line breaks and control characters are treated, and how the
 * current input line is cleared. Dictated text for a terminal is folded into one line, whereas a
 * reply with several lines comes back as a separate outcome for the caller to handle. The focused
 * window is asked for only when the answer is needed and not yet known, so tests count the calls
 * to the tracker.
 */
#include "daemon/injection/terminal_text.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::injection::testing {
namespace {

using parlox::testing::FakeWindowTracker;
using parlox::testing::LogCapture;

TEST(TerminalClass, DecidesByNameUserEntryAndLeafAndSaysWhy) {
    struct Case {
        std::string window_class;
        std::vector<std::string> entries;
        bool terminal;
        std::string why;
    };
    // Matching ignores case and surrounding blanks, for the class and for user entries alike, but
    // the log quotes the class as it came. The leaf is the part after the last dot, so
    // io.example.kitty matches and kitty.desktop does not. A blank user entry matches nothing.
    const Case cases[] = {
        {"  Kitty ", {}, true, "(  Kitty ): true (built-in whole identifier)"},
        {"org.gnome.Console", {}, true, "(org.gnome.Console): true (built-in whole identifier)"},
        {"io.example.kitty", {}, true, "(io.example.kitty): true (built-in leaf kitty)"},
        {"kitty.desktop", {}, false,
         "(kitty.desktop): false (no match in built-in list, user list, or built-in leaves)"},
        {" \t ", {}, false, "( \t ): false (empty class)"},
        {"", {}, false, "(): false (empty class)"},
        {"MyTerm", {"other", "  mYtErM  "}, true, "(MyTerm): true (user terminal_classes entry)"},
        {"Firefox", {"   "}, false, "(Firefox): false (no match in built-in list, user list, or built-in leaves)"},
        {"st", {}, true, "(st): true (built-in whole identifier)"},
        {"Terminal", {}, false, "(Terminal): false (no match in built-in list, user list, or built-in leaves)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(is_terminal_class(c.window_class, c.entries), c.terminal) << c.window_class;
        EXPECT_TRUE(log.contains(" DEBUG parloxd::injection: is_terminal_class" + c.why))
            << c.window_class << "\n" << log.joined_messages();
    }
}

TEST(TerminalText, FoldsEachRunOfLineBreaksIntoOneSpace) {
    // Breaks at either end also become a space instead of being trimmed. Vertical tab, form feed,
    // U+0085, U+2028 and U+2029 count as breaks; a tab does not.
    const std::pair<std::string, std::string> cases[] = {
        {"one\r\n\r\ntwo", "one two"},
        {"no breaks here", "no breaks here"},
        {"a\n\n\nb", "a b"},
        {"\nlead and trail\n", " lead and trail "},
        {"a\vb\fc", "a b c"},
        {"line\u2028sep\u2029para\u0085nel", "line sep para nel"},
        {"tab\tstays, é\nü", "tab\tstays, é ü"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(fold_line_breaks(in), out) << in;
        // Folding changes a text exactly when it holds a break, so the table needs no column of
        // its own for this.
        EXPECT_EQ(has_line_break(in), in != out) << in;
    }
}

TEST(TerminalText, StripsControlCharacters) {
    // Some literals are split because a hex escape swallows every hex digit after it: a b right
    // after \x07 would become part of the escape. The text with a NUL needs its length, 3 + 1 + 4
    // = 8, or it would end at the NUL. Only the escape character itself goes, so [0m stays behind.
    // A CR LF pair gives one line feed and a lone CR gives another, hence two for \r\r\n.
    const std::pair<std::string, std::string> cases[] = {
        {"a\rb", "a\nb"},
        {"a\r\nb", "a\nb"},
        {"a\x07" "b", "ab"},
        {"a\tb\nc", "a\tb\nc"},
        {"a\vb\fc", "a\nb\nc"},
        {"a\u0085b", "a\nb"},
        {"a\u009b" "b\x7f" "c\x1b[0m", "abc[0m"},
        {"keep\u2028this", "keep\u2028this"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"\r\r\n", "\n\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_control_chars(in), out) << in;
}

TEST(TerminalText, FoldsTheDictationOnlyForATerminal) {
    struct Case {
        std::string text;
        bool known, terminal;
        std::optional<std::string> focused_class;
        std::string out;
        bool asks_tracker;
    };
    // When the answer is known, the terminal flag decides and the focused class is ignored; when
    // it is not, the flag is ignored and the class decides, with no class meaning no folding. Text
    // without a break is returned before anybody asks the tracker.
    const Case cases[] = {
        {"a\nb", true, true, std::nullopt, "a b", false},
        {"a\nb", true, false, "kitty", "a\nb", false},
        {"a\nb", false, false, "kitty", "a b", true},
        {"a\nb", false, true, "firefox", "a\nb", true},
        {"a\nb", false, false, std::nullopt, "a\nb", true},
        {"one line", false, false, "kitty", "one line", false},
    };
    const std::vector<std::string> entries;
    for (const auto& c : cases) {
        FakeWindowTracker tracker;
        tracker.set_class(c.focused_class);
        EXPECT_EQ(fold_line_breaks_for_terminal(c.text, c.known, c.terminal, tracker, entries), c.out) << c.text;
        EXPECT_EQ(tracker.calls().size(), c.asks_tracker ? 1u : 0u) << c.text;
    }
}

TEST(TerminalText, PreparesReplies) {
    struct Case {
        std::string reply;
        bool terminal, clipboard_only;
        ReplyText out;
    };
    // Code fences go first, and a line feed before the closing fence stays. Whether a reply is
    // empty is judged after control characters are stripped, so two bells are empty but two line
    // feeds are not. Several lines are held back only for a terminal that would be typed into;
    // with clipboard_only they are ready.
    const Case cases[] = {
        {"```sh\nls -la\n```", false, false, ReplyReady{"ls -la\n"}},
        {"```\nls -la```", true, false, ReplyReady{"ls -la"}},
        {"\x07\x07", false, false, ReplyEmpty{}},
        {"\n\n", false, false, ReplyReady{"\n\n"}},
        {"one\r\ntwo", true, true, ReplyReady{"one\ntwo"}},
        {"one\r\ntwo", true, false, ReplyMultiLineForTerminal{"one\ntwo"}},
        {"one\ntwo", false, false, ReplyReady{"one\ntwo"}},
        {"bell\x07gone", true, false, ReplyReady{"bellgone"}},
    };
    for (const auto& c : cases) EXPECT_EQ(prepare_reply_text(c.reply, c.terminal, c.clipboard_only), c.out) << c.reply;
}

TEST(TerminalText, ClearsTheLineOrSaysWhichChordFailed) {
    struct Case {
        int failing_chord;
        std::vector<std::string> sent;
        std::string warning;
    };
    // The number is the position of the chord that fails, counted from 1, with 0 for none. A
    // failure at the first chord means the second is not tried, and a refused chord leaves no
    // trace in the journal.
    const Case cases[] = {
        {0, {"chord 29+30", "chord 29+37"}, ""},
        {1, {},
         "command mode: failed to clear terminal line, injecting anyway: failed to send Ctrl+A (move to start of "
         "line): the chord was refused"},
        {2, {"chord 29+30"},
         "command mode: failed to clear terminal line, injecting anyway: failed to send Ctrl+K (kill to end of "
         "line): the chord was refused"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto journal = std::make_shared<Journal>();
        FakeInjector injector(journal, {.failing_chord = c.failing_chord});
        // The call hands no failure to its caller: a refused chord shows up only as a warning, and
        // injection goes ahead.
        clear_terminal_line(injector);
        EXPECT_EQ(journal->snapshot(), c.sent);
        if (c.warning.empty()) {
            EXPECT_EQ(log.count(" WARN "), 0u) << log.joined_messages();
        } else {
            EXPECT_TRUE(log.contains(" WARN parloxd::injection: " + c.warning)) << log.joined_messages();
        }
    }
}

TEST(TerminalText, ASessionAsksTheFocusedWindowOnce) {
    FakeWindowTracker tracker;
    tracker.set_class("foot");
    SessionTerminalFlag flag;
    const std::vector<std::string> entries;
    std::vector<std::thread> askers;
    std::atomic<int> yes{0};
    // Four threads race for the first answer, so the flag has to let one of them ask while the
    // others share the result.
    for (int i = 0; i < 4; ++i) askers.emplace_back([&] { yes += flag.get(tracker, entries) ? 1 : 0; });
    // Joined before the class changes, so each thread has its answer while the window is still
    // foot.
    for (auto& t : askers) t.join();
    tracker.set_class("firefox");
    // The stored answer outlives the change of focus: a session keeps the decision it started
    // with, and the tracker is not asked again.
    EXPECT_TRUE(flag.get(tracker, entries));
    EXPECT_EQ(yes.load(), 4);
    EXPECT_EQ(tracker.calls().size(), 1u);
}

}  // namespace
}  // namespace parlox::daemon::injection::testing
