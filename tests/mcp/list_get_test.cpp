// list_recordings and get_recording on a store with a recording of every
// kind, which stays exactly as it was.
#include <gtest/gtest.h>

#include "mcp/tools/caches.hpp"
#include "mcp/tools/tools.hpp"
#include "recording/store.hpp"
#include "tools_fixture.hpp"

namespace parlox::mcp {
namespace {

using namespace parlox::mcp::testing;

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const ListOutput& out) {
    std::vector<std::string> ids;
    for (const auto& r : out.recordings) ids.push_back(r.id);
    return ids;
}

// The ids a listing cut at n should give, as kAllIds is in listing order, newest first. n must not
// be larger than kAllIds, or the range runs past its end.
std::vector<std::string> first(std::size_t n) { return {kAllIds.begin(), kAllIds.begin() + static_cast<long>(n)}; }

class ListRecordings : public ToolStore {};

TEST_F(ListRecordings, FiltersLimitsAndMore) {
    // A fixed present for the relative dates: "today" is 2026-10-19 and "yesterday" the 18th,
    // whatever day the test runs.
    const recording::Time now = *recording::Time::parse_rfc3339("2026-10-19T15:30:00+02:00");
    // What follows the quoted input in the error for a date that cannot be read.
    const std::string not_a_date =
        " is not a date (2026-10-19, today, yesterday), \"YYYY-MM-DD HH:MM\" or an RFC 3339 time";
    struct Case {
        const char* name;
        ListParams params;
        std::vector<std::string> ids;
        // Whether matches were left out because of the limit; a listing that exactly fills its
        // limit has none.
        bool more;
    };
    // Taken from the list itself, so the two cases at the edge of the limit stay at the edge when
    // the store gains a recording.
    const std::size_t all = kAllIds.size();
    // A plain date as until takes in that whole day, while a time shuts out its own instant.
    // 10:00Z is 12:00 at +02:00: as since it lets kNoon in, and the same local time as until keeps
    // it out, leaving kMorning first. Blanks around a date or a query and the case of either do
    // not matter.
    const Case cases[] = {
        {"defaults", {}, kAllIds, false},
        {"limit 0 is 1", {.limit = 0}, first(1), true},
        {"exactly the limit", {.limit = static_cast<std::uint32_t>(all)}, kAllIds, false},
        {"one more than the limit", {.limit = static_cast<std::uint32_t>(all - 1)}, first(all - 1), true},
        {"a date as both bounds is that day", {.since = "2026-10-19", .until = " 2026-10-19 "},
         {kLate, kWeekly, kNoon, kMorning}, false},
        {"today and yesterday", {.since = " YESTERDAY", .until = "today"}, {kLate, kWeekly, kNoon, kMorning, kFailed}, false},
        {"an until time is exclusive", {.until = "2026-10-19 12:00", .limit = 3}, {kMorning, kFailed, kWaiting}, true},
        {"RFC 3339 in another offset", {.since = "2026-10-19T10:00:00Z", .until = "2026-10-19T22:00:00Z"},
         {kLate, kWeekly, kNoon}, false},
        {"a query in capitals", {.query = "WEEKLY"}, {kWeekly}, false},
        {"full-width capitals", {.query = "\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA1\xEF\xBC\xAE"}, {kNoon}, false},
        {"capital I with dot above", {.query = "M\xC4\xB0" "DN\xC4\xB0GHT"}, {kMidnight}, false},
        {"the displayed title of an untitled one", {.query = " 2026-10-19 09 "}, {kMorning}, false},
        {"the id when the title does not hold it", {.query = "1000_FAIL"}, {kFailed}, false},
        {"a query of blanks is no filter", {.query = " \t "}, kAllIds, false},
        {"nothing matches", {.query = "zzz"}, {}, false},
    };
    // Afresh, and through one server's cache, whose later calls keep what
    // the first read.
    recording::HeaderCache cache;
    // The cast gives the list one element type; a bare nullptr beside &cache would not compile.
    // The cache is shared by all the cases, so a filtered or cut listing must not leave it with
    // less than a later case needs.
    for (recording::HeaderCache* headers : {static_cast<recording::HeaderCache*>(nullptr), &cache, &cache}) {
        for (const Case& c : cases) {
            auto out = list_recordings(root, c.params, now, headers);
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(ids_of(*out), c.ids) << c.name;
            EXPECT_EQ(out->more, c.more) << c.name;
        }
    }
    // The error repeats the input in quotes, so the user sees which bound was wrong.
    EXPECT_EQ(list_recordings(root, {.since = "bogus"}, now), std::unexpected("\"bogus\"" + not_a_date));
    // On that night the clocks jump from 02:00 to 03:00, so 02:30 is refused rather than moved to
    // a neighbouring time. The since is valid, which shows that the until is checked as well.
    EXPECT_EQ(list_recordings(root, {.since = "today", .until = "2026-03-29 02:30"}, now),
              std::unexpected(std::string("\"2026-03-29 02:30\" does not exist in the local time zone")));
}

TEST_F(ListRecordings, WhatEachEntrySays) {
    auto out = list_recordings(root, {});
    ASSERT_TRUE(out) << out.error();
    // Finds an entry by id. A missing one is reported by its id and replaced by an empty entry, so
    // the test goes on to its other checks.
    const auto entry = [&](const std::string& id) {
        for (const auto& r : out->recordings) {
            if (r.id == id) return r;
        }
        ADD_FAILURE() << id;
        return ListedRecording{};
    };
    // From 14:05:00 to 14:35:30 is 30 minutes and 30 seconds, hence 1830. The double blanks in the
    // title and the name must not be collapsed.
    EXPECT_EQ(entry(kWeekly), (ListedRecording{kWeekly, "Weekly  sync", "2026-10-19T14:05:00+02:00", 1830, "done",
                                               {"Chris", "Ana  Lind"}, true}));
    // Its end equals its start: the longest track counts. The summary is the too-short marker.
    EXPECT_EQ(entry(kMorning), (ListedRecording{kMorning, "Recording 2026-10-19 09:00", "2026-10-19T09:00:00+02:00", 65,
                                                "done", {"Chris"}, false}));
    // Without an end there is no duration at all, which is not the same as a duration of zero.
    EXPECT_EQ(entry(kLive), (ListedRecording{kLive, "Live", "2026-10-21T10:00:00+02:00", std::nullopt, "recording", {}, false}));
    EXPECT_EQ(entry(kWaiting).status, "waiting");
}

TEST_F(ListRecordings, AMissingRootIsEmptyAndAnUnreadableOneFails) {
    // A folder that does not exist counts as a store with nothing in it, not as an error. A plain
    // file in its place, as in the next check, is one, and carries the system's reason.
    EXPECT_EQ(list_recordings(dir / "nowhere", {}), (ListOutput{{}, false}));
    EXPECT_EQ(list_recordings(root / "notes.txt", {}),
              std::unexpected("failed to read " + (root / "notes.txt").string() + ": Not a directory"));
}

TEST(ListRecordingsLimit, AtMostAHundred) {
    parlox::testing::ScopedTimeZone zone("UTC");
    parlox::testing::TempDir dir;
    // One recording more than the cap of 100, so that the cap has something to cut.
    for (int i = 0; i < 101; ++i) {
        char started[40];
        // Each recording starts a minute after the one before: i = 100 gives 01:40, which makes
        // r1100 the newest.
        std::snprintf(started, sizeof started, "2026-01-01T%02d:%02d:00Z", i / 60, i % 60);
        put(dir.path(), Record{.id = "r" + std::to_string(1000 + i), .started_at = started});
    }
    // The limit asked for is lowered to 100 without an error.
    auto out = list_recordings(dir.path(), {.limit = 1000});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->recordings.size(), 100u);
    EXPECT_TRUE(out->more);
    // Newest first, so the recording cut off is the oldest, r1000.
    EXPECT_EQ(out->recordings.front().id, "r1100");
}

class GetRecording : public ToolStore {};

TEST_F(GetRecording, TheWholeRecord) {
    // Filled in by hand and compared as a whole, so a wrong value in one field shows up even where
    // no check names that field.
    RecordingInfo expected;
    expected.id = kWeekly;
    expected.title = "Weekly  sync";
    expected.title_source = "user";
    expected.status = "done";
    expected.started_at = "2026-10-19T14:05:00+02:00";
    expected.ended_at = "2026-10-19T14:35:30+02:00";
    expected.duration_s = 1830;
    expected.mic_language = "en";
    expected.system_language = "de";
    expected.speakers = {{"me", "Chris", "self", 61, "mic"}, {"S1", "Ana  Lind", "llm", 30, "system"},
                         {"S2", "Ben", "llm", 0, "system"}};
    expected.participants = {"Ana Lind", "Ben"};
    expected.summary = "We agreed on the plan.\nThe   budget is fine.";
    // A stale summary is still handed out with its text and time; the flag only tells the reader
    // that it is out of date.
    expected.summary_stale = true;
    expected.summarized_at = "2026-10-19T15:00:00+02:00";
    expected.transcript_lines = 3;
    expected.backend = "groq";
    expected.model = "whisper-large-v3";
    expected.notes = {"the system track was missing for 3 s"};
    // The system track's file is not on disk.
    expected.files = {weekly_dir.string(), (weekly_dir / "recording.json").string(),
                      (weekly_dir / (std::string(kWeekly) + ".md")).string(), {(weekly_dir / "audio" / "mic.wav").string()}};
    // Part of an id is enough when it fits a single recording. With the hour it fits only the
    // weekly one; the date alone fits four and is refused in the failures below.
    EXPECT_EQ(get_recording(root, {"2026-10-19_14"}), expected);
    // By its full id through one server's caches, the second time from them;
    // the files are looked for at each call.
    ToolCaches server;
    // The first call fills the caches and the second is answered with their help; both must equal
    // the uncached answer.
    for (int call = 0; call < 2; ++call) EXPECT_EQ(get_recording(root, {kWeekly}, &server.headers, &server.details), expected);
}

TEST_F(GetRecording, EdgesOfTheRecord) {
    auto morning = get_recording(root, {kMorning});
    ASSERT_TRUE(morning) << morning.error();
    EXPECT_EQ(morning->title_source, "default");  // none stored, no title
    // The marker for a recording too short to summarise counts as no summary, so there is no stale
    // flag and no time either.
    EXPECT_EQ(morning->summary, std::nullopt);
    EXPECT_FALSE(morning->summary_stale);
    EXPECT_EQ(morning->summarized_at, std::nullopt);
    // The same figure as in the listing: its end equals its start, so the longest track decides.
    EXPECT_EQ(morning->duration_s, 65u);
    EXPECT_TRUE(morning->files.audio.empty());  // deleted, though the files are there
    EXPECT_EQ(morning->files.transcript, std::nullopt);

    auto late = get_recording(root, {kLate});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->title_source, "llm");
    EXPECT_EQ(late->transcript_lines, 0u);
    // References are case-sensitive. The folder "hostile" exists and gets a refusal of its own
    // further down, but "Hostile" matches nothing.
    EXPECT_EQ(get_recording(root, {"Hostile"}), std::unexpected(std::string("no recording matches 'Hostile'")));
    auto noon = get_recording(root, {kNoon});
    ASSERT_TRUE(noon);
    EXPECT_EQ(noon->title_source, "user");  // none stored, a title

    // "last" stands for the newest recording, and the blanks around it are dropped.
    auto live = get_recording(root, {" last "});
    ASSERT_TRUE(live);
    EXPECT_EQ(live->id, kLive);
    EXPECT_EQ(live->ended_at, std::nullopt);
    EXPECT_EQ(live->duration_s, std::nullopt);

    auto array = get_recording(root, {kArray});
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->title, "Array form");
    EXPECT_EQ(array->speakers, (std::vector<SpeakerInfo>{{"S1", "Nia", "none", 0, std::nullopt}}));

    auto failed = get_recording(root, {kFailed});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, std::optional<std::string>("the network failed"));
}

TEST_F(GetRecording, PathsFromTheRecordStayInItsFolder) {
    // Its track's stored `file` is not taken, and its `audio` folder is a
    // link: no track is on disk in its folder.
    auto outward = get_recording(root, {kOutward});
    ASSERT_TRUE(outward) << outward.error();
    // The folder itself is still named; only what would lead out of it is left out.
    EXPECT_EQ(outward->files.dir, outward_dir.string());
    EXPECT_EQ(outward->files.transcript, std::nullopt);
    EXPECT_TRUE(outward->files.audio.empty());
}

TEST(GetRecordingPaths, AFolderNameThatIsNotUtf8IsShownReplaced) {
    parlox::testing::TempDir dir;
    // The byte FF never occurs in UTF-8, yet Linux allows it in a file name.
    const fs::path root = dir / "rec\xFF";
    put(root, Record{.id = "2026-10-19_0900", .started_at = "2026-10-19T09:00:00+02:00"});
    parlox::testing::write_file(root / "2026-10-19_0900" / "audio" / "mic.wav", "RIFF");
    auto got = get_recording(root, {"last"});
    ASSERT_TRUE(got) << got.error();
    // EF BF BD is the replacement character U+FFFD. It appears only in the paths shown: the lookup
    // above has to use the real bytes, or it would find no recording.
    const std::string shown = (dir / "rec\xEF\xBF\xBD" / "2026-10-19_0900").string();
    EXPECT_EQ(got->files.dir, shown);
    EXPECT_EQ(got->files.recording_json, shown + "/recording.json");
}

// One rule with `parlox recording list` and `show`: a record whose id is not
// its folder's name is in no listing and refused by either name.
TEST_F(GetRecording, ARecordWhoseIdIsNotItsFolderNameIsRefusedByEveryTool) {
    // The expected text names both the folder and the id found in it, so it is the same whichever
    // of the two was asked for.
    const auto refusal = [&](const char* folder, const char* id) {
        return "recording.json in " + (root / folder).string() + " has the id '" + id + "', which is not its folder's name";
    };
    struct Case {
        const char* asked;
        std::string text;
    };
    // Two such records, each asked for by its id and by its folder's name.
    const Case cases[] = {
        {kHostile, refusal("hostile", kHostile)},
        {"hostile", refusal("hostile", kHostile)},
        {kForeign, refusal("bad-name", kForeign)},
        {"bad-name", refusal("bad-name", kForeign)},
    };
    recording::HeaderCache cache;
    RecordingDetailsCache details;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        for (recording::HeaderCache* headers : {static_cast<recording::HeaderCache*>(nullptr), &cache}) {
            EXPECT_EQ(get_recording(root, {c.asked}, headers), std::unexpected(c.text));
            EXPECT_EQ(get_transcript(root, {.id = c.asked}, headers), std::unexpected(c.text));
        }
        // With the details kept as well, the second call must repeat the refusal and not hand out
        // a record remembered from the first.
        for (int call = 0; call < 2; ++call) EXPECT_EQ(get_recording(root, {c.asked}, &cache, &details), std::unexpected(c.text));
    }
    // Newest of all, yet not "last"; its words and title are not searched.
    EXPECT_EQ(get_recording(root, {"last"})->id, kLive);
    for (recording::HeaderCache* headers : {static_cast<recording::HeaderCache*>(nullptr), &cache}) {
        // 100 is the most a listing gives, so nothing is missing merely because of the limit, and
        // equality proves that neither record is listed.
        EXPECT_EQ(ids_of(*list_recordings(root, {.limit = 100}, headers)), kAllIds);
        const auto found = search_transcripts(root, {"budget", std::nullopt, 100}, headers);
        ASSERT_TRUE(found) << found.error();
        // Without a hit the loop below would check nothing and pass.
        EXPECT_FALSE(found->hits.empty());
        for (const SearchHit& hit : found->hits) {
            EXPECT_NE(hit.id, kHostile);
            EXPECT_NE(hit.id, kForeign);
        }
    }
}

TEST_F(GetRecording, FailuresAreTheStoresTexts) {
    struct Case {
        // A std::string, as one of the references holds a null byte that would end a C string
        // early.
        std::string reference;
        std::string text;
    };
    // Several matches are listed newest first. "last" counts only as the whole reference, so
    // "last/.." is text that matches no id, as are the other paths. The text with the null byte
    // needs explicit lengths: 22 characters up to the quote, 3 for the reference and the closing
    // quote make 26. A long reference is repeated in full.
    const Case cases[] = {
        {"2026-10-19", "'2026-10-19' matches 4 recordings: " + std::string(kLate) + ", " + kWeekly + ", " + kNoon + ", " +
                           kMorning},
        {"nope", "no recording matches 'nope'"},
        {"../..", "no recording matches '../..'"},
        {"/etc", "no recording matches '/etc'"},
        {"last/..", "no recording matches 'last/..'"},
        {std::string("a\0b", 3), std::string("no recording matches 'a\0b'", 26)},
        {std::string(10000, 'z'), "no recording matches '" + std::string(10000, 'z') + "'"},
        {kHalf, "failed to parse " + (root / kHalf / "recording.json").string() + ": invalid type: integer `5`, expected a "
                                                                                  "sequence at line 31 column 13"},
    };
    // Shared by all the cases, so a failure kept from one would show in the next.
    ToolCaches server;
    for (const Case& c : cases) {
        // Afresh, then twice through one server's caches: a failure is never kept.
        for (ToolCaches* caches : {static_cast<ToolCaches*>(nullptr), &server, &server}) {
            auto r = caches ? get_recording(root, {c.reference}, &caches->headers, &caches->details)
                            : get_recording(root, {c.reference});
            // Cut to 40 characters, or the reference of 10,000 would flood the output.
            ASSERT_FALSE(r) << c.reference.substr(0, 40);
            EXPECT_EQ(r.error(), c.text) << c.reference.substr(0, 40);
        }
    }
    // A missing store has its own message, even for "last"; unlike the listing, which is simply
    // empty, there is no recording to return.
    EXPECT_EQ(get_recording(dir / "nowhere", {"last"}),
              std::unexpected("no recordings found in " + (dir / "nowhere").string()));
}

}  // namespace
}  // namespace parlox::mcp
