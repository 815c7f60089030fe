/*
 * Checks how the dictation history is written to, read from and cleared in its JSON Lines file,
 * through the public history functions. The cases build lines either by appending entries or by
 * writing raw bytes, then compare what a read returns, newest first. The fixture points the data
 * directory into a temporary folder through an environment lookup, which each call is handed.
 * Where a line has to be dropped, captured warnings show whether the reader said so. The last case
 * runs outside the fixture, because it needs a user with no data directory at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unknown_user.hpp"

using namespace parlox;
using namespace parlox::history;
using parlox::testing::env_of;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

constexpr const char* kMalformed = "skipping malformed history entry: ";

// The default time has a fraction and a half-hour offset, so a round trip exercises both. An
// unparsable time makes value() throw instead of yielding a wrong entry.
HistoryEntry entry(std::string text, const char* when = "2025-03-04T05:06:07.120+05:30", double secs = 1.5) {
    HistoryEntry e;
    e.timestamp = ipc::LocalTime::parse_rfc3339_fixed(when).value();
    e.text = std::move(text);
    e.backend = "groq";
    e.language = "en";
    e.duration_secs = secs;
    return e;
}

// Builds the stored form of entry n without its line feed, so cases can choose the line end
// themselves. n must be 1 to 9, since it is pasted after "2025-01-0" as a single day digit.
std::string line_of(int n) {
    return R"({"timestamp":"2025-01-0)" + std::to_string(n) + R"(T10:00:00Z","text":"entry )" + std::to_string(n) +
           R"(","backend":"groq","language":"en","duration_secs":)" + std::to_string(n) + "}";
}

std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

class HistoryFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_ / "data" / "parlox" / "history.jsonl"; }
    void write(const std::string& bytes) {
        std::filesystem::create_directories(file().parent_path());
        write_file(file(), bytes);
    }
    // A failed read is recorded as a test failure and gives an empty list, so the caller's own
    // checks still run without dereferencing an error.
    std::vector<HistoryEntry> read(std::uint64_t limit = kNoLimit) {
        auto r = read_history(limit, env_);
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : std::vector<HistoryEntry>{};
    }

    TempDir dir_;
    // Must stay declared after dir_, whose path its initialiser uses. HOME lies in the temporary
    // folder too, so a fallback to it would not reach the real user's history.
    EnvLookup env_ = env_of({{"XDG_DATA_HOME", (dir_ / "data").string()}, {"HOME", (dir_ / "home").string()}});
};

TEST_F(HistoryFile, PathFollowsTheDataDirectory) {
    EXPECT_EQ(history_path(env_), file());
    // Without XDG_DATA_HOME the path falls back to .local/share under HOME.
    EXPECT_EQ(history_path(env_of({{"HOME", "/home/ann"}})), "/home/ann/.local/share/parlox/history.jsonl");
}

TEST_F(HistoryFile, AppendWritesOneCompactPrivateLineInFieldOrder) {
    ASSERT_TRUE(append_history(entry("one\ntwo \"quoted\""), env_));
    ASSERT_TRUE(append_history(entry("shortest", "2025-03-04T05:06:07Z", 0.1), env_));
    ASSERT_TRUE(append_history(entry("micro", "2025-03-04T05:06:07.000001-08:00", 2.0), env_));
    // The exact bytes matter: the offset stays as given, the fraction keeps three or six digits or
    // is left out, 0.1 is written in its short form and 2.0 keeps its decimal. The line feed
    // inside the text is escaped, so the entry remains a single line.
    EXPECT_EQ(read_file(file()),
              "{\"timestamp\":\"2025-03-04T05:06:07.120+05:30\",\"text\":\"one\\ntwo \\\"quoted\\\"\","
              "\"backend\":\"groq\",\"language\":\"en\",\"duration_secs\":1.5}\n"
              "{\"timestamp\":\"2025-03-04T05:06:07Z\",\"text\":\"shortest\",\"backend\":\"groq\",\"language\":\"en\","
              "\"duration_secs\":0.1}\n"
              "{\"timestamp\":\"2025-03-04T05:06:07.000001-08:00\",\"text\":\"micro\",\"backend\":\"groq\","
              "\"language\":\"en\",\"duration_secs\":2.0}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What was written reads back the same (the instant in local time), newest first.
    const auto back = read();
    ASSERT_EQ(back.size(), 3u);
    HistoryEntry first = entry("one\ntwo \"quoted\"");
    // Compared as an instant, because reading turns the +05:30 time into local time and the offset
    // may differ. The timestamp read back is then copied over, so that the whole-entry comparison
    // covers just the other fields.
    EXPECT_EQ(back[2].timestamp.time, first.timestamp.time);
    first.timestamp = back[2].timestamp;
    EXPECT_EQ(back[2], first);
    EXPECT_EQ(back[0].text, "micro");
}

TEST_F(HistoryFile, LimitsKeepTheNewest) {
    std::string all;
    for (int n = 1; n <= 5; ++n) all += line_of(n) + "\n";
    write(all);
    EXPECT_EQ(texts(read(3)), (std::vector<std::string>{"entry 5", "entry 4", "entry 3"}));
    EXPECT_EQ(texts(read(10)), (std::vector<std::string>{"entry 5", "entry 4", "entry 3", "entry 2", "entry 1"}));
    // Zero means no entries, not "no limit".
    EXPECT_TRUE(read(0).empty());
}

TEST_F(HistoryFile, UnusableLinesAreSkippedAndTheirNeighboursRead) {
    struct Case {
        const char* name;
        std::string line;  // between two good entries
        bool warns;
    };
    const std::string good = line_of(2);
    // Blank lines and bytes that are not UTF-8 are dropped silently; other malformed lines warn. A
    // form feed counts as blank when alone, but it is not JSON white space, so in front of an
    // entry it spoils the line. A missing language also makes an entry unusable.
    const std::vector<Case> cases = {
        {"an empty line", "", false},
        {"spaces and tabs", " \t  ", false},
        {"a form feed", "\f", false},
        {"a line that is not JSON", "not json", true},
        {"an object cut off", good.substr(0, good.size() / 2), true},
        {"bytes that are not UTF-8", "{\"text\":\"\xff\xfe\"}", false},
        {"a second value after the entry", good + " {}", true},
        {"a form feed before the entry", "\f" + good, true},
        {"a duplicate key", R"({"timestamp":"2025-01-01T10:00:00Z","text":"a","text":"b","backend":"g","language":"en"})",
         true},
        {"no language", R"({"timestamp":"2025-01-01T10:00:00Z","text":"a","backend":"g","duration_secs":1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(line_of(1) + "\n" + c.line + "\n" + line_of(3) + "\n");
        LogCapture logs("warn");
        EXPECT_EQ(texts(read()), (std::vector<std::string>{"entry 3", "entry 1"}));
        const std::vector<std::string> lines = logs.messages();
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << logs.joined_messages();
        if (c.warns) {
            EXPECT_NE(lines[0].find(kMalformed), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("line 1 column"), std::string::npos) << lines[0];
        }
    }
}

TEST_F(HistoryFile, LineEndsAndWhiteSpaceAroundAnEntry) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> texts;
    };
    // The padded case puts 20000 spaces after the first entry, so its line must be pieced together
    // from several reads.
    const std::vector<Case> cases = {
        {"carriage return before each line feed", line_of(1) + "\r\n" + line_of(2) + "\r\n", {"entry 2", "entry 1"}},
        {"a last line without a line feed", line_of(1) + "\n" + line_of(2), {"entry 2", "entry 1"}},
        {"JSON white space around the entry", " \t" + line_of(1) + " \r\n", {"entry 1"}},
        {"a line longer than the read buffer", line_of(1) + std::string(20000, ' ') + "\n" + line_of(2) + "\n",
         {"entry 2", "entry 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        EXPECT_EQ(texts(read()), c.texts);
    }
}

// The file is read from its end in blocks: lines and line ends split across
// blocks anywhere, the first and the last line, and each limit give what a
// reading from the start would.
TEST_F(HistoryFile, ReadFromTheEndInBlocksOfAnySize) {
    // Packs the awkward spots into one file: an empty first line, both kinds of line end, blank
    // lines, a malformed line, a run of 300 spaces and a last line without a line feed.
    const std::string bytes = "\n" + line_of(1) + "\r\n\n" + " \t\n" + line_of(2) + "\n" + "not json\n" + line_of(3) +
                             std::string(300, ' ') + "\r\n" + line_of(4) + "\n\n" + line_of(5);
    write(bytes);
    const std::vector<std::string> all = {"entry 5", "entry 4", "entry 3", "entry 2", "entry 1"};
    std::vector<std::size_t> blocks;
    // Sizes 1 to 64 move the block borders across the bytes of each entry and line end. Those
    // around 300 match the run of spaces, and 4096 takes the whole file in one block.
    for (std::size_t b = 1; b <= 64; ++b) blocks.push_back(b);
    for (std::size_t b : {100u, 299u, 300u, 301u, 4096u}) blocks.push_back(b);
    for (const std::size_t block : blocks) {
        // Goes one past the five entries, so a limit larger than the file is covered; the expected
        // list is clamped to five there.
        for (std::uint64_t limit = 0; limit <= all.size() + 1; ++limit) {
            SCOPED_TRACE(::testing::Message() << "block " << block << ", limit " << limit);
            std::vector<std::string> seen;
            LogCapture logs("warn");
            auto read = visit_history_file(file(), limit, [&](HistoryEntry&& e) { seen.push_back(e.text); }, block);
            ASSERT_TRUE(read) << read.error().full_text();
            const std::vector<std::string> expected(all.begin(), all.begin() + std::min<std::size_t>(limit, all.size()));
            EXPECT_EQ(seen, expected);
            // The malformed line lies between the third and the second
            // newest: it is read, and said, only when the read goes past it.
            EXPECT_EQ(logs.messages().size(), limit >= 4 ? 1u : 0u) << logs.joined_messages();
        }
    }
}

// Unlike the language, the duration may be absent, and an unknown key does not spoil the entry.
TEST_F(HistoryFile, MissingDurationReadsAsZero) {
    write(R"({"timestamp":"2025-01-01T10:00:00Z","text":"a","backend":"g","language":"en","extra":[1]})" "\n");
    const auto back = read();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].duration_secs, 0.0);
}

TEST_F(HistoryFile, ClearRemovesTheFileAndAppendMakesItAgain) {
    EXPECT_TRUE(read().empty());  // no file yet
    ASSERT_TRUE(append_history(entry("first"), env_));
    ASSERT_TRUE(clear_history(env_));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Clearing when there is no file succeeds as well.
    ASSERT_TRUE(clear_history(env_));
    // With the whole data folder gone, the append has to create the directories again, not just
    // the file.
    std::filesystem::remove_all(dir_ / "data");
    ASSERT_TRUE(append_history(entry("again"), env_));
    EXPECT_EQ(texts(read()), std::vector<std::string>{"again"});
}

TEST_F(HistoryFile, AFolderInThePlaceOfTheFileIsAnError) {
    std::filesystem::create_directories(file());
    auto r = read_history(10, env_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_text().find(file().string()), std::string::npos) << r.error().full_text();
    EXPECT_FALSE(append_history(entry("x"), env_));
    // The folder is empty, so a plain remove would succeed; clearing must refuse it all the same.
    EXPECT_FALSE(clear_history(env_));
}

TEST_F(HistoryFile, AFifoOrALinkInThePlaceOfTheFileIsAnErrorAtOnce) {
    std::filesystem::create_directories(file().parent_path());
    // Opening a pipe for reading normally waits for a writer, so a reader that did not check the
    // file type would hang here.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    auto r = read_history(10, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "cannot open " + file().string() + ": not a regular file (a named pipe)");
    std::filesystem::remove(file());
    // /dev/zero never ends, so following the link would leave the reader without an end of file to
    // work back from.
    std::filesystem::create_symlink("/dev/zero", file());
    r = read_history(10, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(),
              "cannot open " + file().string() + ": a symbolic link, which is not followed for this file");
}

TEST_F(HistoryFile, AnEntryLongerThanAnyDictationIsSkippedOnceSaid) {
    // Two such lines, their neighbours kept; the bound is on the line, not the file.
    const std::string huge = R"({"timestamp":"2025-01-01T10:00:00Z","text":")" + std::string(2 << 20, 'x') +
                             R"(","backend":"g","language":"en"})";
    write(line_of(1) + "\n" + huge + "\n" + line_of(2) + "\n" + huge + "\n" + line_of(3));
    LogCapture logs("warn");
    EXPECT_EQ(texts(read()), (std::vector<std::string>{"entry 3", "entry 2", "entry 1"}));
    // Two lines of over 2 MiB each are skipped, but a single warning covers both.
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_NE(logs.messages()[0].find("skipping a history entry longer than 1 MiB"), std::string::npos);
}

// A user with no home anywhere: no XDG_DATA_HOME, no HOME and no entry in
// the user database. The history must not land in a "~" folder under the
// working directory.
TEST(HistoryWithoutDataDirectory, AppendFailsAndReadingIsEmpty) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a user database entry";
    TempDir cwd;
    // The outcome is returned as text and checked afterwards: the append's error first, then
    // whether the read succeeded with no entries.
    const std::string report = parlox::testing::run_as_unknown_user(cwd.path(), [] {
        const EnvLookup none = env_of({});
        auto appended = append_history(entry("x"), none);
        auto read = read_history(10, none);
        std::string out = appended ? "appended" : appended.error().full_text();
        out += read && read->empty() ? "|empty" : "|not empty";
        return out;
    });
    EXPECT_EQ(report, "cannot find the data directory: set XDG_DATA_HOME or HOME|empty");
    // Catches a stray "~" folder, or anything else left in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
