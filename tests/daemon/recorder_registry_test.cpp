/*
 * Checks the rules by which recordings are shown, queued, claimed, copied, deleted and named. The
 * first tests work on the registry and its book directly, with no daemon, feeding them jobs from
 * job() and reading back the status or the exact refusal. The StoredRecordings tests write records
 * to disk and send real commands through the fixture, so they cover how an id is resolved and how
 * the saved status limits an action. Refusals are compared word for word, so rewording a message
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/recording/registry.hpp"
#include "recorder_fixture.hpp"
#include "recording/store.hpp"

namespace parlox::daemon::testing {
namespace {

using recording::RecordingPhase;

// Folder and title are derived from the id: "a" gives /rec/a and "T a". The status test rebuilds
// both from the id it expects, so the two must change together.
ProcessingJob job(std::string id, bool summary = false) {
    ProcessingJob j;
    j.id = std::move(id);
    j.dir = "/rec/" + j.id;
    j.title = "T " + j.id;
    j.summary = summary;
    return j;
}

// Each case fills a registry by hand and states the whole status expected from it, so the
// precedence between recording, processing, queued and waiting shows in one table.
TEST(RecordingRegistry, TheStatusShowsWhatTheRecorderDoes) {
    struct Case {
        const char* name;
        RecorderRegistry registry;
        ipc::RecordingPhase phase;
        std::optional<std::string> id;
        std::vector<std::string> queued, waiting;
        bool summarizing;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, ipc::RecordingPhase::Idle, std::nullopt, {}, {}, false});
    {
        RecorderRegistry r;
        // A waiting job is listed but does not count as work: the phase stays Idle and no id is
        // shown.
        r.waiting.push_back(job("w"));
        cases.push_back({"waiting alone", r, ipc::RecordingPhase::Idle, std::nullopt, {}, {"w"}, false});
    }
    {
        RecorderRegistry r;
        // Queued jobs count as processing even before one has been started. The first in the queue
        // lends its id, and it stays in the queued list as well.
        r.queued = {job("a"), job("b")};
        cases.push_back({"two queued", r, ipc::RecordingPhase::Processing, "a", {"a", "b"}, {}, false});
    }
    {
        RecorderRegistry r;
        r.processing = job("s", true);
        cases.push_back({"summarizing", r, ipc::RecordingPhase::Processing, "s", {}, {}, true});
    }
    {
        RecorderRegistry r;
        // A running recording hides the job beside it: the status takes its id and phase, and
        // summarizing is false although a summary is being processed.
        r.processing = job("s", true);
        r.recording = job("now");
        cases.push_back({"recording beside a summary", r, ipc::RecordingPhase::Recording, "now", {}, {}, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = recording_status(c.registry);
        EXPECT_EQ(s.phase, c.phase);
        EXPECT_EQ(s.id, c.id);
        // With no id there is no title or folder to compare, as in the empty and the waiting case.
        if (c.id) {
            EXPECT_EQ(s.title, "T " + *c.id);
            EXPECT_EQ(s.dir, std::filesystem::path("/rec/" + *c.id));
        }
        EXPECT_EQ(s.queued, c.queued);
        EXPECT_EQ(s.waiting, c.waiting);
        EXPECT_EQ(s.summarizing, c.summarizing);
    }
}

// One id can be in one place at a time. The test puts a different id in each state, then tries to
// claim or reserve them again.
TEST(RecordingRegistry, ReservationsAndClaimsExcludeEachOther) {
    RecordingBook book;
    ASSERT_TRUE(book.reserve_job(job("a")));
    // The same id a second time is refused with an error, not silently merged with the first.
    auto again = book.reserve_job(job("a"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "recording a is already queued, being transcribed or being summarized");

    struct Case {
        const char* id;
        std::string refusal;
    };
    // After these lines "rec" is being recorded, "sum" is being summarized, "a" is queued for
    // transcription and "qs" for a summary. The last two differ just in the summary flag, which
    // decides the wording of the refusal.
    book.set_recording(job("rec"));
    book.job_started(job("sum", true));
    ASSERT_TRUE(book.reserve_job(job("qs", true)));
    for (const Case& c : {Case{"rec", "recording rec is still being recorded"},
                          Case{"sum", "recording sum is being summarized: delete it once that is done"},
                          Case{"a", "recording a is queued for transcription: delete it once that is done"},
                          Case{"qs", "recording qs is queued for a summary: delete it once that is done"}}) {
        auto refused = book.claim_for_delete(c.id);
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error().message(), c.refusal);
    }
    {
        // The claim is a guard that holds the id for as long as it lives, hence the block. While
        // it is held, a second claim and a new job for "free" are both refused.
        auto claim = book.claim_for_delete("free");
        ASSERT_TRUE(claim);
        auto busy = book.claim_for_delete("free");
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "recording free is busy (being renamed or cleaned up); try again");
        EXPECT_FALSE(book.reserve_job(job("free")));
    }
    // The claim went with its guard.
    EXPECT_TRUE(book.claim_for_delete("free"));
    // A rewrite may run beside a summary, not beside a transcription.
    EXPECT_TRUE(book.claim_for_rewrite("qs"));
    // "a" was reserved without the summary flag, so its transcript is still to be written and a
    // rewrite would collide with it.
    EXPECT_FALSE(book.claim_for_rewrite("a"));
}

// Follows jobs from waiting to queued, then takes the worker away to see that a failed send leaves
// no trace.
TEST(RecordingRegistry, ASentJobLeavesTheWaitingListAndAGoneWorkerUndoesTheReservation) {
    RecordingBook book;
    book.put_waiting(job("w"));
    EXPECT_EQ(book.locked_status().waiting, std::vector<std::string>{"w"});
    // Enqueuing works although no worker has taken its end yet: the job counts as queued and its
    // waiting entry with the same id goes.
    ASSERT_TRUE(book.enqueue_job(job("w")));
    EXPECT_TRUE(book.locked_status().waiting.empty());
    EXPECT_EQ(book.locked_status().queued, std::vector<std::string>{"w"});

    // take_jobs() hands over the worker's end of the queue. Destroying it is how the test plays a
    // worker that has quit.
    auto jobs = book.take_jobs();
    ASSERT_TRUE(jobs);
    jobs.reset();  // the worker's end is gone
    auto refused = book.enqueue_job(job("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the recording processing worker is not running");
    // "x" is not listed, so its reservation was taken back; left in place, it would block a later
    // job or delete for that id. "w" stays, since nobody started it.
    EXPECT_EQ(book.locked_status().queued, std::vector<std::string>{"w"});
}

// ---- copy and delete of stored recordings ----

class StoredRecordings : public RecorderFixture {
protected:
    // Hides the fixture's stored() of the same name. Here the test picks the id, which is also the
    // folder name, and the record has no tracks; without `md` there is no transcript file either.
    std::filesystem::path stored(const std::string& id, recording::RecordingPhase status,
                                 std::optional<std::string> md = std::nullopt) {
        const auto dir = root() / id;
        std::filesystem::create_directories(dir / "audio");
        recording::RecordingMeta meta;
        meta.id = id;
        meta.status = status;
        meta.started_at = recording::Time::local(std::chrono::system_clock::now());
        EXPECT_TRUE(recording::save_meta(dir, meta));
        if (md) {
            parlox::testing::write_file(dir / (id + ".md"), *md);
        }
        return dir;
    }
    // Sends an action for one id and waits for the reply. The id may be shortened where the action
    // accepts that.
    ipc::Response act(ipc::RecordingAction a, std::string id) {
        auto c = action(a);
        c.id = std::move(id);
        return command(c);
    }
};

// Copy accepts the start of an id: "2026-01-02" finds 2026-01-02_0900, and the refusal names the
// full id. A failed recording also gets the command to retry it, one in processing does not.
TEST_F(StoredRecordings, CopyNeedsATranscript) {
    stored("2026-01-02_0900", RecordingPhase::Processing);
    stored("2026-01-01_0900", RecordingPhase::Failed);
    EXPECT_EQ(error_of(act(ipc::RecordingAction::Copy, "2026-01-02")),
              "recording 2026-01-02_0900 has no transcript yet (status processing)");
    EXPECT_EQ(error_of(act(ipc::RecordingAction::Copy, "2026-01-01_0900")),
              "recording 2026-01-01_0900 has no transcript yet (status failed). Retry with: parlox recording retry "
              "2026-01-01_0900");
}

// Delete is stricter than copy about ids, and the saved status alone is enough to refuse: the test
// puts no job for these recordings in the book.
TEST_F(StoredRecordings, DeleteTakesAFullIdOfARecordingAtRest) {
    const auto done = stored("2026-01-01_0900_a", RecordingPhase::Done);
    stored("2026-01-02_0900", RecordingPhase::Processing);
    stored("2026-01-03_0900", RecordingPhase::Recording);
    struct Case {
        std::optional<std::string> id;
        std::string refusal;
    };
    // A blank id counts as none, and "Last" is recognized whatever its case. "2026-01-01" is
    // refused although exactly one folder begins with it, so a shortened id cannot delete a
    // recording.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "which recording? Give its id: parlox recording delete <id> (parlox recording list shows them)"},
             {" ", "which recording? Give its id: parlox recording delete <id> (parlox recording list shows them)"},
             {"Last", "delete takes the recording's id, not \"last\", so the newest recording is never deleted by "
                      "mistake: parlox recording list shows the ids"},
             {"2026-01-01", "no recording has the id 2026-01-01: it may have been deleted"},
             {"2026-01-02_0900", "recording 2026-01-02_0900 is being transcribed: delete it once that is done"},
             {"2026-01-03_0900", "recording 2026-01-03_0900 is still being recorded"},
         }) {
        auto cmd = action(ipc::RecordingAction::Delete);
        cmd.id = c.id;
        EXPECT_EQ(error_of(command(cmd)), c.refusal);
    }
    // Counted before the one delete that should succeed, to show that the refused ones removed
    // nothing.
    EXPECT_EQ(folders().size(), 3u);
    auto deleted = act(ipc::RecordingAction::Delete, "2026-01-01_0900_a");
    EXPECT_NE(status_of(deleted), nullptr) << error_of(deleted);
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_TRUE(log_.contains("recording 2026-01-01_0900_a deleted: " + done.string()));
}

TEST_F(StoredRecordings, NameNeedsASpeakerANameAndATranscriptNobodyRewrites) {
    stored("2026-01-01_0900", RecordingPhase::Done);
    stored("2026-01-02_0900", RecordingPhase::Processing);
    // Returns the error text of a name command. Had the command succeeded, the text would be
    // error_of()'s placeholder and the comparison would fail.
    const auto name = [&](std::string id, std::optional<std::string> speaker, std::optional<std::string> as) {
        auto c = action(ipc::RecordingAction::Name);
        c.id = std::move(id);
        c.options.speaker = std::move(speaker);
        c.options.name = std::move(as);
        return error_of(command(c));
    };
    // Speaker and name are each left out once. A missing name is not the same as an empty one,
    // which is a valid request to clear it.
    EXPECT_EQ(name("2026-01-01_0900", "S1", std::nullopt),
              "naming a speaker needs the speaker and its name (an empty name clears it)");
    EXPECT_EQ(name("2026-01-01_0900", std::nullopt, "Joss"),
              "naming a speaker needs the speaker and its name (an empty name clears it)");
    EXPECT_EQ(name("2026-01-02", "S1", "Joss"),
              "recording 2026-01-02_0900 has no transcript yet (status processing): name its speakers once it is "
              "transcribed");
    {
        // The test holds the claim itself, standing in for other work on the transcript, so the
        // command is refused although the saved status is Done.
        auto busy = recorder().book().claim_for_rewrite("2026-01-01_0900");
        ASSERT_TRUE(busy);
        EXPECT_EQ(name("2026-01-01_0900", "S1", "Joss"),
                  "recording 2026-01-01_0900 is queued or being transcribed: name its speakers once its transcript is "
                  "ready");
    }
    // With the claim gone the command gets as far as looking up the speaker. This record was
    // stored without any, so the list in the message reads "none".
    EXPECT_EQ(name("2026-01-01_0900", "S1", "Joss"),
              "recording 2026-01-01_0900: no speaker \"S1\"; the speakers are none");
    // The action's own claim went with its refusal.
    EXPECT_TRUE(recorder().book().claim_for_rewrite("2026-01-01_0900"));
}

}  // namespace
}  // namespace parlox::daemon::testing
