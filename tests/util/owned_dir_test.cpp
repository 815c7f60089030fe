// A folder of our own worked in from its descriptor: each operation meets a
// symbolic link at each place a path can hold one, and what lies outside
// stays exactly as it was.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/file_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/owned_dir.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::tree_snapshot;
// 1 MiB, far above the few bytes these files hold, so no read here is refused for its size.
constexpr std::uint64_t kBound = 1 << 20;
using parlox::testing::write_file;

// Lays out two sibling folders: own, which is opened as an OwnedDir, and outside, which links in
// own lead to. A test works through dir and may add more links first; the comparison in TearDown
// then applies to it without further code.
class OwnedDirLinks : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(own / "real");
        write_file(own / "real" / "file", "ours");
        write_file(own / "plain", "ours too");
        fs::create_directories(outside / "sub");
        write_file(outside / "file", "theirs");
        write_file(outside / "sub" / "deep", "theirs, deeper");
        fs::create_directory_symlink(outside, own / "linked");
        fs::create_symlink(outside / "file", own / "file-link");
        // Taken once outside is complete and before dir exists, so whatever an operation changes
        // there shows up as a difference.
        before = tree_snapshot(outside);
        auto opened = OwnedDir::open(own);
        ASSERT_TRUE(opened) << opened.error().full_text();
        dir.emplace(std::move(*opened));
    }
    // Runs after each test of the fixture, also when an ASSERT ended its body early.
    void TearDown() override { EXPECT_EQ(tree_snapshot(outside), before); }

    // Builds the expected text with link_refusal itself, so the tests check which path is named
    // and not the wording.
    std::string refusal(const char* name) const { return link_refusal(own / name).message(); }

    // The order of these members matters: own and outside are initialised from tmp, so it must
    // come first. Members are destroyed in reverse, so dir goes before the temporary folder does.
    parlox::testing::TempDir tmp;
    fs::path own = tmp / "own";
    fs::path outside = tmp / "outside";
    std::map<std::string, std::string> before;
    std::optional<OwnedDir> dir;
};

TEST_F(OwnedDirLinks, EveryOperationRefusesALinkOnTheWay) {
    // Each operation through the linked folder, then onto the linked file.
    struct Case {
        const char* name;
        std::function<Status()> run;
        std::string message;  // the failure's own text
        const char* link;     // what its cause names
    };
    // Drops the value of a result and keeps its error, so that operations with different return
    // types fit the one signature of run.
    const auto status_of = [](auto result) -> Status {
        if (result) return {};
        return std::unexpected(std::move(result.error()));
    };
    const Case cases[] = {
        {"read through a folder", [&] { return status_of(dir->read("linked/file", kBound)); },
         "failed to read " + (own / "linked/file").string(), "linked"},
        {"read a linked file", [&] { return status_of(dir->read("file-link", kBound)); },
         "failed to read " + (own / "file-link").string(), "file-link"},
        {"open for writing through a folder", [&] { return status_of(dir->open_file("linked/new", O_WRONLY | O_CREAT)); },
         "failed to open " + (own / "linked/new").string(), "linked"},
        {"open a linked file for writing", [&] { return status_of(dir->open_file("file-link", O_RDWR)); },
         "failed to open " + (own / "file-link").string(), "file-link"},
        {"identity of a linked file", [&] { return status_of(dir->identity("file-link")); },
         "failed to read " + (own / "file-link").string(), "file-link"},
        {"replace a linked file", [&] { return dir->replace("file-link", "file-link.tmp", "x"); },
         "failed to write " + (own / "file-link").string(), "file-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        ASSERT_TRUE(r.error().cause());
        // The cause names the link that was met, not the path that was asked for: reading
        // linked/file blames linked.
        EXPECT_EQ(r.error().cause()->message(), refusal(c.link));
    }
    // Bare refusals where the answer is about the link itself.
    for (bool create : {false, true}) {
        // The answer must be the same whether or not missing folders may be made.
        auto sub = dir->folder("linked/sub", create);
        ASSERT_FALSE(sub);
        EXPECT_EQ(sub.error().message(), refusal("linked"));
    }
    EXPECT_EQ(dir->link_on_way("linked/anything")->message(), refusal("linked"));
    EXPECT_EQ(dir->link_on_way("file-link")->message(), refusal("file-link"));
    EXPECT_FALSE(dir->link_on_way("real/file"));
    // A part that does not exist ends the way without a link, which is no refusal.
    EXPECT_FALSE(dir->link_on_way("real/missing/deeper"));
    EXPECT_EQ(dir->type_of("file-link").value(), EntryType::Link);
    EXPECT_EQ(dir->type_of("linked").value(), EntryType::Link);
    // The last part may itself be a link and is reported as such, but a link before it is an
    // error.
    EXPECT_EQ(dir->type_of("linked/file").error().message(), refusal("linked"));
    EXPECT_EQ(dir->type_of("real").value(), EntryType::Folder);
    EXPECT_EQ(dir->type_of("real/file").value(), EntryType::File);
    EXPECT_EQ(dir->type_of("real/none").value(), EntryType::Missing);
    EXPECT_EQ(dir->type_of("none/none").value(), EntryType::Missing);
    // The link itself stays, and so does its target.
    EXPECT_TRUE(fs::is_symlink(own / "file-link"));
    // The refused replace must not leave its temporary behind.
    EXPECT_FALSE(fs::exists(own / "file-link.tmp"));
}

TEST_F(OwnedDirLinks, TheFolderItselfMustNotBeALink) {
    auto opened = OwnedDir::open(own / "linked");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), refusal("linked"));
    auto missing = OwnedDir::open(own / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "failed to open " + (own / "none").string() + ": No such file or directory");
    // Links above it are the user's to make.
    fs::create_directory_symlink(own, tmp / "own-link");
    // Here the link is a parent of the folder being opened, and real itself is a true folder, so
    // opening works.
    auto above = OwnedDir::open(tmp / "own-link" / "real");
    ASSERT_TRUE(above) << above.error().full_text();
    EXPECT_EQ(above->read("file", kBound).value(), "ours");
}

TEST_F(OwnedDirLinks, RemovingATreeDeletesLinksNotWhatTheyPointTo) {
    fs::create_directories(own / "tree" / "inner");
    write_file(own / "tree" / "inner" / "x", "x");
    // A link deep inside the tree: a removal that followed it would empty outside, which TearDown
    // would notice.
    fs::create_directory_symlink(outside, own / "tree" / "inner" / "out");
    fs::create_symlink(outside / "file", own / "tree" / "f");
    ASSERT_TRUE(dir->remove_tree("tree"));
    ASSERT_TRUE(dir->remove_tree("linked"));
    ASSERT_TRUE(dir->remove_tree("file-link"));
    ASSERT_TRUE(dir->remove_tree("never-there"));
    ASSERT_TRUE(dir->remove_tree("real/file"));
    auto names = dir->names().value();
    // A directory listing comes in no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "real"}));
    // A name through a link is refused, not followed.
    auto through = dir->remove_tree("linked/file");
    EXPECT_TRUE(through);  // the link is gone now: nothing left to delete
    fs::create_directory_symlink(outside, own / "again");
    auto refused = dir->remove_tree("again/file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause()->message(), refusal("again"));
}

TEST_F(OwnedDirLinks, ReplacingMakesAPrivateFileOverAPlantedTemporary) {
    // A temporary planted as a link to their file is removed, not written through.
    fs::create_symlink(outside / "file", own / "plain.tmp");
    ASSERT_TRUE(dir->replace("plain", "plain.tmp", "new"));
    EXPECT_EQ(read_file(own / "plain"), "new");
    // symlink_status looks at the name itself; a plain exists would follow a link left there and
    // answer for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(own / "plain.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat((own / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Neither part exists yet, so both are made, and the folder returned can be worked in like the
    // first one. The mode of the inner folder is checked below.
    auto made = dir->folder("made/deeper", true);
    ASSERT_TRUE(made) << made.error().full_text();
    ASSERT_TRUE(made->replace("x", "x.tmp", "in it"));
    EXPECT_EQ(read_file(own / "made" / "deeper" / "x"), "in it");
    ASSERT_EQ(::stat((own / "made" / "deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Names that are empty, have an empty part, climb out with dots or start at the root are
    // refused.
    for (const char* bad : {"", ".", "..", "a//b", "../own/plain", "/etc/passwd"}) {
        EXPECT_FALSE(dir->read(bad, kBound)) << bad;
    }
    // The target lies in real while the temporary would lie one folder above it.
    EXPECT_FALSE(dir->replace("real/file", "tmp", "x"));
}

TEST_F(OwnedDirLinks, AFileWithAnotherNameOutsideIsReadButNeverWritten) {
    // A second name, inside the folder, of their file.
    fs::create_hard_link(outside / "file", own / "real" / "twin");
    // The count is 2 because the file has its name in outside and the new one in real.
    const std::string refused = hard_link_refusal(own / "real" / "twin", 2).message();
    EXPECT_EQ(refused, (own / "real" / "twin").string() +
                           " has 2 hard links; a file inside parlox's own folders that has other names is not rewritten");
    EXPECT_TRUE(dir->open_file("real/twin", O_RDONLY));
    // O_RDONLY with O_TRUNC belongs here too: it asks for no writing, yet could cut the shared
    // file. The refusal has to come before any cut, or TearDown would find their file empty.
    for (const int flags : {O_RDWR, O_WRONLY, O_WRONLY | O_TRUNC, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND | O_CREAT}) {
        auto opened = dir->open_file("real/twin", flags);
        ASSERT_FALSE(opened) << flags;
        ASSERT_TRUE(opened.error().cause()) << flags;
        EXPECT_EQ(opened.error().cause()->message(), refused) << flags;
    }
    auto created = create_own_file(own / "real" / "twin");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().full_text(), "failed to create " + (own / "real" / "twin").string() + ": " + refused);

    // A file of its own is cut as asked, by either way in.
    auto cut = dir->open_file("real/file", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(cut) << cut.error().full_text();
    EXPECT_EQ(read_file(own / "real" / "file"), "");
    ::chmod((own / "plain").c_str(), 0644);
    // The file existed with contents and mode 0644; it comes back empty and with mode 0600.
    auto fresh = create_own_file(own / "plain");
    ASSERT_TRUE(fresh) << fresh.error().full_text();
    EXPECT_EQ(read_file(own / "plain"), "");
    struct stat st {};
    ASSERT_EQ(::stat((own / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A FileIdentity must differ after any rewrite tried here, even when size and modification time
// are the same as before.
TEST(OwnedDirIdentity, ARewriteInPlaceOrByRenameIsSeen) {
    parlox::testing::TempDir tmp;
    write_file(tmp / "f", "1234");
    auto dir = OwnedDir::open(tmp.path());
    ASSERT_TRUE(dir);
    const FileIdentity first = dir->identity("f").value();
    EXPECT_EQ(first.size, 4u);
    EXPECT_EQ(dir->identity("f").value(), first);
    // The same size and modification time, written in place once the file
    // system's clock has moved on: its change time moves with it.
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
    // File times move in steps, so a write too soon after the first could get the same change time
    // and look like no write at all.
    ASSERT_TRUE(parlox::testing::wait_past_change_time(tmp / "f"));
    write_file(tmp / "f", "5678");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // Puts the old modification time back after the write. The change time cannot be set this way;
    // the call itself renews it.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), times, 0), 0);
    const FileIdentity in_place = dir->identity("f").value();
    EXPECT_EQ(in_place.modified_ns, first.modified_ns);
    EXPECT_NE(in_place, first);
    ASSERT_TRUE(dir->replace("f", "f.tmp", "1234"));
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number.
    EXPECT_NE(dir->identity("f").value().inode, first.inode);
}

}  // namespace
}  // namespace parlox
