/*
 * Pins down what parse_key_spec accepts by running it over one table of spellings, each paired
 * with the KeySpec it must give or with nullopt where it must be refused. The helpers ch and named
 * build the expected keys, so a row spells out only the key and its modifiers. One loop at the end
 * compares every row.
 */
#include <gtest/gtest.h>

#include "agentbridge/request.hpp"

namespace agentbridge {
namespace {

using C = KeySpec::Code;

KeySpec ch(char32_t c, bool shift = false, bool ctrl = false, bool alt = false) {
    return KeySpec{C::Char, c, 0, shift, ctrl, alt};
}
KeySpec named(C code, bool shift = false, bool ctrl = false, bool alt = false) {
    return KeySpec{code, 0, 0, shift, ctrl, alt};
}

TEST(KeySpec, Table) {
    struct Case {
        const char* spec;
        std::optional<KeySpec> key;
    };
    // Names and modifiers match in any letter case, but a single character keeps its own:
    // "Control+C" gives U'C' with ctrl, and "A" gives U'A' with no shift.
    const Case cases[] = {
        {"ctrl+c", ch(U'c', false, true)},
        {"Control+C", ch(U'C', false, true)},
        {"ctrl+shift+tab", named(C::BackTab, true, true)},
        {"CTRL+SHIFT+TAB", named(C::BackTab, true, true)},
        {"Ctrl+Shift+Tab", named(C::BackTab, true, true)},
        {"tab", named(C::Tab)},
        {"backtab", named(C::BackTab, true)},
        {" ", ch(U' ')},
        {"space", ch(U' ')},
        {"SPACE", ch(U' ')},
        {"f12", KeySpec{C::Function, 0, 12}},
        {"F1", KeySpec{C::Function, 0, 1}},
        {"alt+Enter", named(C::Enter, false, false, true)},
        {"return", named(C::Enter)},
        {"Escape", named(C::Esc)},
        {"del", named(C::Delete)},
        {"pagedown", named(C::PageDown)},
        {"A", ch(U'A')},
        {"shift+a", ch(U'a', true)},
        {"\xC3\xA9", ch(U'\u00e9')},
        {"+", ch(U'+')},
        {"ctrl++", ch(U'+', false, true)},
        {"f13", std::nullopt},
        {"f0", std::nullopt},
        {"f01", std::nullopt},
        {"ctrl+", std::nullopt},
        {"hyper+a", std::nullopt},
        {"", std::nullopt},
        {"+a", std::nullopt},
        {"ctrl++a", std::nullopt},
        {"ab", std::nullopt},
        {"\xff", std::nullopt},
    };
    // The quotes keep the rows for "" and " " apart in a failure message.
    for (const Case& c : cases) EXPECT_EQ(parse_key_spec(c.spec), c.key) << '"' << c.spec << '"';
}

}  // namespace
}  // namespace agentbridge
