// Base-only keys stripped from a profile, and the profile laid over the base
// table.
#include <gtest/gtest.h>

#include <tomldoc/format.hpp>
#include <tomldoc/parse.hpp>

#include "config/profile.hpp"

using namespace parlox::config;
using Keys = std::vector<std::string>;
using KeySet = std::set<std::string>;

namespace {

tomldoc::Table table(const std::string& text) {
    auto parsed = canonical_section_name(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : tomldoc::Table{};
}

}  // namespace

// Each profile is stripped with an empty path, so its top-level names are the sections. Both
// results are checked: the dotted paths reported as stripped and the table that remains.
TEST(ProfileStrip, BaseOnlyKeysAndNonTablesInTheirWay) {
    struct Case {
        const char* profile;
        Keys stripped;
        const char* kept;
    };
    // A plain value where a section belongs goes whole if base-only keys could sit under that
    // name: general = 1 is stripped, replacements = 1 stays. Taking llm.api_key out leaves an
    // empty [llm] behind, not a missing section. The reported order need not follow the text:
    // agents is expected before llm_commands although the profile writes it second.
    const Case cases[] = {
        {"[groq]\napi_key = \"k\"\nmodel = \"m\"\n[hotkeys]\ntoggle = \"Super+X\"\n", {"groq.api_key", "hotkeys"},
         "[groq]\nmodel = \"m\"\n"},
        // A phrase named api_key is a replacement, not a key.
        {"[replacements]\napi_key = \"phrase\"\n", {}, "[replacements]\napi_key = \"phrase\"\n"},
        {"general = 1\nreplacements = 1\n", {"general"}, "replacements = 1\n"},
        {"api_key = \"top\"\n", {"api_key"}, ""},
        {"recording = \"x\"\n", {"recording"}, ""},
        {"[recording]\ndir = \"/x\"\naudio_retention_days = 3\n", {"recording.dir"},
         "[recording]\naudio_retention_days = 3\n"},
        {"[[llm_commands]]\nname = \"a\"\n[[agents]]\nname = \"b\"\n", {"agents", "llm_commands"}, ""},
        // Only keys directly inside a section are API keys.
        {"[llm.api_key]\nextra = 1\n[general.x]\napi_key = 1\n", {"llm.api_key"},
         "[llm]\n[general.x]\napi_key = 1\n"},
        {"hotkeys = 3\n", {"hotkeys"}, ""},
    };
    for (const Case& c : cases) {
        tomldoc::Table t = table(c.profile);
        Keys stripped;
        // The table is changed in place and the paths go to the out parameter, so both have to be
        // fresh for each case.
        strip_base_only_keys(t, {}, stripped);
        EXPECT_EQ(stripped, c.stripped) << c.profile;
        EXPECT_EQ(t, table(c.kept)) << c.profile << "\nkept:\n" << tomldoc::render_table(t);
    }

    // Inside a table whose path is given.
    tomldoc::Table groq = table("api_key = \"k\"\nmodel = \"m\"\n");
    Keys stripped;
    // The given path is put in front of the key, so api_key found inside this table is judged and
    // reported as groq.api_key. Without the path it would look like a top-level key.
    strip_base_only_keys(groq, {"groq"}, stripped);
    EXPECT_EQ(stripped, Keys{"groq.api_key"});
    EXPECT_EQ(groq, table("model = \"m\"\n"));
}

TEST(ProfileStrip, WarningTexts) {
    EXPECT_EQ(stripped_key_warning("work", "groq.api_key"),
              "profiles/work.toml: groq.api_key is ignored (api keys, hotkeys, [[llm_commands]], [[agents]] and "
              "[recording] dir stay in config.toml)");
    // A path without a dot such as general gets the extra clause about sections, because the name
    // is lost for being a plain value and not for being base-only itself.
    EXPECT_EQ(stripped_key_warning("work", "general"),
              "profiles/work.toml: general is ignored: a section has to be a table (api keys, hotkeys, "
              "[[llm_commands]], [[agents]] and [recording] dir stay in config.toml)");
}

TEST(ProfileMerge, TablesMergeKeyByKeyEverythingElseIsReplaced) {
    struct Case {
        const char* name;
        const char* base;
        const char* profile;
        const char* merged;
        // Dotted paths of the values the profile supplied. Being a set, it has no order to check,
        // unlike the stripped list.
        KeySet set_keys;
        Keys stripped;
    };
    // Only leaves count as set keys: [s.x] with a = 1, b.c = 2 and an empty e yields s.x.a and
    // s.x.b.c, while e still appears in the merged table. An array is one leaf, so s.items is a
    // single key however many tables it holds. A stripped key is absent from set_keys, since its
    // value is still the base's.
    const Case cases[] = {
        {"one key of a full section; a list replaced, not extended",
         "[general]\nlanguage = \"de\"\nnotify = false\nvocabulary = [\"a\", \"b\"]\n",
         "[general]\nlanguage = \"fr\"\nvocabulary = [\"c\"]\n",
         "[general]\nlanguage = \"fr\"\nnotify = false\nvocabulary = [\"c\"]\n",
         {"general.language", "general.vocabulary"},
         {}},
        {"a table replaces a non-table; an empty table sets nothing", "[s]\nx = 1\n",
         "[s.x]\na = 1\n[s.x.b]\nc = 2\n[s.x.e]\n", "[s.x]\na = 1\n[s.x.b]\nc = 2\n[s.x.e]\n", {"s.x.a", "s.x.b.c"},
         {}},
        {"a non-table replaces a table", "[general.sub]\nk = 1\n", "[general]\nsub = 5\n", "[general]\nsub = 5\n",
         {"general.sub"}, {}},
        {"arrays of tables are replaced whole", "[[s.items]]\na = 1\n[[s.items]]\na = 2\n", "[[s.items]]\nb = 3\n",
         "[[s.items]]\nb = 3\n", {"s.items"}, {}},
        {"base-only keys keep the base's values",
         "[groq]\napi_key = \"base-key\"\n[hotkeys]\ntoggle = \"Super+D\"\n",
         "[groq]\napi_key = \"p\"\nmodel = \"m\"\n[hotkeys]\ntoggle = \"Super+X\"\n",
         "[groq]\napi_key = \"base-key\"\nmodel = \"m\"\n[hotkeys]\ntoggle = \"Super+D\"\n",
         {"groq.model"},
         {"groq.api_key", "hotkeys"}},
        {"the alias local lands on local-whisper", "[local-whisper]\nmodel_path = \"/b\"\nflash_attn = true\n",
         "[local]\nmodel_path = \"/p\"\n", "[local-whisper]\nmodel_path = \"/p\"\nflash_attn = true\n",
         {"local-whisper.model_path"}, {}},
        {"an empty profile changes nothing", "[general]\nlanguage = \"de\"\n", "", "[general]\nlanguage = \"de\"\n",
         {}, {}},
    };
    for (const Case& c : cases) {
        const tomldoc::Table base = table(c.base);
        const tomldoc::Table profile = table(c.profile);
        const ProfileMerge m = merge_with_profile(base, profile);
        EXPECT_EQ(m.merged, table(c.merged)) << c.name << "\nmerged:\n" << tomldoc::render_table(m.merged);
        EXPECT_EQ(m.set_keys, c.set_keys) << c.name;
        EXPECT_EQ(m.stripped, c.stripped) << c.name;
        // The merge has to work on copies: base and profile are compared with fresh tables from
        // the same text.
        EXPECT_EQ(base, table(c.base)) << c.name;  // inputs unchanged
        EXPECT_EQ(profile, table(c.profile)) << c.name;
    }
}

TEST(ProfileMerge, SetKeysCarryTheGivenPath) {
    tomldoc::Table base = table("language = \"de\"\n");
    KeySet set_keys;
    // Unlike merge_with_profile, this call writes into its first argument. The path {"general"} is
    // prefixed to what is recorded, so language becomes general.language, but it does not nest the
    // merged table itself.
    merge_profile_table(base, table("language = \"fr\"\n[sub]\nk = 1\n"), {"general"}, set_keys);
    EXPECT_EQ(set_keys, (KeySet{"general.language", "general.sub.k"}));
    EXPECT_EQ(base, table("language = \"fr\"\n[sub]\nk = 1\n"));
}
