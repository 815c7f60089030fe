// One server's caches between its calls: a record that changed, became a
// link or went is read as it is now, and the words kept stay in their bound.
#include <gtest/gtest.h>

#include <map>

#include "mcp/tools/caches.hpp"
#include "mcp/tools/tools.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace parlox::mcp {
namespace {

using namespace parlox::mcp::testing;

constexpr const char* kStandup = "2026-11-02_0900_standup";
constexpr const char* kReview = "2026-11-01_0900_review";

Record meeting(const char* id, const char* started, std::vector<Line> lines) {
    Record r{.id = id, .started_at = started, .title = "Meeting"};
    r.ended_at = started;
    r.speakers = {{"S1", "Ana"}, {"S2", "Ben"}};
    r.segments = std::move(lines);
    return r;
}

std::vector<std::string> snippets(const ToolResult<SearchOutput>& out) {
    std::vector<std::string> found;
    if (!out) return {"failed: " + out.error()};
    for (const SearchHit& hit : out->hits) found.push_back(hit.id + ": " + hit.snippet);
    return found;
}

TEST(ServerCaches, ACallAfterAChangeReadsTheRecordAsItIsNow) {
    parlox::testing::ScopedTimeZone zone{"Europe/Berlin"};
    parlox::testing::TempDir dir;
    const fs::path root = dir / "recordings";
    ToolCaches server;
    const auto search = [&](const char* query) { return snippets(search_transcripts(root, {query}, &server.headers, &server.words)); };
    const auto get = [&](const char* id) { return get_recording(root, {id}, &server.headers, &server.details); };
    using Hits = std::vector<std::string>;

    put(root, meeting(kStandup, "2026-11-02T09:00:00+01:00", {{0, 1000, "S1", "the release is ready"}}));
    put(root, meeting(kReview, "2026-11-01T09:00:00+01:00", {{0, 1000, "S2", "the release slipped"}}));
    EXPECT_EQ(search("release"), (Hits{std::string(kStandup) + ": the release is ready",
                                       std::string(kReview) + ": the release slipped"}));
    EXPECT_EQ(search("rollback"), Hits{});
    ASSERT_TRUE(get(kStandup));
    EXPECT_EQ(get(kStandup)->transcript_lines, 1u);
    const std::size_t both = server.words.weight();
    EXPECT_GT(both, 0u);

    // Written again with another line: both tools see it.
    put(root, meeting(kStandup, "2026-11-02T09:00:00+01:00",
                      {{0, 1000, "S1", "the release is ready"}, {1000, 2000, "S2", "and a rollback plan"}}));
    EXPECT_EQ(search("rollback"), Hits{std::string(kStandup) + ": and a rollback plan"});
    EXPECT_EQ(get(kStandup)->transcript_lines, 2u);
    EXPECT_EQ(get(kStandup), get_recording(root, {kStandup}));
    const std::size_t changed = server.words.weight();
    EXPECT_GT(changed, both);

    // Gone: out of the results, and its words let go.
    fs::remove_all(root / kReview);
    EXPECT_EQ(search("slipped"), Hits{});
    EXPECT_LT(server.words.weight(), changed);
    EXPECT_EQ(get(kReview), get_recording(root, {kReview}));
    EXPECT_FALSE(get(kReview));

    // Replaced by a link to a record elsewhere: refused, never the kept one.
    const fs::path elsewhere = put(dir / "elsewhere", meeting(kStandup, "2026-11-02T09:00:00+01:00",
                                                              {{0, 1000, "S1", "linked words"}}));
    fs::remove(root / kStandup / "recording.json");
    fs::create_symlink(elsewhere / "recording.json", root / kStandup / "recording.json");
    EXPECT_EQ(search("release"), Hits{});
    EXPECT_EQ(search("linked"), Hits{});
    EXPECT_EQ(server.words.weight(), 0u);
    EXPECT_FALSE(get(kStandup));
    EXPECT_EQ(get(kStandup), get_recording(root, {kStandup}));
}

TEST(ServerCaches, TheWordsKeptNeverPassTheirBound) {
    TranscriptWords words(10);
    const auto text = [](std::size_t n) { return std::make_shared<const std::string>(n, 'w'); };
    const auto file = [](std::uint64_t inode) { return FileIdentity{1, inode, 100, 7, 7}; };
    struct Step {
        const char* folder;
        std::size_t bytes;
        std::size_t weight;
        std::vector<std::string> kept;
    };
    const Step steps[] = {
        {"a", 4, 4, {"a"}},
        {"b", 4, 8, {"a", "b"}},
        {"a", 6, 10, {"a", "b"}},  // in place of its older words
        {"c", 3, 3, {"c"}},        // it would pass the bound: the rest go first
        {"d", 11, 0, {}},          // larger than the bound: nothing kept
    };
    std::uint64_t inode = 0;
    std::map<std::string, std::uint64_t> inode_of;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.folder) + " of " + std::to_string(s.bytes));
        inode_of[s.folder] = ++inode;
        words.keep(s.folder, file(inode), text(s.bytes));
        EXPECT_EQ(words.weight(), s.weight);
        std::vector<std::string> kept;
        for (const auto& [folder, at] : inode_of) {
            if (words.find(folder, file(at))) kept.push_back(folder);
            // Another file in the same folder is never given the kept words.
            EXPECT_FALSE(words.find(folder, file(at + 100)));
        }
        EXPECT_EQ(kept, s.kept);
    }
}

}  // namespace
}  // namespace parlox::mcp
