// The overview of every profile, checked against config.toml, on fixture
// folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/tui/screens/profiles.hpp"
#include "config_files.hpp"

namespace parlox::cli::tui {

// Argument-dependent lookup skips anonymous namespaces, so this stands outside the one below:
// gtest can then print a piece in a failed comparison as its text and its role's number.
void PrintTo(const StyledPiece& piece, std::ostream* os) {
    *os << "{\"" << piece.text << "\", role " << static_cast<int>(piece.kind.role()) << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::ConfigFolder;
using Strings = std::vector<std::string>;

// Each test writes its files first and then asks for an overview. Nothing is kept between calls,
// so a test can change the folder and ask again.
class Overview : public ConfigFolder {
protected:
    // An error fails the test here but still gives back an empty overview, so the checks after the
    // call run without touching a missing value.
    ProfileOverview overview() {
        auto o = list_profiles_for_tui(paths.profiles, env);
        EXPECT_TRUE(o) << (o ? "" : o.error());
        return o ? std::move(*o) : ProfileOverview{};
    }
    // Returns a copy, so that the entry outlives a temporary overview, as in entry(overview(),
    // "work"). An unknown name is recorded as a failure and gives an empty entry, which keeps the
    // caller's later checks harmless.
    static ProfileEntry entry(const ProfileOverview& o, const std::string& name) {
        for (const auto& e : o.entries) {
            if (e.name == name) return e;
        }
        ADD_FAILURE() << "no entry " << name;
        return {};
    }
};

TEST_F(Overview, AnEmptyOrMissingFolderHasNothingToSay) {
    // The missing folder has to come first: once made, it stays for the rest of the test.
    for (bool made : {false, true}) {
        if (made) fs::create_directories(paths.profiles.profiles);
        const ProfileOverview o = overview();
        EXPECT_TRUE(o.entries.empty());
        EXPECT_TRUE(o.notes.empty());
        EXPECT_FALSE(o.active);
    }
}

TEST_F(Overview, NotesAboutTheFolderAndTheActiveProfile) {
    write_config("");
    write_profile("home", "");
    parlox::testing::write_file(paths.profiles.profiles / "notes.txt", "ideas");
    fs::create_directories(paths.profiles.state.parent_path());
    parlox::testing::write_file(paths.profiles.state, "work\n");
    const ProfileOverview o = overview();
    // The order counts: the note about the stray file comes before the one about the active
    // profile.
    EXPECT_EQ(o.notes, (Strings{"skipped profiles/notes.txt: not a .toml file",
                                "the active profile work has no file (profiles/work.toml): parloxd starts on base"}));
    // The newline of the state file is dropped, and the name is kept even though no such profile
    // exists.
    EXPECT_EQ(o.active, "work");
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].name, "home");
    EXPECT_FALSE(o.entries[0].broken);
    EXPECT_TRUE(o.entries[0].lines.empty());
}

TEST_F(Overview, KeyLinesMarkWhatIsIgnored) {
    write_config("[general]\nlanguage = \"en\"\n");
    // api_key stands in two tables on purpose: under groq it is refused to a profile, under
    // replacements it is an ordinary entry.
    write_profile("work",
                  "[general]\nlanguage = \"de\"\nlangauge = \"fr\"\n[groq]\napi_key = \"gsk_secret\"\n"
                  "[hotkeys]\ntoggle = \"Super+X\"\ncancel = \"Super+C\"\n[replacements]\napi_key = \"API key\"\n");
    const ProfileOverview o = overview();
    EXPECT_TRUE(o.notes.empty()) << o.notes.front();
    const ProfileEntry e = entry(o, "work");
    EXPECT_FALSE(e.broken);
    // Lines are sorted by key, not in file order: "langauge" comes before "language" because 'a'
    // sorts before 'u'. The ignored groq key shows no value, so the secret stays off the screen,
    // and hotkeys gives one line for its two keys.
    EXPECT_EQ(e.lines, (std::vector<StyledPiece>{
                           {"general.langauge (unknown, ignored)", Role::Warning},
                           {"general.language = \"de\"", Role::Plain},
                           {"groq.api_key (base only, ignored)", Role::Dim},
                           {"hotkeys (base only, ignored)", Role::Dim},
                           {"replacements.api_key = \"API key\"", Role::Plain},
                       }));
    EXPECT_EQ(e.base_only, (Strings{"groq.api_key", "hotkeys"}));
    // A misspelt key still counts among the profile's keys; the base-only ones are kept apart.
    EXPECT_EQ(e.keys, (Strings{"general.langauge", "general.language", "replacements.api_key"}));
    // The profile's "de" wins over the base's "en", while the backend, set in neither file, is the
    // default.
    EXPECT_EQ(e.language, "de");
    EXPECT_EQ(e.backend, "groq");
}

TEST_F(Overview, ProblemsAreTheProfilesOwn) {
    // Base alone already lacks the Groq key: that is not the profiles' fault.
    write_config("[general]\nbackend = \"groq\"\n");
    write_profile("same", "[general]\nlanguage = \"de\"\n");
    write_profile("cloud", "[general]\nbackend = \"openai\"\n");
    const ProfileOverview o = overview();
    EXPECT_TRUE(o.notes.empty());
    EXPECT_TRUE(entry(o, "same").problems.empty());
    const ProfileEntry cloud = entry(o, "cloud");
    ASSERT_EQ(cloud.problems.size(), 1u);
    // rfind with position 0 finds only a match at the very start, so this pins the beginning of
    // the message and leaves the rest free.
    EXPECT_EQ(cloud.problems[0].rfind("no API key in config.toml: the daemon needs PARLOX_OPENAI_API_KEY", 0), 0u);
    EXPECT_EQ(cloud.backend, "openai");
}

TEST_F(Overview, ABrokenProfileHasItsReasonAndNoLines) {
    write_config("");
    write_profile("bad", "[general\nlanguage = \"de\"\n");
    write_profile("good", "[general]\nlanguage = \"de\"\n");
    const ProfileOverview o = overview();
    const ProfileEntry bad = entry(o, "bad");
    ASSERT_TRUE(bad.broken);
    EXPECT_EQ(bad.broken->rfind("profiles/bad.toml is not valid TOML (line 1, column", 0), 0u) << *bad.broken;
    EXPECT_TRUE(bad.lines.empty());
    // One broken file does not spoil the entries beside it.
    EXPECT_FALSE(entry(o, "good").broken);

    // Bytes that are not text cannot be read; a folder named like a profile
    // is no profile at all.
    write_profile("bytes", "\xff\xfe");
    fs::create_directory(paths.profiles.profiles / "dir.toml");
    const ProfileOverview again = overview();
    EXPECT_EQ(entry(again, "bytes").broken, "profiles/bytes.toml cannot be read: stream did not contain valid UTF-8");
    EXPECT_EQ(again.notes, (Strings{"skipped profiles/dir.toml: not a .toml file"}));
}

TEST_F(Overview, WithoutAReadableBaseOnlyKeysAreListed) {
    write_profile("work", "[general]\nlanguage = \"de\"\n");

    // Missing: checked against an empty base.
    const ProfileEntry checked = entry(overview(), "work");
    EXPECT_EQ(checked.backend, "groq");
    EXPECT_EQ(checked.keys, (Strings{"general.language"}));

    // Unreadable: one note, the keys alone.
    fs::create_directory(paths.config);
    ProfileOverview o = overview();
    EXPECT_EQ(o.notes, (Strings{"the profiles were not checked: cannot read config.toml: Is a directory (os error 21)"}));
    const ProfileEntry listed = entry(o, "work");
    EXPECT_FALSE(listed.backend);
    EXPECT_TRUE(listed.keys.empty());
    // The line comes from the profile's own text, so it needs no base.
    EXPECT_EQ(listed.lines, (std::vector<StyledPiece>{{"general.language = \"de\"", Role::Plain}}));

    // Not loading: said once for all profiles.
    fs::remove(paths.config);
    write_config("[general\n");
    write_profile("home", "");
    o = overview();
    // Two profiles are there, yet the base's fault gives a single note.
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_EQ(o.notes[0].rfind("the profiles were not checked: config.toml is not valid TOML", 0), 0u) << o.notes[0];
    EXPECT_EQ(o.entries.size(), 2u);
}

TEST_F(Overview, AnUnlistableFolderIsAnError) {
    // A plain file in the folder's place. The function is called directly because overview() would
    // fail the test on an error.
    parlox::testing::write_file(paths.profiles.profiles, "");
    auto o = list_profiles_for_tui(paths.profiles, env);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), "cannot read profiles/: Not a directory");
}

}  // namespace
}  // namespace parlox::cli::tui
