// write_config and update_config_file on disk: new files, backups and their
// texts, modes, writes skipped when nothing changes, symbolic links, and the
// failures that leave the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config/write.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is described itself and not its target. If the call fails, the
// test is marked failed but goes on with a zeroed struct.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// stray special bit would also break a comparison with 0600.
unsigned mode_of(const fs::path& p) { return stat_of(p).st_mode & 07777; }


// What update_config_file prints on `err`.
std::string run_update(const Config& config, const fs::path& path, Status* status = nullptr) {
    // An unnamed temporary file stands in for stderr; it disappears when closed, so nothing is
    // left in the test's folder.
    std::FILE* err = std::tmpfile();
    Status s = update_config_file(config, path, err);
    if (status) *status = s;
    // The stream was just written to. C requires a repositioning call before reading from it, and
    // without one the read would also start at the end.
    std::rewind(err);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, err)) out.append(buf, n);
    std::fclose(err);
    return out;
}

// Differs from the defaults in a single key, so a file written from scratch is exactly the header
// and one line.
Config german() {
    Config c;
    c.general.language = "de";
    return c;
}

TEST(WriteConfigFile, NewFileIsCreatedWithItsFoldersAndIsPrivate) {
    TempDir dir;
    const auto path = dir / "xdg/parlox/config.toml";
    ::umask(022);
    // Under umask 022 an ordinary create would leave the file readable by everyone (0644), so the
    // 0600 expected below has to come from the write itself.
    auto written = write_config(german(), path);
    ASSERT_TRUE(written) << written.error().full_text();
    // Success carries an optional report about a backup; it is empty unless an unreadable file had
    // to be rewritten.
    EXPECT_FALSE(*written);
    EXPECT_EQ(read_file(path), "[general]\nlanguage = \"de\"\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(fs::is_directory(dir / "xdg/parlox"));
    EXPECT_FALSE(fs::exists(atomic_temp_path(path)));
}

TEST(WriteConfigFile, UnreadableFilesAreBackedUpAndRewritten) {
    struct Case {
        const char* name;
        const char* old_text;
        const char* reason;
    };
    // Positions count from 1. In "c = 1 @" the stray character is the seventh, and in "notify =
    // \"yes\"" the value of the wrong type starts at column 10.
    const Case cases[] = {
        {"syntax error on line 3, column 7", "[general]\nlanguage = \"fr\"\nc = 1 @\n",
         "is not valid TOML (line 3, column 7)"},
        {"TOML that is no configuration", "[general]\nnotify = \"yes\"\n",
         "does not deserialize into a parlox config (line 2, column 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "config.toml";
        const auto backup = dir / "config.toml.bak";
        write_file(path, c.old_text);
        // An older backup with looser permissions is already there, to show that both its text and
        // its mode are replaced.
        write_file(backup, "an older backup");
        ::chmod(backup.c_str(), 0644);
        // The capture must exist before the update runs, and there is a new one per case so that
        // the count of one line holds.
        LogCapture log("parlox::config::write=warn");
        Status status;
        const std::string err = run_update(german(), path, &status);
        ASSERT_TRUE(status) << status.error().full_text();
        EXPECT_EQ(err, "warning: existing config at " + path.string() + " " + c.reason +
                           "; rewrote it from scratch (backup saved to " + backup.string() + ")\n");
        EXPECT_EQ(read_file(backup), c.old_text);
        EXPECT_EQ(mode_of(backup), 0600u);
        // Built as for a missing file.
        EXPECT_EQ(read_file(path), "[general]\nlanguage = \"de\"\n");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The log line says "rewriting" where the message on `err` says "rewrote"; otherwise both
        // name the same path, reason and backup.
        EXPECT_NE(lines[0].find("existing config at " + path.string() + " " + c.reason +
                                "; rewriting it from scratch (backup saved to " + backup.string() + ")"),
                  std::string::npos)
            << lines[0];
    }

    TempDir dir;
    const auto path = dir / "config.toml";
    write_file(path, "[general\n");
    auto written = write_config(german(), path);
    // The first test is for success, the second for the report being present; both are needed
    // before reading through two levels below.
    ASSERT_TRUE(written && *written);
    EXPECT_EQ((*written)->backup_path, dir / "config.toml.bak");
    // "[general" fills columns 1 to 8, so the missing bracket is noticed at the line break in
    // column 9.
    EXPECT_EQ((*written)->reason, "is not valid TOML (line 1, column 9)");
}

TEST(WriteConfigFile, TheOnlyCopyIsNeverOverwritten) {
    TempDir dir;
    const auto path = dir / "config.toml";
    // Valid TOML with a value of the wrong type, so the write takes the backup path and not an
    // edit in place.
    const std::string old_text = "[general]\nnotify = 3\n";
    write_file(path, old_text);
    fs::create_directory(dir / "config.toml.bak");  // the backup cannot be written
    Status status;
    const std::string err = run_update(german(), path, &status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "existing config " + path.string() +
                  " does not deserialize into a parlox config (line 2, column 10), and backing it up to " +
                  (dir / "config.toml.bak").string() + " failed; refusing to overwrite the only copy");
    EXPECT_NE(status.error().cause(), nullptr);
    // The warning announces a finished rewrite, so nothing may be printed when the write was
    // refused.
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(path), old_text);
}

TEST(WriteConfigFile, FailuresLeaveTheFileAsItWas) {
    {
        TempDir dir;
        const auto path = dir / "config.toml";
        // In Latin-1 the byte 0xE9 is a letter, but in UTF-8 it opens a three-byte sequence that
        // the quote after it cannot continue.
        const std::string latin1 = "[general]\nlanguage = \"d\xe9\"\n";
        write_file(path, latin1);
        auto written = write_config(german(), path);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().full_text(),
                  "failed to read existing config " + path.string() + ": stream did not contain valid UTF-8");
        EXPECT_EQ(read_file(path), latin1);
        // Text that is not UTF-8 counts as a failed read, unlike broken TOML: no backup is made
        // and no rewrite is tried.
        EXPECT_FALSE(fs::exists(dir / "config.toml.bak"));
    }
    {
        TempDir dir;
        // A regular file sits where a folder is needed, so creating the parents must fail.
        write_file(dir / "file", "x");
        auto written = write_config(german(), dir / "file/parlox/config.toml");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "failed to create config directory " + (dir / "file/parlox").string());
    }
    {
        // A bare file name has an empty parent path, which is refused before anything reaches the
        // working directory.
        auto written = write_config(german(), "config.toml");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "config path should have a parent directory");
    }
    {
        // The temporary name is taken by a folder: the write fails, the
        // target keeps its bytes and no temporary is left behind.
        TempDir dir;
        const auto path = dir / "config.toml";
        write_file(path, "[general]\nlanguage = \"fr\"\n");
        fs::create_directory(atomic_temp_path(path));
        auto written = write_config(german(), path);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "failed to write config to " + path.string());
        EXPECT_EQ(read_file(path), "[general]\nlanguage = \"fr\"\n");
        // The folder that blocked the temporary name is still there, so the clean-up after the
        // failure did not remove it.
        EXPECT_TRUE(fs::is_directory(atomic_temp_path(path)));
    }
}

TEST(WriteConfigFile, NothingIsWrittenWhenNothingChangesButTheModeIsTightened) {
    // Holds things that a rewrite from the configuration alone would lose or respell: comments, an
    // unknown key, uneven spacing and a literal multi-line string.
    const std::string text =
        "# mine\n[general]\nlanguage = \"de\"   # German\nbogus = 1\n\n[[llm_commands]]\nname = \"fix\"\n"
        "hotkey = \"Super+F\"\ninstruction = '''Fix it.'''\n\n[[agents]]\nname = \"a\"\ndir = \"/w\"\n";
    for (const unsigned mode : {0644u, 0600u}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const auto path = dir / "config.toml";
        write_file(path, text);
        ::chmod(path.c_str(), mode);
        // Replacing the file would change its inode, and rewriting it in place would change its
        // modification time. Changing the mode touches neither, so these fields tell a tightened
        // mode from a write.
        const struct stat before = stat_of(path);
        auto config = parse_config_text(text);
        ASSERT_TRUE(config);
        auto written = write_config(*config, path);
        ASSERT_TRUE(written) << written.error().full_text();
        EXPECT_FALSE(*written);
        const struct stat after = stat_of(path);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(read_file(path), text);
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

TEST(WriteConfigFile, ASymlinkIsReadThroughButReplacedOnWrite) {
    TempDir dir;
    const auto real = dir / "dotfiles.toml";
    const auto link = dir / "config.toml";
    const std::string text = "[general]\nlanguage = \"fr\"\n";
    write_file(real, text);
    ::chmod(real.c_str(), 0644);
    fs::create_symlink(real, link);

    auto unchanged = parse_config_text(text);
    ASSERT_TRUE(unchanged);
    // The comparison reads through the link, finds no difference and so leaves the link alone.
    ASSERT_TRUE(write_config(*unchanged, link));
    EXPECT_TRUE(fs::is_symlink(link)) << "nothing changed, nothing written";
    EXPECT_EQ(mode_of(real), 0600u) << "the permission fix goes through the link";

    // Now the text differs. The new file takes the link's place under the same name, so the link
    // is gone and its former target keeps the old text. The vocabulary file behaves the other way
    // round and writes through its link.
    ASSERT_TRUE(write_config(german(), link));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "[general]\nlanguage = \"de\"\n");
    EXPECT_EQ(mode_of(link), 0600u);
    EXPECT_EQ(read_file(real), text) << "the file it pointed to stays as it was";
}

TEST(WriteConfigFile, FileNamesThatAreNotUtf8FallBackForTheBackup) {
    EXPECT_EQ(config_backup_path("/c/config.toml"), fs::path("/c/config.toml.bak"));
    // The byte 0xFF makes the name invalid UTF-8, so the whole name is replaced by the standard
    // one, in the same folder.
    EXPECT_EQ(config_backup_path("/c/\xff.toml"), fs::path("/c/config.toml.bak"));
    EXPECT_EQ(config_backup_path("/c/alt.toml"), fs::path("/c/alt.toml.bak"));
}

TEST(CheckReadBack, TheFallbackIsCheckedToo) {
    const tomldoc::Table german_table = *config_to_toml(german());
    const std::string good = "[general]\nlanguage = \"de\"\n";
    struct Case {
        const char* name;
        std::string candidate;
        std::string fallback;
        std::optional<std::string> result;  // none: an error
        std::size_t warnings;
    };
    // The candidate is read and compared with its expected table, and only if that fails is the
    // fallback checked against its own. "unused" would not read as TOML, so the first case shows
    // the fallback is not consulted. In the last case the empty fallback reads as the defaults,
    // which lack the German setting, so nothing may be written.
    const Case cases[] = {
        {"the candidate reads back", good, "unused", good, 0},
        {"the candidate says something else", "[general]\nlanguage = \"fr\"\n", good, good, 1},
        {"the candidate does not read", "[general\n", good, good, 1},
        {"neither reads back", "[general]\nlanguage = \"fr\"\n", "", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("parlox::config::write=warn");
        auto r = check_read_back(c.candidate, german_table, c.fallback, german_table, "/c/config.toml");
        if (c.result) {
            ASSERT_TRUE(r) << r.error().full_text();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      "refusing to write config to /c/config.toml: the rewritten file would not read back as the "
                      "same configuration");
        }
        const auto lines = log.lines();
        // The warning belongs to giving up the candidate, so the last case logs one as well,
        // although it ends in an error.
        ASSERT_EQ(lines.size(), c.warnings);
        if (c.warnings) {
            EXPECT_NE(lines[0].find("config write: the changed-only file does not read back; writing it whole"),
                      std::string::npos);
        }
    }
}

}  // namespace
