/*
 * Runs write_atomic and write_private on real files in a temporary folder and checks what a
 * reader, a link or a leftover file would show. A reader must get old or new contents whole, and
 * the result must have mode 0600. Many tests lean on atomic_temp_path, which predicts the
 * temporary's name so that something can be planted there beforehand or looked for afterwards. The
 * name holds the process id, so it fits writes made by this process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

using namespace parlox;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {
// lstat reports on the name itself, so a symbolic link there would not borrow its target's mode.
// The mask drops the file type and keeps the permission and special bits.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicFile, ReaderNeverSeesAPartialFile) {
    TempDir dir;
    const auto target = dir / "config.toml";
    const std::string a(1 << 20, 'a');
    // 1.5 MiB against the 1 MiB of a: lengths and letters both differ, so a cut or mixed file
    // equals neither string.
    const std::string b(3 << 19, 'b');
    ASSERT_TRUE(write_atomic(target, a));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            const std::string got = read_file(target);
            if (got != a && got != b) ++bad;
        }
    });
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_atomic(target, i % 2 ? a : b));
    // The reader loops until this is set, so it has to come before the join.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(target)));
}

TEST(AtomicFile, ResultIsPrivateWhateverTheUmaskAndOldMode) {
    TempDir dir;
    const auto target = dir / "config.toml";
    write_file(target, "old");
    ::chmod(target.c_str(), 0644);
    // A umask of 0 takes no bits away, so the 0600 below must come from the write itself. The
    // umask belongs to the whole process and is put back before the checks.
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(write_atomic(target, "new"));
    ::umask(old_umask);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);

    const auto other = dir / "backup";
    write_file(other, "x");
    ::chmod(other.c_str(), 0666);
    ASSERT_TRUE(write_private(other, "private"));
    EXPECT_EQ(mode_of(other), 0600u);
    EXPECT_EQ(read_file(other), "private");
}

TEST(AtomicFile, SymlinkIsReplacedAndItsTargetKept) {
    TempDir dir;
    const auto real = dir / "real.toml";
    const auto link = dir / "config.toml";
    write_file(real, "real");
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(write_atomic(link, "fresh"));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(link), "fresh");
    EXPECT_EQ(read_file(real), "real");
}

TEST(AtomicFile, PlantedTemporarySymlinkIsNotWrittenThrough) {
    TempDir dir;
    const auto target = dir / "config.toml";
    const auto victim = dir / "victim";
    write_file(victim, "keep");
    // The link stands at the name this write would use for its temporary; opening it plainly would
    // put the data into victim.
    std::filesystem::create_symlink(victim, atomic_temp_path(target));
    ASSERT_TRUE(write_atomic(target, "data"));
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(target), "data");
}

TEST(AtomicFile, FailedRenameLeavesNoTemporaryAndTargetUntouched) {
    TempDir dir;
    const auto target = dir / "config.toml";
    std::filesystem::create_directory(target);  // rename onto a directory fails
    std::filesystem::create_directory(target / "keep");
    const auto r = write_atomic(target, "data");
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(target)));
    EXPECT_TRUE(std::filesystem::is_directory(target / "keep"));

    const auto missing = dir / "no-such-dir" / "config.toml";
    EXPECT_FALSE(write_atomic(missing, "data"));
}

TEST(AtomicFile, ConcurrentWritersOfOnePathDoNotCollide) {
    TempDir dir;
    const auto target = dir / "active-profile";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            const std::string body = std::string(4096, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 50; ++i) {
                if (!write_atomic(target, body)) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string got = read_file(target);
    ASSERT_EQ(got.size(), 4097u);
    // Which thread wrote last is unknown, but each body is 4096 equal letters and a newline, so
    // the first byte unlike got[0] is at index 4096. A mix of two bodies would give a smaller
    // index.
    EXPECT_EQ(got.find_first_not_of(got[0]), 4096u);
}

TEST(AtomicFile, TemporaryNameFallsBackForOddNames) {
    EXPECT_EQ(atomic_temp_path("/d/config.toml").filename().string(),
              ".config.toml." + std::to_string(::getpid()) + ".tmp");
    // These bytes are not valid UTF-8, and the name falls back to the one made for config.toml.
    EXPECT_EQ(atomic_temp_path("/d/\xFF\xFE").filename().string(),
              ".config.toml." + std::to_string(::getpid()) + ".tmp");
}

namespace {
// A pid that no process has: a child that has exited and been reaped.
pid_t dead_pid() {
    // The child leaves by _exit, which runs no exit handlers and flushes no buffers copied from
    // the test. Until waitpid collects it, it is a zombie that still holds its pid.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}
}  // namespace

TEST(AtomicFile, TemporariesOfKilledWritersGoWithTheNextWrite) {
    TempDir dir;
    const auto target = dir / "agents.json";
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(::getppid());
    write_file(dir / "outside", "someone else's");
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {".agents.json." + dead + ".tmp", true},
        {".agents.json." + live + ".tmp", false},  // a writer still at work
        {".agents.json.1x" + dead + ".tmp", false},
        {".agents.json." + dead + ".tmp.keep", false},
        {".profile.toml." + dead + ".tmp", false},  // another file's
    };
    for (const Case& c : cases) write_file(dir / c.name, "{\"half\":");
    // Not a plain file of ours alone: a link, and a second name of another file.
    const std::string linked = ".agents.json." + dead + "1.tmp";
    // With a dead pid of 4321 these names carry 43211 and 43212: still digits alone, so they have
    // the shape of a temporary's name.
    const std::string hard = ".agents.json." + dead + "2.tmp";
    std::filesystem::create_symlink(dir / "outside", dir / linked);
    std::filesystem::create_hard_link(dir / "outside", dir / hard);

    ASSERT_TRUE(write_atomic(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / linked));
    EXPECT_TRUE(std::filesystem::exists(dir / hard));
    EXPECT_EQ(read_file(dir / "outside"), "someone else's");
}
