// Path completion in a temporary folder, and the home folder's "~".
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/tui/complete.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The temporary stream is flushed and closed at the end of the statement, so the file is on disk
// before the next line runs.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The process's folder for one test, given back however it ends.
class InFolder {
public:
    // The old folder is read in the initialiser, before the body moves the process. Swapping the
    // two would save the new folder and restore nothing.
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before_); }

private:
    fs::path before_;
};

// Builds one tree for the tests of this fixture. Its root holds twelve entries: ten that can be
// offered, one hidden name and one that isn't UTF-8. Adding an entry here changes the count that
// LikeAShell expects.
class PathCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "home/models");
        fs::create_directories(root() / "home/music");
        touch(root() / "home/.profile");
        touch(root() / "notes.txt");
        touch(root() / "notes.md");
        touch(root() / "only-file");
        fs::create_directories(root() / "only-dir");
        fs::create_directories(root() / "target-dir");
        fs::create_symlink(root() / "target-dir", root() / "link-to-dir");
        fs::create_symlink(root() / "gone", root() / "link-dangling");
        touch(root() / ".hidden");
        // The two accented letters share their first byte, C3, and differ in the second, so a
        // byte-wise common prefix would end in half a character. The dash after each escape also
        // ends it, as a hex escape takes in every hex digit that follows.
        touch(root() / "caf\xC3\xA9-a");
        touch(root() / "caf\xC3\xA8-b");
        // The byte FF can't occur in valid UTF-8.
        touch(root() / "bad-\xFF-name");
    }
    const fs::path& root() const { return dir_.path(); }
    std::string at(std::string_view rest) const { return root().string() + "/" + std::string(rest); }

    parlox::testing::TempDir dir_;
};

TEST_F(PathCompletion, LikeAShell) {
    const struct {
        const char* name;
        std::string text;
        // The completed text, then the candidates. The list is filled when several names match; a
        // single match is written into the text and leaves it empty.
        Completion result;
    } cases[] = {
        {"common prefix with both candidates", at("notes"), {at("notes."), {"notes.md", "notes.txt"}}},
        {"a lone folder gets its slash", at("only-d"), {at("only-dir/"), {}}},
        {"a lone file does not", at("only-f"), {at("only-file"), {}}},
        {"a link to a folder is a folder", at("link-to"), {at("link-to-dir/"), {}}},
        {"a dangling link is a file", at("link-da"), {at("link-dangling"), {}}},
        {"hidden names only after a dot", at("."), {at(".hidden"), {}}},
        {"whole characters in common", at("caf"), {at("caf"), {"caf\xC3\xA8-b", "caf\xC3\xA9-a"}}},
        {"names that are not UTF-8 are skipped", at("bad"), {at("bad"), {}}},
        {"no match leaves the text", at("zzz"), {at("zzz"), {}}},
        {"an unreadable folder leaves the text", at("only-file/x"), {at("only-file/x"), {}}},
        {"a missing folder leaves the text", at("nowhere/x"), {at("nowhere/x"), {}}},
        {"empty text", "", {"", {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete_path(c.text, std::nullopt, false), c.result) << c.name;
    }
    // An empty prefix offers everything but the hidden names.
    const Completion all = complete_path(at(""), std::nullopt, false);
    // The ten names have no common first letter, so the text can't grow.
    EXPECT_EQ(all.text, at(""));
    EXPECT_EQ(std::count(all.candidates.begin(), all.candidates.end(), ".hidden"), 0);
    EXPECT_TRUE(std::is_sorted(all.candidates.begin(), all.candidates.end()));
    // Twelve entries less .hidden and the name with the FF byte. The count above looks for .hidden
    // alone, so this line is what notices the other one.
    EXPECT_EQ(all.candidates.size(), 10u);
}

TEST_F(PathCompletion, TheHomeFolder) {
    const std::string home = at("home");
    const struct {
        const char* name;
        std::string text;
        // Owns its string, because one case builds its home from a temporary that a view would
        // outlive.
        std::optional<std::string> home;
        // True keeps the ~ in the completed text, false writes the home folder in its place.
        bool keep;
        Completion result;
    } cases[] = {
        {"~ lists the home folder, kept", "~", home, true, {"~/m", {"models", "music"}}},
        {"~ lists the home folder, expanded", "~", home, false, {home + "/m", {"models", "music"}}},
        {"a trailing slash of HOME is not doubled", "~/mo", home + "/", false, {home + "/models/", {}}},
        {"~/ kept", "~/mu", home, true, {"~/music/", {}}},
        {"hidden names in the home folder", "~/.", home, true, {"~/.profile", {}}},
        {"no home: ~ is a name like any", "~/mo", std::nullopt, true, {"~/mo", {}}},
        {"~user is not expanded", "~user/x", home, true, {"~user/x", {}}},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which lives as long as the array.
        const std::optional<std::string_view> h = c.home ? std::optional<std::string_view>(*c.home) : std::nullopt;
        EXPECT_EQ(complete_path(c.text, h, c.keep), c.result) << c.name;
    }
}

TEST_F(PathCompletion, WithoutASlashInTheCurrentFolder) {
    // Relative names are looked up from the process's folder. As a local, this gives the folder
    // back before the fixture's temporary folder is destroyed.
    InFolder here(root());
    EXPECT_EQ(complete_path("notes", std::nullopt, false), (Completion{"notes.", {"notes.md", "notes.txt"}}));
    EXPECT_EQ(complete_path("only-d", std::nullopt, true), (Completion{"only-dir/", {}}));
    EXPECT_EQ(complete_path("zz", std::nullopt, true), (Completion{"zz", {}}));
}

TEST(ExpandTilde, NeverDoublesTheSlash) {
    const struct {
        std::string text;
        // A view is enough here, since every home is a string literal.
        std::optional<std::string_view> home;
        std::string out;
    } cases[] = {
        {"~", "/home/u", "/home/u"},
        {"~", "/home/u/", "/home/u"},
        {"~/", "/home/u/", "/home/u/"},
        {"~/a/b", "/home/u//", "/home/u/a/b"},
        {"~", "/", "/"},
        {"~/x", "/", "/x"},
        {"~x", "/home/u", "~x"},
        {"/abs/~/x", "/home/u", "/abs/~/x"},
        {"~/x", std::nullopt, "~/x"},
        {"", "/home/u", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.text, c.home), c.out) << c.text;
}

}  // namespace
}  // namespace parlox::cli::tui
