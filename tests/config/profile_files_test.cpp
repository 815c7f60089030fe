// Profile files made, deleted and written from checked names, the switch
// without a daemon, and the folder copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/profile_files.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace parlox::config {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using Text = std::expected<std::string, std::string>;

std::string error_of(const std::expected<void, std::string>& r) { return r ? "(none)" : r.error(); }

class ProfileFiles : public ::testing::Test {
protected:
    TempDir dir;
    ProfilePaths paths{dir / "config" / "config.toml", dir / "config" / "profiles", dir / "state" / "active-profile"};
    EnvLookup env = parlox::testing::env_of({});

    void SetUp() override { fs::create_directories(paths.profiles); }
    void profile(const std::string& name, const std::string& text) {
        write_file(paths.profiles / (name + ".toml"), text);
    }
    Text switch_to(const std::optional<std::string>& target) { return profile_switch(paths, target, env); }
};

TEST_F(ProfileFiles, MakingAProfile) {
    ASSERT_TRUE(profile_write(paths, "work"));
    EXPECT_EQ(read_file(paths.profiles / "work.toml"), "");
    struct stat st {};
    ASSERT_EQ(::stat((paths.profiles / "work.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    profile("home", "[general]\nlanguage = \"de\"\n");
    EXPECT_EQ(error_of(profile_write(paths, "home")), "profiles/home.toml is there already");
    EXPECT_EQ(read_file(paths.profiles / "home.toml"), "[general]\nlanguage = \"de\"\n");
    EXPECT_EQ(error_of(profile_write(paths, "base")), "base is a reserved word, not a profile name");

    // The folder is made when missing; a file in its place stops it.
    fs::remove_all(paths.profiles);
    ASSERT_TRUE(profile_write(paths, "fresh"));
    fs::remove_all(paths.profiles);
    write_file(paths.profiles, "");
    EXPECT_EQ(error_of(profile_write(paths, "fresh")), "cannot make profiles/: Not a directory (os error 20)");
}

TEST_F(ProfileFiles, NamesThatAreNoProfileNamesReachNoFile) {
    write_file(paths.config, "[general]\n");
    for (const std::string name : {"../config", "..", "a/b", ""}) {
        SCOPED_TRACE(name);
        const auto refusal = "'" + name + "' is not a profile name: use 1 to 32 of a-z, 0-9, - and _";
        EXPECT_EQ(error_of(profile_delete(paths, name)), refusal);
        EXPECT_EQ(profile_path(paths, name), std::unexpected(refusal));
        const auto written = write_profile_file(paths, name, "x = 1\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), refusal);
    }
    EXPECT_EQ(read_file(paths.config), "[general]\n");

    EXPECT_EQ(error_of(profile_delete(paths, "gone")),
              "cannot delete profiles/gone.toml: No such file or directory (os error 2)");
    profile("old", "");
    EXPECT_TRUE(profile_delete(paths, "old"));
    EXPECT_FALSE(fs::exists(paths.profiles / "old.toml"));
}

TEST_F(ProfileFiles, WritingAProfileReplacesItPrivately) {
    profile("work", "old\n");
    ::chmod((paths.profiles / "work.toml").c_str(), 0644);
    ASSERT_TRUE(write_profile_file(paths, "work", "[general]\nlanguage = \"fr\"\n"));
    EXPECT_EQ(read_file(paths.profiles / "work.toml"), "[general]\nlanguage = \"fr\"\n");
    struct stat st {};
    ASSERT_EQ(::stat((paths.profiles / "work.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProfileFiles, SwitchingWithoutADaemon) {
    write_file(paths.config, "[general]\nlanguage = \"en\"\n");
    profile("home", "[general]\nlanguage = \"de\"\n");
    profile("work", "[general]\nsilence_timeout_ms = \"soon\"\n");  // does not load
    const std::string broken = "cannot switch to work: profiles/work.toml does not load over config.toml: ";

    // Base while base is active: nothing to do, nothing written.
    EXPECT_EQ(switch_to("base"), Text("already on base (parloxd is not running)"));
    EXPECT_FALSE(fs::exists(paths.state));

    // A named profile that does not load is refused before anything is written.
    const Text refused = switch_to("work");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind(broken, 0), 0u) << refused.error();
    EXPECT_FALSE(fs::exists(paths.state));

    EXPECT_EQ(switch_to(" home "), Text("parloxd is not running; home applies when it starts"));
    EXPECT_EQ(read_file(paths.state), "home\n");
    EXPECT_EQ(switch_to("home"), Text("already on home (parloxd is not running)"));

    // Next from home skips work, which does not load, and wraps to base.
    EXPECT_EQ(switch_to(std::nullopt),
              Text("parloxd is not running; base applies when it starts (skipped work: it does not load)"));
    EXPECT_EQ(read_file(paths.state), "base\n");
    EXPECT_EQ(switch_to("next"), Text("parloxd is not running; home applies when it starts"));

    // An empty target is a name, refused as one; a missing one is named.
    EXPECT_EQ(switch_to(""), Text(std::unexpected("'' is not a profile name: use 1 to 32 of a-z, 0-9, - and _")));
    EXPECT_EQ(switch_to("gym"), Text(std::unexpected("no profile named gym: profiles/gym.toml does not exist")));
    EXPECT_EQ(read_file(paths.state), "home\n");
}

TEST_F(ProfileFiles, SwitchingOverAnUnreadableStateFileWritesIt) {
    write_file(paths.config, "");
    profile("home", "");
    fs::create_directories(paths.state);  // unreadable: a folder
    const Text r = switch_to("base");
    ASSERT_FALSE(r);  // a folder cannot be replaced by the file either
    EXPECT_EQ(r.error().rfind("cannot write " + paths.state.string() + ": ", 0), 0u) << r.error();

    fs::remove(paths.state);
    write_file(paths.state, "Not A Name\n");
    EXPECT_EQ(switch_to("base"), Text("parloxd is not running; base applies when it starts"));
    EXPECT_EQ(read_file(paths.state), "base\n");
}

TEST_F(ProfileFiles, SwitchingWithAnUnlistableFolder) {
    fs::remove_all(paths.profiles);
    write_file(paths.profiles, "");
    EXPECT_EQ(switch_to("home"),
              Text(std::unexpected("cannot read " + paths.profiles.string() + ": Not a directory")));
}

TEST_F(ProfileFiles, KeyCounts) {
    EXPECT_EQ(key_count_label(0), "empty");
    EXPECT_EQ(key_count_label(1), "1 key");
    EXPECT_EQ(key_count_label(12), "12 keys");
}

TEST(CopyDirRecursive, CopiesTheTreeAndRecreatesLinksWithoutFollowingThem) {
    TempDir dir;
    const fs::path from = dir / "ext";
    fs::create_directories(from / "schemas" / "deep");
    write_file(from / "metadata.json", "{}");
    write_file(from / "schemas" / "deep" / "s.xml", "<x/>");
    ::chmod((from / "metadata.json").c_str(), 0640);
    fs::create_symlink("..", from / "schemas" / "up");  // a loop when followed
    fs::create_symlink("metadata.json", from / "link.json");

    const fs::path to = dir / "dest" / "ext";
    ASSERT_TRUE(copy_dir_recursive(from, to));
    EXPECT_EQ(read_file(to / "metadata.json"), "{}");
    EXPECT_EQ(read_file(to / "schemas" / "deep" / "s.xml"), "<x/>");
    EXPECT_EQ(fs::status(to / "metadata.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(to / "schemas" / "up"));
    EXPECT_EQ(fs::read_symlink(to / "schemas" / "up"), "..");
    EXPECT_EQ(fs::read_symlink(to / "link.json"), "metadata.json");

    // A second copy overwrites what is there.
    write_file(from / "metadata.json", "{\"v\":2}");
    ASSERT_TRUE(copy_dir_recursive(from, to));
    EXPECT_EQ(read_file(to / "metadata.json"), "{\"v\":2}");

    const auto missing = copy_dir_recursive(dir / "none", dir / "out");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "cannot read " + (dir / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace parlox::config
