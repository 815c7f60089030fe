// Appends to history.jsonl when the disk fills up midway: the file is left
// as it was, and the next entry after space came back reads as its own line.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::history;
using parlox::testing::env_of;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace fs = std::filesystem;

namespace {

HistoryEntry dictated(std::string text) {
    HistoryEntry e;
    e.timestamp = ipc::LocalTime::parse_rfc3339_fixed("2025-03-04T05:06:07Z").value();
    e.text = std::move(text);
    e.backend = "groq";
    e.language = "en";
    e.duration_secs = 1.5;
    return e;
}

std::vector<std::string> listed(const EnvLookup& env) {
    auto read = read_history(kNoLimit, env);
    EXPECT_TRUE(read) << read.error().full_text();
    std::vector<std::string> out;
    if (read) {
        for (const auto& e : *read) out.push_back(e.text);
    }
    return out;
}

// A data folder on its own small file system.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Takes every page left, so that the history's own last page is all
    // that can still be written.
    void fill() {
        const std::string page(4096, 'f');
        for (int i = 0;; ++i) {
            const fs::path file = at_ / ("filler-" + std::to_string(i));
            FILE* f = std::fopen(file.c_str(), "w");
            if (!f) return;
            const bool short_write = std::fwrite(page.data(), 1, page.size(), f) < page.size();
            const bool flushed = std::fflush(f) == 0;
            std::fclose(f);
            if (short_write || !flushed) return;
        }
    }
    void free() {
        for (const auto& e : fs::directory_iterator(at_)) {
            if (e.path().filename().string().starts_with("filler-")) fs::remove(e.path());
        }
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(HistoryAppend, AFullTmpfsLeavesTheFileAsItWasAndTheNextEntryReads) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    SmallTmpfs disk(dir / "data");
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs";
    const EnvLookup env = env_of({{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
    ASSERT_TRUE(append_history(dictated("before"), env));
    const fs::path file = *history_path(env);
    const std::string kept = read_file(file);

    disk.fill();
    // Longer than what the file's last page still holds.
    auto failed = append_history(dictated(std::string(6000, 'x')), env);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().full_text().find("cannot write " + file.string()), std::string::npos)
        << failed.error().full_text();
    EXPECT_EQ(read_file(file), kept);

    disk.free();
    ASSERT_TRUE(append_history(dictated("after"), env));
    EXPECT_EQ(listed(env), (std::vector<std::string>{"after", "before"}));
}

TEST(HistoryAppend, AWriteCutShortByTheFileSizeLimitIsTakenBack) {
    TempDir dir;
    const EnvLookup env = env_of({{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
    ASSERT_TRUE(append_history(dictated("before"), env));
    const fs::path file = *history_path(env);
    const std::string kept = read_file(file);

    // Past the limit a write falls short, then fails with EFBIG (the signal
    // that would end the process is ignored meanwhile).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = kept.size() + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = append_history(dictated(std::string(200, 'x')), env);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(failed);
    EXPECT_EQ(read_file(file), kept);

    ASSERT_TRUE(append_history(dictated("after"), env));
    EXPECT_EQ(listed(env), (std::vector<std::string>{"after", "before"}));
}

TEST(HistoryAppend, AnAppendAfterALineCutShortStartsALineOfItsOwn) {
    TempDir dir;
    const EnvLookup env = env_of({{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
    const fs::path file = *history_path(env);
    fs::create_directories(file.parent_path());
    // What a writer killed midway (or an older parlox on a full disk) left.
    write_file(file, R"({"timestamp":"2025-03-04T05:06:07Z","text":"whole","backend":"groq","language":"en"})"
                     "\n"
                     R"({"timestamp":"2025-03-04T05:06:07Z","text":"cut sh)");
    ASSERT_TRUE(append_history(dictated("next"), env));
    EXPECT_EQ(listed(env), (std::vector<std::string>{"next", "whole"}));
    EXPECT_TRUE(read_file(file).ends_with("\"duration_secs\":1.5}\n")) << read_file(file);
}

}  // namespace
