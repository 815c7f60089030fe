/*
 * Keeps one recorded track running and true in length while its stream breaks or the default
 * output changes. Each delivered chunk updates a clock that estimates when the audio ends. On a
 * reopen, StreamKeeper closes the old stream, takes that end as the resume point and opens the
 * next one, which holds its first chunks until its own start can be estimated. The difference is
 * sent as silence ahead of them. The state in CaptureShared is guarded by its mutex, and the order
 * within the track is silence, waiting chunks, then live ones.
 */
#include "audio/system_follow.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"

namespace parlox::audio {

namespace {

constexpr const char* kSystemFollowLog = "parloxd::audio";
// The largest value, so an empty slot never wins the minimum taken in take_end().
constexpr std::int64_t kEmptySlot = std::numeric_limits<std::int64_t>::max();
// One sample at 16 kHz.
constexpr std::int64_t kNsPerSample = 1'000'000'000 / kCaptureRate;

// How long `samples` last; none past the 64-bit range.
std::optional<std::chrono::nanoseconds> samples_length(std::uint64_t samples) {
    // Tested before multiplying by kNsPerSample, 62500 ns at 16 kHz, as the product would
    // otherwise overflow.
    if (samples > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNsPerSample)) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * kNsPerSample);
}

// `at` minus the length of `samples`; `at` itself when that cannot be represented.
Clock::time_point minus_samples(Clock::time_point at, std::uint64_t samples) {
    const auto length = samples_length(samples);
    if (!length) return at;
    const std::int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    std::int64_t ticks = 0;
    // Falling back to the time given keeps the estimate usable instead of wrapping to a distant
    // one.
    if (__builtin_sub_overflow(base, length->count(), &ticks)) return at;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ticks)));
}

// The samples that span `from` to `to`, to the nearest sample (halves away
// from zero); 0 when `to` is not later.
std::uint64_t samples_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Adding half a sample before dividing rounds to the nearest: 100000 ns is 1.6 samples, and
    // (100000 + 31250) / 62500 gives 2.
    return static_cast<std::uint64_t>((ns + kNsPerSample / 2) / kNsPerSample);
}

// The silence a held stream's start calls for.
std::uint64_t held_silence(const CaptureShared& shared) {
    // Without a resume point there is no earlier stream to join, and without an estimated start
    // nothing was held. A stream that starts half a second after the resume point calls for 8000
    // samples.
    if (!shared.earliest_start || !shared.resume_at) return 0;
    return samples_between(*shared.resume_at, *shared.earliest_start);
}

std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// To the consumer, and to the live copy when there is one; a chunk sent
// after the consumer went is dropped.
void send_chunk(CaptureShared& shared, AudioChunk chunk) {
    // The live copy gets a duplicate first, because the send below moves the chunk away.
    if (shared.copy) shared.copy->try_send(AudioChunk(chunk));
    shared.sender.try_send(std::move(chunk));
}

}  // namespace

CaptureClock::CaptureClock(Clock::time_point started_at) : started_at_(started_at) {
    for (auto& slot : slots_) slot.store(kEmptySlot, std::memory_order_relaxed);
}

void CaptureClock::record(std::uint64_t samples, Clock::time_point at) {
    // fetch_add returns the count before this chunk, so its own samples are added to get the total
    // up to `at`.
    const std::uint64_t total = total_samples_.fetch_add(samples, std::memory_order_relaxed) + samples;
    // Each chunk yields a fresh guess of the stream's start: arrival time minus all audio so far.
    // Late delivery can only push a guess later, so the earliest is the best one. With 1600
    // samples at 0.13 s the guess is 0.03 s; with 3200 at 0.21 s it is 0.01 s, which wins.
    const Clock::time_point start = minus_samples(at, total);
    const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(started_at_.time_since_epoch()).count();
    const auto to = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(to, from, &offset)) {
        offset = to < from ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max() - 1;
    }
    // The maximum marks an empty slot.
    offset = std::min(offset, kEmptySlot - 1);
    // The slots form a ring, so the minimum covers the latest kSlots guesses and older ones drop
    // out.
    const std::uint64_t slot = next_slot_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    slots_[slot].store(offset, std::memory_order_relaxed);
}

std::optional<Clock::time_point> CaptureClock::take_end() {
    std::int64_t earliest = kEmptySlot;
    // Reading a slot also empties it, and the counters below go back to zero, so the next stream
    // starts fresh. A second call without new audio gives none.
    for (auto& slot : slots_) earliest = std::min(earliest, slot.exchange(kEmptySlot, std::memory_order_relaxed));
    const std::uint64_t total = total_samples_.exchange(0, std::memory_order_relaxed);
    next_slot_.store(0, std::memory_order_relaxed);
    if (earliest == kEmptySlot) return std::nullopt;
    const auto start = started_at_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(earliest));
    // The end is the best start plus the length of everything delivered, which is steadier than
    // the arrival time of the last chunk.
    return start + std::chrono::duration_cast<Clock::duration>(samples_length(total).value_or(std::chrono::nanoseconds(0)));
}

CaptureShared::CaptureShared(runtime::Sender<AudioChunk> s, std::optional<runtime::Sender<AudioChunk>> c,
                             std::shared_ptr<CaptureClock> clk, std::optional<Clock::time_point> resume)
    : sender(std::move(s)), copy(std::move(c)), clock(std::move(clk)) {
    // A stream with a resume point begins by holding its chunks; one without sends them on
    // directly.
    if (resume) {
        held.emplace();
        resume_at = resume;
    }
}

// A chunk goes one of three ways: behind a gap being filled, into the hold, or straight out. This
// takes no lock itself, although shared.mutex guards the state it changes.
void deliver_chunk(CaptureShared& shared, AudioChunk chunk, Clock::time_point at) {
    if (shared.closed) return;
    // Read before the chunk is moved away, as the clock needs it at the end.
    const std::uint64_t n = chunk.size();
    // While silence is still being sent, new chunks must queue behind it or they would overtake
    // it.
    if (shared.pending) {
        shared.pending->push_back(std::move(chunk));
    } else if (shared.held) {
        shared.held_samples += n;
        // The same estimate as in CaptureClock::record, made over the held samples: the earliest
        // guess counts.
        const Clock::time_point start = minus_samples(at, shared.held_samples);
        shared.earliest_start = shared.earliest_start ? std::min(*shared.earliest_start, start) : start;
        shared.held->push_back(std::move(chunk));
        // Enough audio has arrived to trust the start. The hold ends here for good, and later
        // chunks queue in pending or go straight out.
        if (shared.held_samples >= kHoldSamples) {
            const std::uint64_t silence = held_silence(shared);
            shared.held_samples = 0;
            auto chunks = std::move(*shared.held);
            shared.held.reset();
            start_gap_fill(shared, silence, std::move(chunks));
        }
    } else {
        send_chunk(shared, std::move(chunk));
    }
    // Counts real audio alone; the inserted silence never passes through here, so it does not
    // shift the estimated end.
    if (n > 0 && shared.clock) shared.clock->record(n, at);
}

void start_gap_fill(CaptureShared& shared, std::uint64_t silence, std::vector<AudioChunk> chunks) {
    if (shared.pending) {
        // Never happens while a stream holds only once; should it, nothing is
        // dropped: the chunks queue behind the others and the silence adds
        // up, which keeps the track's length.
        for (auto& c : chunks) shared.pending->push_back(std::move(c));
        shared.silence_left += silence;
        return;
    }
    // With no gap to fill the held chunks go out at once, and pending stays unset so that later
    // ones are sent directly.
    if (silence == 0) {
        for (auto& c : chunks) send_chunk(shared, std::move(c));
        return;
    }
    shared.pending.emplace(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
    shared.silence_left = silence;
}

// The limit counts blocks of silence, not samples; none means send everything now.
void drain_gap_fill(CaptureShared& shared, std::optional<std::size_t> limit) {
    if (!shared.pending) return;
    for (std::size_t sent = 0; shared.silence_left > 0 && (!limit || sent < *limit); ++sent) {
        // The last block may be shorter, so the silence comes out at its exact length.
        const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(shared.silence_left, kSilenceBlock));
        send_chunk(shared, AudioChunk(block, 0));
        shared.silence_left -= block;
    }
    // The limit was reached first: the real chunks wait for a later call.
    if (shared.silence_left > 0) return;
    for (auto& c : *shared.pending) send_chunk(shared, std::move(c));
    // Unsetting pending, not just emptying it, is what lets deliver_chunk send directly again.
    shared.pending.reset();
}

void finish_stream(CaptureShared& shared) {
    std::lock_guard lock(shared.mutex);
    // The stream ended before its hold was full, so the silence is worked out from the chunks
    // there are.
    if (shared.held) {
        const std::uint64_t silence = held_silence(shared);
        auto chunks = std::move(*shared.held);
        shared.held.reset();
        shared.held_samples = 0;
        start_gap_fill(shared, silence, std::move(chunks));
    }
    drain_gap_fill(shared, std::nullopt);
    // Set last, under the same lock: whatever was waiting has gone out, and deliver_chunk drops
    // what a stopping stream still brings.
    shared.closed = true;
}

StreamKeeper::StreamKeeper(const CaptureContext& cx, OpenedStream& current, std::string source, NowFn now,
                           GapReport report)
    : cx_(cx),
      current_(current),
      source_(std::move(source)),
      now_(std::move(now)),
      report_(std::move(report)),
      follow_(cx.request.follow_default_output),
      last_check_(now_()) {}

// One step of the upkeep: send a little silence, take note of a failure, then reopen if a check or
// a retry is due. The first check of the default output comes one interval after construction.
void StreamKeeper::tick() {
    if (current_.shared) {
        // Held for this block alone, because reopen() below can lead to finish_stream, which takes
        // the same mutex.
        std::lock_guard lock(current_.shared->mutex);
        // A long silence is spread over several ticks instead of being sent in one burst.
        drain_gap_fill(*current_.shared, kSilenceBlocksPerTick);
    }
    const auto now = now_();
    // The exchange clears the flag, so one failure is handled once.
    if (cx_.counters->failed.exchange(false)) stream_failed(now);
    const bool reopen_due = reopen_needed_ && next_reopen_ && now >= *next_reopen_;
    if (follow_ && now - last_check_ >= kFollowCheckInterval) {
        last_check_ = now;
        reopen(now);
    } else if (reopen_due) {
        // The reopen reads the default output as well, so the next regular check is counted from
        // here.
        if (follow_) last_check_ = now;
        reopen(now);
    }
}

void StreamKeeper::finish() {
    if (current_.shared) finish_stream(*current_.shared);
    if (!lost_at_) return;
    // The capture ends while the track is still lost, which the final true records; reopen()
    // passes false there for a gap that was closed.
    const CaptureGap gap{*lost_at_, now_(), server_lost_, true};
    lost_at_.reset();
    if (gap.length() > kGapReportAfter && report_) report_(gap);
}

void StreamKeeper::stream_failed(Clock::time_point now) {
    reopen_needed_ = true;
    reconnect_wanted_ = true;
    // tick() tests this time right after the call, so the first attempt falls in the same tick.
    next_reopen_ = now;  // at once
    // Further failures before a recovery belong to the same gap, which keeps its first time and
    // its finding about the server.
    if (lost_at_) return;
    lost_at_ = now;
    // Asked once, as the stream breaks: a server that went is gone by now.
    server_lost_ = !cx_.request.devices->sound_server_reachable();
}

void StreamKeeper::close_current() {
    if (!current_.stream) return;
    // The order matters: the waiting audio is flushed and the stream marked closed, then the
    // stream is destroyed, and then the clock is read, when no more chunks can change it.
    finish_stream(*current_.shared);
    current_.stream.reset();
    // With nothing delivered, the end found before stays.
    if (auto end = cx_.clock->take_end()) resume_at_ = end;
}

std::optional<std::string> StreamKeeper::wanted_source(Clock::time_point now) {
    if (!follow_) return source_;
    bool reconnect = false;
    // Forced reconnects are spaced by kForcedReconnectInterval. A wish that comes too early stays
    // set and is met by a later call.
    if (reconnect_wanted_ && (!last_forced_reconnect_ || now - *last_forced_reconnect_ >= kForcedReconnectInterval)) {
        reconnect_wanted_ = false;
        last_forced_reconnect_ = now;
        reconnect = true;
    }
    auto found = cx_.request.devices->system_audio_source(reconnect);
    if (!found) {
        // The first failure is a warning and repeats go to the debug log, so an outage does not
        // flood the log.
        if (!read_failed_since_) {
            log::warn(kSystemFollowLog, "could not read the default output: {}; the system audio keeps its source until it can",
                      found.error().full_text());
            read_failed_since_ = now;
        } else {
            log::debug(kSystemFollowLog, "could not read the default output: {}", found.error().full_text());
        }
        // None tells reopen() to leave things as they are: a running stream goes on with its
        // source.
        return std::nullopt;
    }
    if (read_failed_since_) {
        log::info(kSystemFollowLog, "the default output can be read again ({}), after {} s", *found,
                  whole_seconds(now - *read_failed_since_));
        read_failed_since_.reset();
    }
    return std::move(*found);
}

void StreamKeeper::reopen(Clock::time_point now) {
    // A broken stream is tried again at this pace, not at the sound
    // server's hold-off after a failed connection.
    if (reopen_needed_) {
        // Set before the source is looked up, so the retry pace also holds when that lookup fails
        // and returns early.
        next_reopen_ = now + kReopenInterval;
        cx_.request.devices->forget_pulse_failure();
    }
    const auto wanted = wanted_source(now);
    if (!wanted) return;
    const std::string name = *wanted;
    // The usual result of a regular check: same source and a healthy stream, so nothing is
    // touched.
    if (name == source_ && !reopen_needed_ && current_.stream) return;

    const std::string_view what = cx_.request.track_name;
    const std::string change = name == source_ ? fmt::format("reopening {} from {}", what, name)
                                               : fmt::format("the default output changed: recording the system audio from "
                                                             "{} instead of {}",
                                                             name, source_);
    if (reopen_failed_since_) {
        log::debug(kSystemFollowLog, "{}", change);
    } else {
        log::info(kSystemFollowLog, "{}", change);
    }
    // Also sets resume_at_, from which the next stream works out the silence it must insert.
    close_current();

    // The same source as before, never a fallback: a capture that lost its
    // microphone does not go on with another one.
    auto opened = open_input_stream(cx_, name, resume_at_, true);
    if (!opened) {
        const bool first = !reopen_failed_since_;
        if (first) reopen_failed_since_ = now;
        const auto why = opened.error().full_text();
        const auto every = (follow_ ? kFollowCheckInterval : kReopenInterval).count();
        if (first || !last_reopen_warning_ || now - *last_reopen_warning_ >= kReopenWarningInterval) {
            log::warn(kSystemFollowLog, "could not record {} from {}: {}; retrying every {} s", what, name, why, every);
            last_reopen_warning_ = now;
        } else {
            log::debug(kSystemFollowLog, "could not record {} from {}: {}", what, name, why);
        }
        // The old stream is already closed, so even a mere change of output now needs retries
        // until a stream opens.
        reopen_needed_ = true;
        if (!next_reopen_) next_reopen_ = now + kReopenInterval;
        return;
    }
    current_ = std::move(*opened);
    reopen_needed_ = false;
    next_reopen_.reset();
    // Changed only after success: during failed attempts source_ still names the last source
    // recorded, which the log text above compares against.
    source_ = name;
    if (reopen_failed_since_) {
        log::info(kSystemFollowLog, "recording {} from {} again, after {} s", what, name,
                  whole_seconds(now - *reopen_failed_since_));
        reopen_failed_since_.reset();
        last_reopen_warning_.reset();
    }
    // Set only after a failure, so a plain change of the default output is not reported as a gap;
    // neither is a loss no longer than kGapReportAfter.
    if (lost_at_) {
        const CaptureGap gap{*lost_at_, now, server_lost_, false};
        lost_at_.reset();
        if (gap.length() > kGapReportAfter && report_) report_(gap);
    }
}

}  // namespace parlox::audio
