#pragma once

// Inside a capture: what its streams' callbacks share with the capture
// thread, the reopening of a stream that broke (every capture: a sound
// server restarts on updates and crashes), and the system-audio track's
// following of the default output. When the stream breaks, or the user
// switches speakers or headphones, the capture opens its source again (or
// the new monitor source); the new stream's first 0.6 s are held back to
// measure when its audio really began, and the gap since the old stream's
// audio ended is filled with silence, so the tracks stay on wall-clock time
// beside each other.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "audio/host.hpp"
#include "runtime/channel.hpp"
#include "util/error.hpp"

namespace parlox::audio {

inline constexpr std::chrono::seconds kFollowCheckInterval{2};
// A broken stream is opened again at the next tick, then every this long.
inline constexpr std::chrono::seconds kReopenInterval{2};
inline constexpr std::chrono::seconds kForcedReconnectInterval{60};
inline constexpr std::chrono::seconds kReopenWarningInterval{60};
// 0.6 s.
inline constexpr std::uint64_t kHoldSamples = 9600;
inline constexpr std::size_t kSilenceBlock = 16000;
inline constexpr std::size_t kSilenceBlocksPerTick = 10;

// When the current stream's audio began, from the instants its periods
// arrived: each period gives an estimate (its instant minus the audio
// delivered so far), and the earliest of the last 32 wins. The data callback
// writes it; the capture thread reads it once the stream is closed.
class CaptureClock {
public:
    static constexpr std::size_t kSlots = 32;

    explicit CaptureClock(Clock::time_point started_at);

    // A period of `samples` > 0 that arrived at `at`.
    void record(std::uint64_t samples, Clock::time_point at);
    // The instant the delivered audio ended (its estimated start plus its
    // length), or none when no period was recorded; empties the clock.
    std::optional<Clock::time_point> take_end();

private:
    std::array<std::atomic<std::int64_t>, kSlots> slots_;  // ns from started_at; empty: the maximum
    std::atomic<std::uint64_t> next_slot_{0};
    std::atomic<std::uint64_t> total_samples_{0};
    const Clock::time_point started_at_;
};

// Shared by the stream's callbacks and the capture thread.
struct StreamCounters {
    std::atomic<std::uint64_t> delivered{0};  // periods with at least one sample
    std::atomic<bool> failed{false};          // the stream reported an error
    // When the newest period's last sample was captured, as the host stamped it.
    std::atomic<Clock::rep> newest{Clock::time_point::min().time_since_epoch().count()};
    // Set while the stopping thread waits for the period in flight: only
    // then does the data callback take the mutex, to wake it.
    std::atomic<bool> draining{false};
    std::mutex mutex;
    std::condition_variable arrived;

    void note_delivery(Clock::time_point captured_at) {
        const auto at = captured_at.time_since_epoch().count();
        auto was = newest.load();
        while (was < at && !newest.compare_exchange_weak(was, at)) {
        }
        delivered.fetch_add(1);
        if (!draining.load()) return;
        std::lock_guard lock(mutex);
        arrived.notify_all();
    }
    // Until a period arrives after `seen` (true) or `deadline` passes.
    bool wait_for_next(std::uint64_t seen, Clock::time_point deadline) {
        draining.store(true);
        std::unique_lock lock(mutex);
        return arrived.wait_until(lock, deadline, [&] { return delivered.load() != seen; });
    }
    // A stream running behind (a busy machine, the sound server holding its
    // backlog) still hands over what was captured before the stop: while its
    // periods keep coming and none reaches `caught_up_at`, until `deadline`.
    // A period that does not come within `gap` ends the wait.
    void wait_for_backlog(Clock::time_point caught_up_at, Clock::duration gap, Clock::time_point deadline) {
        draining.store(true);
        std::unique_lock lock(mutex);
        for (;;) {
            // The count first: a period is stamped before it is counted.
            const auto count = delivered.load();
            if (newest.load() >= caught_up_at.time_since_epoch().count()) return;
            const auto now = Clock::now();
            if (now >= deadline) return;
            if (!arrived.wait_until(lock, std::min(now + gap, deadline), [&] { return delivered.load() != count; })) {
                return;
            }
        }
    }
};

// One per opened stream, behind its own mutex (the data callback takes it
// for every period).
struct CaptureShared {
    CaptureShared(runtime::Sender<AudioChunk> s, std::optional<runtime::Sender<AudioChunk>> c,
                  std::shared_ptr<CaptureClock> clk, std::optional<Clock::time_point> resume);

    std::mutex mutex;
    runtime::Sender<AudioChunk> sender;
    std::optional<runtime::Sender<AudioChunk>> copy;  // the handle's live copy
    bool closed = false;  // every later period of this stream is dropped
    std::shared_ptr<CaptureClock> clock;

    // A reopened stream holds its first audio until it has measured its start.
    std::optional<std::vector<AudioChunk>> held;
    std::optional<Clock::time_point> resume_at;  // when the previous stream's audio ended
    std::optional<Clock::time_point> earliest_start;
    std::uint64_t held_samples = 0;
    // Chunks waiting behind silence still to be sent.
    std::optional<std::deque<AudioChunk>> pending;
    std::uint64_t silence_left = 0;
};

struct OpenedStream {
    std::unique_ptr<Stream> stream;  // none while a reopen keeps failing
    std::string display_name;
    InputSource source;
    std::shared_ptr<CaptureShared> shared;
    BufferSize buffer;  // what the stream was built with
    std::optional<InputFormat> native;  // what the input delivers before the conversion, when known
};

// What opening one of a capture's streams needs.
struct CaptureContext {
    const CaptureRequest& request;
    runtime::Sender<AudioChunk> sender;
    std::optional<runtime::Sender<AudioChunk>> copy;
    std::shared_ptr<StreamCounters> counters;
    std::shared_ptr<CaptureClock> clock;  // where a reopen resumes
};

// Resolves `name` (strictly for a recorder's track, or when `strict` says so)
// and starts a stream on it; with `resume_at`, the stream holds its first
// audio (see above).
Result<OpenedStream> open_input_stream(const CaptureContext& cx, std::string_view name,
                                       std::optional<Clock::time_point> resume_at = std::nullopt,
                                       std::optional<bool> strict = std::nullopt);

// The steps below run with shared.mutex held.
// One period of the stream that arrived at `at`.
void deliver_chunk(CaptureShared& shared, AudioChunk chunk, Clock::time_point at);
// Sends `chunks` after `silence` zero samples; the silence goes out through
// drain_gap_fill.
void start_gap_fill(CaptureShared& shared, std::uint64_t silence, std::vector<AudioChunk> chunks);
// Up to `limit` blocks of silence (none: all of it), then the queued chunks
// once no silence is left.
void drain_gap_fill(CaptureShared& shared, std::optional<std::size_t> limit);

// Takes the mutex: releases what the stream holds, sends everything queued
// and closes it.
void finish_stream(CaptureShared& shared);

// What a capture thread keeps beyond its stream: the reopening of a broken
// stream, and for the system track the following of the default output.
// `current` is the thread's stream, replaced here on a reopen; `report` is
// told of every gap over kGapReportAfter.
class StreamKeeper {
public:
    using NowFn = std::function<Clock::time_point()>;
    using GapReport = std::function<void(const CaptureGap&)>;

    StreamKeeper(const CaptureContext& cx, OpenedStream& current, std::string source, NowFn now, GapReport report);

    // Each tick of the capture thread: queued silence, a reopen that is due,
    // and on the system track every 2 s a check of the default output.
    void tick();
    // At the capture's shutdown; a gap still open is reported, up to now.
    void finish();

    const std::string& source() const { return source_; }

private:
    void stream_failed(Clock::time_point now);
    // The name to open: the default output's monitor on the system track
    // (none while it cannot be read), else the source itself.
    std::optional<std::string> wanted_source(Clock::time_point now);
    void reopen(Clock::time_point now);
    void close_current();

    const CaptureContext& cx_;
    OpenedStream& current_;
    std::string source_;
    NowFn now_;
    GapReport report_;
    const bool follow_;
    Clock::time_point last_check_;
    std::optional<Clock::time_point> read_failed_since_;
    std::optional<Clock::time_point> reopen_failed_since_;
    std::optional<Clock::time_point> last_reopen_warning_;
    std::optional<Clock::time_point> last_forced_reconnect_;
    std::optional<Clock::time_point> resume_at_;
    std::optional<Clock::time_point> lost_at_;  // the stream broke and is not back yet
    std::optional<Clock::time_point> next_reopen_;
    bool server_lost_ = false;  // as the open gap began, the sound server could not be reached
    bool reopen_needed_ = false;
    bool reconnect_wanted_ = false;
};

}  // namespace parlox::audio
