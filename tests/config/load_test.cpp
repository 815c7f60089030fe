#include <gtest/gtest.h>

#include "support/env_map.hpp"

#include <map>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "config/profile.hpp"
#include "support/temp_dir.hpp"

using parlox::testing::env_of;
using namespace parlox;
using namespace parlox::config;
using parlox::testing::TempDir;
using parlox::testing::write_file;


TEST(ConfigPaths, FollowTheXdgDirectories) {
    const EnvLookup env = env_of({{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/h"}});
    EXPECT_EQ(config_path(env), "/x/conf/parlox/config.toml");
    EXPECT_EQ(profiles_dir(env), "/x/conf/parlox/profiles");
    EXPECT_EQ(vocabulary_path(env), "/x/conf/parlox/vocabulary.txt");
    EXPECT_EQ(active_profile_state_path(env), "/x/state/parlox/active-profile");
    EXPECT_EQ(profile_paths(env), (ProfilePaths{"/x/conf/parlox/config.toml", "/x/conf/parlox/profiles",
                                                "/x/state/parlox/active-profile"}));

    // Relative or empty variables are ignored in favour of the home directory.
    const EnvLookup relative = env_of({{"XDG_CONFIG_HOME", "conf"}, {"XDG_STATE_HOME", ""}, {"HOME", "/h"}});
    EXPECT_EQ(config_path(relative), "/h/.config/parlox/config.toml");
    EXPECT_EQ(active_profile_state_path(relative), "/h/.local/state/parlox/active-profile");
}

TEST(ReadConfigText, MissingIsEmptyOtherFailuresAreNamed) {
    TempDir dir;
    auto missing = read_config_text(dir / "config.toml");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "");

    write_file(dir / "config.toml", "[general]\n");
    EXPECT_EQ(read_config_text(dir / "config.toml").value(), "[general]\n");

    std::filesystem::create_directory(dir / "folder.toml");
    EXPECT_EQ(read_config_text(dir / "folder.toml").error(), "cannot read config.toml: Is a directory (os error 21)");

    write_file(dir / "bad.toml", "a = \"\xFF\"\n");
    EXPECT_EQ(read_config_text(dir / "bad.toml").error(),
              "cannot read config.toml: stream did not contain valid UTF-8");
}

TEST(AliasMoves, CanonicalNamesUnlessAlreadyPresent) {
    struct Case {
        const char* text;
        std::vector<std::string> top;  // top-level keys after the moves
        std::vector<std::string> hotkeys;
    };
    const Case cases[] = {
        {"[local]\nmodel_path = \"m\"\n", {"local-whisper"}, {}},
        {"[local]\n[local-whisper]\n", {"local", "local-whisper"}, {}},
        {"[asr]\n", {"asr-sidecar"}, {}},
        {"[vibevoice]\n", {"asr-sidecar"}, {}},
        {"[asr]\n[vibevoice]\n", {"asr-sidecar", "vibevoice"}, {}},
        {"[hotkeys]\nread = \"F9\"\n", {"hotkeys"}, {"speak"}},
        {"[hotkeys]\nread = \"F9\"\nspeak = \"F8\"\n", {"hotkeys"}, {"read", "speak"}},
        {"hotkeys = 5\n", {"hotkeys"}, {}},
    };
    for (const Case& c : cases) {
        auto table = canonical_section_name(c.text);
        ASSERT_TRUE(table) << c.text;
        std::vector<std::string> top, hotkeys;
        for (const auto& [k, v] : *table) top.push_back(k);
        if (auto it = table->find("hotkeys"); it != table->end() && it->second.is_table()) {
            for (const auto& [k, v] : *it->second.as_table()) hotkeys.push_back(k);
        }
        EXPECT_EQ(top, c.top) << c.text;
        EXPECT_EQ(hotkeys, c.hotkeys) << c.text;
    }
    // The moved value is kept unchanged.
    auto moved = canonical_section_name("[hotkeys]\nread = \"F9\"\n");
    EXPECT_EQ(moved->at("hotkeys").as_table()->at("speak"), tomldoc::Value("F9"));
    EXPECT_FALSE(canonical_section_name("[local"));
}

TEST(TomlErrorLocation, CountsCharactersAndLineFeeds) {
    EXPECT_EQ(toml_error_location("bad", "ab\ncdefg", std::nullopt), "bad");
    EXPECT_EQ(toml_error_location("bad", "ab\ncdefg", 0), "bad (line 1, column 1)");
    EXPECT_EQ(toml_error_location("bad", "ab\ncdefg", 7), "bad (line 2, column 5)");
    // The carriage return counts on the line it ends.
    EXPECT_EQ(toml_error_location("bad", "ab\r\ncdefg", 8), "bad (line 2, column 5)");
    EXPECT_EQ(toml_error_location("bad", "ab\r\ncdefg", 2), "bad (line 1, column 3)");
    // One character, whatever its byte length.
    EXPECT_EQ(toml_error_location("bad", "\u00e9\u4e2dx", 5), "bad (line 1, column 3)");
    EXPECT_EQ(toml_error_location("bad", "a\n\nb", 3), "bad (line 3, column 1)");
}

TEST(LoadBaseTable, SyntaxErrorsWithTheirPosition) {
    for (const char* text : {"[general]\nkey @ 1\n", "x = 1\r\nabcd?\r\n"}) {
        auto load = load_base_table(text);
        ASSERT_FALSE(load);
        EXPECT_EQ(load.error(), "config.toml is not valid TOML (line 2, column 5)") << text;
    }
}

TEST(LoadBaseTable, GivesTheCanonicalTableAndItsConfig) {
    auto load = load_base_table("[local]\nmodel_path = \"/m.bin\"\n[hotkeys]\nread = \"F9\"\n");
    ASSERT_TRUE(load) << load.error();
    EXPECT_TRUE(load->table.contains("local-whisper"));
    EXPECT_FALSE(load->table.contains("local"));
    ASSERT_TRUE(load->config.local_whisper);
    EXPECT_EQ(load->config.local_whisper->model_path, "/m.bin");
    EXPECT_EQ(load->config.hotkeys->speak, "F9");

    auto empty = load_base_table("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->config == Config{});

    auto both = load_base_table("[local]\n[local-whisper]\n");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "config.toml does not load: duplicate field `local-whisper` (line 2, column 2)");
}

// Sections come in byte order in a table (general before input); the file's
// own order decides which of two bad values is reported, with its place.
TEST(LoadBaseTable, TheFirstBadValueOfTheFileIsReportedWithItsPlace) {
    const std::string text = "[input]\nkey_delay_ms = \"slow\"\n[general]\nnotify = 1\n";
    const std::string reported = "invalid type: string \"slow\", expected u64 (line 2, column 16)";
    EXPECT_EQ(load_base_table(text).error(), "config.toml does not load: " + reported);
    // Every profile load stands on the base.
    EXPECT_EQ(load_profile_config(text, "work", std::string("[general]\nlanguage = \"de\"\n"), false,
                                  parlox::testing::env_of({}))
                  .error(),
              "config.toml does not load: " + reported);
}

TEST(SecretMasking, BaseOnlyStringsLongestFirst) {
    auto table = tomldoc::parse_table(
        "[groq]\napi_key = \"abcd\"\nmodel = \"abcdefghij\"\n"
        "[openai]\napi_key = \"abcdefgh\"\n"
        "[llm]\napi_key = \"xyz\"\n"
        "[hotkeys]\ntoggle = \"Super+Space\"\n"
        "[[agents]]\nname = \"bot\"\nargs = [\"--token\", \"t0ken-1\"]\ndir = \"/w\"\n"
        "[recording]\ndir = \"/srv/rec\"\nuser_name = \"Alice Smith\"\n"
        "[replacements]\napi_key = \"shown\"\n"
        "[deep.nested]\napi_key = \"not-top-level\"\n");
    ASSERT_TRUE(table);
    // Longest first; among equal lengths the walk's order (keys in byte order),
    // so openai's key comes before recording.dir. Phrases, user names and
    // nested api_key keys are not secrets.
    EXPECT_EQ(config_secrets(*table), (std::vector<std::string>{"Super+Space", "abcdefgh", "/srv/rec", "--token",
                                                                "t0ken-1", "abcd", "bot", "xyz", "/w"}));

    EXPECT_EQ(mask_config_secrets("value abcdefgh, abcd, xyz, bot", config_secrets(*table)),
              "value ***, ***, xyz, bot");
    // A secret quoted with escapes in the message is masked in that form too.
    EXPECT_EQ(mask_config_secrets("string \"se\\\"cret\", expected", {"se\"cret"}), "string \"***\", expected");
}

// The reader quotes the token it stopped at; a key written without quotes
// must not end up in the log through it.
TEST(SecretMasking, SyntaxErrorsHideUnquotedValuesOfBaseOnlyKeys) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // what the reader says
        std::string masked;
    };
    auto at = [](const std::string& text, const std::string& token) { return text.find(token); };
    const Case cases[] = {
        {"api key", "[groq]\nmodel = \"m\"\napi_key = sk-live-123\n", "invalid value `sk-live-123`",
         "invalid value `***`"},
        {"dotted key at the top", "groq.api_key = sk-live-123\n", "invalid value `sk-live-123`", "invalid value `***`"},
        {"inline table", "groq = { api_key = sk-live-123 }\n", "invalid value `sk-live-123`", "invalid value `***`"},
        {"array of tables", "[[agents]]\nname = \"a\"\nargs = [\"--x\", tok3n-value]\n",
         "invalid value `tok3n-value`", "invalid value `***`"},
        {"value continued from a line above", "[hotkeys]\ntoggle = [\n  Super+D,\n]\n", "invalid value `Super+D`",
         "invalid value `***`"},
        {"recording dir", "[recording]\ndir = 12345abc\n", "invalid number `12345abc`", "invalid number `***`"},
        {"ordinary key stays readable", "[general]\nbackend = groqq\n", "invalid value `groqq`",
         "invalid value `groqq`"},
        {"replacement phrase is not a secret", "[replacements]\napi_key = plain-text\n", "invalid value `plain-text`",
         "invalid value `plain-text`"},
        {"short token", "[groq]\napi_key = abc\n", "invalid value `abc`", "invalid value `abc`"},
        {"header names only keys", "[groq]\n[[hotkeys]]\n", "`hotkeys` is already a table, not an array of tables",
         "`hotkeys` is already a table, not an array of tables"},
    };
    for (const Case& c : cases) {
        const std::string token = c.message.substr(c.message.find('`') + 1,
                                                   c.message.rfind('`') - c.message.find('`') - 1);
        const std::size_t offset = at(c.text, c.name == std::string("header names only keys") ? "[[" : token);
        ASSERT_NE(offset, std::string::npos) << c.name;
        EXPECT_EQ(mask_syntax_error_secrets(c.message, c.text, offset), c.masked) << c.name;
    }
}

TEST(DecodeConfigTable, MasksTheSecretsOfTheTable) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        // The same text under a base-only key and where the reader complains.
        {"[groq]\napi_key = \"gsk-12345\"\n[input]\nbackend = \"gsk-12345\"\n",
         "unknown variant `***`, expected one of `auto`, `uinput`, `wayland-vk`, `xtest`"},
        {"[[agents]]\nname = \"a\"\nargs = \"my-secret-token\"\n",
         "invalid type: string \"***\", expected a sequence"},
        // Three characters are too short to mask.
        {"[groq]\napi_key = \"abc\"\n[input]\nbackend = \"abc\"\n",
         "unknown variant `abc`, expected one of `auto`, `uinput`, `wayland-vk`, `xtest`"},
        // A longer secret that holds a shorter one is masked whole first.
        {"[groq]\napi_key = \"token\"\n[openai]\napi_key = \"token-long\"\n[input]\nbackend = \"token-long\"\n",
         "unknown variant `***`, expected one of `auto`, `uinput`, `wayland-vk`, `xtest`"},
    };
    for (const Case& c : cases) {
        auto table = canonical_section_name(c.text);
        ASSERT_TRUE(table);
        auto config = decode_config_table(*table);
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error(), c.message);
        EXPECT_EQ(load_base_table(c.text).error().rfind(std::string("config.toml does not load: ") + c.message + " (line ", 0),
                  0u)
            << load_base_table(c.text).error();
    }
}

TEST(WarnUnknownConfigKeys, NoneForNoKeys) {
    EXPECT_EQ(warn_unknown_config_keys("/c/config.toml", {}), std::nullopt);
    EXPECT_EQ(warn_unknown_config_keys("profiles/work.toml", {"a", "b"}),
              "Unknown keys in config at profiles/work.toml ignored: a, b");
}

TEST(IgnoredValuesWarning, NamesTheFileThePathAndTheValuesLeftUnread) {
    struct Case {
        IgnoredValues values;
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {{{"hotkeys"}, 7, 6}, "config.toml", "config.toml: hotkeys has 7 values for 6 keys; the 7th is ignored"},
        {{{"audio"}, 4, 2}, "profiles/work.toml", "profiles/work.toml: audio has 4 values for 2 keys; the 3rd to 4th are ignored"},
        {{{"llm_commands", std::uint64_t{1}}, 5, 4}, "config.toml",
         "config.toml: llm_commands[1] has 5 values for 4 keys; the 5th is ignored"},
        {{{"overlay", "colors"}, 13, 6}, "config.toml",
         "config.toml: overlay.colors has 13 values for 6 keys; the 7th to 13th are ignored"},
        {{{"general"}, 22, 15}, "config.toml", "config.toml: general has 22 values for 15 keys; the 16th to 22nd are ignored"},
        {{{"general"}, 21, 20}, "config.toml", "config.toml: general has 21 values for 20 keys; the 21st is ignored"},
        {{{"general"}, 112, 111}, "config.toml", "config.toml: general has 112 values for 111 keys; the 112th is ignored"},
        {{{"audio"}, 3, 2}, "config.toml", "config.toml: audio has 3 values for 2 keys; the 3rd is ignored"},
        {{{"audio"}, 2, 1}, "config.toml", "config.toml: audio has 2 values for 1 key; the 2nd is ignored"},
    };
    for (const Case& c : cases) EXPECT_EQ(ignored_values_warning(c.file, c.values), c.text);
}
