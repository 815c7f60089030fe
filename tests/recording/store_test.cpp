// The recordings store on real folders: creation, atomic saves, scans and
// look-ups, and the paths taken from record content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "recording/record_json.hpp"
#include "recording/store.hpp"
#include "support/file_clock.hpp"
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
    // Ids begin with a date and a clock time, so the zone is fixed to keep the expected ids the
    // same on every machine.
    parlox::testing::ScopedTimeZone zone_{"UTC"};
    TempDir dir_;
    // Only a path: the folder is not made here, so tests can also see what the store does without
    // one. It is built from dir_, which must therefore be declared before it.
    fs::path root_ = dir_ / "recordings";
};

TEST_F(Store, FoldersArePrivateAndTheRecordTooOverAStaleTemporary) {
    const fs::path root = dir_ / "a" / "b" / "recordings";  // three levels missing
    // Under this mask a plain mkdir with mode 0777 would give 0755, so the 0700 expected below has
    // to come from the store itself. The mask belongs to the whole process and is put back before
    // an assertion can leave the test.
    const mode_t old_mask = ::umask(022);
    auto made = create_recording_dir(root, record_time("2025-03-07T14:05:09Z"), std::string("Weekly sync"));
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().full_text();
    // The id is the date, the hour and minute, then the title in lower case with a hyphen for the
    // blank. The seconds are not part of it.
    EXPECT_EQ(made->id, "2025-03-07_1405_weekly-sync");
    EXPECT_EQ(made->folder, root / made->id);
    // Each missing parent made on the way must be private too, not just the last folder.
    for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", root, made->folder, made->folder / "audio"}) {
        EXPECT_EQ(file_mode(p), 0700u) << p;
    }

    // A temporary left with other rights by an earlier run.
    parlox::testing::write_file(made->folder / ".recording.json.tmp", "stale");
    // Opening an existing file for writing keeps its mode, and a rename carries the mode along.
    // Reusing this temporary as it stands would leave recording.json readable to others.
    ASSERT_EQ(::chmod((made->folder / ".recording.json.tmp").c_str(), 0644), 0);
    RecordingMeta meta = stored_record(made->id, "2025-03-07T14:05:09Z", RecordingPhase::Recording);
    ASSERT_TRUE(save_meta(made->folder, meta));
    EXPECT_EQ(file_mode(made->folder / "recording.json"), 0600u);
    EXPECT_FALSE(fs::exists(made->folder / ".recording.json.tmp"));
    // The file must hold exactly what the writer produces, with nothing of "stale" left, and
    // reading it back must give an equal record.
    EXPECT_EQ(read_file(made->folder / "recording.json"), write_recording_meta(meta));
    auto loaded = load_meta(made->folder);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, meta);
}

TEST_F(Store, AnExistingRecordingsFolderKeepsItsMode) {
    fs::create_directories(root_);
    // 0750 is neither the 0700 the store gives to folders it makes nor the usual default, so a
    // changed mode would show.
    ASSERT_EQ(::chmod(root_.c_str(), 0750), 0);
    ASSERT_TRUE(create_recording_dir(root_, record_time("2025-03-07T14:05:00Z"), std::nullopt));
    EXPECT_EQ(file_mode(root_), 0750u);
}

TEST_F(Store, TakenNamesGetNumbersAlsoWhenStartersRace) {
    const Time at = record_time("2025-03-07T14:05:00Z");
    std::vector<std::string> ids;
    // The same minute and title ask for the same name three times. The first gets it bare and the
    // numbers start at 2.
    for (int i = 0; i < 3; ++i) {
        auto made = create_recording_dir(root_, at, std::string("Standup"));
        ASSERT_TRUE(made) << made.error().full_text();
        ids.push_back(made->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"2025-03-07_1405_standup", "2025-03-07_1405_standup-2",
                                             "2025-03-07_1405_standup-3"}));

    constexpr int kStarters = 8;
    // The latch holds each thread until all eight have arrived, so they ask for the same name at
    // nearly the same moment. Checking for a free name and then making the folder in two separate
    // steps would let two of them share one.
    std::latch go(kStarters);
    // Each thread writes its own slot, so no lock is needed, and the slots are read only after the
    // joins. The vector must have its full size before the threads start.
    std::vector<std::string> raced(kStarters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarters; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            auto made = create_recording_dir(root_, at, std::nullopt);
            // A failure is stored as text, since a fatal assertion inside a thread would end only
            // that thread's function. The text then fails the folder check below.
            raced[static_cast<std::size_t>(i)] = made ? made->id : "failed: " + made.error().full_text();
        });
    }
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(raced.begin(), raced.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kStarters));
    // Distinct ids are not enough: each must also stand for a complete folder with its audio
    // folder inside.
    for (const std::string& id : raced) EXPECT_TRUE(fs::is_directory(root_ / id / "audio")) << id;
}

TEST_F(Store, CreatingInAFolderThatCannotHoldOneNamesIt) {
    // A regular file as a parent makes creation fail for any user, root included, which missing
    // rights would not.
    parlox::testing::write_file(dir_ / "file", "x");
    auto made = create_recording_dir(dir_ / "file" / "recordings", record_time("2025-03-07T14:05:00Z"), std::nullopt);
    ASSERT_FALSE(made);
    // Only the outer message is compared. The system's own reason is kept in the full text.
    EXPECT_EQ(made.error().message(), "failed to create recordings dir " + (dir_ / "file" / "recordings").string());
}

TEST_F(Store, ScansSkipWhatIsNotARecordingNewestFirst) {
    const fs::path older = put_record(root_, stored_record("a-older", "2025-03-07T10:00:00Z"));
    // 12:00 at +01:00 is 11:00 UTC, the same instant as the next record. Order goes by instant,
    // not by the written time, and a tie puts the higher folder name first, hence "c-tie" before
    // "b-tie".
    const fs::path tie_low = put_record(root_, stored_record("b-tie", "2025-03-07T12:00:00+01:00"));
    const fs::path tie_high = put_record(root_, stored_record("c-tie", "2025-03-07T11:00:00Z"));
    put_record_bytes(root_, "damaged", "{\"version\": 1,");
    parlox::testing::write_file(root_ / "notes.txt", "not a recording");
    fs::create_directory_symlink(older, root_ / "link-to-older");
    // Its transcript no longer reads, its header does.
    RecordingMeta half = stored_record("d-half", "2025-03-07T09:00:00Z");
    std::string bytes = write_recording_meta(half);
    // Swaps the empty list for a number: still valid JSON, but the wrong type for this member. The
    // 12 is the length of the text searched for.
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    const fs::path half_folder = put_record_bytes(root_, "d-half", bytes);

    // Must exist before the scan, because it collects only what is logged while it lives.
    parlox::testing::LogCapture log;
    auto full = scan_recordings(root_);
    ASSERT_TRUE(full) << full.error().full_text();
    std::vector<fs::path> folders;
    for (const auto& e : *full) folders.push_back(e.folder);
    // The damaged record, the plain file, the link and the half-readable record are all left out,
    // and one bad folder does not fail the scan.
    EXPECT_EQ(folders, (std::vector<fs::path>{tie_high, tie_low, older}));
    EXPECT_TRUE(log.contains("skipping " + (root_ / "damaged").string() + ": failed to parse " +
                             (root_ / "damaged" / "recording.json").string() + ": "));

    // A header scan does not need the errors list, so "d-half" is included here. It is the oldest
    // and comes last.
    auto headers = scan_recording_headers(root_);
    ASSERT_TRUE(headers);
    folders.clear();
    for (const auto& e : *headers) folders.push_back(e.folder);
    EXPECT_EQ(folders, (std::vector<fs::path>{tie_high, tie_low, older, half_folder}));

    // A missing root is an empty store, as before the first recording. A root that exists but is
    // not a folder is an error.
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
    const fs::path c = put_record(root_, stored_record("c", "2025-03-07T08:00:00Z"));
    const fs::path gone = put_record(root_, stored_record("gone", "2025-03-07T09:00:00Z"));
    put_record_bytes(root_, "damaged", "{\"version\": 1,");
    fs::create_directory(root_ / "empty");
    fs::create_directory_symlink(a, root_ / "link-to-a");
    const auto ids = [](const auto& listed) {
        std::vector<std::string> out;
        for (const auto& e : listed) out.push_back(e.record.id);
        return out;
    };

    // The listing takes still valid entries out of the first cache and puts what it lists into the
    // second. With an empty first cache every record is read from disk.
    ListingCache previous, next;
    auto first = scan_recordings_cached(root_, previous, next);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"b", "a", "gone", "c"}));
    EXPECT_EQ(next.size(), 4u);  // nothing for what did not load

    // An unchanged file keeps what the cache holds: not read again.
    next.at(a.native()).header.title = "from the cache";
    // Written in place with its size and modification time kept, once the
    // file system's clock has moved on: another change time, read again.
    // Replaced through a rename: another file, read again.
    struct stat st_b {};
    // Taken before the rewrite, since its times are put back afterwards.
    ASSERT_EQ(::stat((b / "recording.json").c_str(), &st_b), 0);
    // Without the wait, the rewrite could fall into the same tick of the file system's clock. The
    // change time would then be equal and nothing would tell the two versions apart.
    ASSERT_TRUE(parlox::testing::wait_past_change_time(b / "recording.json"));
    std::string bytes_b = read_file(b / "recording.json");
    // Both texts are 13 bytes long. The blank after "P" fills up the length and is allowed in JSON
    // after a value.
    bytes_b.replace(bytes_b.find("\"title\": null"), 13, "\"title\": \"P\" ");  // same length
    parlox::testing::write_file(b / "recording.json", bytes_b);
    const timespec times[2] = {st_b.st_atim, st_b.st_mtim};
    // Restores the access and modification times. The change time cannot be set this way: the
    // kernel stamps it with the current time, so it alone gives the rewrite away.
    ASSERT_EQ(::utimensat(AT_FDCWD, (b / "recording.json").c_str(), times, 0), 0);
    RecordingMeta c_titled = stored_record("c", "2025-03-07T08:00:00Z");
    c_titled.title = "Renamed in";
    // Saving goes through a temporary and a rename, so the path now leads to another file.
    ASSERT_TRUE(save_meta(c, c_titled));
    fs::remove_all(gone);

    ListingCache later;
    // The cache filled by the first listing now plays the part of the previous one, and a fresh
    // one takes the results.
    auto second = scan_recordings_cached(root_, next, later);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(ids(*second), (std::vector<std::string>{"b", "a", "c"}));
    // The three titles show the three outcomes: "b" read again, "a" taken from the cache, "c" read
    // again.
    EXPECT_EQ(second->at(0).record.title, std::optional<std::string>("P"));
    EXPECT_EQ(second->at(1).record.title, std::optional<std::string>("from the cache"));
    EXPECT_EQ(second->at(2).record.title, std::optional<std::string>("Renamed in"));
    EXPECT_EQ(later.size(), 3u);
    // What the listing did not see is left in the previous cache.
    ASSERT_EQ(next.size(), 1u);
    // Used entries are moved on, so what remains belongs to recordings that are no longer there.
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

// A key read from any first bytes of a record is its whole key or none: a
// cut never gives a wrong one. Ours holds it within its first few hundred.
TEST(RecordingKeys, AnyHeadGivesTheKeyOrNone) {
    RecordingMeta meta = stored_record("2025-03-07_0900_sync", "2025-03-07T09:00:00+01:00");
    // The quotes are escaped in the file, so some cuts below fall in the middle of an escape.
    meta.title = "Sync \"weekly\"";
    // Puts content behind the key, so the longer heads also end inside the transcript.
    meta.segments.push_back({0, 1000, "me", TrackChannel::Mic, "hello"});
    const std::string bytes = write_recording_meta(meta);
    const RecordingKey whole{meta.id, meta.title, meta.started_at};
    ASSERT_EQ(parse_recording_key(bytes), whole);
    // Tries every length, from no bytes to the whole record. A cut inside the title must not pass
    // for a shorter title, nor a cut inside the time for another time.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const auto key = parse_recording_key(std::string_view(bytes).substr(0, n));
        if (key) {
            EXPECT_EQ(*key, whole) << n;
        } else {
            // Giving no key is allowed only for short heads: from 400 bytes on the key has to be
            // found. Without this bound a parser that never finds a key would pass.
            EXPECT_LT(n, 400u);
        }
    }

    struct Case {
        const char* name;
        std::string head;
        std::optional<RecordingKey> key;
    };
    const Time at = record_time("2025-03-07T09:00:00Z");
    // A key needs id, title and start, each once and of the right type. A title that is null
    // counts as seen, but one not met at all gives no key, because a cut head looks the same.
    // Unknown members such as "x" are skipped together with what is nested in them.
    const Case cases[] = {
        {"members in another order", R"({"started_at":"2025-03-07T09:00:00Z","x":[1,{"y":2}],"title":null,"id":"a"})",
         RecordingKey{"a", std::nullopt, at}},
        {"no title member before the end", R"({"id":"a","started_at":"2025-03-07T09:00:00Z"})", std::nullopt},
        {"the array form", R"([1,"a",null])", std::nullopt},
        {"an id twice", R"({"id":"a","id":"b","title":null,"started_at":"2025-03-07T09:00:00Z"})", std::nullopt},
        {"an id of another type", R"({"id":5,"title":null,"started_at":"2025-03-07T09:00:00Z"})", std::nullopt},
        {"a time without an offset", R"({"id":"a","title":null,"started_at":"2025-03-07T09:00:00"})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_recording_key(c.head), c.key) << c.name;
}

// The header cache's listing takes what a scan of headers takes, in the same
// order, whatever a record's head holds; later listings follow the files.
TEST_F(Store, TheHeaderCacheListsWhatAHeaderScanLists) {
    put_record(root_, stored_record("a", "2025-03-07T10:00:00Z"));
    RecordingMeta long_title = stored_record("b-long", "2025-03-07T11:00:00Z");
    long_title.title = std::string(6000, 't');  // its key lies past the head
    put_record(root_, long_title);
    RecordingMeta half = stored_record("c-half", "2025-03-07T12:00:00Z");  // its head reads, its header does not
    std::string half_bytes = write_recording_meta(half);
    // The head with id, title and start is untouched, so the key still reads. The damage lies in
    // the segments and shows only when the header is parsed.
    half_bytes.replace(half_bytes.find("\"segments\": []"), 14, "\"segments\": 5");
    put_record_bytes(root_, "c-half", half_bytes);
    // The array form gives no key from its head, yet its header can be read. The listing must
    // therefore fall back to the header instead of dropping the record.
    put_record_bytes(root_, "d-array", R"([1,"d-array",null,null,"done","2025-03-07T09:00:00Z",null,16000,[],[],[],null,false])");
    put_record(root_, stored_record("not-e", "2025-03-07T13:00:00Z"));
    // Stored under its own id first and then renamed, so the folder's name no longer agrees with
    // the id.
    fs::rename(root_ / "not-e", root_ / "e-foreign");
    put_record_bytes(root_, "f-damaged", "{\"version\": 1,");
    fs::create_directories(root_ / "g-empty");

    // Walks the listing until next() gives null. A record whose header cannot be read has a null
    // header() and is passed over. A failed list yields an empty result, as a fatal assertion
    // cannot be used in a lambda that returns a value.
    const auto listed = [](HeaderCache& cache, const fs::path& root) {
        std::vector<std::pair<fs::path, RecordingHeader>> out;
        auto newest = cache.list(root);
        EXPECT_TRUE(newest) << newest.error().full_text();
        while (const ListedRecording* r = newest ? newest->next() : nullptr) {
            if (const RecordingHeader* h = r->header()) out.emplace_back(r->folder(), *h);
        }
        return out;
    };
    // Reads everything from disk at each call, without the cache, so it can be compared again
    // after the files change.
    const auto scanned = [&] {
        std::vector<std::pair<fs::path, RecordingHeader>> out;
        const auto headers = scan_recording_headers(root_);
        EXPECT_TRUE(headers);
        for (const auto& e : headers.value()) out.emplace_back(e.folder, e.record);
        return out;
    };
    HeaderCache cache;
    const auto first = listed(cache, root_);
    EXPECT_EQ(first, scanned());
    std::vector<std::string> ids;
    for (const auto& [folder, h] : first) ids.push_back(h.id);
    // Newest first: 11:00, 10:00, 09:00. "c-half" at 12:00 and the renamed record at 13:00 are
    // newer but do not count.
    EXPECT_EQ(ids, (std::vector<std::string>{"b-long", "a", "d-array"}));
    std::vector<StoredRecording<RecordingHeader>> foreign;
    // The optional second argument collects the records whose id is not their folder's name. They
    // are handed over apart and not counted among the three.
    ASSERT_EQ(cache.scan(root_, &foreign)->size(), 3u);
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0].folder, root_ / "e-foreign");

    // Mended, retitled, removed and added records, through the same cache.
    put_record(root_, half);
    RecordingMeta retitled = stored_record("a", "2025-03-07T10:00:00Z");
    retitled.title = "Now titled";
    // The same folder with new content: a cache that went by the path alone would still give the
    // old title.
    ASSERT_TRUE(save_meta(root_ / "a", retitled));
    fs::remove_all(root_ / "b-long");
    put_record(root_, stored_record("h-new", "2025-03-07T08:00:00Z"));
    const auto second = listed(cache, root_);
    EXPECT_EQ(second, scanned());
    // "c-half" at 12:00, "a" at 10:00, "d-array" at 09:00 and "h-new" at 08:00. The removed
    // "b-long" must not come back from the cache.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[0].second.id, "c-half");
    EXPECT_EQ(second[1].second.title, std::optional<std::string>("Now titled"));
    // Nothing changed in between, so this listing must not lose or reorder entries that the one
    // before used.
    EXPECT_EQ(listed(cache, root_), second);

    // The same cache, filled from another root, must not offer that root's records here.
    EXPECT_TRUE(listed(cache, dir_ / "missing").empty());
    parlox::testing::write_file(dir_ / "plain", "x");
    auto unreadable = cache.list(dir_ / "plain");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "failed to read " + (dir_ / "plain").string());
}

TEST_F(Store, InterruptedAndWaitingRecordings) {
    put_record(root_, stored_record("1-recording", "2025-03-07T10:00:00Z", RecordingPhase::Recording));
    put_record(root_, stored_record("2-processing", "2025-03-07T11:00:00Z", RecordingPhase::Processing));
    put_record(root_, stored_record("3-done", "2025-03-07T12:00:00Z"));
    put_record(root_, stored_record("4-waiting", "2025-03-07T13:00:00Z", RecordingPhase::Waiting));
    put_record(root_, stored_record("5-waiting", "2025-03-07T14:00:00Z", RecordingPhase::Waiting));
    // Recording and processing count as interrupted, and the newest comes first.
    EXPECT_EQ(scan_interrupted(root_), (std::vector<fs::path>{root_ / "2-processing", root_ / "1-recording"}));
    std::vector<std::string> waiting;
    for (const auto& e : scan_network_waiting(root_)) waiting.push_back(e.record.id);
    // The other way round here: the recording that has waited longest comes first. "3-done" is in
    // neither list.
    EXPECT_EQ(waiting, (std::vector<std::string>{"4-waiting", "5-waiting"}));

    parlox::testing::write_file(dir_ / "plain", "x");
    parlox::testing::LogCapture log;
    // These two scans return a plain list, so a failure shows as an empty one. The reason reaches
    // only the log, as a warning.
    EXPECT_TRUE(scan_interrupted(dir_ / "plain").empty());
    EXPECT_TRUE(scan_network_waiting(dir_ / "plain").empty());
    EXPECT_TRUE(log.contains("WARN parlox::recording::store: failed to scan recordings for interrupted ones: failed to read "));
    EXPECT_TRUE(log.contains("failed to scan recordings for ones waiting for the network: failed to read "));
}

// One query and what it should give. The text is read in two ways, depending on the flag.
struct Lookup {
    const char* query;
    std::string found;  // the id, or the error's text
    bool ok = true;
};

TEST_F(Store, LookUpsByLastIdAndPrefix) {
    // The recordings folder does not exist yet at this point, and "last" must give a clear message
    // for that too.
    EXPECT_EQ(resolve_recording(root_, "last").error().full_text(), "no recordings found in " + root_.string());

    put_record(root_, stored_record("2025-03-07_0900_standup", "2025-03-07T09:00:00Z"));
    put_record(root_, stored_record("2025-03-07_1000_review", "2025-03-07T10:00:00Z"));
    put_record(root_, stored_record("2025-03-07_1100_retro", "2025-03-07T11:00:00Z"));
    put_record(root_, stored_record("2025-03-08_0900_plan", "2025-03-08T09:00:00Z"));
    // The newest is damaged in its transcript (its header still reads).
    RecordingMeta newest = stored_record("2025-03-09_0900_broken", "2025-03-09T09:00:00Z");
    std::string bytes = write_recording_meta(newest);
    // Only the transcript part is spoilt, so looking up the record and looking up its folder give
    // different answers further down.
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    put_record_bytes(root_, newest.id, bytes);
    // The folder's name is not the record's id: no recording, refused by either.
    put_record_bytes(root_, "renamed", write_recording_meta(stored_record("2025-03-06_0900_moved", "2025-03-06T09:00:00Z")));
    const std::string broken_file = (root_ / newest.id / "recording.json").string();
    // The message names the folder and the id found in it, and is the same whether the query is
    // the folder's name or that id.
    const std::string moved = "recording.json in " + (root_ / "renamed").string() +
                              " has the id '2025-03-06_0900_moved', which is not its folder's name";

    // "last" takes the newest record that reads in full, so it passes over the one of 9 March. The
    // prefix "2025-03-0" lists its four matches newest first and only counts the damaged one. A
    // prefix of the damaged one alone matches nothing, while its full id gives the reason it
    // cannot be read. Blanks around a query are dropped, and an empty query is not a prefix of
    // everything.
    const Lookup cases[] = {
        {"last", "2025-03-08_0900_plan"},
        {"  last ", "2025-03-08_0900_plan"},
        {"2025-03-07_1000_review", "2025-03-07_1000_review"},
        {"2025-03-08", "2025-03-08_0900_plan"},
        // A prefix of one readable and one damaged record is that one.
        {"2025-03-0", "'2025-03-0' matches 4 recordings: 2025-03-08_0900_plan, 2025-03-07_1100_retro, "
                      "2025-03-07_1000_review, 2025-03-07_0900_standup (1 more could not be read)",
         false},
        {"2025-03-07", "'2025-03-07' matches 3 recordings: 2025-03-07_1100_retro, 2025-03-07_1000_review, "
                       "2025-03-07_0900_standup", false},
        {"2025-03-09", "no recording matches '2025-03-09'", false},
        {"2025-03-09_0900_broken", "failed to parse " + broken_file, false},
        {"2025-03-06_0900_moved", moved, false},
        {"renamed", moved, false},
        {"", "no recording matches ''", false},
        {"   ", "no recording matches ''", false},
        {"../recordings", "no recording matches '../recordings'", false},
        {"nope", "no recording matches 'nope'", false},
    };
    for (const Lookup& c : cases) {
        // Only the outer message is compared below, so the parser's own wording of a fault does
        // not matter here.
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
    // The same prefix finds no recording above, but finds the folder here, since the header is
    // enough for that.
    EXPECT_EQ(resolve_recording_dir(root_, "2025-03-09").value(), root_ / newest.id);
    EXPECT_EQ(resolve_recording_dir(root_, "2025-03-07_1000").value(), root_ / "2025-03-07_1000_review");
}

TEST_F(Store, LastWithNothingReadable) {
    // An empty object has no header that reads, so this folder does not count as a recording at
    // all.
    put_record_bytes(root_, "x", "{}");
    EXPECT_EQ(resolve_recording(root_, "last").error().message(), "no recordings found in " + root_.string());
    RecordingMeta m = stored_record("2025-03-09_0900", "2025-03-09T09:00:00Z");
    std::string bytes = write_recording_meta(m);
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    put_record_bytes(root_, m.id, bytes);
    // Now a header reads but the record does not. The message changes from "no recordings found"
    // to "no readable recording", so the user learns that something is there.
    EXPECT_EQ(resolve_recording(root_, "last").error().message(), "no readable recording in " + root_.string());
}

TEST_F(Store, TheDirectLookUpTakesNoSymlinkAndNeedsTheSameId) {
    const fs::path real = put_record(root_, stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z"));
    // The link leads to a good record, so opening it would succeed. The expected message is the
    // plain "no match" and not the one about a wrong id, which shows that the link was not looked
    // into.
    fs::create_directory_symlink(real, root_ / "2025-03-07_0900_alias");
    auto r = resolve_recording(root_, "2025-03-07_0900_alias");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no recording matches '2025-03-07_0900_alias'");
    // The exact name still finds the real folder, although the link's name begins with it.
    EXPECT_EQ(resolve_recording(root_, "2025-03-07_0900").value().folder, real);
}

TEST_F(Store, FreeSpaceOfAPathNotMadeYet) {
    // Neither "not" nor "yet" exists, so the answer has to come from the nearest parent that does.
    // This lets the space be checked before the recordings folder is made.
    auto deep = free_space(dir_ / "not" / "yet");
    auto here = free_space(dir_.path());
    ASSERT_TRUE(deep && here);
    // The same file system; other writers may change it in between.
    EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 64.0 * 1024 * 1024);
    EXPECT_GT(*deep, 0u);
    // The length 8 is given because the literal would otherwise end at the zero byte. A system
    // call would stop there as well and answer for "/tmp/a", a path nobody asked about.
    EXPECT_FALSE(free_space(fs::path(std::string("/tmp/a\0b", 8))));
}

TEST_F(Store, SummaryPendingMarkedAndClearedOnlyWhenSet) {
    const fs::path folder = put_record(root_, stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z"));
    const fs::path file = folder / "recording.json";
    // The inode number tells whether the file was replaced: a save renames a new file into place,
    // which gives another number.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Nothing is pending yet, so clearing succeeds without a save.
    ASSERT_TRUE(clear_summary_pending(folder));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced

    // From here the mark is set, so clearing has to write, and the record is loaded again after
    // each step to see it on disk.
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
    // A path with a trailing slash has an empty last part, so comparing the id with that would
    // refuse every record.
    EXPECT_EQ(transcript_md_path(root_ / "2025-03-07_0900/", "2025-03-07_0900").value().filename(), "2025-03-07_0900.md");
    // The last id, "other", is harmless as a path and is refused all the same: the rule is
    // equality with the folder's name, not a search for bad characters. "." and the empty id are
    // refused by the same rule.
    for (const char* id : {"../x", "..", ".", "", "a/b", "2025-03-07_0900/../../x", "other"}) {
        auto p = transcript_md_path(folder, id);
        ASSERT_FALSE(p) << id;
        EXPECT_EQ(p.error().message(),
                  "recording.json in " + folder.string() + " has the id '" + id + "', which is not its folder's name");
    }

    // A hostile record: nothing is written outside its folder.
    RecordingMeta hostile = stored_record("../x", "2025-03-07T09:00:00Z");
    // The id must be checked before either file is written. Joined to the folder, "../x" with its
    // ending would land at x.md in the recordings folder, which is the path looked at next.
    auto saved = save_and_render(folder, hostile);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(fs::exists(root_ / "x.md"));
    EXPECT_FALSE(fs::exists(folder / "recording.json"));  // the record is not saved either

    TrackMeta track;
    for (const char* file : {"audio/mic.wav", "audio/system.wav"}) {
        track.file = file;
        EXPECT_EQ(track_path(folder, track).value(), folder / file);
    }
    // "./audio/mic.wav" leads to the same file as an accepted name and is still refused, as only
    // the two plain spellings above count.
    for (const char* file : {"../../x", "/etc/passwd", "audio/../../x", "audio/mic.wav/", "./audio/mic.wav", ""}) {
        track.file = file;
        EXPECT_FALSE(track_path(folder, track)) << file;
    }
    // Built from the channel alone, with nothing taken from a record, so there is nothing to
    // refuse and no error to return.
    EXPECT_EQ(track_file_path(folder, TrackChannel::System), folder / "audio" / "system.wav");
}

TEST_F(Store, ARecordWhoseIdIsNotItsFolderNameIsNoRecording) {
    const fs::path good = put_record(root_, stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z"));
    // Newer than the good one, so "last" would name them.
    const fs::path evil = put_record_bytes(root_, "evil", write_recording_meta(stored_record("../../secret", "2025-03-08T09:00:00Z")));
    // This id differs from the good one by one letter at its end, so the good id is a prefix of
    // it. Look-ups for the good one must not become ambiguous.
    const fs::path other = put_record_bytes(root_, "2025-03-09_0900", write_recording_meta(stored_record("2025-03-07_0900x", "2025-03-09T09:00:00Z")));
    // From the folder "evil", the id "../../secret" would lead exactly to this file once the
    // ending is added.
    parlox::testing::write_file(dir_ / "secret.md", "not yours");
    // The one message expected from the scan's log and from each kind of look-up.
    const auto refusal = [](const fs::path& folder, const std::string& id) {
        return "recording.json in " + folder.string() + " has the id '" + id + "', which is not its folder's name";
    };

    parlox::testing::LogCapture log;
    auto full = scan_recordings(root_);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), 1u);
    EXPECT_EQ(full->front().folder, good);
    auto headers = scan_recording_headers(root_);
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 1u);
    ListingCache previous, next;
    // The cached listing must apply the same rule as the two plain scans.
    EXPECT_EQ(scan_recordings_cached(root_, previous, next)->size(), 1u);
    EXPECT_TRUE(log.contains("skipping " + evil.string() + ": " + refusal(evil, "../../secret")));

    struct Case {
        std::string query;
        std::string error;  // empty: found, the good one
    };
    // A wrong record can be asked for by its folder's name or by the id it claims, and both give
    // the refusal. "last" passes over both newer ones, and "2025-03-07" matches the good one only,
    // although the claimed "2025-03-07_0900x" begins with it too.
    const Case cases[] = {
        {"evil", refusal(evil, "../../secret")},
        {"../../secret", refusal(evil, "../../secret")},
        {"2025-03-09_0900", refusal(other, "2025-03-07_0900x")},
        {"2025-03-07_0900x", refusal(other, "2025-03-07_0900x")},
        {"last", ""},
        {"2025-03-07_0900", ""},
        {"2025-03-07", ""},  // a prefix of the good one only: the other is passed over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto full = resolve_recording(root_, c.query);
        auto folder = resolve_recording_dir(root_, c.query);
        auto details = resolve_recording_details(root_, c.query, 1500);
        // A fresh cache for each case, so no answer can rest on what an earlier query left in it.
        HeaderCache cache;
        auto cached = resolve_recording(root_, c.query, &cache);
        if (c.error.empty()) {
            // All four ways of looking up must agree, since a caller may use one to find a
            // recording and another to open it.
            ASSERT_TRUE(full && folder && details && cached);
            EXPECT_EQ(full->folder, good);
            EXPECT_EQ(*folder, good);
            EXPECT_EQ(details->folder, good);
            EXPECT_EQ(cached->folder, good);
            continue;
        }
        ASSERT_FALSE(full || folder || details || cached);
        // Here the full text is compared, so the refusal is the whole error, with no further cause
        // attached.
        EXPECT_EQ(full.error().full_text(), c.error);
        EXPECT_EQ(folder.error().full_text(), c.error);
        EXPECT_EQ(details.error().full_text(), c.error);
        EXPECT_EQ(cached.error().full_text(), c.error);
    }
}

// A tree outside the store that links in a recording's folder point to.
class StoreLinks : public Store {
protected:
    // The outside record is valid and carries the right id, so a load through a link would succeed
    // and a refusal can only be due to the link. The snapshot is taken last, after all the files
    // are in place.
    void SetUp() override {
        fs::create_directories(outside / "sub");
        parlox::testing::write_file(outside / "file", "theirs");
        parlox::testing::write_file(outside / "sub" / "deep", "theirs too");
        parlox::testing::write_file(outside / "recording.json", write_recording_meta(stored_record(kId, "2025-03-07T09:00:00Z")));
        fs::create_directories(folder);
        before = tree(outside);
    }
    // Runs after each test of this fixture, so a change, a new file or a deletion outside fails
    // the test even if it does not look there itself.
    void TearDown() override { EXPECT_EQ(tree(outside), before); }

    // Maps each path to its content, with a fixed text for folders, so that two snapshots can be
    // compared as a whole.
    static std::map<std::string, std::string> tree(const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            files[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "(folder)";
        }
        return files;
    }
    std::string refusal(const fs::path& link) const {
        return link.string() + " is a symbolic link; links inside parlox's own folders are not followed";
    }

    static constexpr const char* kId = "2025-03-07_0900";
    // A second temporary folder, so that the outside tree does not lie below the store's own. It
    // must be declared before the path made from it.
    TempDir other_;
    fs::path outside = other_ / "outside";
    fs::path folder = root_ / kId;
    std::map<std::string, std::string> before;
};

TEST_F(StoreLinks, NothingIsReadOrWrittenThroughALink) {
    const RecordingMeta meta = stored_record(kId, "2025-03-07T09:00:00Z");
    // recording.json as a link: not read, so not a recording.
    fs::create_symlink(outside / "recording.json", folder / "recording.json");
    auto loaded = load_meta(folder);
    ASSERT_FALSE(loaded);
    // The error names the file twice: once as what was to be read and once, as the cause, as the
    // link that was met.
    EXPECT_EQ(loaded.error().full_text(),
              "failed to read " + (folder / "recording.json").string() + ": " + refusal(folder / "recording.json"));
    EXPECT_TRUE(scan_recordings(root_)->empty());
    EXPECT_FALSE(read_record_bytes(folder));
    // Removes the link itself, not the record it points to.
    fs::remove(folder / "recording.json");

    // The transcript as a link: neither written through nor read.
    fs::create_symlink(outside / "file", folder / (std::string(kId) + ".md"));
    auto saved = save_and_render(folder, meta);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "failed to write " + (folder / (std::string(kId) + ".md")).string() + ": " +
                                             refusal(folder / (std::string(kId) + ".md")));
    // The transcript is written first, so its refusal leaves no record behind that would claim a
    // transcript.
    EXPECT_FALSE(fs::exists(folder / "recording.json"));
    EXPECT_EQ(read_transcript(folder, kId).error().full_text(),
              "failed to read " + (folder / (std::string(kId) + ".md")).string() + ": " +
                  refusal(folder / (std::string(kId) + ".md")));

    // `.cache` as a link: cache files neither read nor written, and clearing
    // the cache leaves it.
    fs::create_directory_symlink(outside, folder / ".cache");
    auto wrote = write_cache_file(folder / ".cache" / "mic-1.json", "{}");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().full_text(), "failed to create " + (folder / ".cache").string() + ": " + refusal(folder / ".cache"));
    // The outside folder does hold a file of this name, so following the link would read it, and
    // the next call would delete it.
    EXPECT_FALSE(read_cache_file(folder / ".cache" / "file"));
    EXPECT_FALSE(remove_cache_file(folder / ".cache" / "file"));
    EXPECT_FALSE(make_cache_folder(folder / ".cache"));
    // Gives the refusal if the named entry is a link and nothing if it is not.
    EXPECT_EQ(link_inside(folder, ".cache")->message(), refusal(folder / ".cache"));
    EXPECT_TRUE(fs::is_symlink(folder / ".cache"));

    // `audio` as a link: the tracks are refused.
    fs::create_directory_symlink(outside, folder / "audio");
    // With the folder itself a link both tracks are refused, and the message names the folder, not
    // the track.
    for (TrackChannel kind : {TrackChannel::Mic, TrackChannel::System}) {
        EXPECT_EQ(track_link(folder, kind)->message(), refusal(folder / "audio"));
    }
    fs::remove(folder / "audio");
    // A real folder now, with one linked track in it: the check must look at the file as well as
    // at its folder.
    fs::create_directory(folder / "audio");
    fs::create_symlink(outside / "file", folder / "audio" / "mic.wav");
    EXPECT_EQ(track_link(folder, TrackChannel::Mic)->message(), refusal(folder / "audio" / "mic.wav"));
    // False means that no link was found. The track does not exist here, and that is not this
    // function's concern.
    EXPECT_FALSE(track_link(folder, TrackChannel::System));

    // Deleting the recording deletes its links, not what they point to.
    ASSERT_TRUE(delete_recording_folder(folder));
    // At this point the folder still holds a linked transcript, a linked cache and a linked track.
    // The outside tree is compared when the test ends.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StoreLinks, CacheFilesLiveInTheCacheFolderOnly) {
    const fs::path file = folder / ".cache" / "mic-1.json";
    // Neither the file nor its folder exists yet. Reading fails and must not create them.
    EXPECT_FALSE(read_cache_file(file));
    // Makes the missing cache folder on the way, and both it and the file are private.
    ASSERT_TRUE(write_cache_file(file, "cached"));
    EXPECT_EQ(file_mode(folder / ".cache"), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(read_cache_file(file).value(), "cached");
    ASSERT_TRUE(remove_cache_file(file));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(remove_cache_file(file));  // already gone
    // A cache file has to lie directly in a folder called ".cache": a file beside it, one in
    // another folder and the cache folder itself are all turned down.
    for (const fs::path& not_one : {folder / "mic-1.json", folder / "audio" / "x.json", folder / ".cache"}) {
        EXPECT_FALSE(write_cache_file(not_one, "x")) << not_one;
    }
    EXPECT_FALSE(fs::exists(folder / "mic-1.json"));
    // The refusal comes before any folder is made for the path.
    EXPECT_FALSE(fs::exists(folder / "audio"));
}

TEST_F(Store, SaveAndRenderWritesTheTranscriptFirst) {
    const fs::path folder = root_ / "2025-03-07_0900";
    fs::create_directories(folder);
    RecordingMeta meta = stored_record("2025-03-07_0900", "2025-03-07T09:00:00Z");
    ASSERT_TRUE(save_and_render(folder, meta));
    EXPECT_EQ(file_mode(folder / "2025-03-07_0900.md"), 0600u);
    // A record without segments still gets a transcript, with a line that says so.
    EXPECT_NE(read_file(folder / "2025-03-07_0900.md").find("_No speech was transcribed._"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "2025-03-07_0900.md.tmp"));

    // A transcript that cannot be written stops the record from being saved.
    fs::remove(folder / "recording.json");
    // Both files come from the save above and are removed, so that finding one later would mean
    // the failed save wrote it.
    fs::remove(folder / "2025-03-07_0900.md");
    // A folder in the temporary's place cannot be opened for writing. The file put inside keeps it
    // from being removed as an empty folder, so the save cannot clear the way.
    fs::create_directory(folder / "2025-03-07_0900.md.tmp");
    parlox::testing::write_file(folder / "2025-03-07_0900.md.tmp" / "x", "keep");
    auto saved = save_and_render(folder, meta);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "failed to open " + (folder / "2025-03-07_0900.md.tmp").string());
    // Had the record been saved first, it would now exist without its transcript.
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
    // The text a caller can show when the root is empty, naming the two variables that would
    // settle it.
    EXPECT_EQ(no_recordings_root().message(), "cannot find the data directory: set XDG_DATA_HOME or HOME");
}

}  // namespace
}  // namespace parlox::recording
