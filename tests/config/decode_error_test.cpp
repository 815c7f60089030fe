// What a reading error carries besides its message: where the document
// reader found the fault, and what the loaders need to mask secrets.
#include <gtest/gtest.h>

#include <string>

#include <tomldoc/parse.hpp>

#include "config/decode.hpp"

namespace parlox::config {
namespace {

// Runs the document reader on text that has to fail and hands back its error. The check is EXPECT,
// not ASSERT, because ASSERT returns void and this helper returns a value. If the text reads after
// all, a default error is returned, so error() is not called on a result that holds a config.
ConfigDecodeError document_error(const std::string& toml) {
    auto result = decode_config_text(toml);
    EXPECT_FALSE(result.has_value());
    return result ? ConfigDecodeError{} : result.error();
}

// The table reader starts from a parsed table, so the text must be valid TOML and only faults of
// decoding can come out of here.
ConfigDecodeError table_error(const std::string& toml) {
    auto table = tomldoc::parse_table(toml);
    EXPECT_TRUE(table.has_value());
    auto result = deserialize_config_toml(*table);
    EXPECT_FALSE(result.has_value());
    return result ? ConfigDecodeError{} : result.error();
}

using LC = ConfigDecodeError::LineColumn;

// Lines and columns count from 1. In the first case silence_timeout_ms fills columns 1 to 18 and "
// = " takes three more, so -1 stands at column 22. In the args case the fault is the second
// element, at column 14, not the start of the list.
TEST(DocumentErrorPosition, PointsAtTheFailingValue) {
    struct {
        const char* toml;
        LC at;
    } cases[] = {
        // The value itself.
        {"[general]\nsilence_timeout_ms = -1\n", {2, 22}},
        {"[overlay.colors]\nring = 5\n", {2, 8}},
        {"[[agents]]\nname = \"a\"\n[[agents]]\nargs = [\"x\", 1]\n", {4, 14}},
        {"[input]\nbackend = \"Auto\"\n", {2, 11}},
        // The key of a section given twice under two of its names.
        {"[asr]\nurl = \"a\"\n[asr-sidecar]\n", {3, 2}},
        // A fault of a record as a whole: the record's own value.
        {"x = 1\n[hotkeys]\nspeak = \"a\"\nread = \"b\"\n", {2, 1}},
        {"[[llm_commands]]\nname = \"a\"\nhotkey = \"h\"\ninstruction = \"i\"\n\n[[llm_commands]]\nname = \"b\"\n",
         {6, 1}},
        {"[overlay]\ncolors = [\"#000\"]\n", {2, 10}},
        {"general = \"groq\"\n", {1, 11}},
    };
    for (const auto& c : cases) {
        const ConfigDecodeError e = document_error(c.toml);
        // Position is asserted first, so a case without one stops here with its text printed. The
        // error also has to carry the whole input, not just the failing line.
        ASSERT_TRUE(e.position) << c.toml;
        EXPECT_EQ(e.line_column(), c.at) << c.toml << e.message;
        EXPECT_EQ(e.text, c.toml);
    }
}

TEST(DocumentErrorPosition, CountsCharactersNotBytes) {
    const ConfigDecodeError e = document_error("# ünïcödé\r\n[replacements]\n\"é\" = 1\n");
    EXPECT_EQ(e.line_column(), (LC{3, 7}));
    EXPECT_EQ(e.describe(), "invalid type: integer `1`, expected a string (line 3, column 7)");
}

TEST(DocumentErrorPosition, DescribeAddsLineAndColumnButNeverTheLine) {
    const std::string toml = "[groq]\napi_key = \"sk-secret\"\nmodel = 5\n";
    const ConfigDecodeError e = document_error(toml);
    EXPECT_EQ(e.describe(), "invalid type: integer `5`, expected a string (line 3, column 9)");
    // The key on the line above the fault must not leak into the text that describe() builds.
    EXPECT_EQ(e.describe().find("sk-secret"), std::string::npos);
    // The table reader has no position to show.
    EXPECT_EQ(table_error(toml).describe(), "invalid type: integer `5`, expected a string");
}

TEST(DocumentErrorPosition, SyntaxErrorsComeBackAsSuch) {
    auto result = decode_config_text("[general]\nbackend = \n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, ConfigDecodeError::Stage::Syntax);
    ASSERT_TRUE(result.error().line_column());
    // Just the line is pinned. The column and the wording are left open, and the message merely
    // has to exist.
    EXPECT_EQ(result.error().line_column()->line, 2u);
    EXPECT_FALSE(result.error().message.empty());
}

TEST(DecodeErrorSecrets, MarksValuesUnderBaseOnlyKeys) {
    struct {
        const char* toml;
        bool under_base_only;
        // Set when a string stood where another kind of value was wanted. A number, an array, a
        // missing key or an unknown variant name leaves it unset.
        std::optional<std::string> found_string;
    } cases[] = {
        {"[groq]\napi_key = 12345\n", true, std::nullopt},
        {"[tts]\napi_key = [\"k\"]\n", true, std::nullopt},
        {"hotkeys = \"ctrl+secret\"\n", true, "ctrl+secret"},
        {"[[agents]]\nname = \"a\"\nargs = \"--token=abcd\"\n", true, "--token=abcd"},
        {"[[llm_commands]]\nname = \"n\"\n", true, std::nullopt},
        {"[recording]\ndir = 5\n", true, std::nullopt},
        {"[recording]\nlanguage = 5\n", false, std::nullopt},
        {"general = \"x\"\n", false, "x"},
        {"[input]\nbackend = \"Auto\"\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both readers have to agree on the two marks, or masking would depend on which one met
        // the fault.
        for (const ConfigDecodeError& e : {table_error(c.toml), document_error(c.toml)}) {
            EXPECT_EQ(e.under_base_only, c.under_base_only) << c.toml;
            EXPECT_EQ(e.found_string, c.found_string) << c.toml;
        }
    }
}

TEST(DecodeErrorSecrets, FoundStringIsTheValueAsRead) {
    // The message shows the escaped form; the loader masks both.
    const ConfigDecodeError e = document_error("hotkeys = \"a\\tb\\\"c\"\n");
    // The decoded value has five characters, with a real tab and a bare quote. The message shows
    // the same value in seven, because the tab and the quote each gain a backslash.
    EXPECT_EQ(e.found_string, "a\tb\"c");
    EXPECT_EQ(e.message, "invalid type: string \"a\\tb\\\"c\", expected struct HotkeyConfig");
}

}  // namespace
}  // namespace parlox::config
