/*
 * Gives a test control over the recorder's time, free-space answers and tracks. A task that sleeps
 * on the clock enters its instant in a shared set, so the test can wait until the task is asleep
 * before it moves time; the move then bumps a watch, and woken sleepers check the time again. The
 * probe answers from the clock's present time or blocks until released. The opener hands the
 * receiving ends of each track's channels to the recorder and keeps the sending ends for the test.
 */
#include "support/fake_recorder_seams.hpp"

#include <thread>

#include "support/eventually.hpp"

namespace parlox::testing {

ManualRecorderClock::ManualRecorderClock()
    // Far from zero, so that no computed instant underflows.
    : start_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))), now_(start_) {}

daemon::RecorderTime ManualRecorderClock::now() const {
    std::lock_guard lk(m_);
    return now_;
}

std::chrono::system_clock::time_point ManualRecorderClock::wall_now() const {
    std::lock_guard lk(m_);
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

runtime::Task<void> ManualRecorderClock::sleep_until(daemon::RecorderTime t) {
    // Removes the entry when the sleep ends or its coroutine is destroyed halfway, so the set
    // holds live sleepers only. Two tasks may share an instant; erasing by iterator takes out just
    // this one.
    struct Registered {
        ManualRecorderClock& clock;
        std::multiset<daemon::RecorderTime>::iterator at;
        Registered(ManualRecorderClock& c, daemon::RecorderTime t) : clock(c) {
            std::lock_guard lk(c.m_);
            at = c.sleepers_.insert(t);
            c.cv_.notify_all();
        }
        ~Registered() {
            std::lock_guard lk(clock.m_);
            clock.sleepers_.erase(at);
        }
    };
    // Subscribed before the first look at now(), so an advance that falls between that look and
    // the wait still counts as a change.
    auto ticks = ticks_.subscribe();
    Registered registered(*this, t);
    while (now() < t) co_await ticks.changed();
}

void ManualRecorderClock::advance_to(daemon::RecorderTime t) {
    {
        std::lock_guard lk(m_);
        // Time never runs back: an earlier `t` leaves it as it is. It is set before the tick
        // below, so a woken sleeper reads the new time.
        if (t > now_) now_ = t;
    }
    ticks_.send_if_modified([](std::uint64_t& n) {
        ++n;
        return true;
    });
}

bool ManualRecorderClock::wait_for_sleeper(daemon::RecorderTime t) const {
    std::unique_lock lk(m_);
    // The instant must match exactly; a task sleeping until one tick later does not count.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sleepers_.count(t) > 0; });
}

bool ManualRecorderClock::advance_when_sleeping_until(daemon::RecorderTime t) {
    // Advancing before the task sleeps could let it read the moved clock and work out a later
    // instant than `t`.
    if (!wait_for_sleeper(t)) return false;
    advance_to(t);
    return true;
}

std::optional<daemon::RecorderTime> ManualRecorderClock::next_sleeper() const {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !sleepers_.empty(); })) return std::nullopt;
    return *sleepers_.begin();
}

daemon::FreeSpaceProbe FakeFreeSpace::probe(std::shared_ptr<daemon::RecorderClock> clock) {
    // The probe holds a plain pointer to this object, which must outlive it; the clock is kept
    // alive by the shared pointer.
    return [this, clock](const std::filesystem::path&) -> Result<std::uint64_t> {
        // Counted before any hang, so a test can tell that a blocked call has begun.
        ++calls;
        if (hang.load()) {
            std::unique_lock lk(m_);
            // Blocks the calling thread. `released_` stays set, so later calls that find `hang`
            // true fail at once.
            cv_.wait(lk, [&] { return released_; });
            return fail("released");
        }
        return answer(clock->now());
    };
}

void FakeFreeSpace::release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
}

namespace {

recording::TrackMeta track_meta(recording::TrackChannel kind, std::string device) {
    recording::TrackMeta t;
    t.kind = kind;
    t.file = kind == recording::TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
    t.device = std::move(device);
    return t;
}

}  // namespace

daemon::TrackOpener FakeTrackOpener::opener() {
    return [this](daemon::TrackOpenRequest r) -> runtime::Task<Result<recording::OpenedTracks>> {
        // The coroutine has no co_await, so this lock is never held across a suspension.
        std::lock_guard lk(m_);
        requests_.push_back(r);
        // The request is already recorded, and tracks() still gives the tracks of the previous
        // open.
        if (mic_failure) co_return fail(*mic_failure);
        tracks_.clear();
        recording::OpenedTracks out;
        auto open_one = [&](recording::TrackChannel kind, std::string device) {
            auto [writer_tx, writer_rx] = runtime::make_oneshot<recording::TrackWriterOutcome>();
            auto [chunks_tx, chunks_rx] = runtime::make_unbounded_channel<audio::AudioChunk>();
            auto track = std::make_shared<FakeTrack>();
            track->kind = kind;
            track->writer = std::move(writer_tx);
            track->capture = std::move(chunks_tx);
            tracks_.push_back(track);
            // No device or thread stands behind this capture: its chunks are whatever the test
            // sends through `capture`.
            recording::TrackCapture capture{std::move(writer_rx), std::make_shared<std::atomic<bool>>(false),
                                            audio::CaptureHandle(nullptr, std::move(chunks_rx), std::thread()), kind};
            out.captures.push_back(std::move(capture));
            out.tracks.push_back(track_meta(kind, std::move(device)));
        };
        open_one(recording::TrackChannel::Mic, r.mic_device);
        // System audio that cannot be opened does not fail the call: the mic track is returned
        // alone, with the reason in `system_note`. Off leaves no note.
        switch (r.system.kind) {
            case recording::SystemSource::Kind::Off: break;
            case recording::SystemSource::Kind::Failed:
                out.system_note = r.system.error ? r.system.error->full_text() : "the system audio is not available";
                break;
            case recording::SystemSource::Kind::Device:
                if (system_failure) {
                    out.system_note = *system_failure;
                } else {
                    open_one(recording::TrackChannel::System, r.system.name);
                }
                break;
        }
        co_return out;
    };
}

std::vector<std::shared_ptr<FakeTrack>> FakeTrackOpener::tracks() {
    std::lock_guard lk(m_);
    return tracks_;
}

void FakeTrackOpener::finish_all() {
    // tracks() returns a copy, so the lock is not held while the writers' outcomes are sent.
    for (auto& t : tracks()) t->writer.send(recording::TrackWriterOutcome(written_track()));
}

std::vector<daemon::TrackOpenRequest> FakeTrackOpener::requests() {
    std::lock_guard lk(m_);
    return requests_;
}

recording::TrackWriteResult written_track(std::uint64_t samples) {
    recording::TrackWriteResult r;
    r.samples = samples;
    return r;
}

}  // namespace parlox::testing
