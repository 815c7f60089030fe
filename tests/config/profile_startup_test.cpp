// The daemon's start-up load with the remembered profile, through the real
// profile loader: the exact warnings, in order, and what is applied.
#include <gtest/gtest.h>

#include "config/profile.hpp"
#include "config/startup_load.hpp"
#include "profile_tree.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::config::testing::ProfileTree;
using parlox::log::Level;
using Lines = std::vector<std::string>;

namespace {

// Shared tail of the warnings about stripped keys, kept apart so that the cases below spell out
// only the path.
constexpr const char* kStartupExplanation =
    "(api keys, hotkeys, [[llm_commands]], [[agents]] and [recording] dir stay in config.toml)";
// The misspelled langauge is deliberate: it gives config.toml one unknown key, so the tests can
// see where its warning stands among the profile's. The api_key is there to show that the base's
// value survives a profile that sets its own.
constexpr const char* kBase = "[general]\nlanguage = \"de\"\nlangauge = \"x\"\n[groq]\napi_key = \"gsk-base\"\n";

// Gives each test a private tree of config, profile and state files, and loads it the way the
// daemon does. Write the files and variables first and call load() afterwards, as the result
// reflects the tree at the time of the call.
class ProfileStartup : public ::testing::Test {
protected:
    StartupConfig load() { return load_startup_config(tree_.env, active_profile_loader(tree_.env)); }
    std::string config_file() const { return tree_.paths.config.string(); }
    std::string base_unknown() const {
        return "Unknown keys in config at " + config_file() + " ignored: general.langauge";
    }
    // Keeps the log's order, so a comparison with the result also checks the sequence of messages.
    static Lines lines_at(const StartupConfig& r, Level level) {
        Lines out;
        for (const auto& line : r.log) {
            if (line.level == level) out.push_back(line.text);
        }
        return out;
    }
    ProfileTree tree_;
};

}  // namespace

TEST_F(ProfileStartup, AppliedProfileWithItsWarnings) {
    tree_.write_config(kBase);
    tree_.write_profile("work", "[general]\nlanguage = \"fr\"\nprofile_typo = 1\n[groq]\napi_key = \"gsk-profile\"\n");
    // The leading blank is trimmed, so this still names the profile work.
    tree_.write_active(" work\n");
    const StartupConfig r = load();
    EXPECT_EQ(r.config.general.language, "fr");
    EXPECT_EQ(r.config.groq->api_key, "gsk-base");
    EXPECT_EQ(r.active_profile, "work");
    EXPECT_EQ(r.profile_error, std::nullopt);
    // The order is fixed: first what concerns config.toml, then the keys stripped from the
    // profile, then the profile's unknown keys. The stripped api_key does not show up again as
    // unknown.
    const Lines expected{
        base_unknown(),
        std::string("profiles/work.toml: groq.api_key is ignored ") + kStartupExplanation,
        "Unknown keys in config at profiles/work.toml ignored: general.profile_typo",
    };
    EXPECT_EQ(r.warnings, expected);
    // The warnings list and the log's Warn lines must carry the same texts in the same order.
    EXPECT_EQ(lines_at(r, Level::Warn), expected);
    EXPECT_EQ(lines_at(r, Level::Info),
              Lines{"loaded config from " + config_file() + " with profile work (profiles/work.toml)"});
}

TEST_F(ProfileStartup, ProfileNotAppliedKeepsTheBase) {
    struct Case {
        const char* name;
        std::optional<std::string> profile;  // none: no file
        Lines profile_warnings;              // between config.toml's unknown keys and the failure
        std::string reason;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, {}, "profiles/work.toml does not exist"},
        {"not TOML", "[general]\nkey @ 1\n", {}, "profiles/work.toml is not valid TOML (line 2, column 5)"},
        {"stripped keys kept on a decoding failure",
         "[hotkeys]\ntoggle = \"Super+X\"\n[general]\nnotify = 1\n",
         {std::string("profiles/work.toml: hotkeys is ignored ") + kStartupExplanation},
         "profiles/work.toml does not load over config.toml: invalid type: integer `1`, expected a boolean"},
        {"invalid with the profile", "[general]\nbackend = \"deepgram\"\n", {},
         "the config with profiles/work.toml is not valid: configuration error: Deepgram backend selected but no "
         "API key configured.\nSet PARLOX_DEEPGRAM_API_KEY or add [deepgram] api_key to config.toml.\nRun 'parlox "
         "setup' to get started."},
    };
    for (const Case& c : cases) {
        // A tree of its own for each case, since a work.toml left by an earlier case would spoil
        // the one that needs the file to be missing.
        ProfileTree tree;
        tree.write_config(kBase);
        if (c.profile) tree.write_profile("work", *c.profile);
        tree.write_active("work\n");
        const StartupConfig r = load_startup_config(tree.env, active_profile_loader(tree.env));
        // The whole profile is dropped on a failure, not just the offending key, and the base
        // stays in force.
        EXPECT_EQ(r.config.general.language, "de") << c.name;
        EXPECT_EQ(r.active_profile, std::nullopt) << c.name;
        const std::string failure = "profile work did not load, using base: " + c.reason;
        EXPECT_EQ(r.profile_error, failure) << c.name;
        // The failure comes last, after the warnings gathered on the way to it, and the same text
        // is in profile_error.
        Lines expected{"Unknown keys in config at " + tree.paths.config.string() + " ignored: general.langauge"};
        expected.insert(expected.end(), c.profile_warnings.begin(), c.profile_warnings.end());
        expected.push_back(failure);
        EXPECT_EQ(r.warnings, expected) << c.name;
    }
}

// A profile lays over what config.toml holds without answering for it: the
// base's long array is named once, under config.toml; the profile's own under
// the profile; a base that only the plain-table reader refuses names
// config.toml.
TEST_F(ProfileStartup, WhatConfigTomlHoldsIsNeverTheProfilesFault) {
    // Seven values for six keys, so exactly one is left over and the warning uses the singular.
    // The eight colors below leave two over and get the wording for a range, the 7th to 8th.
    const std::string hotkeys =
        "hotkeys = [\"Super+F1\", \"Super+F2\", \"Super+F3\", \"Super+F4\", \"Super+F5\", \"Super+F6\", \"EXTRA\"]\n";
    // A profile's sections are tables; a record inside one may still be a list.
    const std::string colors = "[\"#000000\", \"#111111\", \"#222222\", \"#333333\", \"#444444\", \"#555555\", "
                               "\"#666666\", \"#777777\"]";
    struct Case {
        const char* name;
        std::string base;
        std::string profile;
        Lines warnings;
        std::optional<std::string> profile_error;
    };
    // In the first and third cases the base's array passes through the merge as well, yet its
    // warning must appear once. In the last case config.toml loads by itself and the profile is
    // what gets refused, with a text that blames config.toml.
    const Case cases[] = {
        {"a long array in config.toml", hotkeys, "[general]\nlanguage = \"fr\"\n",
         {"config.toml: hotkeys has 7 values for 6 keys; the 7th is ignored"}, std::nullopt},
        {"a long array in the profile", "[general]\nlanguage = \"de\"\n", "[overlay]\ncolors = " + colors + "\n",
         {"profiles/work.toml: overlay.colors has 8 values for 6 keys; the 7th to 8th are ignored"}, std::nullopt},
        {"both", hotkeys, "[overlay]\ncolors = " + colors + "\n",
         {"config.toml: hotkeys has 7 values for 6 keys; the 7th is ignored",
          "profiles/work.toml: overlay.colors has 8 values for 6 keys; the 7th to 8th are ignored"},
         std::nullopt},
        // The document reader gives a date-time section its defaults; the
        // plain-table reader under every profile refuses it.
        {"config.toml alone fails the merge's reader", "hooks = 1979-05-27\n", "[general]\nlanguage = \"fr\"\n",
         {"profile work did not load, using base: config.toml does not load: invalid type: string \"1979-05-27\", "
          "expected struct HooksConfig"},
         "profile work did not load, using base: config.toml does not load: invalid type: string \"1979-05-27\", "
         "expected struct HooksConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileTree tree;
        tree.write_config(c.base);
        tree.write_profile("work", c.profile);
        tree.write_active("work\n");
        const StartupConfig r = load_startup_config(tree.env, active_profile_loader(tree.env));
        EXPECT_EQ(r.warnings, c.warnings);
        EXPECT_EQ(r.profile_error, c.profile_error);
        // Exactly one of the two is set: either the profile is active or there is an error saying
        // why not.
        EXPECT_EQ(r.active_profile.has_value(), !c.profile_error);
    }
}

// The same profile without the variable fails validation in ProfileNotAppliedKeepsTheBase. Here
// the key comes from the environment alone, so validation has to look there as well as in the
// merged files.
TEST_F(ProfileStartup, TheDaemonsEnvironmentSuppliesKeys) {
    tree_.write_config(kBase);
    tree_.write_profile("work", "[general]\nbackend = \"deepgram\"\n");
    tree_.write_active("work\n");
    tree_.vars["PARLOX_DEEPGRAM_API_KEY"] = "dg-key";
    const StartupConfig r = load();
    EXPECT_EQ(r.active_profile, "work");
    EXPECT_EQ(r.config.general.backend, "deepgram");
}

TEST_F(ProfileStartup, StateFileForms) {
    tree_.write_config(kBase);
    tree_.write_profile("work", "[general]\nlanguage = \"fr\"\n");
    // The word base, an empty file and a file of blanks all select the base without an extra
    // warning, and the Info line then names no profile.
    for (const char* text : {"base\n", "", "\n  \n"}) {
        tree_.write_active(text);
        const StartupConfig r = load();
        EXPECT_EQ(r.config.general.language, "de");
        EXPECT_EQ(r.warnings, Lines{base_unknown()});
        EXPECT_EQ(lines_at(r, Level::Info), Lines{"loaded config from " + config_file()});
    }

    tree_.write_active("BASE\n");
    const StartupConfig r = load();
    EXPECT_EQ(r.config.general.language, "de");
    // An unusable state file is reported before config.toml's own warnings, while a profile that
    // fails to load is reported after them. The text says the active profile because there is no
    // valid name to quote.
    EXPECT_EQ(r.warnings, (Lines{"the active profile did not load, using base: " + tree_.paths.state.string() +
                                     " names no profile: 'BASE' is not a profile name: use 1 to 32 of a-z, 0-9, - "
                                     "and _",
                                 base_unknown()}));
    EXPECT_EQ(r.active_profile, std::nullopt);
}

// The profile is laid over the defaults when there is no config.toml. That is no cause for a
// warning: both messages are Info lines, and the second still names the config path although no
// file is there.
TEST_F(ProfileStartup, ProfileOverAMissingConfigFile) {
    tree_.write_profile("work", "[general]\nlanguage = \"fr\"\n[groq]\nmodel = \"m\"\n");
    tree_.write_active("work\n");
    const StartupConfig r = load();
    EXPECT_EQ(r.config.general.language, "fr");
    EXPECT_EQ(r.config.groq->model, "m");
    EXPECT_EQ(r.active_profile, "work");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(lines_at(r, Level::Info),
              (Lines{"no config file found at " + config_file() + "; using defaults",
                     "loaded config from " + config_file() + " with profile work (profiles/work.toml)"}));
}

TEST_F(ProfileStartup, ConfigThatDoesNotDecodeIsNotOverlaid) {
    tree_.write_config("[general]\nnotify = 1\n");
    tree_.write_profile("work", "[general]\nlanguage = \"fr\"\n");
    tree_.write_active("work\n");
    const StartupConfig r = load();
    // A config.toml with a wrong type falls back to the defaults as a whole, and the profile is
    // not laid over them. Otherwise the daemon would run on a mix of defaults and profile that
    // matches neither file.
    EXPECT_TRUE(r.config == Config{});
    EXPECT_EQ(r.active_profile, std::nullopt);
    EXPECT_EQ(r.profile_error, "profile work did not load, using base: config.toml did not load");
    // The profile's failure is in profile_error alone here; the warnings hold just its cause. The
    // size is asserted first because the next line indexes the list.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_TRUE(r.warnings[0].starts_with("Failed to parse config at " + config_file() + ": ")) << r.warnings[0];
}
