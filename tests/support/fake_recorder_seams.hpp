#pragma once

// The recorder's seams for in-process tests: a clock the test moves, a
// free-space probe that answers or hangs, a system-source lookup and a track
// opener whose writers end when the test says.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/recording/recorder.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace parlox::testing {

// Time moves only when the test advances it; sleepers wake as it passes
// their instant.
class ManualRecorderClock final : public daemon::RecorderClock {
public:
    ManualRecorderClock();
    daemon::RecorderTime now() const override;
    runtime::Task<void> sleep_until(daemon::RecorderTime t) override;
    // The real wall time at construction, moved on as `now` is.
    std::chrono::system_clock::time_point wall_now() const override;

    void advance_to(daemon::RecorderTime t);
    // Waits (in real time, up to 10 s) until a task sleeps until `t`; false
    // when none did.
    bool wait_for_sleeper(daemon::RecorderTime t) const;
    // wait_for_sleeper, then advance_to.
    bool advance_when_sleeping_until(daemon::RecorderTime t);
    // The earliest instant a task sleeps until, waiting up to 10 s for one.
    std::optional<daemon::RecorderTime> next_sleeper() const;
    daemon::RecorderTime start() const { return start_; }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    daemon::RecorderTime start_;
    daemon::RecorderTime now_;
    std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
    std::multiset<daemon::RecorderTime> sleepers_;
    runtime::Watch<std::uint64_t> ticks_{0};
};

// Answers with `free` (a function of the clock when given), or hangs until
// released.
class FakeFreeSpace {
public:
    std::function<Result<std::uint64_t>(daemon::RecorderTime)> answer = [](daemon::RecorderTime) {
        return Result<std::uint64_t>(1'000'000'000'000ull);
    };
    std::atomic<bool> hang{false};
    std::atomic<int> calls{0};

    daemon::FreeSpaceProbe probe(std::shared_ptr<daemon::RecorderClock> clock);
    // Lets every hanging call return.
    void release();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

// One opened track as the test sees it.
struct FakeTrack {
    recording::TrackChannel kind = recording::TrackChannel::Mic;
    runtime::OneShotSender<recording::TrackWriterOutcome> writer;
    runtime::Sender<audio::AudioChunk> capture;  // closed once the capture is closed
};

class FakeTrackOpener {
public:
    // The mic fails to open with this text.
    std::optional<std::string> mic_failure;
    // The system capture fails to open with this text.
    std::optional<std::string> system_failure;

    daemon::TrackOpener opener();
    // The tracks of the latest open, in order.
    std::vector<std::shared_ptr<FakeTrack>> tracks();
    // Ends every open writer with a good result.
    void finish_all();
    std::vector<daemon::TrackOpenRequest> requests();

private:
    std::mutex m_;
    std::vector<std::shared_ptr<FakeTrack>> tracks_;
    std::vector<daemon::TrackOpenRequest> requests_;
};

// A good writer result.
recording::TrackWriteResult written_track(std::uint64_t samples = 16000);

}  // namespace parlox::testing
