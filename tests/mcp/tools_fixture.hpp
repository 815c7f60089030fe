#pragma once

// One recordings store with a recording of every kind the tools meet, in
// Berlin time, checked after each test to be exactly as it was.

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace parlox::mcp::testing {

inline constexpr const char* kWeekly = "2026-10-19_1405_weekly-sync";
inline constexpr const char* kMorning = "2026-10-19_0900";
inline constexpr const char* kLate = "2026-10-19_2359_late";
inline constexpr const char* kMidnight = "2026-10-20_0000_midnight";
inline constexpr const char* kNoon = "2026-10-19_1200_noon";
inline constexpr const char* kLive = "2026-10-21_1000_live";
inline constexpr const char* kFailed = "2026-10-18_1000_failed";
inline constexpr const char* kWaiting = "2026-10-17_1000_waiting";
inline constexpr const char* kProcessing = "2026-10-16_1000_processing";
inline constexpr const char* kArray = "2026-10-15_1000_array";
inline constexpr const char* kOutward = "2026-10-14_1000_outward";
inline constexpr const char* kHalf = "2026-10-12_1000_half";
// Records whose id is not their folder's name, in the folders "hostile" and
// "bad-name": no listing has them, no look-up gives them.
inline constexpr const char* kHostile = "../x";
inline constexpr const char* kForeign = "2026-10-13_1000_foreign";

// Every recording a listing finds, newest first. The array-form record is
// not among them: its array does not read as the light header (whose fields
// come in another order), only as the whole record by its folder's name.
inline const std::vector<std::string> kAllIds = {kLive,   kMidnight, kLate,       kWeekly,  kNoon, kMorning,
                                                 kFailed, kWaiting,  kProcessing, kOutward, kHalf};

class ToolStore : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root);
        Record weekly{.id = kWeekly, .started_at = "2026-10-19T14:05:00+02:00"};
        weekly.title = " Weekly  sync ";
        weekly.title_source = "user";
        weekly.ended_at = "2026-10-19T14:35:30.600+02:00";
        weekly.tracks = {{"mic", "audio/mic.wav", 0, 16000}, {"system", "audio/system.wav", -250, 16000}};
        weekly.mic_language = "en";
        weekly.system_language = "de";
        weekly.participants = {"Ana Lind", "Ben"};
        weekly.backend = "groq";
        weekly.model = "whisper-large-v3";
        weekly.speakers = {{"me", "Chris", "self", 61500, "mic"},
                           {"S1", "Ana  Lind", "llm", 30999, "system"},
                           {"S2", "Ben", "llm", 0, "system"}};
        weekly.segments = {{0, 2000, "me", "Good morning, everyone.", "mic"},
                           {2000, 5000, "me", " Let us look at the  budget. ", "mic"},
                           {5000, 9000, "S1", "The budget is fine."},
                           {9000, 12000, "S3", "Who am I?"}};
        weekly.errors = {"the system track was missing for 3 s"};
        weekly.summary = "We agreed on the plan.\nThe   budget is fine.";
        weekly.summary_stale = true;
        weekly.summarized_at = "2026-10-19T15:00:00+02:00";
        weekly_dir = put(root, weekly);
        make_file(weekly_dir / "audio" / "mic.wav");
        make_file(weekly_dir / (std::string(kWeekly) + ".md"));

        Record morning{.id = kMorning, .started_at = "2026-10-19T09:00:00+02:00"};
        morning.ended_at = morning.started_at;
        morning.tracks = {{"mic", "audio/mic.wav", -250, 16000 * 65}, {"system", "audio/system.wav", 1000, 160000}};
        morning.speakers = {{"me", "Chris", "self", 1000, "mic"}};
        morning.segments = {{0, 1000, "me", "Quick note.", "mic"}};
        morning.summary = "Too short to summarize.";
        morning.summary_stale = true;
        morning.summarized_at = "2026-10-19T09:05:00+02:00";
        morning.audio_deleted = true;
        morning_dir = put(root, morning);
        make_file(morning_dir / "audio" / "mic.wav");
        make_file(morning_dir / "audio" / "system.wav");

        put(root, Record{.id = kLate, .started_at = "2026-10-19T23:59:00+02:00", .title = "Late call",
                         .title_source = "llm", .ended_at = "2026-10-20T00:00:00+02:00"});
        put(root, Record{.id = kMidnight, .started_at = "2026-10-20T00:00:00+02:00", .title = "Midnight",
                         .ended_at = "2026-10-20T00:00:01+02:00"});
        put(root, Record{.id = kNoon, .started_at = "2026-10-19T12:00:00+02:00",
                         .title = "Noon \xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x81\xEF\xBD\x8E",  // full-width small "plan"
                         .ended_at = "2026-10-19T12:30:00+02:00"});
        put(root, Record{.id = kLive, .started_at = "2026-10-21T10:00:00+02:00", .title = "Live", .status = "recording"});
        put(root, Record{.id = kFailed, .started_at = "2026-10-18T10:00:00+02:00", .status = "failed",
                         .ended_at = "2026-10-18T10:00:10+02:00", .error = "the network failed"});
        put(root, Record{.id = kWaiting, .started_at = "2026-10-17T10:00:00+02:00", .status = "waiting",
                         .ended_at = "2026-10-17T10:00:10+02:00"});
        put(root, Record{.id = kProcessing, .started_at = "2026-10-16T10:00:00+02:00", .status = "processing",
                         .ended_at = "2026-10-16T10:00:10+02:00"});
        // The array form of a record, as another writer may give it.
        put_bytes(root, kArray,
                  std::string("[1,\"") + kArray +
                      "\",\"Array form\",null,\"done\",\"2026-10-15T10:00:00+02:00\",\"2026-10-15T10:00:05+02:00\",null,"
                      "16000,[],null,null,null,null,null,[],{},null,null,null,[[\"S1\",\"Nia\",\"none\"]],"
                      "[[0,5000,\"S1\",{\"system\":null},\"From an array\"]],[],null,false,0,null,null,null,null,false,"
                      "null]");
        // Content that would point outside its folder if it were trusted: a
        // track's stored file, and an `audio` that is a link to tracks.
        Record outward{.id = kOutward, .started_at = "2026-10-14T10:00:00+02:00", .title = "Outward"};
        outward.tracks = {{"mic", "../../etc/passwd", 0, 16000}, {"system", "audio/system.wav", 0, 16000}};
        outward_dir = put(root, outward);
        make_file(dir / "elsewhere" / "mic.wav");
        make_file(dir / "elsewhere" / "system.wav");
        fs::create_directory_symlink(dir / "elsewhere", outward_dir / "audio");
        // Ids that are not their folders' names; <root>/x.md is where the
        // first would have its transcript.
        Record hostile{.id = kHostile, .started_at = "2026-10-22T10:00:00+02:00", .title = "Hostile budget"};
        hostile.segments = {{0, 1000, "S1", "budget words"}};
        hostile.status = "done";
        put(root, hostile, "hostile");
        make_file(root / "x.md");
        Record foreign{.id = kForeign, .started_at = "2026-10-13T10:00:00+02:00", .title = "Foreign budget"};
        foreign.segments = {{0, 1000, "S1", "budget words"}};
        put(root, foreign, "bad-name");
        // Its header reads, the whole record does not.
        Record half{.id = kHalf, .started_at = "2026-10-12T10:00:00+02:00", .title = "Half budget"};
        half.segments = {{0, 1000, "S1", "budget words"}};
        std::string half_text = record_text(half);
        half_text.replace(half_text.find("\"errors\": []"), 12, "\"errors\": 5");
        put_bytes(root, kHalf, half_text);

        put_bytes(root, "damaged", "{\"version\": 1,");
        fs::create_directory_symlink(weekly_dir, root / "link-to-weekly");
        fs::create_directory(root / "empty");
        parlox::testing::write_file(root / "notes.txt", "not a recording");
        before = snapshot(dir.path());
    }

    void TearDown() override { EXPECT_EQ(snapshot(dir.path()), before) << "the store changed"; }

    static void make_file(const fs::path& p) {
        fs::create_directories(p.parent_path());
        parlox::testing::write_file(p, "RIFF");
    }

    parlox::testing::ScopedTimeZone zone{"Europe/Berlin"};
    parlox::testing::TempDir dir;
    fs::path root = dir / "recordings";
    fs::path weekly_dir, morning_dir, outward_dir;
    TreeSnapshot before;
};

}  // namespace parlox::mcp::testing
