// The bounded reader against the things that can stand in a file's place:
// a FIFO nobody writes, links to a device and to a regular file, a folder,
// a sparse file far over the bound, and kernel files that say they are empty.
#include "util/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "support/temp_dir.hpp"

using namespace parlox;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBound = 1024 * 1024;

class BoundedReader : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return dir_ / name; }

    // The read on a thread of its own, so that a reader that blocks fails the
    // test instead of hanging it: a writer is then opened to let it go.
    std::optional<std::expected<std::string, FileReadError>> read_within(const fs::path& path, ReadLimit limit) {
        auto reading = std::async(std::launch::async, [path, limit] { return read_file_bytes(path, limit); });
        if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return reading.get();
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        reading.wait();
        if (writer >= 0) ::close(writer);
        return std::nullopt;
    }

    TempDir dir_;
};

TEST_F(BoundedReader, WhatIsNotARegularFileWithinItsBoundIsRefusedAtOnce) {
    write_file(file("regular"), "text\n");
    write_file(file("at-bound"), std::string(kBound, 'a'));
    write_file(file("over-bound"), std::string(kBound + 1, 'a'));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    fs::create_directory(file("folder"));
    fs::create_symlink("/dev/zero", file("zero"));
    fs::create_symlink(file("regular"), file("link"));
    fs::create_symlink(file("missing"), file("dangling"));
    {
        // 300 MB that take no room: refused by its size, never read.
        const int fd = ::open(file("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 314572800), 0);
        ::close(fd);
    }

    struct Case {
        std::string name;
        LinkRule links;
        std::optional<std::string> bytes;  // read; else refused with `reason`
        std::string reason;
    };
    const Case cases[] = {
        {"regular", LinkRule::Refuse, "text\n", ""},
        {"at-bound", LinkRule::Refuse, std::string(kBound, 'a'), ""},
        {"over-bound", LinkRule::Refuse, std::nullopt, "larger than 1 MiB (1048577 bytes)"},
        {"sparse", LinkRule::Follow, std::nullopt, "larger than 1 MiB (314572800 bytes)"},
        {"fifo", LinkRule::Follow, std::nullopt, "not a regular file (a named pipe)"},
        {"folder", LinkRule::Follow, std::nullopt, "Is a directory (os error 21)"},
        {"zero", LinkRule::Follow, std::nullopt, "not a regular file (a character device)"},
        {"zero", LinkRule::Refuse, std::nullopt, "a symbolic link, which is not followed for this file"},
        {"link", LinkRule::Follow, "text\n", ""},
        {"link", LinkRule::Refuse, std::nullopt, "a symbolic link, which is not followed for this file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.links == LinkRule::Follow ? " (links followed)" : ""));
        const auto read = read_within(file(c.name), ReadLimit{kBound, c.links});
        ASSERT_TRUE(read.has_value()) << "the reader blocked";
        if (c.bytes) {
            ASSERT_TRUE(*read) << read->error().reason;
            EXPECT_EQ(**read, *c.bytes);
        } else {
            ASSERT_FALSE(*read);
            EXPECT_EQ(read->error().reason, c.reason);
            EXPECT_FALSE(read->error().missing());
        }
    }
    // A link to nothing is as good as no file.
    for (const char* name : {"missing", "dangling"}) {
        const auto missing = read_file_bytes(file(name), ReadLimit{kBound, LinkRule::Follow});
        ASSERT_FALSE(missing) << name;
        EXPECT_TRUE(missing.error().missing()) << name;
    }
    EXPECT_EQ(make_error_code(FileRefusal::NotRegular).message(), "not a regular file");
}

TEST_F(BoundedReader, KernelFilesThatSayTheyAreEmptyAreReadAndBoundedAllTheSame) {
    const auto stat = read_file_bytes("/proc/self/stat", ReadLimit{kBound, LinkRule::Follow});
    ASSERT_TRUE(stat) << stat.error().reason;
    EXPECT_NE(stat->find(") "), std::string::npos);
    // The size the kernel gives is 0: the bound holds against what is read.
    const auto cut = read_file_bytes("/proc/self/stat", ReadLimit{8, LinkRule::Follow});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, make_error_code(FileRefusal::TooLarge));
    EXPECT_TRUE(cut.error().reason.starts_with("larger than 8 bytes (at least ")) << cut.error().reason;
}

TEST(ByteBoundText, NamesTheUnitItIsAWholeNumberOf) {
    EXPECT_EQ(byte_bound_text(4 * 1024 * 1024), "4 MiB");
    EXPECT_EQ(byte_bound_text(8192), "8 KiB");
    EXPECT_EQ(byte_bound_text(1536), "1536 bytes");
    EXPECT_EQ(byte_bound_text(100), "100 bytes");
}

}  // namespace
