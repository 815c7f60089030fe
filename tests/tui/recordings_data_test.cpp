// The Recordings screen's reads on fixture stores written with the record
// writer: the list's phases, lengths, labels and flags, the daemon asked only
// while something may change (against a fake parloxd on a socket), the header
// cache handed from listing to listing, and one recording's content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "cli/tui/launcher.hpp"
#include "cli/tui/results.hpp"
#include "cli/tui/screens/recordings.hpp"
#include "cli/tui/worker.hpp"
#include "cli/tui_jobs.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon.hpp"
#include "support/file_clock.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeDaemon;
using parlox::testing::put_record;
using parlox::testing::record_time;
using parlox::testing::stored_record;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using recording::RecordingPhase;

// Throws instead of returning null, so a missing id stops the test with that id in the message.
// The reference points into the list, so the list must outlive it: pass a named list, not a
// temporary.
const RecordingEntry& entry(const RecordingsList& list, const std::string& id) {
    for (const auto& e : list.entries) {
        if (e.id == id) return e;
    }
    throw std::runtime_error("no entry " + id);
}

// The daemon's recording status as parloxd words it.
std::string status_body(const std::string& phase, const std::string& id, const std::string& queued,
                        bool summarizing = false) {
    // The phase and the id get their quotes here, but queued is pasted between the brackets as it
    // is. Callers therefore pass a ready JSON fragment with its own quotes and commas, such as
    // "a-done","b-queued", and an empty string gives an empty array.
    return R"({"status":"recording","recording":{"phase":")" + phase + R"(","id":")" + id + R"(","queued":[)" + queued +
           R"(],"waiting":[],"summarizing":)" + (summarizing ? "true" : "false") + "}}";
}

// The socket path is copied into the closure, so the query may outlive the argument. Nothing
// connects until the listing calls it, which is why the connection counts below show whether the
// listing asked.
RecordingStatusQuery daemon_status(const fs::path& socket) {
    return [socket, calls = cli::tui_daemon_calls()] { return query_recording_status(socket, calls); };
}

// Adds a track that has nothing but its file name, taken as given. That lets a caller store a name
// that points out of the recording's own folder.
recording::RecordingMeta with_track(recording::RecordingMeta meta, std::string file) {
    recording::TrackMeta track;
    track.file = std::move(file);
    meta.tracks.push_back(track);
    return meta;
}

TEST(RecordingsListing, PhasesFollowTheStoreAndTheDaemon) {
    // The label shows each time in the offset it was stored with, whatever
    // the local zone.
    const parlox::testing::ScopedTimeZone berlin("Europe/Berlin");
    TempDir root;
    auto done = stored_record("a-done", "2020-03-05T09:30:00+01:00");
    // From 09:30:00 to 09:31:05.900 is 65.9 seconds. The expected length is 65, so the fraction is
    // dropped, not rounded.
    done.ended_at = record_time("2020-03-05T09:31:05.900+01:00");
    put_record(root.path(), done);
    put_record(root.path(), stored_record("b-queued", "2020-03-05T10:00:00Z", RecordingPhase::Processing));
    // b-queued and c-current store the same Processing phase. The daemon's answer alone tells them
    // apart: the id it names reads as Transcribing, the one in its queue as Queued.
    put_record(root.path(), stored_record("c-current", "2020-03-05T11:00:00Z", RecordingPhase::Processing));
    put_record(root.path(), stored_record("e-stale", "2020-03-05T12:00:00Z", RecordingPhase::Recording));
    put_record(root.path(), stored_record("f-failed", "2020-03-05T13:00:00Z", RecordingPhase::Failed));
    put_record(root.path(), stored_record("g-wait", "2020-03-05T14:00:00Z", RecordingPhase::Waiting));
    // Written late and with an id that sorts before e-stale, but it started last. Finding it at
    // the front of the list shows that rows go by start time, not by id or by the order of
    // writing.
    put_record(root.path(), stored_record("d-live", "2020-03-05T15:00:00Z", RecordingPhase::Recording));
    put_record(root.path(), stored_record("h-old", "2019-12-31T23:30:00+01:00"));

    // Five minutes after d-live started, which gives the 300 seconds expected further down.
    const ipc::LocalTime now = record_time("2020-03-05T15:05:00Z");
    // One cache serves the four listings of this test while the store's files stay the same. What
    // the daemon says must still change the rows, so a cached header must not fix a row's phase,
    // length or summarizing flag.
    const auto cache = listing_cache_new();
    {
        // Each daemon lives in its own block, so it is gone before the next one takes the same
        // socket path.
        FakeDaemon daemon(root / "s.sock",
                          FakeDaemon::routes({{"recording", status_body("processing", "c-current",
                                                                        R"("a-done","b-queued")")}}));
        const RecordingsList list = list_recordings_for_tui(root.path(), now, daemon_status(daemon.socket()), *cache);
        ASSERT_FALSE(list.error) << *list.error;
        // One connection for eight recordings: the status is asked once for the listing, not once
        // for each row that may change.
        EXPECT_EQ(daemon.connections(), 1);
        ASSERT_EQ(list.entries.size(), 8u);
        EXPECT_EQ(list.entries.front().id, "d-live");  // newest first
        EXPECT_EQ(list.entries.back().id, "h-old");
        struct Case {
            const char* id;
            EntryPhase phase;
            std::optional<std::uint64_t> duration;
            const char* started;
        };
        // d-live is not in the table, because its length depends on the daemon naming it, and the
        // last block checks that.
        const Case cases[] = {
            {"a-done", EntryPhase::Done, 65, "Mar  5 09:30"},  // queued, but done stays done; its own offset
            {"b-queued", EntryPhase::Queued, std::nullopt, "Mar  5 10:00"},
            {"c-current", EntryPhase::Transcribing, std::nullopt, "Mar  5 11:00"},
            {"e-stale", EntryPhase::Recording, std::nullopt, "Mar  5 12:00"},  // not the daemon's: no length
            {"f-failed", EntryPhase::Failed, std::nullopt, "Mar  5 13:00"},
            {"g-wait", EntryPhase::Waiting, std::nullopt, "Mar  5 14:00"},
            {"h-old", EntryPhase::Done, std::nullopt, "Dec 31 2019"},  // an earlier year shows the year
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id);
            EXPECT_EQ(entry(list, c.id).phase, c.phase);
            EXPECT_EQ(entry(list, c.id).duration_secs, c.duration);
            EXPECT_EQ(entry(list, c.id).started, c.started);
            EXPECT_FALSE(entry(list, c.id).summarizing);
        }
    }
    {
        // The daemon summarizing a done recording; the one it was on before
        // falls back to its own status.
        FakeDaemon daemon(root / "s.sock",
                          FakeDaemon::routes({{"recording", status_body("processing", "a-done", "", true)}}));
        // This daemon names a-done and has an empty queue. c-current is left with its stored
        // Processing, and that reads as Transcribing without the daemon's word.
        const RecordingsList list = list_recordings_for_tui(root.path(), now, daemon_status(daemon.socket()), *cache);
        EXPECT_EQ(entry(list, "a-done").phase, EntryPhase::Done);
        EXPECT_TRUE(entry(list, "a-done").summarizing);
        EXPECT_EQ(entry(list, "c-current").phase, EntryPhase::Transcribing);
    }
    {
        // Being recorded: the length grows with now.
        FakeDaemon daemon(root / "s.sock", FakeDaemon::routes({{"recording", status_body("recording", "d-live", "")}}));
        const auto first = list_recordings_for_tui(root.path(), now, daemon_status(daemon.socket()), *cache);
        EXPECT_EQ(entry(first, "d-live").duration_secs, 300u);
        EXPECT_EQ(entry(first, "d-live").phase, EntryPhase::Recording);
        // A copy of now with the time alone moved. 300 seconds plus 61 gives the 361 expected,
        // although the header on disk has not changed between the two listings.
        ipc::LocalTime later = now;
        later.time += std::chrono::seconds(61);
        const auto second = list_recordings_for_tui(root.path(), later, daemon_status(daemon.socket()), *cache);
        EXPECT_EQ(entry(second, "d-live").duration_secs, 361u);
    }
}

TEST(RecordingsListing, AudioTranscriptSummaryAndSpeakers) {
    TempDir root;
    // Tracks only by the store's names: a hand-edited file outside the folder is no audio.
    auto kept = with_track(stored_record("kept", "2020-03-05T09:00:00Z"), "audio/mic.wav");
    kept.summary = "Decisions";
    kept.summary_stale = true;
    kept.speakers = {{.id = "S1", .name = "Ann"}, {.id = "S2", .name = "Bo"}, {.id = "S3", .name = "Cy"}};
    // The three segments are spoken by S1, S2 and S1. The spoken count takes each speaker once, so
    // it is 2, while the list of speakers still holds all three.
    kept.segments.resize(3);
    kept.segments[0].speaker = "S1";
    kept.segments[1].speaker = "S2";
    kept.segments[2].speaker = "S1";
    // This recording has a track and, after the loop, the file on disk as well. Nothing but the
    // audio_deleted flag can then make has_audio false.
    auto deleted = with_track(stored_record("deleted", "2020-03-05T08:00:00Z"), "audio/mic.wav");
    deleted.audio_deleted = true;
    deleted.summary = " \n\t";
    deleted.summary_pending = recording::SummaryTrigger::Auto;
    // Seen from its own folder this path leads to the real audio file of "kept". The audio flag
    // must therefore be false because of where the path points, not because the file is missing.
    auto outside = with_track(stored_record("outside", "2020-03-05T07:00:00Z"), "../kept/audio/mic.wav");
    for (const auto* meta : {&kept, &deleted, &outside}) {
        const fs::path folder = put_record(root.path(), *meta);
        fs::create_directories(folder / "audio");
        if (meta != &outside) write_file(folder / "audio/mic.wav", "RIFF");
    }
    // The transcript file carries the recording's id as its name. "deleted" gets no such file and
    // no segments, so the two rows show both values of has_transcript.
    write_file(root / "kept/kept.md", "# kept\n");

    const auto cache = listing_cache_new();
    // The query below counts its calls and answers with nothing, as if the daemon could not be
    // reached. The listing must still succeed and fill its rows from the folders.
    int asked = 0;
    const auto list = list_recordings_for_tui(root.path(), record_time("2020-03-06T00:00:00Z"),
                                              [&]() -> std::optional<ipc::RecordingStatus> {
                                                  ++asked;
                                                  return std::nullopt;
                                              },
                                              *cache);
    ASSERT_FALSE(list.error) << *list.error;
    EXPECT_EQ(asked, 1);  // a pending summary may change
    const RecordingEntry& k = entry(list, "kept");
    EXPECT_TRUE(k.has_audio);
    EXPECT_TRUE(k.has_transcript);
    EXPECT_TRUE(k.has_summary);
    EXPECT_TRUE(k.summary_stale);
    EXPECT_EQ(k.spoken, 2u);  // S3 never speaks
    EXPECT_EQ(k.speakers, (std::vector<std::pair<std::string, std::string>>{{"S1", "Ann"}, {"S2", "Bo"}, {"S3", "Cy"}}));
    EXPECT_EQ(k.dir, root / "kept");
    EXPECT_TRUE(k.modified);
    const RecordingEntry& d = entry(list, "deleted");
    EXPECT_FALSE(d.has_audio) << "audio_deleted wins over the files";
    EXPECT_FALSE(d.has_summary) << "a blank summary is none";
    EXPECT_TRUE(d.summary_pending);
    EXPECT_FALSE(d.has_transcript);
    EXPECT_FALSE(entry(list, "outside").has_audio);
}

TEST(RecordingsListing, TheDaemonIsAskedOnlyWhileSomethingMayChange) {
    TempDir root;
    put_record(root.path(), stored_record("only-done", "2020-03-05T09:30:00Z"));
    const auto cache = listing_cache_new();
    const ipc::LocalTime now = record_time("2020-03-06T00:00:00Z");
    {
        // The daemon is running and would answer, so zero connections means that the listing chose
        // not to ask, not that it failed to connect.
        FakeDaemon daemon(root / "s.sock", FakeDaemon::routes({{"recording", status_body("idle", "", "")}}));
        const auto list = list_recordings_for_tui(root.path(), now, daemon_status(daemon.socket()), *cache);
        EXPECT_EQ(list.entries.size(), 1u);
        EXPECT_EQ(daemon.connections(), 0);
    }
    // A daemon that never answers costs the list its 1-s wait, not the
    // command limit; the rows come from the folders alone.
    put_record(root.path(), stored_record("busy", "2020-03-05T10:00:00Z", RecordingPhase::Processing));
    FakeDaemon silent(root / "s.sock", FakeDaemon::routes({{"recording", "hold"}}));
    // The measured time covers the whole listing. Five seconds is a loose ceiling over the
    // one-second wait, so a slow machine does not fail the test.
    const auto started = std::chrono::steady_clock::now();
    const auto list = list_recordings_for_tui(root.path(), now, daemon_status(silent.socket()), *cache);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(silent.connections(), 1);
    // With no answer from the daemon a stored Processing reads as Transcribing, the same as when
    // the daemon is busy with another recording.
    EXPECT_EQ(entry(list, "busy").phase, EntryPhase::Transcribing);

    // An unreadable folder is the listing's error.
    write_file(root / "file", "");
    // A regular file stands where the folder should be. Reading it as a folder fails for every
    // user, root included, which taking away permissions would not achieve.
    const auto failed = list_recordings_for_tui(root / "file", now, {}, *cache);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("failed to read ")) << *failed.error;
}

// Sets the access and modification times to a whole second. The change time cannot be set this
// way: the call itself moves it to the present, and the cache test depends on that. A failed
// ASSERT leaves this helper but not the calling test, which goes on.
void set_mtime(const fs::path& file, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(RecordingsListing, TheCacheIsHandedFromListingToListing) {
    TempDir root;
    auto meta = stored_record("r", "2020-03-05T09:30:00Z");
    // The titles in this test have four letters each, so every rewrite leaves the file at the same
    // size and the size gives no hint of a change.
    meta.title = "AAAA";
    const fs::path json = put_record(root.path(), meta) / "recording.json";
    set_mtime(json, 1'600'000'000);
    const auto cache = listing_cache_new();
    const ipc::LocalTime now = record_time("2020-03-06T00:00:00Z");
    EXPECT_EQ(list_recordings_for_tui(root.path(), now, {}, *cache).entries.at(0).title, "AAAA");

    // Nothing was touched since the first listing, so this one must give the same title and the
    // same stamp. set_mtime wrote whole seconds, hence the 0 in the stamp's second part.
    const auto unchanged = list_recordings_for_tui(root.path(), now, {}, *cache);
    EXPECT_EQ(unchanged.entries.at(0).title, "AAAA");
    EXPECT_EQ(unchanged.entries.at(0).modified, (Stamp{1'600'000'000, 0}));

    // Same size, same modification time, written in place: its change time
    // tells, and it is read again.
    ASSERT_TRUE(parlox::testing::wait_past_change_time(json));
    meta.title = "CCCC";
    write_file(json, recording::write_recording_meta(meta));
    // Puts the old modification time back after the write. Size and modification time now equal
    // the cached ones, and the change time is the one thing left that differs. Without this line
    // the new modification time would give the rewrite away.
    set_mtime(json, 1'600'000'000);
    const auto in_place = list_recordings_for_tui(root.path(), now, {}, *cache);
    EXPECT_EQ(in_place.entries.at(0).title, "CCCC");
    EXPECT_EQ(in_place.entries.at(0).modified, (Stamp{1'600'000'000, 0}));
    meta.title = "BBBB";
    // No wait is needed before this write, because the modification time set below differs by 100
    // seconds.
    write_file(json, recording::write_recording_meta(meta));

    // A rewrite (a new time) is read again.
    set_mtime(json, 1'600'000'100);
    const auto rewritten = list_recordings_for_tui(root.path(), now, {}, *cache);
    EXPECT_EQ(rewritten.entries.at(0).title, "BBBB");
    EXPECT_EQ(rewritten.entries.at(0).modified, (Stamp{1'600'000'100, 0}));
}

TEST(RecordingsListing, TheReaderFollowsTheConfiguredFolderAtEveryListing) {
    TempDir home;
    const fs::path config = home / "config.toml";
    // The two folders hold one recording each under different ids, so the id in the answer tells
    // which folder was read.
    put_record(home / "one", stored_record("in-one", "2020-03-05T09:30:00Z"));
    put_record(home / "two", stored_record("in-two", "2020-03-05T09:30:00Z"));
    // One reader is kept for all three readings. If it remembered the folder from its first call,
    // the second would answer "in-one" again.
    const RecordingsReader read = cli::tui_recordings_reader();
    // The home folder passed here is the temporary one, so "~/one" resolves inside it and the test
    // stays out of the user's real home.
    const RecordingListSettings settings{config, home / "data", home.path()};
    write_file(config, "[recording]\ndir = \"~/one\"\n");
    EXPECT_EQ(read(settings, {}).entries.at(0).id, "in-one");
    write_file(config, "[recording]\ndir = \"~/two\"\n");
    EXPECT_EQ(read(settings, {}).entries.at(0).id, "in-two");
    // No dir: the data folder's, which does not exist yet: no recordings.
    write_file(config, "");
    const auto none = read(settings, {});
    // A folder that does not exist is an empty list without an error, unlike the path to a regular
    // file in the test above.
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.entries.empty());
}

TEST(RecordingsContent, TheReaderGetsLinesSummaryAndErrors) {
    TempDir root;
    auto meta = stored_record("r", "2020-03-05T09:30:00Z", RecordingPhase::Failed);
    meta.backend = "groq";
    meta.error = "HTTP 500";
    meta.summary = "## Decisions\nShip it";
    meta.summary_stale = true;
    // S2 speaks below but has no entry here, so its line falls back to the id where S1's line
    // shows "Ann".
    meta.speakers = {{.id = "S1", .name = "Ann"}};
    meta.segments.resize(2);
    meta.segments[0].speaker = "S1";
    meta.segments[0].text = "Hello";
    // 5,999 ms is shown as 00:00:05: the time is cut to whole seconds, not rounded up to 6.
    meta.segments[0].start_ms = 5'999;
    meta.segments[1].speaker = "S2";
    meta.segments[1].text = "Hi";
    // 90,061,000 ms is 90,061 seconds: 25 hours make 90,000, and the other 61 are 1 minute and 1
    // second. The label is 25:01:01, so the hours run on past 24.
    meta.segments[1].start_ms = 90'061'000;
    const fs::path folder = put_record(root.path(), meta);
    const ReaderContent content = load_reader_content(folder);
    EXPECT_FALSE(content.failure);
    EXPECT_EQ(content.lines, (std::vector<std::string>{"[00:00:05] Ann: Hello", "[25:01:01] S2: Hi"}));
    EXPECT_EQ(content.backend, "groq");
    EXPECT_EQ(content.error, "HTTP 500");
    EXPECT_EQ(content.summary, "## Decisions\nShip it");
    EXPECT_TRUE(content.summary_stale);

    meta.summary = "  ";
    meta.segments.clear();
    // The id is the same, so this overwrites the record in the same folder and the path kept above
    // stays good.
    put_record(root.path(), meta);
    const ReaderContent blank = load_reader_content(folder);
    EXPECT_FALSE(blank.summary);
    EXPECT_TRUE(blank.lines.empty());

    // A missing folder comes back as a value in failure instead of an exception, so the caller can
    // show the text.
    const ReaderContent gone = load_reader_content(root / "gone");
    ASSERT_TRUE(gone.failure);
    EXPECT_TRUE(gone.failure->starts_with("failed to read ")) << *gone.failure;
}

TEST(RecordingsContent, TheJobAnswersWithTheAskedStamp) {
    TempDir root;
    const fs::path folder = put_record(root.path(), stored_record("rec-1", "2020-03-05T09:30:00Z"));
    // Declared before the launcher, so it is destroyed after it and the launcher's sender does not
    // outlive its channel.
    ResultsChannel results;
    // Nothing listens on this socket. Loading a recording reads its folder and needs no daemon.
    LauncherParts parts{.socket = root / "none.sock", .daemon = cli::tui_daemon_calls()};
    parts.load_recording = cli::tui_recording_loader();
    auto launcher = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(launcher);
    (*launcher)->load_recording({"rec-1", folder, Stamp{7, 8}});
    (*launcher)->load_recording({"gone", root / "gone", std::nullopt});
    // Keyed by id because the two answers may come in either order. Drained events are gone from
    // the channel, so they must be gathered here across the polls.
    std::map<std::string, LoadedRecording> loaded;
    ASSERT_TRUE(parlox::testing::eventually([&] {
        for (auto& e : results.drain()) {
            if (auto* r = std::get_if<app_event::RecordingLoaded>(&e)) loaded[r->recording.id] = r->recording;
        }
        return loaded.size() == 2;
    }));
    // The stamp 7, 8 was made up by the test and is not the file's own time. Getting it back shows
    // that the job returns the stamp it was asked with.
    EXPECT_EQ(loaded["rec-1"].stamp, (Stamp{7, 8}));
    EXPECT_FALSE(loaded["rec-1"].content.failure);
    // A failed load is an answer too. Without it the wait above would never reach two.
    EXPECT_TRUE(loaded["gone"].content.failure);
}

}  // namespace
}  // namespace parlox::cli::tui
