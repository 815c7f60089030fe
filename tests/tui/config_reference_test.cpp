// docs/config-reference.md is what the settings schema writes, byte for byte.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cli/tui/reference.hpp"
#include "cli/tui/schema.hpp"

namespace parlox::cli::tui {
namespace {

// Ties the reference page to the settings schema. The first test compares the committed file with
// freshly generated text, and the second searches that text for the heading of each page, row and
// entry list field, so a generator that drops a key fails even when the committed file agrees with
// it.
TEST(ConfigReference, TheCommittedFileIsWhatTheSchemaWrites) {
    std::ifstream in(std::string(PARLOX_SOURCE_DIR) + "/docs/config-reference.md");
    ASSERT_TRUE(in) << "docs/config-reference.md is missing";
    std::stringstream committed;
    committed << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both documents whole.
    EXPECT_TRUE(committed.str() == config_reference_markdown())
        << "docs/config-reference.md differs from the settings schema; write it again with\n"
           "  cmake --build build --target config_reference && build/tools/config_reference > "
           "docs/config-reference.md";
}

TEST(ConfigReference, NamesEveryKeyOfEveryPage) {
    const std::string text = config_reference_markdown();
    for (const SettingsPage& page : settings_pages()) {
        EXPECT_NE(text.find("## " + std::string(page.title) + "\n"), std::string::npos) << page.title;
        for (const SettingRow& row : page.rows) {
            // The closing backtick and newline make the whole key match, so a longer key with the
            // same beginning does not count.
            EXPECT_NE(text.find("### `" + std::string(row.key) + "`\n"), std::string::npos) << row.key;
        }
    }
    for (const EntryList& list : entry_lists()) {
        for (const SettingRow& row : list.rows) {
            // A list row holds just its field name: section agents and key hotkey look for
            // agents[].hotkey.
            const std::string key = std::string(list.section) + "[]." + std::string(row.key);
            EXPECT_NE(text.find("### `" + key + "`\n"), std::string::npos) << key;
        }
    }
    EXPECT_EQ(text.find("/root/"), std::string::npos) << "nothing of this machine";
}

}  // namespace
}  // namespace parlox::cli::tui
