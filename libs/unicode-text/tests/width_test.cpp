#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <clocale>
#include <cwchar>
#include <locale.h>

#include "unitext/width.hpp"

namespace unitext {
namespace {

TEST(CharWidth, SpotRows) {
    const struct {
        char32_t c;
        int width;
    } rows[] = {
        {U'A', 1},     {0x0301, 0},  {U'中', 2},   {0x1F600, 2}, {0xFF21, 2},
        {0x200B, 0},   {0x00AD, 1},  {0x0000, 0},  {0x001B, 0},  {0x007F, 0},
        {0x009B, 0},   {0x20DD, 0},  {0x1160, 0},  {0x11FF, 0},  {0xD7B0, 0},
        {0xD7FF, 0},   {0x1100, 2},  {0xAC00, 2},  {U'é', 1},    {0x3000, 2},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(char_width(row.c), row.width) << std::hex << static_cast<unsigned>(row.c);
    }
}

TEST(DisplayWidth, SumsCharactersAndCountsStrayBytesAsOne) {
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("中文"), 4u);
    EXPECT_EQ(display_width("a\xFF" "b"), 3u);
    EXPECT_EQ(display_width("\xE4\xB8"), 2u);  // a cut 中: two stray bytes
    EXPECT_EQ(display_width("\x1b[2J"), 3u);   // ESC itself takes no column
}

// Where glibc and our rule part, on purpose or because glibc's tables read
// Unicode differently; everything else must agree.
bool named_exception(char32_t c, int ours, int glibc) {
    // Controls: glibc answers -1 ("not printable"), we take no column.
    if (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR) return ours == 0 && glibc == -1;
    // Prepended concatenation marks are format characters that show a sign;
    // glibc gives them a column, our rule gives every format character none.
    const bool prepended = (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F ||
                           c == 0x0890 || c == 0x0891 || c == 0x08E2 || c == 0x110BD ||
                           c == 0x110CD;
    if (prepended) return ours == 0 && glibc == 1;
    // Circled numbers on black squares: ambiguous width in Unicode, wide in glibc.
    if (c >= 0x3248 && c <= 0x324F) return ours == 1 && glibc == 2;
    // Yijing hexagrams: neutral in Unicode, wide in glibc.
    if (c >= 0x4DC0 && c <= 0x4DFF) return ours == 1 && glibc == 2;
    return false;
}

TEST(CharWidth, AgreesWithGlibcForEveryAssignedCodePoint) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(utf8, static_cast<locale_t>(0)) << "the C.UTF-8 locale is missing";
    const locale_t before = uselocale(utf8);
    int differences = 0;
    for (char32_t c = 0; c <= 0x3FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
        const int glibc = wcwidth(static_cast<wchar_t>(c));
        // Assigned after glibc's tables were made: glibc cannot judge it.
        if (glibc < 0 && u_charType(static_cast<UChar32>(c)) != U_CONTROL_CHAR) continue;
        const int ours = char_width(c);
        if (ours != glibc && !named_exception(c, ours, glibc)) {
            if (++differences <= 20) {
                ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": ours " << ours
                              << ", glibc " << glibc;
            }
        }
    }
    uselocale(before);
    freelocale(utf8);
    EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace unitext
