/*
 * Checks the whole start-up load, from files on disk to the Config the daemon runs with. The
 * loader reads config.toml, merges in the vocabulary file and, when given a profile loader,
 * applies the active profile. A broken file does not stop it: the result falls back to the
 * defaults or to the base configuration and says so in its warnings and log. The tests share a
 * fixture with a folder tree of its own, and a fake profile loader that records whether it was
 * asked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <map>
#include <string>
#include <vector>

#include "config/startup_load.hpp"
#include "config/vocabulary.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::log::Level;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using Lines = std::vector<std::string>;

namespace {

// A private XDG tree; the environment is a map, never the process's.
class StartupLoad : public ::testing::Test {
protected:
    // `env_` is made as a view before `vars_` has any entries. That works because lookups happen
    // later, when the body has filled the map.
    StartupLoad()
        : env_(parlox::testing::env_view(vars_)) {
        vars_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"XDG_STATE_HOME", (dir_ / "state").string()},
                 {"HOME", (dir_ / "home").string()}};
        // The folders exist but no files do, so a test that writes nothing sees a missing config.
        std::filesystem::create_directories(dir_ / "config" / "parlox");
        std::filesystem::create_directories(dir_ / "state" / "parlox");
    }

    // The path is worked out by the code under test from the same environment, so expected
    // messages carry the exact path the loader prints.
    std::string config_file() const { return config_path(env_).string(); }
    std::string vocabulary_file() const { return vocabulary_path(env_).string(); }
    void write_config(const std::string& text) { write_file(config_path(env_), text); }
    void write_active(const std::string& text) { write_file(active_profile_state_path(env_), text); }

    // By default the loader is an empty function, which means the active profile is not looked at.
    StartupConfig load(const ActiveProfileLoader& loader = {}) { return load_startup_config(env_, loader); }

    // Picks the log lines of exactly one level, in the order they were logged. Comparing the
    // result with a full list also proves that no further lines of that level exist.
    static Lines lines_at(const StartupConfig& r, Level level) {
        Lines out;
        for (const auto& line : r.log) {
            if (line.level == level) out.push_back(line.text);
        }
        return out;
    }

    // The order of the members matters: `env_` is built from `vars_`, which must be constructed
    // first.
    TempDir dir_;
    parlox::testing::EnvMap vars_;
    EnvLookup env_;
};

// Stands in for the profile code: records its calls, answers as told.
struct FakeProfiles {
    // Given back unchanged for any name: a load outcome, or the error text of a profile that
    // fails.
    std::expected<ProfileStartupLoad, std::string> answer;
    // An empty list after a load shows that the profile code was not reached.
    std::vector<std::string> calls;
    // The function keeps a pointer to this object, so the object must outlive the load that uses
    // it.
    ActiveProfileLoader loader() {
        return [this](const ProfilePaths&, const std::string& name) {
            calls.push_back(name);
            return answer;
        };
    }
};

}  // namespace

// A missing file is a normal first start: it is logged at Info, gives no warning and no notice.
TEST_F(StartupLoad, NoFileGivesTheDefaults) {
    const StartupConfig r = load();
    EXPECT_TRUE(r.config == Config{});
    EXPECT_EQ(lines_at(r, Level::Info), Lines{"no config file found at " + config_file() + "; using defaults"});
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.startup_notice(), std::nullopt);
    EXPECT_EQ(r.active_profile, std::nullopt);
    EXPECT_EQ(r.profile_error, std::nullopt);
}

// An empty file is still a file: the log says it was loaded, not that none was found.
TEST_F(StartupLoad, EmptyAndCommentOnlyFilesGiveTheDefaultsQuietly) {
    for (const char* text : {"", "# just a comment\n\n"}) {
        write_config(text);
        const StartupConfig r = load();
        EXPECT_TRUE(r.config == Config{});
        EXPECT_EQ(lines_at(r, Level::Info), Lines{"loaded config from " + config_file()});
        EXPECT_TRUE(r.warnings.empty());
    }
}

// The `language` line after the mistake is valid, but nothing of a file that doesn't parse is
// kept, so it is lost with the rest.
TEST_F(StartupLoad, SyntaxErrorFallsBackToTheDefaultsAsAWhole) {
    write_config("[general]\nkey @ 1\nlanguage = \"de\"\n");
    const StartupConfig r = load();
    EXPECT_TRUE(r.config == Config{});
    const std::string expected = "Failed to parse config at " + config_file() +
                                 ": expected `=` after the key, found `@` (line 2, column 5) \u2014 using defaults";
    EXPECT_EQ(r.warnings, Lines{expected});
    EXPECT_EQ(lines_at(r, Level::Error), Lines{expected});
    EXPECT_EQ(r.startup_notice(), expected);
}

// One secret is the beginning of the other. If the shorter were masked first, the message would
// read `***-extended` and give away the rest of the longer one, so the longer must go first.
TEST_F(StartupLoad, DecodeErrorMasksSecretsLongestFirst) {
    write_config(
        "[general]\nlanguage = \"de\"\n"
        "[groq]\napi_key = \"gsk-live\"\n"
        "[openai]\napi_key = \"gsk-live-extended\"\n"
        "[input]\nbackend = \"gsk-live-extended\"\n");
    const StartupConfig r = load();
    EXPECT_TRUE(r.config == Config{});  // one bad value loses every other setting
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "Failed to parse config at " + config_file() +
                                 ": unknown variant `***`, expected one of `auto`, `uinput`, `wayland-vk`, "
                                 "`xtest` (line 8, column 11) \u2014 using defaults");
}

// The key has no quotes, so the text fails to parse and there are no decoded values to search for
// in the message. The value has to be masked in the syntax error itself.
TEST_F(StartupLoad, SyntaxErrorDoesNotShowAnUnquotedKey) {
    write_config("[groq]\napi_key = gsk_live_0123456789\n");
    const StartupConfig r = load();
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "Failed to parse config at " + config_file() +
                                 ": invalid value `***` (line 2, column 11) \u2014 using defaults");
}

// Two ways a read can fail before any parsing: a folder in the file's place, and bytes that are
// not UTF-8.
TEST_F(StartupLoad, UnreadableFileFallsBackToTheDefaults) {
    std::filesystem::create_directory(config_path(env_));
    const StartupConfig r = load();
    EXPECT_TRUE(r.config == Config{});
    EXPECT_EQ(r.warnings,
              Lines{"Failed to read config at " + config_file() + ": Is a directory (os error 21) \u2014 using defaults"});

    // The folder has to go before a file can be written under the same name.
    std::filesystem::remove(config_path(env_));
    // 0xC3 announces a two-byte character, but 0x28 is an ordinary `(` and cannot be its second
    // byte.
    write_config("x = \"\xC3\x28\"\n");
    EXPECT_EQ(load().warnings, Lines{"Failed to read config at " + config_file() +
                                     ": stream did not contain valid UTF-8 \u2014 using defaults"});
}

// Reading these to the end could hang the start-up: a FIFO without a writer blocks, and /dev/zero
// never ends. They have to be turned down by type or size, with the defaults used instead.
TEST_F(StartupLoad, WhatIsNotARegularFileInItsPlaceGivesTheDefaultsAtOnce) {
    const std::filesystem::path file = config_path(env_);
    const std::filesystem::path elsewhere = dir_ / "dotfiles" / "parlox.toml";
    struct Case {
        std::string what;
        // Returns nothing because ASSERT_EQ needs a void function; a failure inside leaves just
        // the lambda, not the test.
        std::function<void()> make;
        std::string reason;  // empty: it loads
    };
    const Case cases[] = {
        {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "not a regular file (a named pipe)"},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
         "not a regular file (a character device)"},
        {"a sparse 300 MB file",
         [&] {
             write_config("");
             // Sets the length without writing the data: 300 times 1048576 is 314572800 bytes, far
             // over the 1 MiB limit.
             std::filesystem::resize_file(file, 314572800);
         },
         "larger than 1 MiB (314572800 bytes)"},
        // A link to a regular file is the user's own arrangement: it is read.
        {"a link to a regular file",
         [&] {
             // The folder of the target is made by the loop before this runs.
             write_file(elsewhere, "[general]\nlanguage = \"de\"\n");
             std::filesystem::create_symlink(elsewhere, file);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the row before left behind. For a link this removes the link, not its
        // target, and on the first row there is nothing to remove, which is no error.
        std::filesystem::remove(file);
        std::filesystem::create_directories(elsewhere.parent_path());
        c.make();
        const StartupConfig r = load();
        // The row that loads has its own checks; the ones after it are for the fallback.
        if (c.reason.empty()) {
            EXPECT_EQ(r.config.general.language, "de");
            EXPECT_TRUE(r.warnings.empty());
            continue;
        }
        EXPECT_TRUE(r.config == Config{});
        EXPECT_EQ(r.warnings, Lines{"Failed to read config at " + config_file() + ": " + c.reason + " \u2014 using defaults"});
    }
}

// Each old name fills the field of the current one: `read` ends up in `speak`. Since the value was
// used, the key is not unknown.
TEST_F(StartupLoad, AliasesAreMovedAndNeverReported) {
    write_config("[local]\nmodel_path = \"/m/ggml.bin\"\n[asr]\nurl = \"http://h:1\"\n[hotkeys]\nread = \"Super+R\"\n");
    const StartupConfig r = load();
    ASSERT_TRUE(r.config.local_whisper);
    EXPECT_EQ(r.config.local_whisper->model_path, "/m/ggml.bin");
    ASSERT_TRUE(r.config.asr_sidecar);
    EXPECT_EQ(r.config.asr_sidecar->url, "http://h:1");
    EXPECT_EQ(r.config.hotkeys->speak, "Super+R");
    EXPECT_TRUE(r.warnings.empty());
}

// Unknown keys do not spoil the load: `notify` still takes effect. All of them go into one
// warning, sorted by path. `[foo]` has no keys to name and `[local]` is an alias, so neither is
// listed.
TEST_F(StartupLoad, UnknownKeysAreWarnedAbout) {
    // `agents` stands first because TOML would take it as part of a section once a header has been
    // opened.
    write_config("agents = []\n[general]\nlangauge = \"de\"\nnotify = false\n[foo]\n[bar]\nx = 1\n[local]\n");
    const StartupConfig r = load();
    EXPECT_FALSE(r.config.general.notify);
    const std::string expected = "Unknown keys in config at " + config_file() + " ignored: agents, bar.x, general.langauge";
    EXPECT_EQ(r.warnings, Lines{expected});
    EXPECT_EQ(lines_at(r, Level::Warn), Lines{expected});
}

// A record may be given as a list, its values taken in the order of the keys. Here six fill
// `toggle` to `next_profile` and the seventh has no key to go to, so it is dropped with a warning
// and the load goes on.
TEST_F(StartupLoad, ValuesBeyondARecordsKeysAreLoadedPastAndNamedOnce) {
    write_config("hotkeys = [\"Super+F1\", \"Super+F2\", \"Super+F3\", \"Super+F4\", \"Super+F5\", \"Super+F6\", \"EXTRA\"]\n"
                 "[general]\nlangauge = \"de\"\n"
                 "[[llm_commands]]\nname = \"fix\"\nhotkey = \"Alt+F\"\ninstruction = \"fix it\"\n");
    const StartupConfig r = load();
    EXPECT_EQ(r.config.hotkeys->toggle, "Super+F1");
    EXPECT_EQ(r.config.hotkeys->next_profile, "Super+F6");
    // The unknown keys come first, then the note about the list, which is not repeated among the
    // unknown keys.
    const Lines expected{"Unknown keys in config at " + config_file() + " ignored: general.langauge",
                         "config.toml: hotkeys has 7 values for 6 keys; the 7th is ignored"};
    EXPECT_EQ(r.warnings, expected);
    EXPECT_EQ(lines_at(r, Level::Warn), expected);
}

// Configured terms stay first and new ones follow in file order. The byte order mark, comments and
// blank lines are skipped, spaces around a term are trimmed, and `\#` stands for a term that
// begins with `#`.
TEST_F(StartupLoad, VocabularyFileIsMergedIntoTheConfiguredTerms) {
    write_config("[general]\nvocabulary = [\"Grafana\"]\nprompt = \"Medical dictation\"\n");
    write_file(vocabulary_path(env_),
               "\xEF\xBB\xBF# terms\n\nKubernetes\n  Grafana  \n\\#hashtag\nKubernetes\n");
    const StartupConfig r = load();
    EXPECT_EQ(r.config.general.vocabulary, (Lines{"Grafana", "Kubernetes", "#hashtag"}));
    // The file has four terms, with one repeated and another already configured. One term from
    // config.toml plus two new ones leaves three.
    EXPECT_EQ(lines_at(r, Level::Info),
              (Lines{"loaded config from " + config_file(),
                     "vocabulary: 4 term(s) from " + vocabulary_file() + ", 3 effective after merging with config.toml"}));
    EXPECT_TRUE(r.warnings.empty());
    // The user's prompt comes first, closed by a full stop, and the merged terms follow, separated
    // by commas.
    EXPECT_EQ(transcription_prompt(r.config.general.prompt, r.config.general.vocabulary),
              "Medical dictation. Grafana, Kubernetes, #hashtag");
}

// The terms live in a file of their own, so a broken config.toml does not cost the user the
// vocabulary: it is merged into the defaults.
TEST_F(StartupLoad, VocabularyIsMergedOnTheFallbackPathToo) {
    write_config("[general\n");
    write_file(vocabulary_path(env_), "Alpha\n");
    const StartupConfig r = load();
    EXPECT_EQ(r.config.general.vocabulary, Lines{"Alpha"});
    EXPECT_EQ(r.warnings.size(), 1u);
}

TEST_F(StartupLoad, UnreadableVocabularyIsIgnoredWithAWarning) {
    write_config("[general]\nvocabulary = [\"Grafana\"]\n");
    // A folder in the file's place makes the read fail.
    std::filesystem::create_directory(vocabulary_path(env_));
    const StartupConfig r = load();
    EXPECT_EQ(r.config.general.vocabulary, Lines{"Grafana"});
    EXPECT_EQ(lines_at(r, Level::Warn), Lines{"failed to read vocabulary file at " + vocabulary_file() +
                                              ": Is a directory (os error 21) \u2014 ignoring it"});
    // Logged only: it does not join the start-up notice.
    EXPECT_TRUE(r.warnings.empty());
}

// A file without terms does not even get its own log line: the single entry is the one about the
// missing config file.
TEST_F(StartupLoad, BlankOrCommentOnlyVocabularyChangesNothing) {
    write_file(vocabulary_path(env_), "# none yet\n\n");
    const StartupConfig r = load();
    EXPECT_TRUE(r.config.general.vocabulary.empty());
    EXPECT_EQ(r.log.size(), 1u);
}

// The file names an active profile, yet without a loader it causes no warning.
TEST_F(StartupLoad, WithoutAProfileLoaderTheActiveProfileIsNotRead) {
    write_active("BASE\n");
    EXPECT_TRUE(load().warnings.empty());
}

// The name is trimmed before use, so `  work ` reaches the loader as `work`. The Config the loader
// returns replaces the one from the file, which is why the language is `fr` and not `de`.
TEST_F(StartupLoad, AppliedProfile) {
    write_config("[general]\nlanguage = \"de\"\n");
    write_active("  work \n");
    Config merged;
    merged.general.language = "fr";
    // In order: the merged Config, the unknown keys, the profile's own warnings and the reason for
    // not applying it, empty here because it was applied.
    FakeProfiles profiles{ProfileStartupLoad{merged, {"general.typo"}, {"profiles/work.toml: hotkeys is ignored (x)"}, {}}};
    const StartupConfig r = load(profiles.loader());
    EXPECT_EQ(profiles.calls, Lines{"work"});
    EXPECT_EQ(r.config.general.language, "fr");
    EXPECT_EQ(r.active_profile, "work");
    EXPECT_EQ(r.profile_error, std::nullopt);
    // Unknown keys are turned into the usual warning and come before the profile's own.
    EXPECT_EQ(r.warnings, (Lines{"Unknown keys in config at " + config_file() + " ignored: general.typo",
                                 "profiles/work.toml: hotkeys is ignored (x)"}));
    // A single line: naming the profile replaces the plain line about the config file.
    EXPECT_EQ(lines_at(r, Level::Info),
              Lines{"loaded config from " + config_file() + " with profile work (profiles/work.toml)"});
}

// There are two ways to end up on the base configuration: the loader returns it with a reason, or
// it fails outright. Both give the same kind of message, once as `profile_error` and once as a
// warning, and the first also shows that no profile counts as active.
TEST_F(StartupLoad, ProfileNotAppliedOrFailing) {
    write_config("[general]\nlanguage = \"de\"\n");
    write_active("work\n");
    Config base;
    base.general.language = "de";
    // The fourth field is set, so the Config beside it is the base and not a merged one.
    FakeProfiles kept{ProfileStartupLoad{base, {}, {}, std::string("profiles/work.toml does not exist")}};
    StartupConfig r = load(kept.loader());
    EXPECT_EQ(r.config.general.language, "de");
    EXPECT_EQ(r.active_profile, std::nullopt);
    const std::string not_applied = "profile work did not load, using base: profiles/work.toml does not exist";
    EXPECT_EQ(r.profile_error, not_applied);
    EXPECT_EQ(r.warnings, Lines{not_applied});

    // An error carries no Config, so the loader has to fall back on the one it decoded itself.
    FakeProfiles failing{std::unexpected(std::string("config.toml does not load: boom"))};
    r = load(failing.loader());
    EXPECT_EQ(r.config.general.language, "de");  // the base decoded at start-up
    const std::string failed = "profile work did not load, using base: config.toml does not load: boom";
    EXPECT_EQ(r.profile_error, failed);
    EXPECT_EQ(r.warnings, Lines{failed});
}

// A profile can be applied without any config.toml. Both lines are then logged: first that no file
// was found, then that the profile was loaded.
TEST_F(StartupLoad, ProfileOverAMissingConfigFile) {
    write_active("work\n");
    Config merged;
    merged.general.language = "fr";
    FakeProfiles profiles{ProfileStartupLoad{merged, {}, {}, {}}};
    const StartupConfig r = load(profiles.loader());
    EXPECT_EQ(profiles.calls, Lines{"work"});
    EXPECT_EQ(r.config.general.language, "fr");
    EXPECT_EQ(r.active_profile, "work");
    EXPECT_EQ(lines_at(r, Level::Info),
              (Lines{"no config file found at " + config_file() + "; using defaults",
                     "loaded config from " + config_file() + " with profile work (profiles/work.toml)"}));
}

// A profile is laid over a configuration that loaded, so when config.toml fails the profile code
// is not called at all. The config's own failure is the first warning in either case.
TEST_F(StartupLoad, BrokenConfigIsNotOverlaidAndItsFailureComesFirst) {
    write_config("[general]\nnotify = 1\n");
    write_active("NOT A NAME\n");
    FakeProfiles profiles{ProfileStartupLoad{}};
    StartupConfig r = load(profiles.loader());
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_TRUE(r.warnings[0].starts_with("Failed to parse config at ")) << r.warnings[0];
    EXPECT_TRUE(r.warnings[1].starts_with("the active profile did not load, using base: ")) << r.warnings[1];
    // No usable name was read, so there is no profile to report an error for; the problem is a
    // warning alone.
    EXPECT_EQ(r.profile_error, std::nullopt);
    EXPECT_TRUE(profiles.calls.empty());

    // Now the name is valid, and what stands in the way is the config file, which still fails to
    // decode.
    write_active("work\n");
    r = load(profiles.loader());
    EXPECT_TRUE(profiles.calls.empty());
    EXPECT_TRUE(r.config == Config{});
    // The reason is kept here for whoever asks about the profile, while the warnings already tell
    // of the config file.
    EXPECT_EQ(r.profile_error, "profile work did not load, using base: config.toml did not load");
    EXPECT_EQ(r.warnings.size(), 1u);  // the profile's failure text is not a warning of its own
}
