// Loading config.toml with a profile over it: every fallback with its
// reason, the attribution of unknown keys, and reading the files by name.
#include <gtest/gtest.h>

#include <tomldoc/parse.hpp>

#include "config/profile.hpp"
#include "config/profile_names.hpp"
#include "profile_tree.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::config::testing::ProfileTree;
using Keys = std::vector<std::string>;

namespace {

const EnvLookup kNoKeys = parlox::testing::env_of({});

ProfileLoad load(const std::string& base, const std::optional<std::string>& profile, bool lenient = false,
                 const EnvLookup& env = kNoKeys) {
    auto r = load_profile_config(base, "work", profile, lenient, env);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : ProfileLoad{};
}

}  // namespace

// The default back end is groq: without a key, the base alone is invalid.
constexpr const char* kWithGroqKey = "[groq]\napi_key = \"gsk-base\"\n";
constexpr const char* kDeepgramKeyMissing =
    "configuration error: Deepgram backend selected but no API key configured.\nSet PARLOX_DEEPGRAM_API_KEY or add "
    "[deepgram] api_key to config.toml.\nRun 'parlox setup' to get started.";
constexpr const char* kSidecarUrlMissing =
    "configuration error: ASR sidecar backend selected but no sidecar URL configured.\nAdd [asr-sidecar] url to "
    "config.toml.";
constexpr const char* kExplanation =
    "(api keys, hotkeys, [[llm_commands]], [[agents]] and [recording] dir stay in config.toml)";

TEST(ProfileLoad, EveryReasonForKeepingTheBase) {
    struct Case {
        const char* name;
        const char* base;
        std::optional<std::string> profile;
        std::string reason;
    };
    const Case cases[] = {
        {"no profile file", "", std::nullopt, "profiles/work.toml does not exist"},
        {"syntax error", "", "[general]\nkey @ 1\n", "profiles/work.toml is not valid TOML (line 2, column 5)"},
        {"syntax error after CR LF", "", "[general]\r\nkey @ 1\r\n",
         "profiles/work.toml is not valid TOML (line 2, column 5)"},
        {"wrong type", "", "[general]\nnotify = 1\n",
         "profiles/work.toml does not load over config.toml: invalid type: integer `1`, expected a boolean"},
        // Kept in the profile (it is not a section), then refused by the decoder.
        {"replacements not a table", "", "replacements = 1\n",
         "profiles/work.toml does not load over config.toml: invalid type: integer `1`, expected a map"},
        // The base's key is masked wherever the merged table's error quotes it.
        {"decoder error quoting a key of the base", "[groq]\napi_key = \"gsk-secret-1\"\n",
         "[input]\nbackend = \"gsk-secret-1\"\n",
         "profiles/work.toml does not load over config.toml: unknown variant `***`, expected one of `auto`, "
         "`uinput`, `wayland-vk`, `xtest`"},
        {"invalid because of the profile", kWithGroqKey, "[general]\nbackend = \"deepgram\"\n",
         std::string("the config with profiles/work.toml is not valid: ") + kDeepgramKeyMissing},
        {"invalid in another way than the base", "",
         "[general]\nbackend = \"asr-sidecar\"\n",
         std::string("the config with profiles/work.toml is not valid: ") + kSidecarUrlMissing},
    };
    for (const Case& c : cases) {
        const ProfileLoad r = load(c.base, c.profile);
        ASSERT_TRUE(r.profile_error) << c.name;
        EXPECT_EQ(*r.profile_error, c.reason) << c.name;
        auto base = load_base_table(c.base);
        ASSERT_TRUE(base) << c.name;
        EXPECT_TRUE(r.config == base->config) << c.name;
        EXPECT_EQ(r.effective, base->table) << c.name;
        EXPECT_EQ(profile_load_warning("work", *r.profile_error), "profile work did not load, using base: " + c.reason);
    }
}

TEST(ProfileLoad, FallbackKeepsTheMergesStrippedKeysAndConfigTomlsUnknownKeys) {
    const ProfileLoad r = load("[general]\nlanguage = \"de\"\nlangauge = \"x\"\n",
                               std::string("[hotkeys]\ntoggle = \"Super+X\"\n[general]\nnotify = 1\n"));
    ASSERT_TRUE(r.profile_error);
    EXPECT_EQ(r.config.general.language, "de");
    EXPECT_EQ(r.stripped, Keys{"hotkeys"});
    EXPECT_EQ(r.set_keys, std::set<std::string>{"general.notify"});
    EXPECT_EQ(r.warnings, Keys{std::string("profiles/work.toml: hotkeys is ignored ") + kExplanation});
    EXPECT_EQ(r.base_unknown, Keys{"general.langauge"});
    EXPECT_TRUE(r.profile_unknown.empty());

    // Without a merge: nothing stripped, nothing set.
    const ProfileLoad missing = load("[general]\nlangauge = \"x\"\n", std::nullopt);
    EXPECT_TRUE(missing.stripped.empty());
    EXPECT_TRUE(missing.set_keys.empty());
    EXPECT_TRUE(missing.warnings.empty());
    EXPECT_EQ(missing.base_unknown, Keys{"general.langauge"});
}

TEST(ProfileLoad, AppliedProfileWithStrippedAndUnknownKeys) {
    const std::string base =
        "[general]\nlanguage = \"de\"\nlangauge = \"x\"\nshared_typo = 1\n"
        "[groq]\napi_key = \"base-key\"\n"
        "[local-whisper]\nmodel_path = \"/b\"\nflash_attn = true\n";
    const std::string profile =
        "[general]\nlanguage = \"fr\"\nshared_typo = 2\nprofile_typo = true\n"
        "[groq]\napi_key = \"p-key\"\n"
        "[hotkeys]\ntoggle = \"Super+X\"\n"
        "[local]\nmodel_path = \"/p\"\n";
    const ProfileLoad r = load(base, profile);
    EXPECT_EQ(r.profile_error, std::nullopt);
    EXPECT_EQ(r.config.general.language, "fr");
    ASSERT_TRUE(r.config.groq);
    EXPECT_EQ(r.config.groq->api_key, "base-key");
    EXPECT_FALSE(r.config.hotkeys);
    ASSERT_TRUE(r.config.local_whisper);
    EXPECT_EQ(r.config.local_whisper->model_path, "/p");
    EXPECT_TRUE(r.config.local_whisper->flash_attn);
    EXPECT_EQ(r.stripped, (Keys{"groq.api_key", "hotkeys"}));
    // Known to both files: the profile's. Only in config.toml, inside a table
    // the profile also sets: config.toml's.
    EXPECT_EQ(r.base_unknown, Keys{"general.langauge"});
    EXPECT_EQ(r.profile_unknown, (Keys{"general.profile_typo", "general.shared_typo"}));
    EXPECT_EQ(r.warnings, (Keys{
                              std::string("profiles/work.toml: groq.api_key is ignored ") + kExplanation,
                              std::string("profiles/work.toml: hotkeys is ignored ") + kExplanation,
                              "Unknown keys in config at profiles/work.toml ignored: general.profile_typo, "
                              "general.shared_typo",
                          }));
    EXPECT_EQ(r.set_keys, (std::set<std::string>{"general.language", "general.profile_typo", "general.shared_typo",
                                                 "local-whisper.model_path"}));
    EXPECT_EQ(r.effective, merge_with_profile(*canonical_section_name(base), *canonical_section_name(profile)).merged);
}

TEST(ProfileLoad, EmptyProfileChangesNothingAndLeavesUnknownKeysToConfigToml) {
    const std::string base = "agents = []\n[general]\nlanguage = \"de\"\nlangauge = \"x\"\n[foo]\nx = 1\n";
    const ProfileLoad r = load(base, std::string());
    EXPECT_EQ(r.profile_error, std::nullopt);
    EXPECT_TRUE(r.config == load_base_table(base)->config);
    EXPECT_EQ(r.base_unknown, (Keys{"agents", "foo.x", "general.langauge"}));
    EXPECT_TRUE(r.profile_unknown.empty());
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_TRUE(r.set_keys.empty());
}

TEST(ProfileLoad, ValidityIsJudgedAgainstTheBase) {
    // The base fails validation on its own (groq without a key); a profile
    // that does not touch the cause still applies.
    const ProfileLoad same = load("", std::string("[general]\nlanguage = \"fr\"\n"));
    EXPECT_EQ(same.profile_error, std::nullopt);
    EXPECT_EQ(same.config.general.language, "fr");

    const std::string deepgram = "[general]\nbackend = \"deepgram\"\n";
    EXPECT_TRUE(load(kWithGroqKey, deepgram).profile_error);
    // The command line's leniency: a missing key is only a warning.
    const ProfileLoad lenient = load(kWithGroqKey, deepgram, /*lenient=*/true);
    EXPECT_EQ(lenient.profile_error, std::nullopt);
    EXPECT_EQ(lenient.config.general.backend, "deepgram");
    // The key variable of the given environment counts.
    const EnvLookup with_key = parlox::testing::env_of({{"PARLOX_DEEPGRAM_API_KEY", "dg"}});
    EXPECT_EQ(load(kWithGroqKey, deepgram, false, with_key).profile_error, std::nullopt);
}

TEST(ProfileLoad, ConfigTomlThatDoesNotLoadFailsTheWholeLoad) {
    auto syntax = load_profile_config("[general\n", "work", std::string(""), false, kNoKeys);
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error(), "config.toml is not valid TOML (line 1, column 9)");
    auto decode = load_profile_config("[general]\nnotify = 1\n", "work", std::string(""), false, kNoKeys);
    ASSERT_FALSE(decode);
    EXPECT_EQ(decode.error(),
              "config.toml does not load: invalid type: integer `1`, expected a boolean (line 2, column 10)");
}

TEST(ProfileLoadByName, ReadsTheFilesOfTheTree) {
    ProfileTree tree;
    // No config.toml: the profile over the defaults.
    tree.write_profile("work", "[general]\nlanguage = \"fr\"\n");
    auto r = load_config_for_profile(tree.paths, "work", false, kNoKeys);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->profile_error, std::nullopt);
    EXPECT_EQ(r->config.general.language, "fr");

    tree.write_config("[general]\nlanguage = \"de\"\n");
    r = load_config_for_profile(tree.paths, "gone", false, kNoKeys);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile_error, "profiles/gone.toml does not exist");
    EXPECT_EQ(r->config.general.language, "de");

    std::filesystem::create_directory(tree.paths.profiles / "dir.toml");
    r = load_config_for_profile(tree.paths, "dir", false, kNoKeys);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile_error, "profiles/dir.toml cannot be read: Is a directory (os error 21)");
    EXPECT_EQ(r->config.general.language, "de");

    std::filesystem::remove(tree.paths.config);
    std::filesystem::create_directory(tree.paths.config);
    r = load_config_for_profile(tree.paths, "work", false, kNoKeys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read config.toml: Is a directory (os error 21)");
}

TEST(ProfileLoadByName, AnUncheckedNameNamesNoFile) {
    ProfileTree tree;
    tree.write_config("[general]\nlanguage = \"de\"\n");
    // A file the name would reach outside the profiles folder.
    parlox::testing::write_file(tree.paths.profiles.parent_path() / "outside.toml", "[general]\nlanguage = \"fr\"\n");
    auto r = load_config_for_profile(tree.paths, "../outside", false, kNoKeys);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile_error, "'../outside' is not a profile name: use 1 to 32 of a-z, 0-9, - and _");
    EXPECT_EQ(r->config.general.language, "de");
}
