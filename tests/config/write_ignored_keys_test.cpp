// The keys of a user's file that the configuration ignores, and which of
// them an in-place edit keeps.
#include <gtest/gtest.h>

#include <tomldoc/parse.hpp>

#include "config/changed_document.hpp"
#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config/write.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

// The tree as text: leaves, then children ("*" marks a whole table).
std::string describe(const IgnoredKeyTree& t) {
    // Each item ends in a space, so nested braces close as "} }", and the expected strings below
    // depend on it. An unknown table holding a = 1 and a sub-table with b = 2 becomes "mine*{a
    // sub*{b } } ". An empty tree gives an empty string.
    std::string out;
    for (const std::string& leaf : t.leaves) out += leaf + " ";
    for (const auto& [key, child] : t.key_children)
        out += key + (child.whole ? "*" : "") + "{" + describe(*child.node) + "} ";
    // The index is zero-based, so "[1]" is the second array entry. Entries before it with nothing
    // ignored have no child and don't show up. These children carry no "whole" mark, unlike the
    // ones reached by key.
    for (const auto& [index, child] : t.index_children) out += "[" + std::to_string(index) + "]{" + describe(*child) + "} ";
    return out;
}

TEST(CollectIgnoredKeys, TreeOfTheIgnoredKeys) {
    struct Case {
        const char* name;
        const char* text;
        const char* tree;
    };
    const Case cases[] = {
        {"nothing ignored", "[general]\nlanguage = \"de\"\n", ""},
        {"a misspelt key: [general] reads the same without it", "[general]\nlangauge = \"de\"\n",
         "general*{langauge } "},
        {"an unknown table is ignored whole", "[mine]\na = 1\n[mine.sub]\nb = 2\n", "mine*{a sub*{b } } "},
        {"an unknown key beside known ones", "[overlay]\ntheme = \"x\"\nodd = 1\n", "overlay{odd } "},
        {"an unknown key in the second command",
         "[[llm_commands]]\nname = \"a\"\nhotkey = \"\"\ninstruction = \"\"\n[[llm_commands]]\nname = \"b\"\n"
         "hotkey = \"\"\ninstruction = \"\"\nnmae = 1\n",
         "llm_commands{[1]{nmae } } "},
        {"an unknown table inside a known section that only it fills", "[overlay.extra]\nx = 1\n",
         "overlay{extra*{x } } "},
        {"an inline unknown table", "mine = { a = 1, b = { c = 2 } }\n", "mine*{a b*{c } } "},
    };
    for (const Case& c : cases) {
        auto tree = collect_ignored_keys(c.text);
        // A fatal check, because the next line dereferences the result.
        ASSERT_TRUE(tree) << c.name;
        EXPECT_EQ(describe(*tree), c.tree) << c.name;
    }
    // The integer stands where a boolean belongs, so the whole collection fails instead of listing
    // notify as ignored. The reported column is that of the value: "notify = " takes nine
    // characters, which puts the 1 at column 10.
    auto bad = collect_ignored_keys("[general]\nnotify = 1\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(round_trip_error_text(bad.error(), "[general]\nnotify = 1\n"),
              "does not deserialize into a parlox config (line 2, column 10)");
}

TEST(CollectIgnoredKeys, KeptEntriesSurviveAnEdit) {
    struct Case {
        const char* name;
        const char* before;
        void (*change)(Config&);
        const char* after;
    };
    // In the first case the note moves with B, though the config is changed only by swapping two
    // entries. In the second, setting notify to true removes its line instead of writing it, and
    // the emptied [general] header stays. In the third, the unknown key does not keep a dropped
    // section alive, so the file ends up empty.
    const Case cases[] = {
        {"an unknown key in a command entry follows its entry",
         "[[llm_commands]]\nname = \"A\"\nhotkey = \"h\"\ninstruction = \"i\"\n\n[[llm_commands]]\nname = \"B\"\n"
         "hotkey = \"h\"\ninstruction = \"i\"\nnote = \"mine\"\n",
         [](Config& c) { std::swap(c.llm_commands[0], c.llm_commands[1]); },
         "[[llm_commands]]\nname = \"B\"\nhotkey = \"h\"\ninstruction = \"i\"\nnote = \"mine\"\n[[llm_commands]]\n"
         "name = \"A\"\nhotkey = \"h\"\ninstruction = \"i\"\n"},
        {"unknown tables, inline ones too, stay in place",
         "mine = { a = 1 }\n\n[general]\nnotify = false\n\n[theirs]\nx = 1\n[theirs.deeper]\ny = 2\n",
         [](Config& c) { c.general.notify = true; },
         "mine = { a = 1 }\n\n[general]\n\n[theirs]\nx = 1\n[theirs.deeper]\ny = 2\n"},
        {"a section the configuration drops goes with its unknown keys", "[groq]\napi_key = \"k\"\nodd = 1\n",
         [](Config& c) { c.groq.reset(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "config.toml";
        // The file and the config start from the same text, and only the config is then changed.
        // The expected text therefore shows what the edit did to the file.
        write_file(path, c.before);
        auto config = parse_config_text(c.before);
        ASSERT_TRUE(config);
        c.change(*config);
        auto written = write_config(*config, path);
        ASSERT_TRUE(written) << written.error().full_text();
        EXPECT_EQ(read_file(path), c.after);
    }
}

TEST(ChangedDocument, SkeletonAndSelection) {
    const std::string_view skeleton = config_section_skeleton();
    // The exact size and line count pin the skeleton's text. A section added, removed or renamed
    // there needs new numbers here.
    EXPECT_EQ(skeleton.size(), 277u);
    EXPECT_EQ(std::count(skeleton.begin(), skeleton.end(), '\n'), 23);
    EXPECT_TRUE(skeleton.ends_with("[[agents]]\n"));

    // Expected tables leave out sections that neither side has.
    const tomldoc::Table new_table{{"general", tomldoc::Table{{"language", "de"}}},
                                   {"agent_overlay", tomldoc::Table{{"style", "orb"}}},
                                   {"llm_commands", tomldoc::Array{}}};
    // The agent_overlay section is only in new_table, so it drops out of the result. llm_commands
    // is missing from the other two as well, yet its empty array stays. The language comes through
    // because the selection names it.
    const tomldoc::Table previous{{"general", tomldoc::Table{}}};
    const tomldoc::Table selection{{"general", tomldoc::Table{{"language", "de"}}}};
    EXPECT_EQ(expected_table(new_table, &previous, &selection),
              (tomldoc::Table{{"general", tomldoc::Table{{"language", "de"}}}, {"llm_commands", tomldoc::Array{}}}));

    // Blank lines ahead of the first header are dropped on rendering.
    auto doc = tomldoc::parse_document("\n\n[general]\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(render_document(*doc), "[general]\n");
}

}  // namespace
