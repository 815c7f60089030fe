/*
 * Pins the rules for profile names and what builds on them: the state file that remembers the
 * active profile, the listing of a profile directory, the base-only key patterns and the choice of
 * a switch target. An empty optional stands for the base as the current or chosen profile, but as
 * a switch request it asks for the next one. Calls that can fail hand back a std::expected whose
 * error is the message text, and nearly all of these are compared in full. The state file and
 * listing tests use real files in a TempDir; the others work on strings and lists alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/profile_names.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using Names = std::vector<std::string>;

TEST(ProfileName, RulesAndRefusalTexts) {
    const std::string refusal_tail = "' is not a profile name: use 1 to 32 of a-z, 0-9, - and _";
    struct Case {
        std::string name;
        // Empty when the name is accepted, otherwise the whole refusal text.
        std::optional<std::string> refusal;
    };
    // The 32 and 33 character names sit on either side of the length limit. The reserved words fit
    // the character rule and are refused with a text of their own, because a profile called next
    // or base could not be told from the request of that name.
    const Case cases[] = {
        {"work", std::nullopt},
        {"a", std::nullopt},
        {"my-profile_2", std::nullopt},
        {std::string(32, 'x'), std::nullopt},
        {std::string(33, 'x'), "'" + std::string(33, 'x') + refusal_tail},
        {"", "'" + refusal_tail},
        {"Work", "'Work" + refusal_tail},
        {"my.profile", "'my.profile" + refusal_tail},
        {"two words", "'two words" + refusal_tail},
        {"base", "base is a reserved word, not a profile name"},
        {"list", "list is a reserved word, not a profile name"},
        {"next", "next is a reserved word, not a profile name"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_profile_name(c.name), c.refusal) << c.name;
    EXPECT_EQ(profile_load_warning("work", "profiles/work.toml does not exist"),
              "profile work did not load, using base: profiles/work.toml does not exist");
    // Takes the file name with its extension, since a skipped entry may have no valid profile name
    // to show.
    EXPECT_EQ(skipped_profile_message("Work.toml", "x"), "skipped profiles/Work.toml: x");
}

TEST(ActiveProfileFile, ReadAndWrite) {
    TempDir dir;
    const auto path = dir / "state" / "parlox" / "active-profile";
    EXPECT_EQ(read_active_profile(path).value(), std::optional<std::string>());  // missing: base

    // The state and parlox directories do not exist yet, so the write has to create them along
    // with the file.
    ASSERT_TRUE(write_active_profile(path, std::string("work")));
    EXPECT_EQ(read_file(path), "work\n");
    // Zeroed first, so that a failing stat leaves mode 0 and the check below fails instead of
    // reading stray memory.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_active_profile(path).value(), std::optional<std::string>("work"));

    // The base is stored as the word base, not by deleting the file.
    ASSERT_TRUE(write_active_profile(path, std::nullopt));
    EXPECT_EQ(read_file(path), "base\n");
    EXPECT_EQ(read_active_profile(path).value(), std::optional<std::string>());

    EXPECT_FALSE(write_active_profile(path, std::string("../../etc/x")));
    EXPECT_EQ(read_file(path), "base\n");  // nothing written

    // Surrounding blanks are trimmed before the name is checked, and a file with nothing but
    // blanks means the base. Case is not folded: BASE is not the reserved word and fails the
    // character rule instead.
    write_file(path, "  work \n");
    EXPECT_EQ(read_active_profile(path).value(), std::optional<std::string>("work"));
    write_file(path, "\n");
    EXPECT_EQ(read_active_profile(path).value(), std::optional<std::string>());
    write_file(path, "BASE\n");
    const auto refused = read_active_profile(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), path.string() + " names no profile: 'BASE' is not a profile name: use 1 to 32 of a-z, 0-9, - and _");

    // A directory at the path exists but cannot be read as a file, which must be an error and not
    // pass for the missing file that means the base. Just the start of the text is compared, as
    // the rest is the cause.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const auto unreadable = read_active_profile(path);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind("cannot read " + path.string() + ": ", 0), 0u);
}

TEST(ProfileListing, ValidFilesAndSkippedEntries) {
    TempDir dir;
    // A directory that is not there counts as one without profiles, not as a failure.
    EXPECT_TRUE(list_profiles(dir / "missing")->profiles.empty());
    write_file(dir / "work.toml", "");
    write_file(dir / "home.toml", "");
    write_file(dir / "Work.toml", "");
    write_file(dir / "notes.txt", "");
    write_file(dir / "README", "");
    std::filesystem::create_directory(dir / "x.toml");
    // Links are followed before the type is judged: linked.toml leads to a regular file and is
    // listed, while broken.toml leads nowhere and is skipped with the same reason as the directory
    // x.toml.
    std::filesystem::create_symlink(dir / "work.toml", dir / "linked.toml");
    std::filesystem::create_symlink(dir / "gone", dir / "broken.toml");
    const auto listing = list_profiles(dir.path());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->profiles, (Names{"home", "linked", "work"}));
    // Both lists come sorted, whatever order the files were made in. The order is by byte, so
    // README and Work.toml stand before broken.toml.
    const std::vector<std::pair<std::string, std::string>> skipped = {
        {"README", "not a .toml file"},
        {"Work.toml", "'Work' is not a profile name: use 1 to 32 of a-z, 0-9, - and _"},
        {"broken.toml", "not a .toml file"},
        {"notes.txt", "not a .toml file"},
        {"x.toml", "not a .toml file"},
    };
    EXPECT_EQ(listing->skipped, skipped);
}

TEST(BaseOnlyKeys, Patterns) {
    struct Case {
        std::string key;
        bool base_only;
    };
    // An api_key counts directly under a section, so a bare api_key does not match, while
    // llm.api_key.extra does because it lies below one. In replacements the name is an ordinary
    // phrase.
    const Case cases[] = {
        {"hotkeys", true},       {"hotkeys.toggle", true},     {"llm_commands", true},
        {"agents", true},        {"groq.api_key", true},       {"asr-sidecar.api_key", true},
        {"replacements.api_key", false},                       {"recording.dir", true},
        {"recording.backend", false},                          {"general.language", false},
        {"api_key", false},      {"llm.api_key.extra", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_base_only_key(c.key), c.base_only) << c.key;
    // A prefix is a path above a base-only key: groq leads to groq.api_key and recording to
    // recording.dir. The full path of such a key is no longer a prefix.
    EXPECT_TRUE(is_base_only_prefix({"groq"}));
    EXPECT_TRUE(is_base_only_prefix({"recording"}));
    EXPECT_FALSE(is_base_only_prefix({"replacements"}));
    EXPECT_FALSE(is_base_only_prefix({"groq", "api_key"}));
}

TEST(SwitchTarget, ChoosingAndNotices) {
    const Names profiles{"home", "work"};
    using R = std::expected<std::optional<std::string>, std::string>;
    struct Case {
        Names profiles;
        std::optional<std::string> current, request;
        R expected;
    };
    // Without a request, or with next, the choice moves one place on: base to home, home to work,
    // work to base. The request is trimmed, so " next " works too. The current name gone is not
    // listed and moves on to home, the first name sorted after it. A badly formed name is refused
    // for its form before its absence is mentioned.
    const Case cases[] = {
        {profiles, std::nullopt, std::nullopt, std::optional<std::string>("home")},
        {profiles, std::string("home"), std::string("next"), std::optional<std::string>("work")},
        {profiles, std::string("work"), std::string(" next "), std::optional<std::string>()},
        {profiles, std::string("gone"), std::nullopt, std::optional<std::string>("home")},
        {profiles, std::string("work"), std::string("base"), std::optional<std::string>()},
        {profiles, std::nullopt, std::string("work"), std::optional<std::string>("work")},
        {profiles, std::nullopt, std::string("play"),
         std::unexpected(std::string("no profile named play: profiles/play.toml does not exist"))},
        {profiles, std::nullopt, std::string("Play"),
         std::unexpected(std::string("'Play' is not a profile name: use 1 to 32 of a-z, 0-9, - and _"))},
        {{}, std::nullopt, std::nullopt, std::unexpected(std::string(kNoProfilesText))},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_switch_target(c.profiles, c.current, c.request), c.expected);

    EXPECT_EQ(switch_notice("base", {}), "switching to base");
    EXPECT_EQ(switch_notice("work", {"a"}), "switching to work (skipped a: it does not load)");
    EXPECT_EQ(switch_notice("base", {"a", "b"}), "switching to base (skipped a, b: they do not load)");
}

TEST(SwitchTarget, ShortReasons) {
    struct Case {
        std::string name, text, reason;
    };
    // The lead-in, the profile's own file name, the position and the text after the first sentence
    // are cut. For base the file name config.toml stays, since the name alone would not tell which
    // file is at fault.
    const Case cases[] = {
        {"a", "cannot switch to a: profiles/a.toml is not valid TOML (line 3, column 7)", "not valid TOML"},
        {"b", "cannot switch to b: profiles/b.toml does not exist", "does not exist"},
        {"c", "cannot switch to c: the config with profiles/c.toml is not valid: configuration error: bad hotkey.\nmore",
         "bad hotkey"},
        {"base", "cannot switch to base: config.toml is not valid TOML (line 1, column 2)", "config.toml is not valid TOML"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_switch_reason(c.name, c.text), c.reason);
}
