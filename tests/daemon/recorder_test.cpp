/*
 * Drives a recorder through its start, stop and cancel commands and checks the reply, the record
 * on disk, the notices and the log. Later tests let a started recording run under its disk
 * watcher, hand single track outcomes straight to track_watch, and try is_disk_full on built
 * errors. The clock is virtual, so a time limit passes when a test advances it; an advance first
 * waits until the code under test sleeps until that instant, or the step could be missed. Commands
 * that have to wait on the clock are therefore split into begin() and finish().
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "daemon/agent/context.hpp"
#include "daemon/recording/record_rewrite.hpp"
#include "daemon/recording/start_stop.hpp"
#include "daemon/recording/watchers.hpp"
#include "daemon/speak.hpp"
#include "recorder_fixture.hpp"
#include "support/eventually.hpp"

namespace parlox::daemon::testing {
namespace {

using parlox::testing::eventually;
using recording::RecordingPhase;
using recording::TrackChannel;

ipc::cmd::Recording start_titled(std::string title) {
    ipc::cmd::Recording c;
    c.action = ipc::RecordingAction::Start;
    c.title = std::move(title);
    return c;
}

class RecorderStart : public RecorderFixture {};

TEST_F(RecorderStart, StartsStopsAndQueuesTheRecording) {
    auto started = command(start_titled("Weekly sync"));
    const auto* status = status_of(started);
    ASSERT_NE(status, nullptr) << error_of(started);
    EXPECT_EQ(status->phase, ipc::RecordingPhase::Recording);
    ASSERT_TRUE(status->id);
    // The tail of the id is made from the title, lower-cased and with the space turned into a
    // hyphen: "Weekly sync" gives "_weekly-sync". What stands before the underscore is left
    // unchecked.
    EXPECT_TRUE(status->id->ends_with("_weekly-sync")) << *status->id;
    EXPECT_EQ(status->title, "Weekly sync");
    EXPECT_TRUE(ctx().meeting_recording.load());

    auto meta = only_record();
    EXPECT_EQ(meta.status, RecordingPhase::Recording);
    // Track 0 is the microphone and track 1 the system audio. The size is asserted, not just
    // expected, because the next line indexes into the list.
    ASSERT_EQ(meta.tracks.size(), 2u);
    EXPECT_EQ(meta.tracks[1].device, "fake.monitor");
    struct stat st{};
    ASSERT_EQ(::stat(folders().front().c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps the permission bits alone. 0700 means
    // that only the owner can list or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second start is refused and makes nothing.
    auto again = command(start_titled("Other"));
    EXPECT_EQ(error_of(again), "a recording is already in progress (" + *status->id + ")");
    EXPECT_EQ(folders().size(), 1u);

    // A stop waits for its tracks to finish writing, so they have to be finished along with the
    // command; otherwise it would sit on a clock that this test never advances.
    auto stopped = stop_with_tracks_done();
    const auto* after = status_of(stopped);
    ASSERT_NE(after, nullptr) << error_of(stopped);
    // Nothing takes the job in this test, so it waits in the queue.
    EXPECT_EQ(after->phase, ipc::RecordingPhase::Processing);
    EXPECT_EQ(after->queued, std::vector<std::string>{*status->id});
    // The flag covers the capture, not the processing: it is down although the job still waits in
    // the queue.
    EXPECT_FALSE(ctx().meeting_recording.load());
    meta = only_record();
    EXPECT_EQ(meta.status, RecordingPhase::Processing);
    EXPECT_EQ(meta.end_reason, recording::RecordingEndReason::Stopped);
    EXPECT_TRUE(meta.ended_at);
    EXPECT_EQ(meta.tracks[0].samples, 16000u);
    // The whole list is compared, so this also shows that the refused second start raised no
    // notice.
    EXPECT_EQ(notices_->bodies(),
              (std::vector<std::string>{"Recording your mic and system audio", "Recording stopped. Transcribing..."}));

    // A queued job is not a recording in progress, so neither stop nor cancel can reach it.
    EXPECT_EQ(error_of(command(action(ipc::RecordingAction::Stop))), "no recording is in progress");
    EXPECT_EQ(error_of(command(action(ipc::RecordingAction::Cancel))), "no recording is in progress");
}

TEST_F(RecorderStart, TheFreeSpaceCheckRefusesOnlyTooLittleSpace) {
    struct Case {
        std::uint64_t free;
        bool starts;
    };
    // The limit is inclusive: 100,000,000 bytes start, one byte less does not. The message cuts
    // the megabytes down instead of rounding, so 99,999,999 reads as 99 MB; rounded, it would
    // claim 100 MB free where 100 MB are needed.
    for (const Case c : {Case{99'999'999, false}, Case{100'000'000, true}}) {
        SCOPED_TRACE(c.free);
        // The number is captured by value because free_ keeps the lambda after this turn's c has
        // gone.
        free_.answer = [free = c.free](RecorderTime) { return Result<std::uint64_t>(free); };
        auto reply = command(action(ipc::RecordingAction::Start));
        if (c.starts) {
            EXPECT_NE(status_of(reply), nullptr) << error_of(reply);
            EXPECT_EQ(folders().size(), 1u);
            stop_with_tracks_done(ipc::RecordingAction::Cancel);
        } else {
            EXPECT_EQ(error_of(reply), "not enough free disk space to record: 99 MB free in " + root().string() +
                                           ", and a recording needs 100 MB (about 10 minutes plus room to transcribe "
                                           "them)");
            EXPECT_TRUE(folders().empty());
        }
    }
}

TEST_F(RecorderStart, AHangingFreeSpaceCheckDelaysTheStartByItsLimit) {
    free_.hang = true;
    // command() would wait for a reply that cannot come until the clock moves, so the start is
    // only begun here. Once the 5 s are up it goes ahead: a check that gives no answer does not
    // refuse a recording, while a known lack of space does.
    auto rx = begin(action(ipc::RecordingAction::Start));
    ASSERT_TRUE(clock_->advance_when_sleeping_until(clock_->start() + 5s));
    auto reply = finish(rx);
    EXPECT_NE(status_of(reply), nullptr) << error_of(reply);
    EXPECT_TRUE(log_.contains("reading the free space in " + root().string() +
                              " took over 5 s; starting without the check"));
}

TEST_F(RecorderStart, NoSystemDeviceRecordsTheMicAlone) {
    // The setting is compared without regard to case or surrounding spaces, so all three spellings
    // turn the system audio off.
    for (const char* none : {"None", "NONE", " none "}) {
        SCOPED_TRACE(none);
        config_.recording->system_device = none;
        auto reply = command(action(ipc::RecordingAction::Start));
        ASSERT_NE(status_of(reply), nullptr) << error_of(reply);
        auto meta = only_record();
        ASSERT_EQ(meta.tracks.size(), 1u);
        EXPECT_EQ(meta.tracks[0].kind, TrackChannel::Mic);
        // System audio that is off by choice is no failure, so the record carries no error. A
        // source that was wanted but cannot be opened does leave one, as the next test shows.
        EXPECT_TRUE(meta.errors.empty());
        EXPECT_EQ(notices_->bodies(), std::vector<std::string>{"Recording your mic (system audio is off)"});
        stop_with_tracks_done(ipc::RecordingAction::Cancel);
        fresh_context();
    }
    EXPECT_FALSE(log_.contains("system audio unavailable"));
}

TEST_F(RecorderStart, AFailingSystemSourceRecordsTheMicWithANote) {
    opener_.system_failure = "no such source";
    auto reply = command(action(ipc::RecordingAction::Start));
    ASSERT_NE(status_of(reply), nullptr) << error_of(reply);
    auto meta = only_record();
    ASSERT_EQ(meta.tracks.size(), 1u);
    EXPECT_EQ(meta.errors, std::vector<std::string>{"System audio unavailable, recorded the mic only: no such source"});
    // The first notice still names both sources, and the second corrects it. The start itself
    // succeeds, since the microphone is enough for a recording.
    EXPECT_EQ(notices_->bodies(), (std::vector<std::string>{"Recording your mic and system audio",
                                                            "System audio unavailable, recording your mic only: no "
                                                            "such source"}));
}

// The microphone is the source a start cannot do without. Its error reaches the caller word for
// word, and neither a folder nor the recording flag is left to block the next start.
TEST_F(RecorderStart, AMicThatFailsRefusesTheStartAndLeavesNothing) {
    opener_.mic_failure = "failed to open the microphone (hw:9)";
    EXPECT_EQ(error_of(command(action(ipc::RecordingAction::Start))), "failed to open the microphone (hw:9)");
    EXPECT_TRUE(folders().empty());
    EXPECT_FALSE(ctx().meeting_recording.load());
}

// The stop gives the tracks 10 s to finish, then closes the capture of the one still writing and
// gives it 5 s more. At 15 s it gives up and marks the record Failed, with the retry command in
// the error, since the folder is kept.
TEST_F(RecorderStart, AStuckMicWriterFailsTheRecordingForARetry) {
    ASSERT_NE(status_of(command(action(ipc::RecordingAction::Start))), nullptr);
    const std::string id = only_record().id;
    auto rx = begin(action(ipc::RecordingAction::Stop));
    // Reading the time after begin() is fine: the virtual clock stands still until the test moves
    // it, so this is the instant of the stop.
    const auto t0 = clock_->now();
    ASSERT_TRUE(clock_->wait_for_sleeper(t0 + 10s));
    auto tracks = opener_.tracks();
    ASSERT_EQ(tracks.size(), 2u);
    // Only the system track reports its outcome, which leaves the microphone as the one that is
    // stuck.
    tracks[1]->writer.send(recording::TrackWriterOutcome(parlox::testing::written_track()));
    clock_->advance_to(t0 + 10s);
    ASSERT_TRUE(log_.wait_for("the mic track did not finish writing in 10 s; closing its capture"));
    EXPECT_TRUE(eventually([&] { return tracks[0]->capture.is_closed(); }));
    ASSERT_TRUE(clock_->advance_when_sleeping_until(t0 + 15s));
    const std::string text =
        "recording stopped but not transcribed: the microphone track was still being written 15 s after the stop; "
        "retry with: parlox recording retry " +
        id;
    EXPECT_EQ(error_of(finish(rx)), text);
    auto meta = only_record();
    EXPECT_EQ(meta.status, RecordingPhase::Failed);
    EXPECT_EQ(meta.error, text);
    EXPECT_EQ(notices_->bodies().back(), "Recording: " + text);
    EXPECT_FALSE(ctx().meeting_recording.load());
}

// A record the stop cannot write (here a folder stands where its temporary
// file goes) leaves nothing `recording` for good: the job is reserved and the
// record written again every 5 s until it goes through, or for 30 minutes;
// then the reservation goes and the notice gives the retry command.
TEST_F(RecorderStart, ARecordTheStopCannotWriteIsWrittenAgainUntilItGoesThrough) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> cleared_after;  // none: never
    };
    for (const Case c : {Case{"written 15 s later", 15s}, Case{"never written", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // The first case ends with a queued job and a stored record, while the checks below expect
        // just one of each.
        fresh_context();
        ASSERT_NE(status_of(command(action(ipc::RecordingAction::Start))), nullptr);
        const std::string id = only_record().id;
        // A folder in the file's place makes the open fail even for root, whom permission bits
        // would not stop. It goes in after the start, which has to write its own record first.
        const std::filesystem::path blocker = folders().front() / std::string(recording::kRecordTempFile);
        std::filesystem::create_directory(blocker);
        const std::string retry = "retry with: parlox recording retry " + id;

        auto stopped = stop_with_tracks_done();
        const std::string error = error_of(stopped);
        EXPECT_TRUE(error.starts_with("recording stopped but not transcribed yet: its record could not be written (failed "
                                      "to open " + blocker.string()))
            << error;
        EXPECT_TRUE(error.ends_with("; parlox tries to write it again; if it cannot, " + retry)) << error;
        EXPECT_FALSE(ctx().meeting_recording.load());
        // The job is only reserved here, not yet sent. Being listed already keeps a retry or
        // delete of the same recording from running while the record is still being written again.
        EXPECT_EQ(recorder().book().locked_status().queued, std::vector<std::string>{id}) << "retry and delete wait";
        ASSERT_FALSE(notices_->bodies().empty());
        EXPECT_TRUE(notices_->bodies().back().starts_with("Recording stopped, but its record could not be written: "))
            << notices_->bodies().back();

        const auto t0 = clock_->now();
        // Steps through each rewrite in turn. With the blocker never removed that is 30 minutes at
        // 5 s, or 360 tries; in the other case the loop ends at the third, 15 s after the stop.
        for (auto at = t0 + kRecordRewriteInterval; at <= t0 + kRecordRewriteLimit; at += kRecordRewriteInterval) {
            ASSERT_TRUE(clock_->wait_for_sleeper(at)) << "a rewrite every 5 s";
            // The blocker goes while the rewrite is still asleep, so the try at 15 s is the first
            // to find the path free. Removing it after the advance would race with that try.
            if (c.cleared_after && at == t0 + *c.cleared_after) std::filesystem::remove(blocker);
            clock_->advance_to(at);
            if (c.cleared_after && at >= t0 + *c.cleared_after) break;
        }
        if (c.cleared_after) {
            ASSERT_TRUE(eventually([&] { return only_record().status == RecordingPhase::Processing; }));
            const auto meta = only_record();
            EXPECT_EQ(meta.end_reason, recording::RecordingEndReason::Stopped);
            EXPECT_TRUE(meta.ended_at);
            EXPECT_EQ(meta.tracks[0].samples, 16000u);
            EXPECT_TRUE(eventually([&] { return notices_->bodies().back() == "Recording saved. Transcribing..."; }));
            EXPECT_TRUE(log_.wait_for("recording " + id + ": its record is written, 15 s after the stop; queued for "
                                      "transcription"));
            // The list looks the same as it did while the job was only reserved; the Processing
            // status and the log line are what show that it has moved on.
            EXPECT_EQ(recorder().book().locked_status().queued, std::vector<std::string>{id}) << "sent to the worker";
        } else {
            ASSERT_TRUE(eventually([&] { return recorder().book().locked_status().queued.empty(); }));
            // No later write went through, so the record on disk is still the one from the start.
            EXPECT_EQ(only_record().status, RecordingPhase::Recording) << "left to retry and recovery";
            // The notice may come up a moment after the reservation is gone, so it is polled for.
            EXPECT_TRUE(eventually([&] {
                const auto last = notices_->bodies().back();
                return last.starts_with("Recording: the record of recording " + id + " could not be written for 30 minutes") &&
                       last.ends_with("; free some disk space, then " + retry);
            })) << notices_->bodies().back();
        }
    }
}

// No track ever finishes here. A cancel waits through the same limits as a stop, but running out
// of them is no error: the files are to be deleted anyway, so the reply is an idle status.
TEST_F(RecorderStart, CancelRemovesTheFolderEvenWhenTheTracksHang) {
    ASSERT_NE(status_of(command(action(ipc::RecordingAction::Start))), nullptr);
    auto rx = begin(action(ipc::RecordingAction::Cancel));
    const auto t0 = clock_->now();
    ASSERT_TRUE(clock_->advance_when_sleeping_until(t0 + 10s));
    ASSERT_TRUE(clock_->advance_when_sleeping_until(t0 + 15s));
    // The system track's close limit runs from when its own wait ended.
    ASSERT_TRUE(clock_->advance_when_sleeping_until(t0 + 20s));
    auto reply = finish(rx);
    ASSERT_NE(status_of(reply), nullptr) << error_of(reply);
    EXPECT_EQ(status_of(reply)->phase, ipc::RecordingPhase::Idle);
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(notices_->bodies().back(), "Recording cancelled and deleted");
}

TEST_F(RecorderStart, TheStartStopsAnAgentReplyBeingSpoken) {
    auto reading = std::make_shared<ReadAloudHandle>();
    {
        // The agent side says the reply: its notice is the one playing.
        AgentSetup setup;
        config::ResolvedAgent coder;
        coder.name = "coder";
        setup.agents.push_back(coder);
        setup.speak_replies = true;
        ctx().agents = std::make_shared<AgentContext>(rt_.executor(), rt_.blocking(), std::move(setup));
        ctx().agents->link_session_lock(state_);
        ctx().agents->notices().set_playing(Notice{.agent = "coder", .text = "All tests pass."});
        // The guard ends with this block, before the command below, because the start has to take
        // the same lock to set the state back to Idle.
        auto locked = state_->try_lock();
        ASSERT_TRUE(locked);
        (*locked)->state = ActivityState::Speaking;
        (*locked)->read_aloud = reading;
        (*locked)->read_aloud_kind = kReadAloudAgentReply;
    }
    ASSERT_NE(status_of(command(action(ipc::RecordingAction::Start))), nullptr);
    // Nothing is really playing in this test, so the raised flag is the sign that the reader was
    // told to stop.
    EXPECT_TRUE(reading->stop.load());
    EXPECT_EQ(ctx().speech_hold.get(), 0u);
    // Said again once the recording has ended.
    EXPECT_EQ(ctx().agents->notices().next_notice()->text, "All tests pass.");
    // Getting the lock at once also shows that the start did not keep it.
    auto locked = state_->try_lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)->state, ActivityState::Idle);
}

TEST_F(RecorderStart, BadOptionsAreRefusedForEveryAction) {
    struct Case {
        ipc::RecordingOptions options;
        std::string message;
    };
    std::vector<Case> cases;
    // The cases sit just past their limits: 21 speakers where 20 are allowed, 65 characters where
    // 64 are. Participants are compared trimmed and without regard to case, so "Ann" and " ann "
    // clash, and the message quotes the trimmed form.
    cases.push_back({.options = {.num_speakers = 21}, .message = "num_speakers is 21: use 0 (let the sidecar decide) to 20"});
    cases.push_back({.options = {.others = std::string(65, 'x')},
                     .message = "the others label is 65 characters long: use at most 64"});
    cases.push_back({.options = {.participants = std::vector<std::string>{"Ann", " ann "}},
                     .message = "participants: \"ann\" is listed twice"});
    for (const auto& c : cases) {
        // Walks the actions by number up to Delete, so an action added after Delete would not be
        // tried.
        for (int a = 0; a <= static_cast<int>(ipc::RecordingAction::Delete); ++a) {
            auto cmd = action(static_cast<ipc::RecordingAction>(a));
            cmd.options = c.options;
            // No recording has this id and none is running, yet the message is about the options
            // in every case: they are checked before the action looks at either.
            cmd.id = "x";
            SCOPED_TRACE(std::string(ipc::wire_name(cmd.action)) + ": " + c.message);
            EXPECT_EQ(error_of(command(cmd)), c.message);
        }
    }
    EXPECT_TRUE(folders().empty());
}

// ---- the disk watcher ----

class DiskWatch : public RecorderFixture {
protected:
    void start(std::uint32_t max_minutes) {
        config_.recording->max_duration_minutes = max_minutes;
        auto reply = command(action(ipc::RecordingAction::Start));
        ASSERT_NE(status_of(reply), nullptr) << error_of(reply);
        t0_ = clock_->now();
    }
    // Lets the stop the watcher asked for end, and gives the record's reason.
    std::optional<recording::RecordingEndReason> stopped_reason() {
        if (!clock_->wait_for_sleeper(clock_->now() + 10s)) return std::nullopt;
        opener_.finish_all();
        std::optional<recording::RecordingEndReason> reason;
        eventually([&] {
            auto m = recording::load_meta(folders().front());
            if (m && m->status == RecordingPhase::Processing) reason = m->end_reason;
            return reason.has_value();
        });
        return reason;
    }
    RecorderTime t0_;
};

TEST_F(DiskWatch, WarnsOnceWhenTheDiskFillsUp) {
    free_.answer = [this](RecorderTime now) {
        // There is ample space for the first 20 minutes, then 183 MB, which the watcher reports as
        // about 25 minutes.
        return Result<std::uint64_t>(now < clock_->start() + 20min ? 1'000'000'000'000ull : 183'000'000ull);
    };
    start(180);
    // The watcher sleeps a minute at a time, so the clock goes minute by minute too. The ticks
    // from 20 to 30 all find the low figure, 11 in a row, and still there is one warning.
    for (int minute = 1; minute <= 30; ++minute) {
        ASSERT_TRUE(clock_->advance_when_sleeping_until(t0_ + std::chrono::minutes(minute))) << minute;
    }
    // Once the watcher sleeps until minute 31 it is done with minute 30, so the count below cannot
    // miss a late line.
    ASSERT_TRUE(clock_->wait_for_sleeper(t0_ + 31min));
    EXPECT_EQ(log_.count("the disk is filling up, about 25 minutes left"), 1u);
    EXPECT_EQ(notices_->bodies().back(),
              "Recording: the disk is filling up, room for about 25 more minutes. It stops by itself before the disk "
              "is full.");
}

TEST_F(DiskWatch, StopsWhenTheDiskIsNearlyFull) {
    start(180);
    // Set after the start, which would itself refuse with 11 MB free.
    free_.answer = [](RecorderTime) { return Result<std::uint64_t>(11'000'000); };
    ASSERT_TRUE(clock_->advance_when_sleeping_until(t0_ + 1min));
    EXPECT_EQ(stopped_reason(), recording::RecordingEndReason::DiskFull);
    EXPECT_TRUE(log_.contains("only 11 MB free on the disk, stopping"));
    EXPECT_EQ(notices_->wait_for(2, 10s).back(), "Recording stopped: the disk is almost full. Transcribing...");
}

TEST_F(DiskWatch, AOneMinuteLimitStopsWithoutReadingTheFreeSpace) {
    // A limit of 0 is run as one of 1: both stop at the first minute.
    for (const std::uint32_t limit : {0u, 1u}) {
        SCOPED_TRACE(limit);
        start(limit);
        // The start has made its own query by now. An unchanged count afterwards shows that the
        // limit is checked before the disk, so a slow query cannot hold up the stop.
        const int probes = free_.calls.load();
        ASSERT_TRUE(clock_->advance_when_sleeping_until(t0_ + 1min));
        EXPECT_EQ(stopped_reason(), recording::RecordingEndReason::MaxDuration);
        EXPECT_EQ(free_.calls.load(), probes);
        EXPECT_TRUE(log_.contains("reached the 1 minute limit, stopping"));
        EXPECT_EQ(notices_->wait_for(2, 10s).back(), "Recording stopped at the " + std::to_string(limit) +
                                                 " minute limit. Transcribing...");
        fresh_context();
    }
}

TEST_F(DiskWatch, AHangingQueryWarnsOnceAndTheLimitStillHolds) {
    start(3);
    // Hangs only from here on, so the start's own check has already been answered.
    free_.hang = true;
    // Every instant the watcher sleeps until, up to its stop.
    while (!log_.contains("reached the 3 minute limit")) {
        auto next = clock_->next_sleeper();
        ASSERT_TRUE(next);
        // The limit may have been logged while next_sleeper() waited. The sleeper found is then
        // the stop's own, beyond the 3 minutes, and the clock must not move on to it.
        if (log_.contains("reached the 3 minute limit")) break;
        ASSERT_LE(*next, t0_ + 3min);
        clock_->advance_to(*next);
    }
    EXPECT_EQ(stopped_reason(), recording::RecordingEndReason::MaxDuration);
    // The hanging query is left open and no second one is sent while it is, so stuck calls do not
    // pile up minute after minute.
    EXPECT_EQ(log_.count("takes over 5 s; skipping the disk checks until it answers"), 1u);
    EXPECT_EQ(free_.calls.load(), 2);  // the start's and the watcher's one
}

// ---- the track watchers ----

class TrackWatchers : public RecorderFixture {};

TEST_F(TrackWatchers, ReportATrackThatEndsBeforeTheStop) {
    struct Case {
        TrackChannel kind;
        recording::TrackWriterOutcome outcome;
        bool stopping;
        std::string notice;  // empty: none
        std::string log;
    };
    std::vector<Case> cases;
    // The errno sits in the cause, not in the outer error, and still selects the disk-full notice;
    // the log line gives the outer message.
    cases.push_back({TrackChannel::Mic, std::unexpected(Error("failed to write").with_cause(Error::from_errno("write", ENOSPC))),
                     false, "Recording: the disk is full, the microphone is no longer being saved",
                     "recording r1: the microphone track stopped early: failed to write"});
    // A track that ends without an error before the stop counts as early too, since audio is
    // missing from then on.
    cases.push_back({TrackChannel::System, recording::TrackWriterOutcome(parlox::testing::written_track()), false,
                     "Recording: system audio stopped delivering audio",
                     "recording r1: the system audio stopped delivering audio before the recording was stopped"});
    cases.push_back({TrackChannel::Mic, std::unexpected(Error("capture failed")), false,
                     "Recording: microphone stopped delivering audio", "the microphone track stopped early"});
    // The same outcome once the stop has begun is the normal end, and passes without a notice or a
    // log line.
    cases.push_back({TrackChannel::Mic, recording::TrackWriterOutcome(parlox::testing::written_track()), true, "", ""});
    ctx();
    for (auto& c : cases) {
        SCOPED_TRACE(c.notice);
        parlox::testing::FakeNotifier notifier;
        auto [tx, rx] = runtime::make_oneshot<recording::TrackWriterOutcome>();
        TrackWatch w{"r1", std::move(rx), std::make_shared<std::atomic<bool>>(c.stopping),
                     std::make_shared<std::atomic<bool>>(false), c.kind, true};
        // The flag is shared, and this copy is taken before w is moved into the watch, so it can
        // still be read afterwards.
        auto ended_early = w.ended_early;
        // The outcome is sent before the watch runs, so block_on() returns without the clock
        // having to move.
        tx.send(c.outcome);
        const std::size_t lines = log_.lines().size();
        auto result = rt_.block_on(track_watch(std::move(w), &notifier));
        EXPECT_EQ(result.has_value(), c.outcome.has_value());
        EXPECT_EQ(ended_early->load(), !c.stopping);
        EXPECT_EQ(notifier.bodies(), c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
        if (c.log.empty()) {
            EXPECT_EQ(log_.lines().size(), lines);
        } else {
            EXPECT_TRUE(log_.contains(c.log));
        }
    }
}

// The test is on the errno values along the chain of causes, with a used-up quota counted like a
// full disk. Text alone does not count, so code that wraps a write error has to keep it as the
// cause for the disk-full notice to appear.
TEST(DiskFull, IsFoundAnywhereInTheChain) {
    EXPECT_TRUE(is_disk_full(Error::from_errno("write", ENOSPC)));
    EXPECT_TRUE(is_disk_full(Error("outer").with_cause(Error::from_errno("write", EDQUOT))));
    EXPECT_FALSE(is_disk_full(Error("outer").with_cause(Error::from_errno("write", EIO))));
    EXPECT_FALSE(is_disk_full(Error("no space left on device")));
}

}  // namespace
}  // namespace parlox::daemon::testing
