/*
 * Puts recordings on disk in a chosen state and runs the processing worker or the recorder's
 * shutdown over them. Tests write a recording with store(), alter its record with change(), and
 * hand jobs over with queue(). The worker talks to a fake back end that the test also holds, so
 * its calls can be steered from outside.
 */
#pragma once

// Stored recordings made to order for the recovery, shutdown and network-wait
// tests, over the recorder fixture's context and virtual clock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/recording/worker.hpp"
#include "recorder_fixture.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/eventually.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/tone_track.hpp"

namespace parlox::daemon::testing {

class LifecycleFixture : public RecorderFixture {
protected:
    LifecycleFixture() {
        config_.general.backend = "openai";
        config_.general.language = "en";
        config_.audio.vad = "rms";
    }

    recording::Time wall_now() const { return recording::Time::local(clock_->wall_now()); }

    // The worker on the fake back end, or on `seams` when given.
    void start_worker(std::optional<WorkerSeams> given = std::nullopt) {
        // Called first so that ctx_ is set before the next line uses it.
        ctx();
        ctx_->backend = backend_;
        WorkerSeams seams;
        if (given) {
            seams = std::move(*given);
        } else {
            seams.make_backend = [this](std::string_view, const config::Config&) {
                return std::shared_ptr<const transcription::TranscriptionBackend>(backend_);
            };
            // Returns at once, so retries do not wait for the clock. Seams passed in keep their
            // own wait.
            seams.retry_sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
        }
        // Set after the choice above, so it replaces the value in seams passed in as well.
        seams.account_comment = [] { return std::optional<std::string>("Ann Lee"); };
        start_processing_worker(ctx_, std::move(seams));
    }

    using Track = StoredTrack;
    static std::vector<Track> one_mic_track() {
        return {{recording::TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000)}};
    }
    std::filesystem::path store(recording::RecordingPhase status, const std::vector<Track>& tracks,
                                const std::string& title, std::chrono::seconds age = std::chrono::seconds(0)) {
        return stored(status, tracks, title, age);
    }
    template <typename F>
    void change(const std::filesystem::path& folder, F&& f) {
        recording::RecordingMeta meta = load(folder);
        f(meta);
        ASSERT_TRUE(recording::save_meta(folder, meta));
    }
    void queue(const ProcessingJob& job) {
        // A job has to be reserved before it is sent; the recorder keeps the two steps apart while
        // a record cannot be written.
        ASSERT_TRUE(recorder().book().reserve_job(job));
        ASSERT_TRUE(recorder().book().send_job(job));
    }
    // The recorder's shutdown, as the daemon's stop runs it, on the loop.
    runtime::OneShotReceiver<bool> begin_stop() {
        auto [tx, rx] = runtime::make_oneshot<bool>();
        // The coroutine takes what it needs as parameters, which live in its frame. Captures would
        // die with the lambda when this method returns, while the task still runs.
        auto body = [](Recorder& r, runtime::OneShotSender<bool> done) -> runtime::Task<void> {
            auto stopping = r.stop(std::chrono::steady_clock::now() + 20s);
            co_await std::move(stopping);
            done.send(true);
        };
        runtime::spawn_task(rt_.executor(), "stop", body(recorder(), std::move(tx)));
        // A structured binding is not moved implicitly on return, so the move is spelled out.
        return std::move(rx);
    }
    static bool ended(runtime::OneShotReceiver<bool>& rx) { return rx.recv_for(20s).has_value(); }

    std::shared_ptr<parlox::testing::FakeTranscriptionBackend> backend_ =
        std::make_shared<parlox::testing::FakeTranscriptionBackend>();
};

}  // namespace parlox::daemon::testing
