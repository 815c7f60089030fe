// The network wait in process, on virtual time: a transcription that cannot
// reach its service waits instead of failing, the minute timer tries it again
// 10 minutes after its last try, and the wait ends after 24 hours or 144
// automatic attempts.
#include "daemon/recording/network_wait.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "recording_lifecycle_fixture.hpp"
#include "support/raw_http_server.hpp"
#include "transcription/factory.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using recording::NetworkWait;
using recording::RecordingMeta;
using recording::RecordingPhase;
using recording::Time;

// Moves only the `time` member of a copy, so the rest stays equal to `base` when whole values are
// compared. `later` may be negative to reach into the past.
Time at(const Time& base, std::chrono::seconds later) {
    Time t = base;
    t.time += later;
    return t;
}

// The decision is checked as a table, without a store or a daemon: a record with just its wait, a
// moment after `since`, and whether the try is forced.
TEST(NetworkGiveUp, DecidesByTheWaitsAgeItsAttemptsAndTheLastTry) {
    const Time since = Time::local(std::chrono::system_clock::now());
    using K = RetryDecision::Kind;
    struct Case {
        const char* name;
        std::optional<NetworkWait> wait;
        std::chrono::seconds now;  // after `since`
        bool force;
        K kind;
        std::string message;
    };
    const std::string by_time = "gave up waiting for the network 24 hours after its first failed try";
    // Both limits include their border: 86400 s and 144 attempts give up, 86399 s and 143 do not.
    // The pause counts from the last try, so 1599 - 1000 = 599 s is too early and 600 s is due. A
    // last try in the future has a negative age and is not due until 600 s past it. Forcing skips
    // the pause but neither limit, and the message tells the actual count, such as 150.
    const std::vector<Case> cases = {
        {"no wait", std::nullopt, 0s, false, K::RetryNow, ""},
        {"599 s after the last try", NetworkWait{since, 3, at(since, 1000s)}, 1599s, false, K::NotDue, ""},
        {"600 s after the last try", NetworkWait{since, 3, at(since, 1000s)}, 1600s, false, K::RetryNow, ""},
        {"a last try in the future", NetworkWait{since, 3, at(since, 5000s)}, 1000s, false, K::NotDue, ""},
        {"600 s past a future last try", NetworkWait{since, 3, at(since, 5000s)}, 5600s, false, K::RetryNow, ""},
        {"forced a minute after the last try", NetworkWait{since, 3, at(since, 100s)}, 160s, true, K::RetryNow, ""},
        {"just before 24 hours", NetworkWait{since, 3, since}, 86399s, false, K::RetryNow, ""},
        {"at 24 hours", NetworkWait{since, 3, since}, 86400s, false, K::GiveUp, by_time},
        {"forced after 25 hours", NetworkWait{since, 3, at(since, 90000s)}, 90060s, true, K::GiveUp, by_time},
        {"143 attempts", NetworkWait{since, 143, since}, 3600s, false, K::RetryNow, ""},
        {"144 attempts", NetworkWait{since, 144, since}, 3600s, false, K::GiveUp,
         "gave up waiting for the network after 144 automatic attempts"},
        {"144 attempts forced", NetworkWait{since, 150, since}, 60s, true, K::GiveUp,
         "gave up waiting for the network after 150 automatic attempts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMeta meta;
        meta.network_wait = c.wait;
        const RetryDecision d = network_give_up(meta, at(since, c.now), c.force);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.message, c.message);
    }
}

// Shared helpers for waiting recordings. They keep two places apart: `waiting` writes the record
// on disk, while `waiting_ids` and `queued` read the recorder's book in memory. A test that needs
// both enters the recording in the book itself.
class NetworkWaitFixture : public LifecycleFixture {
protected:
    std::string id_of(const fs::path& f) const { return f.filename().string(); }
    // Stores the recording and then puts the wait and the last error into its record. The error
    // matters later, because giving up adds it to the end of its own message.
    fs::path waiting(std::string title, NetworkWait wait, std::string error = "could not reach the service") {
        const fs::path folder = store(RecordingPhase::Waiting, one_mic_track(), std::move(title));
        change(folder, [&](RecordingMeta& m) {
            m.network_wait = wait;
            m.error = error;
        });
        return folder;
    }
    // ctx() is called first because the next line uses ctx_ directly. The pass has ended when this
    // returns, so its effects can be checked at once.
    void pass(bool force = false) {
        ctx();
        rt_.block_on(network_retry(wall_now(), force, *ctx_));
    }
    std::vector<std::string> waiting_ids() { return recorder().book().locked_status().waiting; }
    std::vector<std::string> queued() { return recorder().book().locked_status().queued; }
};

// Runs the worker with the real HTTP back end, so a refused connection passes through the same
// retries as in use, but without real waiting.
class NetworkWaitWorker : public NetworkWaitFixture {
protected:
    // The recording back end is the ASR sidecar on a port nothing listens on;
    // its retries wait on the virtual sleeper.
    void start_offline_worker() {
        // The configuration is complete before ctx() is called and the worker starts, so both work
        // with the closed port.
        config_.recording->backend = "asr-sidecar";
        config::AsrSidecarConfig sidecar;
        sidecar.url = "http://127.0.0.1:" + std::to_string(closed_port_) + "/transcribe";
        config_.asr_sidecar = sidecar;
        ctx();
        WorkerSeams seams;
        seams.make_backend = [pool = &rt_.blocking()](std::string_view name, const config::Config& config) {
            transcription::HttpBackendDeps deps;
            deps.pool = pool;
            return transcription::create_backend(name, config, deps);
        };
        // Notes the wait and returns at once, so the retries neither take real time nor move the
        // virtual clock. The lock is needed because the worker can add waits while the test reads
        // them; nothing is awaited while it is held.
        seams.retry_sleep = [this](transcription::Wait w) -> runtime::Task<void> {
            std::lock_guard lock(m_);
            waits_.push_back(w);
            co_return;
        };
        start_worker(std::move(seams));
    }
    std::vector<transcription::Wait> waits() {
        std::lock_guard lock(m_);
        return waits_;
    }
    // A server is opened just to be given a port and is closed when the lambda returns, which
    // leaves a port number that refuses connections.
    std::uint16_t closed_port_ = [] {
        parlox::testing::RawHttpServer probe({});
        return probe.port();
    }();
    std::mutex m_;
    std::vector<transcription::Wait> waits_;
};

TEST_F(NetworkWaitWorker, ARecordingWithoutNetworkWaitsAndIsTriedAgainTenMinutesLater) {
    start_offline_worker();
    const fs::path folder = store(RecordingPhase::Processing, one_mic_track(), "offline");
    const std::string id = id_of(folder);
    // Taken before the job is queued. The virtual clock stands still until the timer part, so the
    // times in the record must equal it exactly.
    const Time first = wall_now();
    queue(job_from_meta(folder, load(folder)));
    RecordingMeta meta = wait_for(folder, RecordingPhase::Waiting);
    using namespace std::chrono_literals;
    // Four waits mean five tries, and 5 + 15 + 30 + 60 = 110 s is the total that the error names
    // below.
    EXPECT_EQ(waits(), (std::vector<transcription::Wait>{5s, 15s, 30s, 60s}));
    ASSERT_TRUE(meta.network_wait);
    EXPECT_EQ(meta.network_wait->since, first);
    EXPECT_EQ(meta.network_wait->last_attempt_at, first);
    // The wait counts automatic tries only, so the first failure leaves it at 0. The record's own
    // `attempts` is a separate count and stays 1 after the automatic try too.
    EXPECT_EQ(meta.network_wait->attempts, 0u);
    EXPECT_EQ(meta.attempts, 1u);
    ASSERT_TRUE(meta.error);
    EXPECT_NE(meta.error->find("could not reach the transcription service after 110 s of retries"), std::string::npos)
        << *meta.error;
    EXPECT_EQ(waiting_ids(), std::vector<std::string>{id});
    EXPECT_TRUE(log_.contains("recording " + id + " is waiting for the network: "));
    const std::vector<std::string> notice = {"Recording: no network. parlox tries again every 10 minutes for up to 24 "
                                             "hours; parlox recording retry " +
                                             id + " tries now"};
    EXPECT_EQ(notices_->wait_for(1, 5s), notice);

    // The timer: nine passes find it not due, the tenth queues it again.
    ASSERT_TRUE(recorder().tasks().spawn("network retry timer", network_retry_timer(ctx_)));
    for (int minute = 1; minute <= 10; ++minute) {
        // Each step first waits until the timer sleeps up to that very minute. Moving the clock
        // earlier could jump over a pass that has not yet gone to sleep.
        ASSERT_TRUE(clock_->advance_when_sleeping_until(clock_->start() + minute * kNetworkRetryTick)) << minute;
        // A new sleep proves that the pass of this minute is over, so the missing log line really
        // means "not due". After the tenth there is no such wait, as the log line itself is
        // awaited.
        if (minute < 10) {
            // The pass runs on the loop before the timer sleeps again.
            ASSERT_TRUE(clock_->wait_for_sleeper(clock_->start() + (minute + 1) * kNetworkRetryTick)) << minute;
            EXPECT_FALSE(log_.contains("trying the network again")) << minute;
        }
    }
    ASSERT_TRUE(eventually([&] { return log_.contains("recording " + id + ": trying the network again"); }));
    // The log line comes before the try has ended, and the record said Waiting before it too. Only
    // the count of 1 together with an idle recorder shows that the second failure is fully
    // written.
    ASSERT_TRUE(eventually([&] {
        auto m = recording::load_meta(folder);
        return m && m->status == RecordingPhase::Waiting && m->network_wait && m->network_wait->attempts == 1 &&
               recorder().book().locked_status().phase == ipc::RecordingPhase::Idle;
    }));
    meta = load(folder);
    EXPECT_EQ(meta.network_wait->since, first);
    // The tenth pass runs 10 x 60 = 600 s after the first failure. Only the last try moves; the
    // start of the wait stays, or the 24 hours would never run out.
    EXPECT_EQ(meta.network_wait->last_attempt_at, at(first, 600s));
    EXPECT_EQ(meta.attempts, 1u);
    EXPECT_EQ(waiting_ids(), std::vector<std::string>{id});
    // Still the one notice from before: a failed automatic try does not tell the user again.
    EXPECT_EQ(notices_->bodies(), notice);
}

// No worker is started here, so a queued job stays in the queue where the test can see it.
class NetworkRetryPass : public NetworkWaitFixture {};

TEST_F(NetworkRetryPass, GivesUpByItsRulesAndQueuesWhatIsDue) {
    const Time now = wall_now();
    // One recording for each outcome, all an hour into their wait: `due` is at both borders that
    // still allow a try (143 attempts, 600 s), `fresh` is one second early, and `worn` has used up
    // its 144 attempts.
    const fs::path due = waiting("due", NetworkWait{at(now, -3600s), 143, at(now, -600s)});
    const fs::path fresh = waiting("fresh", NetworkWait{at(now, -3600s), 2, at(now, -599s)});
    const fs::path worn = waiting("worn", NetworkWait{at(now, -3600s), 144, at(now, -700s)}, "connect: refused");
    // This pass is not forced and works from the book, so the recordings are entered there as well
    // as on disk.
    for (const fs::path& f : {due, fresh, worn}) recorder().book().put_waiting(job_from_meta(f, load(f)));
    pass();
    EXPECT_EQ(queued(), std::vector<std::string>{id_of(due)});
    EXPECT_TRUE(log_.contains("recording " + id_of(due) + ": trying the network again"));
    EXPECT_EQ(waiting_ids(), std::vector<std::string>{id_of(fresh)});
    const RecordingMeta w = load(worn);
    EXPECT_EQ(w.status, RecordingPhase::Failed);
    // The record keeps the last network error behind the reason for giving up; the notice below
    // leaves it out and names the retry command instead.
    EXPECT_EQ(w.error, "gave up waiting for the network after 144 automatic attempts: connect: refused");
    EXPECT_EQ(notices_->bodies(), std::vector<std::string>{"Recording gave up waiting for the network after 144 "
                                                           "automatic attempts. Retry with: parlox recording retry " +
                                                           id_of(worn)});
    EXPECT_EQ(load(fresh).status, RecordingPhase::Waiting);
}

TEST_F(NetworkRetryPass, ForgetsWhatIsGoneOrNoLongerWaiting) {
    const Time now = wall_now();
    // The last tries are 900 s old, so both would be due. Only the missing folder and the changed
    // status can keep them out of the queue.
    const fs::path gone = waiting("gone", NetworkWait{now, 0, at(now, -900s)});
    const fs::path mended = waiting("mended", NetworkWait{now, 0, at(now, -900s)});
    for (const fs::path& f : {gone, mended}) recorder().book().put_waiting(job_from_meta(f, load(f)));
    fs::remove_all(gone);
    // Changes the record on disk while the book still lists the recording as waiting, so the pass
    // has to read the record again before it acts.
    change(mended, [](RecordingMeta& m) {
        m.status = RecordingPhase::Done;
        m.network_wait.reset();
    });
    // Lines logged while the recordings were set up are left out of the count.
    const std::size_t before = log_.lines().size();
    pass();
    EXPECT_TRUE(waiting_ids().empty());
    EXPECT_TRUE(queued().empty());
    const auto lines = log_.lines();
    std::vector<std::string> said(lines.begin() + std::ptrdiff_t(before), lines.end());
    std::erase_if(said, [&](const std::string& l) {
        return l.find(id_of(gone)) == std::string::npos && l.find(id_of(mended)) == std::string::npos;
    });
    // One line for both: the missing folder is noted at debug level, and the finished recording is
    // dropped without a word.
    ASSERT_EQ(said.size(), 1u) << log_.joined_messages();
    EXPECT_NE(said[0].find("DEBUG"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("recording " + id_of(gone) + " is gone; not trying it again"), std::string::npos);
}

TEST_F(NetworkRetryPass, TheForcedPassTriesTheStoreAtOnceOrGivesUpAfterADay) {
    const Time now = wall_now();
    // Neither recording is put in the book, so the forced pass must find them in the store. A last
    // try 60 s ago would be too early for the timer but does not hold back a forced pass; 90000 s
    // is 25 hours, past the limit even when forced.
    const fs::path recent = waiting("recent", NetworkWait{at(now, -3600s), 5, at(now, -60s)});
    const fs::path old = waiting("old", NetworkWait{at(now, -90000s), 5, at(now, -60s)}, "no route to host");
    pass(true);
    EXPECT_EQ(queued(), std::vector<std::string>{id_of(recent)});
    const RecordingMeta o = load(old);
    EXPECT_EQ(o.status, RecordingPhase::Failed);
    EXPECT_EQ(o.error, "gave up waiting for the network 24 hours after its first failed try: no route to host");
    EXPECT_EQ(notices_->bodies(),
              std::vector<std::string>{"Recording gave up waiting for the network 24 hours after its first failed "
                                       "try. Retry with: parlox recording retry " +
                                       id_of(old)});
    EXPECT_TRUE(log_.contains("recording " + id_of(old) + ": gave up waiting for the network 24 hours"));
}

// Calls mark_waiting directly on a folder, once for a new wait and once for a wait that is already
// under way.
TEST(MarkWaiting, ASecondFailureKeepsTheWaitsStartAndCount) {
    parlox::testing::TempDir tmp;
    const Time started = Time::local(std::chrono::system_clock::now());
    auto created = recording::create_recording_dir(tmp.path(), started, std::string("again"));
    ASSERT_TRUE(created);
    RecordingMeta meta = recording::started_recording_meta(created->id, "again", started);
    meta.status = RecordingPhase::Processing;
    ASSERT_TRUE(recording::save_meta(created->folder, meta));
    auto first = mark_waiting(created->folder, "offline", started);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_TRUE(first->newly_waiting);
    EXPECT_EQ(first->meta.status, RecordingPhase::Waiting);
    EXPECT_EQ(first->meta.network_wait, (NetworkWait{started, 0, started}));
    // Plays the part of an automatic try: the record goes back to Processing with its wait kept
    // and the count raised to 3. The wait left in the record is what makes the next failure a
    // continued one.
    ASSERT_TRUE(recording::save_meta(created->folder, [&] {
        RecordingMeta m = first->meta;
        m.status = RecordingPhase::Processing;
        m.network_wait->attempts = 3;
        return m;
    }()));
    auto second = mark_waiting(created->folder, "still offline", at(started, 600s));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->newly_waiting);
    // Only the last try and the error are new. mark_waiting does not raise the count itself, so a
    // failed try is not counted twice.
    EXPECT_EQ(second->meta.network_wait, (NetworkWait{started, 3, at(started, 600s)}));
    EXPECT_EQ(second->meta.error, "still offline");
    // A folder that does not exist gives an error result.
    EXPECT_FALSE(mark_waiting(tmp.path() / "missing", "x", started));
}

}  // namespace
}  // namespace parlox::daemon::testing
