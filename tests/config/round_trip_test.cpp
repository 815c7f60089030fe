/*
 * Checks how a configuration text compares with what would be written back from it, and which of
 * its keys turn out to have no effect. The first two tests take the finished list of ignored keys,
 * as dotted text and as typed paths. The verdict test feeds in one text for each stage a check can
 * stop at, and one that passes. The last test takes the search apart: keys that the written table
 * lacks are candidates, and a candidate is ignored when removing it leaves the Config unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tomldoc/parse.hpp>

#include "config/round_trip.hpp"

using namespace parlox;
using namespace parlox::config;
using Keys = std::vector<std::string>;

// Text that doesn't parse or decode gives an empty list rather than an error, as the rows "not
// TOML" and "not a configuration" show, although the second also holds a bogus key.
TEST(UnknownConfigKeys, ReportsWhatTheConfigurationIgnores) {
    struct Case {
        const char* name;
        const char* text;
        // Expected names are dotted as the user wrote them, sorted and without repeats.
        Keys keys;
    };
    // A key counts as unknown when dropping it changes nothing, whether or not its name exists.
    // That is why `agents = []` is listed: an empty list is not written back and is also the
    // default. An empty `[foo]` has no leaf to name, so it gives nothing. List entries count from
    // 0, so the second command is `llm_commands[1]`.
    const Case cases[] = {
        {"empty", "", {}},
        {"comments only", "# nothing\n\n# here\n", {}},
        {"misspelt key", "[general]\nlangauge = \"de\"\n", {"general.langauge"}},
        {"unknown section", "[foo]\nb = 2\na = 1\n", {"foo.a", "foo.b"}},
        {"empty unknown section", "[foo]\n", {}},
        {"unknown nested tables give their leaves", "[foo.bar]\n[foo.baz]\nx = [1]\n", {"foo.baz.x"}},
        {"unknown top-level value", "title = \"mine\"\n", {"title"}},
        {"aliases are never reported",
         "[local]\nmodel_path = \"/m\"\n[vibevoice]\nurl = \"http://h\"\n[hotkeys]\nread = \"F9\"\n", {}},
        {"unknown key under an alias keeps the written name", "[asr]\nextra = 1\n", {"asr.extra"}},
        {"second command entry",
         "[[llm_commands]]\nname = \"a\"\nhotkey = \"h\"\ninstruction = \"i\"\n"
         "[[llm_commands]]\nname = \"b\"\nhotkey = \"h\"\ninstruction = \"i\"\nnmae = \"x\"\n",
         {"llm_commands[1].nmae"}},
        {"explicit empty agents", "agents = []\n", {"agents"}},
        {"empty agent args are dropped on writing", "[[agents]]\nname = \"a\"\nargs = []\n", {"agents[0].args"}},
        {"defaults written out are known", "[general]\nlanguage = \"en\"\n[audio]\nvad = \"earshot\"\n", {}},
        {"nested record", "[overlay.colors]\nring = \"#fff\"\nbogus = \"x\"\n", {"overlay.colors.bogus"}},
        {"replacement phrases are data", "[replacements]\napi_key = \"x\"\n\"two words\" = \"y\"\n", {}},
        {"sorted, repeats removed", "[zz]\na = 1\n[general]\nzz = 1\naa = 2\n", {"general.aa", "general.zz", "zz.a"}},
        {"not TOML", "[general\n", {}},
        {"not a configuration", "[general]\nnotify = \"yes\"\nbogus = 1\n", {}},
        {"duplicate under an alias", "[hotkeys]\nspeak = \"a\"\nread = \"b\"\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(unknown_config_keys(c.text), c.keys) << c.name;
}

TEST(UnknownConfigKeys, PathsCarryArrayPositions) {
    const auto paths = unknown_key_paths("[[agents]]\nname = \"a\"\n[[agents]]\nname = \"b\"\nwho = 1\n");
    ASSERT_EQ(paths.size(), 1u);
    // Steps are typed: std::string names a key and std::uint64_t gives a list position, so the
    // second agent is position 1.
    EXPECT_EQ(paths[0], (KeyPath{std::string("agents"), std::uint64_t{1}, std::string("who")}));
    // The text is made from a clone, which shows that the copy keeps names and positions alike.
    EXPECT_EQ(key_path_text(clone_key_path(paths[0])), "agents[1].who");
}

TEST(RoundTripCheck, VerdictsAndTheirTexts) {
    const std::string not_toml = "[general]\nkey @ 1\n";
    RoundTripVerdict v = config_round_trip_check(not_toml);
    ASSERT_TRUE(std::holds_alternative<RoundTripNotToml>(v));
    EXPECT_EQ(round_trip_error_text(v, not_toml), "is not valid TOML (line 2, column 5)");

    const std::string not_config = "[general]\nnotify = 5\n";
    v = config_round_trip_check(not_config);
    ASSERT_TRUE(std::holds_alternative<RoundTripNotConfig>(v));
    // The text of the verdict gives the place but not the cause; the decoder's own message stays
    // in the verdict's error.
    EXPECT_EQ(round_trip_error_text(v, not_config), "does not deserialize into a parlox config (line 2, column 10)");
    EXPECT_EQ(std::get<RoundTripNotConfig>(v).error.message, "invalid type: integer `5`, expected a boolean");

    const std::string passed = "[general]\nnotify = false\nextra = 1\n";
    v = config_round_trip_check(passed);
    ASSERT_TRUE(std::holds_alternative<RoundTripPassed>(v));
    const auto& p = std::get<RoundTripPassed>(v);
    // The raw table still has the extra key, while the written one has what the Config kept.
    EXPECT_TRUE(p.raw.at("general").as_table()->contains("extra"));
    EXPECT_EQ(p.written.at("general").as_table()->at("notify"), tomldoc::Value(false));
    EXPECT_EQ(p.ignored, (std::vector<KeyPath>{{std::string("general"), std::string("extra")}}));
    EXPECT_EQ(round_trip_error_text(v, passed), "");

    // This verdict is built by hand. Its text is fixed: the error "x" it carries does not appear.
    EXPECT_EQ(round_trip_error_text(RoundTripNoRoundTrip{Error("x")}, ""),
              "does not round-trip through the config schema");
}

TEST(RoundTripCheck, CandidateAndIgnoredSteps) {
    auto raw = tomldoc::parse_table("[general]\nnotify = true\nx = 1\n[foo.bar]\nk = [1]\n[local]\nmodel_path = \"m\"\n");
    ASSERT_TRUE(raw);
    auto verdict = config_round_trip_check("[general]\nnotify = true\nx = 1\n[foo.bar]\nk = [1]\n[local]\nmodel_path = \"m\"\n");
    // A reference into `verdict`, which has to stay alive for the rest of the test. std::get
    // throws if the check did not pass.
    const auto& written = std::get<RoundTripPassed>(verdict).written;

    // The empty path means the search starts at the root, so the paths found are complete.
    const auto candidates = unknown_key_candidates(*raw, written, {});
    std::vector<std::string> texts;
    for (const KeyPath& c : candidates) texts.push_back(key_path_text(c));
    // The alias is a candidate (written lacks it), but removing it changes the Config.
    EXPECT_EQ(texts, (Keys{"foo.bar.k", "general.x", "local.model_path"}));
    // The indexes 0 to 2 rely on the sorted order checked just above.
    EXPECT_TRUE(key_is_ignored(*raw, written, candidates[0]));
    EXPECT_TRUE(key_is_ignored(*raw, written, candidates[1]));
    EXPECT_FALSE(key_is_ignored(*raw, written, candidates[2]));
    // A path that leads nowhere counts as ignored.
    EXPECT_TRUE(key_is_ignored(*raw, written, {std::string("nope"), std::string("x")}));
    // A list position cannot lead into `general`, which is a table, so this path leads nowhere as
    // well.
    EXPECT_TRUE(key_is_ignored(*raw, written, {std::string("general"), std::uint64_t{0}}));

    // The given path is put in front of what is found below it. The leaf is `k` itself, not the
    // element of its array.
    const auto leaves = leaf_key_paths(*raw->at("foo").as_table(), {std::string("foo")});
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(key_path_text(leaves[0]), "foo.bar.k");
}
