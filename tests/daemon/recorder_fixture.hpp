/*
 * Gives recorder tests a daemon context built on demand from config_, with a hand-moved clock,
 * fake free space, fake tracks and a fake notifier in place of the real ones. Commands go through
 * the real handle_recording_command on the runtime: begin() starts one and hands back a receiver,
 * finish() waits for its reply, command() does both. A test sets config_ before its first ctx() or
 * recorder(), or calls fresh_context() to start over with an empty store. stored() puts records
 * straight on disk, and wait_for() watches disk and recorder until the processing of one has
 * settled.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "daemon/agent/context.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/recording_command.hpp"
#include "recording/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/env_map.hpp"
#include "support/eventually.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_recorder_seams.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"

namespace parlox::daemon::testing {

using namespace std::chrono_literals;

// A daemon context with a recorder on the fakes: time moves when the test
// says, tracks end when the test says.
class RecorderFixture : public ::testing::Test {
protected:
    // finish() blocks the test thread until a command replies, so the runtime needs a thread of
    // its own to run that command meanwhile.
    RecorderFixture() : rt_({.blocking_threads = 6, .own_thread = true}) {
        config_.recording.emplace();
        config_.recording->dir = root().string();
    }
    // This body runs before the members are destroyed, so the recorder and the agents stop while
    // the runtime, the clock and the fakes they use still exist.
    ~RecorderFixture() override {
        free_.release();
        fresh_context();
    }

    // The next ctx() builds a new context (from config_) on an empty store.
    void fresh_context() {
        // The order matters: end the tracks, stop the recorder, destroy it, stop the agents, then
        // let the context go. Without a context there is nothing to stop and just the store is
        // emptied.
        if (ctx_) {
            // Tracks end when the test says, so they are ended here first; the recorder's stop
            // would otherwise meet writers that nothing else finishes.
            opener_.finish_all();
            rt_.block_on(ctx_->recorder->stop(std::chrono::steady_clock::now() + 5s));
            ctx_->recorder.reset();
            if (ctx_->agents) rt_.block_on(ctx_->agents->stop(std::chrono::steady_clock::now() + 5s));
            ctx_.reset();
            notices_ = nullptr;
        }
        // The error_code overload keeps a failed removal from throwing, which in the destructor
        // would end the process.
        std::error_code ec;
        std::filesystem::remove_all(root(), ec);
    }

    std::filesystem::path root() const { return tmp_ / "recordings"; }

    // Builds the context on the first call and returns the same one until fresh_context(). Until
    // then notices_ is null.
    DaemonContext& ctx() {
        if (!ctx_) {
            ctx_ = std::make_shared<DaemonContext>(config_, std::nullopt, std::nullopt, 1234, rt_.executor(),
                                                   rt_.blocking());
            // Both variables point into the temporary folder, so paths derived from them stay out
            // of the real home.
            ctx_->env = parlox::testing::env_of({{"XDG_DATA_HOME", (tmp_ / "data").string()},
                                                 {"HOME", (tmp_ / "home").string()}});
            auto notifier = std::make_unique<parlox::testing::FakeNotifier>();
            // The plain pointer is taken before the move, since the context owns the notifier from
            // then on.
            notices_ = notifier.get();
            ctx_->notifier = std::move(notifier);
            RecorderSeams seams{
                .free_space_probe = free_.probe(clock_),
                .find_system_source =
                    [real = system_source_lookup(nullptr)](const SystemSourceChoice& c) {
                        // The default source is answered with a made-up monitor, so no sound
                        // server is needed. Other choices go to the real lookup.
                        if (c.kind == SystemSourceChoice::Kind::Default) {
                            return recording::SystemSource::device("fake.monitor", true);
                        }
                        return real(c);
                    },
                .open_tracks = opener_.opener(),
                .clock = clock_,
            };
            ctx_->recorder = std::make_unique<Recorder>(rt_.executor(), rt_.blocking(), std::move(seams));
        }
        return *ctx_;
    }
    Recorder& recorder() { return *ctx().recorder; }

    runtime::OneShotReceiver<ipc::Response> begin(ipc::cmd::Recording c) {
        // Called for its side effect: ctx_ is passed to the task below and would be null if no
        // context had been built yet.
        ctx();
        auto [tx, rx] = runtime::make_oneshot<ipc::Response>();
        // The lambda captures nothing on purpose: the coroutine outlives it, and captures would go
        // with the lambda while parameters live in the coroutine's own frame.
        auto body = [](SharedState s, SharedContext x, ipc::cmd::Recording cmd,
                       runtime::OneShotSender<ipc::Response> out) -> runtime::Task<void> {
            auto handling = handle_recording_command(std::move(s), std::move(x), std::move(cmd));
            auto reply = co_await std::move(handling);
            out.send(std::move(reply));
        };
        runtime::spawn_task(rt_.executor(), "command", body(state_, ctx_, std::move(c), std::move(tx)));
        return std::move(rx);
    }
    static ipc::Response finish(runtime::OneShotReceiver<ipc::Response>& rx) {
        // The wait is in real time, not on the fake clock. A command that stays silent for 20 s
        // turns into an error reply, so the test fails on its text rather than hanging.
        auto r = rx.recv_for(20s);
        if (!r) return ipc::error_reply("<no reply>");
        return std::move(*r);
    }
    ipc::Response command(ipc::cmd::Recording c) {
        auto rx = begin(std::move(c));
        return finish(rx);
    }
    static ipc::cmd::Recording action(ipc::RecordingAction a) {
        ipc::cmd::Recording c;
        c.action = a;
        return c;
    }
    // A stop or cancel whose writers end once the stopper waits for them.
    ipc::Response stop_with_tracks_done(ipc::RecordingAction a = ipc::RecordingAction::Stop) {
        auto rx = begin(action(a));
        EXPECT_TRUE(clock_->wait_for_sleeper(clock_->now() + 10s));
        // This has to come before finish(), which blocks this thread: the other way round the
        // tracks would still be open while it waits.
        opener_.finish_all();
        return finish(rx);
    }

    // A missing store gives an empty list. The order is whatever the directory yields, so sort
    // before comparing more than one entry.
    std::vector<std::filesystem::path> folders() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root(), ec)) out.push_back(e.path());
        return out;
    }
    recording::RecordingMeta only_record() {
        auto f = folders();
        // EXPECT, because ASSERT cannot be used in a function that returns a value; on failure the
        // caller gets a default record and goes on.
        EXPECT_EQ(f.size(), 1u);
        if (f.empty()) return {};
        auto meta = recording::load_meta(f.front());
        EXPECT_TRUE(meta) << meta.error().full_text();
        return meta ? *meta : recording::RecordingMeta{};
    }

    struct StoredTrack {
        recording::TrackChannel kind = recording::TrackChannel::Mic;
        std::optional<std::vector<std::int16_t>> samples;  // none: no file
        std::int64_t offset_ms = 0;
    };
    // A record in `status` with its tracks written, started `age` before the
    // clock's wall time.
    std::filesystem::path stored(recording::RecordingPhase status, const std::vector<StoredTrack>& tracks,
                                 const std::string& title, std::chrono::seconds age = std::chrono::seconds(0)) {
        const auto started = recording::Time::local(clock_->wall_now() - age);
        auto created = recording::create_recording_dir(root(), started, title);
        EXPECT_TRUE(created) << created.error().full_text();
        if (!created) return {};
        recording::RecordingMeta meta = recording::started_recording_meta(created->id, title, started);
        meta.status = status;
        // A record still in Recording gets no end, as if its daemon had gone away in the middle;
        // the others end the moment they start.
        if (status != recording::RecordingPhase::Recording) meta.ended_at = started;
        for (const StoredTrack& t : tracks) {
            recording::TrackMeta m;
            m.kind = t.kind;
            // The file name follows from the kind alone, so two tracks of the same kind in one
            // record would share a file.
            m.file = t.kind == recording::TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
            m.offset_ms = t.offset_ms;
            // Without samples the track is still listed in the record, but its file does not
            // exist. An empty vector is different: it does write a file.
            if (t.samples) {
                m.samples = t.samples->size();
                parlox::testing::write_track_file(created->folder / m.file, *t.samples);
            }
            meta.tracks.push_back(m);
        }
        EXPECT_TRUE(recording::save_meta(created->folder, meta));
        return created->folder;
    }
    recording::RecordingMeta load(const std::filesystem::path& folder) {
        auto m = recording::load_meta(folder);
        EXPECT_TRUE(m) << m.error().full_text();
        return m ? *m : recording::RecordingMeta{};
    }
    // The record in `phase` with the worker idle again.
    recording::RecordingMeta wait_for(const std::filesystem::path& folder, recording::RecordingPhase phase) {
        recording::RecordingMeta meta;
        const bool reached = parlox::testing::eventually(
            [&] {
                // Both conditions must hold in the same poll: the phase saved on disk and a
                // recorder that is not processing. meta keeps the last record that could be read,
                // for the failure message and the return value.
                auto m = recording::load_meta(folder);
                if (m) meta = *m;
                return m && m->status == phase &&
                       recorder().book().locked_status().phase != ipc::RecordingPhase::Processing;
            },
            30s);
        EXPECT_TRUE(reached) << "status " << recording::wire_name(meta.status) << "\n" << log_.joined_messages();
        return meta;
    }

    // Members are destroyed in reverse order, so the log and the temporary folder outlive the
    // runtime, and the runtime outlives the context built on it.
    parlox::testing::LogCapture log_;
    parlox::testing::TempDir tmp_;
    runtime::Runtime rt_;
    config::Config config_;
    std::shared_ptr<parlox::testing::ManualRecorderClock> clock_ = std::make_shared<parlox::testing::ManualRecorderClock>();
    parlox::testing::FakeFreeSpace free_;
    parlox::testing::FakeTrackOpener opener_;
    SharedContext ctx_;
    SharedState state_ = make_shared_state();
    // Borrowed from ctx_'s notifier; valid from the first ctx() until fresh_context().
    parlox::testing::FakeNotifier* notices_ = nullptr;
};

// Another kind of reply gives a fixed text instead of throwing, so a comparison with the expected
// message fails readably.
inline std::string error_of(const ipc::Response& r) {
    const auto* e = std::get_if<ipc::reply::Error>(&r);
    return e ? e->message : "<not an error reply>";
}
// The pointer leads into `r`, so keep the reply in a variable while using it; null for other
// replies.
inline const ipc::RecordingStatus* status_of(const ipc::Response& r) {
    const auto* s = std::get_if<ipc::reply::Recording>(&r);
    return s ? &s->recording : nullptr;
}

}  // namespace parlox::daemon::testing
