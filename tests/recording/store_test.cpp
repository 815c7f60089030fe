// The recordings store on real folders: creation, atomic saves, scans and
// look-ups, and the paths taken from record content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "recording/record_json.hpp"
#include "recording/store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using parlox::testing::file_mode;
using parlox::testing::put_record;
using parlox::testing::put_record_bytes;
using parlox::testing::read_file;
using parlox::testing::record_time;
using parlox::testing::stored_record;
using parlox::testing::TempDir;

class Store : public ::testing::Test {
protected:
    parlox::testing::ScopedTimeZone zone_{"UTC"};
    TempDir dir_;
    fs::path root_ = dir_ / "recordings";
};

TEST_F(Store, FoldersArePrivateAndTheRecordTooOverAStaleTemporary) {
    const fs::path root = dir_ / "a" / "b" / "recordings";  // three levels missing
    const mode_t old_mask = ::umask(022);
    auto made = create_recording_dir(root, record_time("2025-03-07T14:05:09Z"), std::string("Weekly sync"));
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(made->id, "2025-03-07_1405_weekly-sync");
    EXPECT_EQ(made->folder, root / made->id);
    for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", root, made->folder, made->folder / "audio"}) {
        EXPECT_EQ(file_mode(p), 0700u) << p;
    }

    // A temporary left with other rights by an earlier run.
    parlox::testing::write_file(made->folder / ".recording.json.tmp", "stale");
    ASSERT_EQ(::chmod((made->folder / ".recording.json.tmp").c_str(), 0644), 0);
    RecordingMeta meta = stored_record(made->id, "2025-03-07T14:05:09Z", RecordingPhase::Recording);
    ASSERT_TRUE(save_meta(made->folder, meta));
    EXPECT_EQ(file_mode(made->folder / "recording.json"), 0600u);
    EXPECT_FALSE(fs::exists(made->folder / ".recording.json.tmp"));
    EXPECT_EQ(read_file(made->folder / "recording.json"), write_recording_meta(meta));
    auto loaded = load_meta(made->folder);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, meta);
}

TEST_F(Store, AnExistingRecordingsFolderKeepsItsMode) {
    fs::create_directories(root_);
    ASSERT_EQ(::chmod(root_.c_str(), 0750), 0);
    ASSERT_TRUE(create_recording_dir(root_, record_time("2025-03-07T14:05:00Z"), std::nullopt));
    EXPECT_EQ(file_mode(root_), 0750u);
}

TEST_F(Store, TakenNamesGetNumbersAlsoWhenStartersRace) {
    const Time at = record_time("2025-03-07T14:05:00Z");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto made = create_recording_dir(root_, at, std::string("Standup"));
        ASSERT_TRUE(made) << made.error().full_text();
        ids.push_back(made->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"2025-03-07_1405_standup", "2025-03-07_1405_standup-2",
                                             "2025-03-07_1405_standup-3"}));

    constexpr int kStarters = 8;
    std::latch go(kStarters);
    std::vector<std::string> raced(kStarters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarters; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            auto made = create_recording_dir(root_, at, std::nullopt);
            raced[static_cast<std::size_t>(i)] = made ? made->id : "failed: " + made.error().full_text();
        });
    }
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(raced.begin(), raced.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kStarters));
    for (const std::string& id : raced) EXPECT_TRUE(fs::is_directory(root_ / id / "audio")) << id;
}

TEST_F(Store, CreatingInAFolderThatCannotHoldOneNamesIt) {
    parlox::testing::write_file(dir_ / "file", "x");
    auto made = create_recording_dir(dir_ / "file" / "recordings", record_time("2025-03-07T14:05:00Z"), std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "failed to create recordings dir " + (dir_ / "file" / "recordings").string());
}

TEST_F(Store, ScansSkipWhatIsNotARecordingNewestFirst) {
    const fs::path older = put_record(root_, stored_record("a-older", "2025-03-07T10:00:00Z"));
    const fs::path tie_low = put_record(root_, stored_record("b-tie", "2025-03-07T12:00:00+01:00"));
    const fs::path tie_high = put_record(root_, stored_record("c-tie", "2025-03-07T11:00:00Z"));
    put_record_bytes(root_, "damaged", "{\"version\": 1,");
    parlox::testing::write_file(root_ / "notes.txt", "not a recording");
    fs::create_directory_symlink(older, root_ / "link-to-older");
    // Its transcript no longer reads, its header does.
    RecordingMeta half = stored_record("d-half", "2025-03-07T09:00:00Z");
    std::string bytes = write_recording_meta(half);
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    const fs::path half_folder = put_record_bytes(root_, "d-half", bytes);

    parlox::testing::LogCapture log;
    auto full = scan_recordings(root_);
    ASSERT_TRUE(full) << full.error().full_text();
    std::vector<fs::path> folders;
    for (const auto& e : *full) folders.push_back(e.folder);
    EXPECT_EQ(folders, (std::vector<fs::path>{tie_high, tie_low, older}));
    EXPECT_TRUE(log.contains("skipping " + (root_ / "damaged").string() + ": failed to parse " +
                             (root_ / "damaged" / "recording.json").string() + ": "));

    auto headers = scan_recording_headers(root_);
    ASSERT_TRUE(headers);
    folders.clear();
    for (const auto& e : *headers) folders.push_back(e.folder);
    EXPECT_EQ(folders, (std::vector<fs::path>{tie_high, tie_low, older, half_folder}));

    auto none = scan_recordings(dir_ / "missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    parlox::testing::write_file(dir_ / "plain", "x");
    auto not_a_folder = scan_recordings(dir_ / "plain");
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().message(), "failed to read " + (dir_ / "plain").string());
}

TEST_F(Store, TheCachedListingReadsOnlyWhatChanged) {
    const fs::path a = put_record(root_, stored_record("a", "2025-03-07T10:00:00Z"));
    const fs::path b = put_record(root_, stored_record("b", "2025-03-07T11:00:00Z"));
    const fs::path gone = put_record(root_, stored_record("gone", "2025-03-07T09:00:00Z"));
    put_record_bytes(root_, "damaged", "{\"version\": 1,");
    fs::create_directory(root_ / "empty");
    fs::create_directory_symlink(a, root_ / "link-to-a");
    const auto ids = [](const auto& listed) {
        std::vector<std::string> out;
        for (const auto& e : listed) out.push_back(e.record.id);
        return out;
    };

    ListingCache previous, next;
    auto first = scan_recordings_cached(root_, previous, next);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"b", "a", "gone"}));
    EXPECT_EQ(next.size(), 3u);  // nothing for what did not load

    // Same size and modification time: the header is not read again, so the
    // new title does not show. Another size: it is read.
    const auto keep_time = [](const fs::path& file, const struct stat& was) {
        const timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct stat st_a {}, st_b {};
    ASSERT_EQ(::stat((a / "recording.json").c_str(), &st_a), 0);
    ASSERT_EQ(::stat((b / "recording.json").c_str(), &st_b), 0);
    std::string bytes_a = read_file(a / "recording.json");
    bytes_a.replace(bytes_a.find("\"title\": null"), 13, "\"title\": 1234");  // same length
    parlox::testing::write_file(a / "recording.json", bytes_a);
    keep_time(a / "recording.json", st_a);
    RecordingMeta b_titled = stored_record("b", "2025-03-07T11:00:00Z");
    b_titled.title = "Planning";
    parlox::testing::write_file(b / "recording.json", write_recording_meta(b_titled));
    keep_time(b / "recording.json", st_b);
    fs::remove_all(gone);

    ListingCache later;
    auto second = scan_recordings_cached(root_, next, later);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(ids(*second), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(second->at(0).record.title, std::optional<std::string>("Planning"));
    EXPECT_EQ(second->at(1).record.title, std::nullopt);  // the cached one: its file would not even read now
    EXPECT_EQ(later.size(), 2u);
    // What the listing did not see is left in the previous cache.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next.begin()->first, gone.native());

    ListingCache none_prev, none_next;
    auto missing = scan_recordings_cached(dir_ / "missing", none_prev, none_next);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    parlox::testing::write_file(dir_ / "plain", "x");
    auto unreadable = scan_recordings_cached(dir_ / "plain", none_prev, none_next);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "failed to read " + (dir_ / "plain").string());
}

TEST_F(Store, InterruptedAndWaitingRecordings) {
    put_record(root_, stored_record("1-recording", "2025-03-07T10:00:00Z", RecordingPhase::Recording));
    put_record(root_, stored_record("2-processing", "2025-03-07T11:00:00Z", RecordingPhase::Processing));
    put_record(root_, stored_record("3-done", "2025-03-07T12:00:00Z"));
    put_record(root_, stored_record("4-waiting", "2025-03-07T13:00:00Z", RecordingPhase::Waiting));
    put_record(root_, stored_record("5-waiting", "2025-03-07T14:00:00Z", RecordingPhase::Waiting));
    EXPECT_EQ(scan_interrupted(root_), (std::vector<fs::path>{root_ / "2-processing", root_ / "1-recording"}));
    std::vector<std::string> waiting;
    for (const auto& e : scan_network_waiting(root_)) waiting.push_back(e.record.id);
    EXPECT_EQ(waiting, (std::vector<std::string>{"4-waiting", "5-waiting"}));

    parlox::testing::write_file(dir_ / "plain", "x");
    parlox::testing::LogCapture log;
    EXPECT_TRUE(scan_interrupted(dir_ / "plain").empty());
    EXPECT_TRUE(scan_network_waiting(dir_ / "plain").empty());
    EXPECT_TRUE(log.contains("WARN parlox::recording::store: failed to scan recordings for interrupted ones: failed to read "));
    EXPECT_TRUE(log.contains("failed to scan recordings for ones waiting for the network: failed to read "));
}

struct Lookup {
    const char* query;
    std::string found;  // the id, or the error's text
    bool ok = true;
};

TEST_F(Store, LookUpsByLastIdAndPrefix) {
    EXPECT_EQ(resolve_recording(root_, "last").error().full_text(), "no recordings found in " + root_.string());

    put_record(root_, stored_record("2025-03-07_0900_standup", "2025-03-07T09:00:00Z"));
    put_record(root_, stored_record("2025-03-07_1000_review", "2025-03-07T10:00:00Z"));
    put_record(root_, stored_record("2025-03-07_1100_retro", "2025-03-07T11:00:00Z"));
    put_record(root_, stored_record("2025-03-08_0900_plan", "2025-03-08T09:00:00Z"));
    // The newest is damaged in its transcript (its header still reads).
    RecordingMeta newest = stored_record("2025-03-09_0900_broken", "2025-03-09T09:00:00Z");
    std::string bytes = write_recording_meta(newest);
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    put_record_bytes(root_, newest.id, bytes);
    // The folder's name is not the record's id.
    put_record_bytes(root_, "renamed", write_recording_meta(stored_record("2025-03-06_0900_moved", "2025-03-06T09:00:00Z")));
    const std::string broken_file = (root_ / newest.id / "recording.json").string();

    const Lookup cases[] = {
        {"last", "2025-03-08_0900_plan"},
        {"  last ", "2025-03-08_0900_plan"},
        {"2025-03-07_1000_review", "2025-03-07_1000_review"},
        {"2025-03-08", "2025-03-08_0900_plan"},
        // A prefix of one readable and one damaged record is that one.
        {"2025-03-0", "'2025-03-0' matches 5 recordings: 2025-03-08_0900_plan, 2025-03-07_1100_retro, "
                      "2025-03-07_1000_review, 2025-03-07_0900_standup, 2025-03-06_0900_moved (1 more could not be read)",
         false},
        {"2025-03-07", "'2025-03-07' matches 3 recordings: 2025-03-07_1100_retro, 2025-03-07_1000_review, "
                       "2025-03-07_0900_standup", false},
        {"2025-03-09", "no recording matches '2025-03-09'", false},
        {"2025-03-09_0900_broken", "failed to parse " + broken_file, false},
        // Found by the id it holds, through the scan.
        {"2025-03-06_0900_moved", "2025-03-06_0900_moved"},
        {"renamed", "no recording matches 'renamed'", false},
        {"", "no recording matches ''", false},
        {"   ", "no recording matches ''", false},
        {"../recordings", "no recording matches '../recordings'", false},
        {"nope", "no recording matches 'nope'", false},
    };
    for (const Lookup& c : cases) {
        auto r = resolve_recording(root_, c.query);
        if (c.ok) {
            ASSERT_TRUE(r) << c.query << ": " << r.error().full_text();
            EXPECT_EQ(r->record.id, c.found) << c.query;
        } else {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error().message(), c.found) << c.query;
        }
    }
    // The folder alone is judged by its header: the damaged one is found too.
    EXPECT_EQ(resolve_recording_dir(root_, "last").value(), root_ / newest.id);
    EXPECT_EQ(resolve_recording_dir(root_, "2025-03-09").value(), root_ / newest.id);
    EXPECT_EQ(resolve_recording_dir(root_, "2025-03-07_1000").value(), root_ / "2025-03-07_1000_review");
}

TEST_F(Store, LastWithNothingReadable) {
    put_record_bytes(root_, "x", "{}");
    EXPECT_EQ(resolve_recording(root_, "last").error().message(), "no recordings found in " + root_.string());
    RecordingMeta m = stored_record("2025-03-09_0900", "2025-03-09T09:00:00Z");
    std::string bytes = write_recording_meta(m);
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    put_record_bytes(root_, m.id, bytes);
    EXPECT_EQ(resolve_recording(root_, "last").error().message(), "no readable recording in " + root_.string());
}

TEST_F(Store, TheDirectLookUpTakesNoSymlinkAndNeedsTheSameId) {
    const fs::path real = put_record(root_, stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z"));
    fs::create_directory_symlink(real, root_ / "2025-03-07_0900_alias");
    auto r = resolve_recording(root_, "2025-03-07_0900_alias");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no recording matches '2025-03-07_0900_alias'");
    EXPECT_EQ(resolve_recording(root_, "2025-03-07_0900").value().folder, real);
}

TEST_F(Store, FreeSpaceOfAPathNotMadeYet) {
    auto deep = free_space(dir_ / "not" / "yet");
    auto here = free_space(dir_.path());
    ASSERT_TRUE(deep && here);
    // The same file system; other writers may change it in between.
    EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 64.0 * 1024 * 1024);
    EXPECT_GT(*deep, 0u);
    EXPECT_FALSE(free_space(fs::path(std::string("/tmp/a\0b", 8))));
}

TEST_F(Store, SummaryPendingMarkedAndClearedOnlyWhenSet) {
    const fs::path folder = put_record(root_, stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z"));
    const fs::path file = folder / "recording.json";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(clear_summary_pending(folder));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced

    ASSERT_TRUE(mark_summary_pending(folder, SummaryTrigger::Asked));
    EXPECT_EQ(load_meta(folder).value().summary_pending, SummaryTrigger::Asked);
    ASSERT_TRUE(clear_summary_pending(folder));
    EXPECT_EQ(load_meta(folder).value().summary_pending, std::nullopt);
    EXPECT_FALSE(mark_summary_pending(root_ / "missing", SummaryTrigger::Auto));
}

TEST_F(Store, PathsFromRecordContentStayInTheFolder) {
    const fs::path folder = root_ / "2025-03-07_0900";
    fs::create_directories(folder);
    EXPECT_EQ(transcript_md_path(folder, "2025-03-07_0900").value(), folder / "2025-03-07_0900.md");
    EXPECT_EQ(transcript_md_path(root_ / "2025-03-07_0900/", "2025-03-07_0900").value().filename(), "2025-03-07_0900.md");
    for (const char* id : {"../x", "..", ".", "", "a/b", "2025-03-07_0900/../../x", "other"}) {
        auto p = transcript_md_path(folder, id);
        ASSERT_FALSE(p) << id;
        EXPECT_EQ(p.error().message(),
                  "recording.json in " + folder.string() + " has the id '" + id + "', which is not its folder's name");
    }

    // A hostile record: nothing is written outside its folder.
    RecordingMeta hostile = stored_record("../x", "2025-03-07T09:00:00Z");
    auto saved = save_and_render(folder, hostile);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(fs::exists(root_ / "x.md"));
    EXPECT_FALSE(fs::exists(folder / "recording.json"));  // the record is not saved either

    TrackMeta track;
    for (const char* file : {"audio/mic.wav", "audio/system.wav"}) {
        track.file = file;
        EXPECT_EQ(track_path(folder, track).value(), folder / file);
    }
    for (const char* file : {"../../x", "/etc/passwd", "audio/../../x", "audio/mic.wav/", "./audio/mic.wav", ""}) {
        track.file = file;
        EXPECT_FALSE(track_path(folder, track)) << file;
    }
    EXPECT_EQ(track_file_path(folder, TrackChannel::System), folder / "audio" / "system.wav");
}

TEST_F(Store, SaveAndRenderWritesTheTranscriptFirst) {
    const fs::path folder = root_ / "2025-03-07_0900";
    fs::create_directories(folder);
    RecordingMeta meta = stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z");
    ASSERT_TRUE(save_and_render(folder, meta));
    EXPECT_EQ(file_mode(folder / "2025-03-07_0900.md"), 0600u);
    EXPECT_NE(read_file(folder / "2025-03-07_0900.md").find("_No speech was transcribed._"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "2025-03-07_0900.md.tmp"));

    // A transcript that cannot be written stops the record from being saved.
    fs::remove(folder / "recording.json");
    fs::remove(folder / "2025-03-07_0900.md");
    fs::create_directory(folder / "2025-03-07_0900.md.tmp");
    parlox::testing::write_file(folder / "2025-03-07_0900.md.tmp" / "x", "keep");
    auto saved = save_and_render(folder, meta);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "failed to open " + (folder / "2025-03-07_0900.md.tmp").string());
    EXPECT_FALSE(fs::exists(folder / "recording.json"));
}

TEST(RecordingsRoot, TheConfiguredFolderOrTheDataFolder) {
    const std::optional<fs::path> home = fs::path("/home/u");
    const std::optional<fs::path> data = fs::path("/home/u/.local/share");
    struct Case {
        std::optional<std::string> dir;
        std::optional<fs::path> home, data;
        std::optional<fs::path> root;
    };
    const Case cases[] = {
        {std::nullopt, home, data, fs::path("/home/u/.local/share/parlox/recordings")},
        {"~/Meetings", home, data, fs::path("/home/u/Meetings")},
        {" ~ ", home, data, fs::path("/home/u")},
        {"\u2003 \t", home, data, fs::path("/home/u/.local/share/parlox/recordings")},
        {"/srv/rec", std::nullopt, std::nullopt, fs::path("/srv/rec")},
        {"rel/dir", home, data, fs::path("rel/dir")},
        {"~user/x", home, data, fs::path("~user/x")},
        // Nothing to fall back on: no folder is made up.
        {std::nullopt, home, std::nullopt, std::nullopt},
        {"~/Meetings", std::nullopt, data, std::nullopt},
        {"~", std::nullopt, data, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recordings_root(c.dir, c.home, c.data), c.root) << c.dir.value_or("(unset)");
    }
    EXPECT_EQ(no_recordings_root().message(), "cannot find the data directory: set XDG_DATA_HOME or HOME");
}

}  // namespace
}  // namespace parlox::recording
