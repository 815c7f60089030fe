// make uninstall against install records it cannot trust: the record lives
// in the build folder, where a stale install layout, an edit or damage can
// put anything in it, and the uninstall may run as root. Only what lies
// below the record's root, reached through no link, and is a file or a link
// goes; every decoy outside stays byte for byte, and what was kept is named.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/process.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = PARLOX_SOURCE_DIR;

class Uninstall : public ::testing::Test {
protected:
    void SetUp() override {
        // What an install into a prefix of its own wrote.
        for (const char* file : {"bin/parlox", "bin/parloxd", "share/parlox/contrib/99-parlox.rules",
                                 "share/parlox/contrib/ext/extension.js", "share/doc/parlox/README.md"}) {
            fs::create_directories((prefix / file).parent_path());
            write_file(prefix / file, std::string("installed ") + file);
            installed.push_back(prefix / file);
        }
        // Someone else's, beside the prefix.
        fs::create_directories(outside / "sub");
        fs::create_directories(outside / "empty");
        fs::create_directories(outside / "contrib");
        write_file(outside / "x", "mine\n");
        write_file(outside / "sub" / "y", "mine too\n");
        write_file(outside / "contrib" / "99-parlox.rules", "my own rule\n");
        write_file(outside / "contrib" / "ext.js", "my own script\n");
    }

    // The record as the install writes it: files, the folders it made, the root.
    void write_record(const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
        std::string text;
        for (const std::string& f : files) text += "file\t" + f + "\n";
        for (const std::string& d : dirs) text += "dir\t" + d + "\n";
        text += "root\t" + prefix.string() + "\n";
        write_file(record, text);
    }
    std::vector<std::string> installed_names() const {
        std::vector<std::string> out;
        for (const fs::path& p : installed) out.push_back(p.string());
        return out;
    }
    ProcessResult uninstall() {
        ProcessOptions o;
        o.argv = {"make", "-C", kSource.string(), "--no-print-directory", "uninstall",
                  "PARLOX_INSTALL_RECORD=" + record.string()};
        o.timeout = 120s;
        auto r = run_process(o);
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }

    TempDir tmp;
    fs::path prefix = tmp / "prefix";
    fs::path outside = tmp / "outside";
    fs::path record = tmp / "install-record.txt";
    std::vector<fs::path> installed;
};

TEST_F(Uninstall, AWholeRecordTakesBackEverythingItInstalled) {
    write_record(installed_names(), {prefix.string() + "/", (prefix / "bin").string(), (prefix / "share").string(),
                                     (prefix / "share/doc").string(), (prefix / "share/parlox").string(),
                                     (prefix / "share/doc/parlox").string()});
    const auto before = tree_snapshot(outside);
    const ProcessResult r = uninstall();
    ASSERT_TRUE(r.success()) << r.describe() << "\n" << r.out << r.err;
    EXPECT_FALSE(fs::exists(prefix)) << "the install made the prefix, and it is empty now";
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(tree_snapshot(outside), before);
    EXPECT_NE(r.out.find("Removed " + (prefix / "bin/parlox").string()), std::string::npos) << r.out;
}

TEST_F(Uninstall, NothingOutsideThePrefixOrThroughALinkIsRemovedAndWhatWasKeptIsNamed) {
    // share/parlox/contrib is now a link to another folder, whose files have
    // the names the record gives.
    fs::remove_all(prefix / "share/parlox/contrib");
    fs::create_directory_symlink(outside / "contrib", prefix / "share/parlox/contrib");
    fs::create_directories(prefix / "bin/odd");
    ASSERT_EQ(::mkfifo((prefix / "share/parlox/pipe").c_str(), 0600), 0);
    struct Kept {
        std::string path;
        std::string why;
    };
    const std::vector<Kept> kept = {
        {(outside / "x").string(), "outside the install folder " + prefix.string()},
        {(prefix / "share/parlox/../../../outside/sub/y").string(), "outside the install folder " + prefix.string()},
        {(prefix / "share/parlox/contrib/99-parlox.rules").string(), "reached through a symbolic link"},
        {(prefix / "share/parlox/contrib/ext.js").string(), "reached through a symbolic link"},
        {"relative/file", "not an absolute path"},
        {(prefix / "bin/odd").string(), "a folder, where the install wrote a file"},
        {(prefix / "share/parlox/pipe").string(), "not a regular file"},
        {(outside / "empty").string(), "outside the install folder " + prefix.string()},
    };
    std::vector<std::string> files = {(prefix / "bin/parlox").string(), (prefix / "bin/parloxd").string()};
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) files.push_back(kept[i].path);
    write_record(files, {(outside / "empty").string()});
    const auto before = tree_snapshot(outside);

    const ProcessResult r = uninstall();
    EXPECT_FALSE(r.success()) << r.out << r.err;
    EXPECT_EQ(tree_snapshot(outside), before);
    for (const Kept& k : kept) {
        EXPECT_NE(r.err.find(k.path + ": " + k.why), std::string::npos) << k.path << "\n" << r.err;
    }
    // What was the install's still went, and the record stays for another go.
    EXPECT_FALSE(fs::exists(prefix / "bin/parlox"));
    EXPECT_FALSE(fs::exists(prefix / "bin/parloxd"));
    EXPECT_TRUE(fs::is_directory(prefix / "bin/odd"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(prefix / "share/parlox/pipe")));
    EXPECT_TRUE(fs::exists(record));
}

TEST_F(Uninstall, ALinkTheInstallWroteGoesItselfAndNotWhatItPointsTo) {
    const fs::path link = prefix / "share/doc/parlox/guide";
    fs::create_symlink(outside / "x", link);
    std::vector<std::string> files = installed_names();
    files.push_back(link.string());
    write_record(files, {});
    const auto before = tree_snapshot(outside);
    const ProcessResult r = uninstall();
    ASSERT_TRUE(r.success()) << r.out << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(tree_snapshot(outside), before);
    // The prefix and bin/ were there before: they stay, empty.
    EXPECT_TRUE(fs::is_directory(prefix / "bin"));
    EXPECT_FALSE(fs::exists(prefix / "share/parlox"));
}

}  // namespace
}  // namespace parlox::testing
