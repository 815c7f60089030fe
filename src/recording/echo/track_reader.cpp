/*
 * Reads two track files in step as overlapping float frames, decoding forward in chunks and
 * keeping only what later windows may still need. FramePairReader::next derives the mic window
 * from its frame counter, asks lag_at for the delay at the window's centre and shifts the system
 * window back by it. Both windows go through a TrackWindowReader, whose queue holds the decoded
 * samples from first_ on. Starts must not fall behind first_, so frames are read in order and
 * cannot be revisited.
 */
#include "recording/echo/track_reader.hpp"

#include <algorithm>
#include <cmath>


namespace parlox::recording::echo {

namespace {

constexpr std::size_t kDecodeFrames = 16 * 1024;

}  // namespace

Result<TrackWindowReader> TrackWindowReader::open(const std::filesystem::path& path) {
    auto file = open_wav(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return TrackWindowReader(std::move(*file));
}

Status TrackWindowReader::read(std::int64_t start, std::span<float> out) {
    // A window may start before the track. For start -256 and 512 samples, `from` is 0, the window
    // ends at 256, and the track's first 256 samples land in the second half of `out`.
    const std::uint64_t from = start < 0 ? 0 : static_cast<std::uint64_t>(start);
    if (from < first_) return fail("track read went backwards");
    const std::uint64_t frames = file_.samples();
    // Drop what lies before the window, skipping past the queue if need be.
    const std::uint64_t queued = queue_.size() - head_;
    const std::uint64_t drop = std::min<std::uint64_t>(from - first_, queued);
    head_ += drop;
    first_ += drop;
    // With the queue used up, first_ jumps straight to the window, so samples in a gap between
    // windows are never decoded. The cap at the track's length keeps later reads past the end
    // valid.
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        first_ = std::min(from, frames);
    } else if (head_ > kDecodeFrames && head_ * 2 > queue_.size()) {
        // Erasing moves the remaining samples, so it waits until more than half of the queue is
        // dropped. first_ stays as it is, since the same sample is now at index 0.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // Decode until the window is covered or the track ends.
    const std::int64_t end = start + static_cast<std::int64_t>(out.size());
    const std::uint64_t want = end <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(end), frames);
    // The absolute index just past the last queued sample, which is where decoding goes on.
    std::uint64_t decoded = first_ + (queue_.size() - head_);
    while (decoded < want) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodeFrames, frames - decoded));
        decoded_.resize(n);
        auto got = file_.read(decoded, decoded_);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;  // the file ended early: the rest reads as zeros
        const std::size_t at = queue_.size();
        queue_.resize(at + *got);
        // Scales 16-bit samples to -1 up to just below 1: -32768 becomes -1.0 and 16384 becomes
        // 0.5.
        for (std::size_t i = 0; i < *got; ++i) queue_[at + i] = static_cast<float>(decoded_[i]) / 32768.0f;
        decoded += *got;
    }
    // Zeros around the part of the window the track holds.
    std::fill(out.begin(), out.end(), 0.0f);
    const std::uint64_t held_end = end <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(end), decoded);
    // False when the window lies wholly before the track or past what was decoded; `out` then
    // stays all zeros.
    if (held_end > from) {
        const auto src = queue_.begin() + static_cast<std::ptrdiff_t>(head_ + (from - first_));
        std::copy(src, src + static_cast<std::ptrdiff_t>(held_end - from),
                  out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(from) - start));
    }
    return {};
}

std::int64_t round_to_i64(double v) {
    // Casting a not-a-number or an out-of-range double to an integer is undefined, so those cases
    // return before the cast. The upper literal rounds to 2^63 as a double, hence the >=.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::int64_t lag_at(std::span<const LagPoint> points, double t, std::size_t& segment) {
    // Returning here for times at or past the last point guarantees that points[segment + 1]
    // exists below.
    if (t >= points.back().time) return round_to_i64(points.back().lag);
    while (segment + 1 < points.size() && points[segment + 1].time <= t) ++segment;
    const LagPoint& a = points[segment];
    if (a.time > t) return round_to_i64(points.front().lag);
    const LagPoint& b = points[segment + 1];
    // The search leaves a.time <= t < b.time, so the divisor is above zero even when points share
    // a time. Between lag 100 at 80000 and lag 104 at 240000, t = 120000 gives 100 + 4 * 40000 /
    // 160000 = 101.
    return round_to_i64(a.lag + (b.lag - a.lag) * (t - a.time) / (b.time - a.time));
}

std::int64_t lag_at(std::span<const LagPoint> points, double t) {
    std::size_t segment = 0;
    return lag_at(points, t, segment);
}

FramePairReader::FramePairReader(TrackWindowReader mic, TrackWindowReader system, std::vector<LagPoint> points)
    : mic_(std::move(mic)), system_(std::move(system)), points_(std::move(points)) {
    // Hops rounded up, plus one, because the first frame starts one hop before the track. 1000
    // samples give 4 + 1 = 5 frames, starting at -256 to 768, and each sample falls into two of
    // them. An empty track still gives one frame of zeros.
    count_ = (mic_.frames() + kFrameHop - 1) / kFrameHop + 1;
}

Result<FramePairReader> FramePairReader::open(const std::filesystem::path& mic, const std::filesystem::path& system,
                                              std::vector<LagPoint> points) {
    auto m = TrackWindowReader::open(mic);
    if (!m) return std::unexpected(std::move(m.error()));
    auto s = TrackWindowReader::open(system);
    if (!s) return std::unexpected(std::move(s.error()));
    return FramePairReader(std::move(*m), std::move(*s), std::move(points));
}

Result<bool> FramePairReader::next(std::span<float> mic, std::span<float> system) {
    if (frame_ >= count_) return false;
    // The frame's centre, not its start: the window reaches one hop to either side.
    const auto t = static_cast<std::int64_t>(frame_ * kFrameHop);
    const std::int64_t lag = points_.empty() ? 0 : lag_at(points_, static_cast<double>(t), segment_);
    const std::int64_t mic_start = t - static_cast<std::int64_t>(kFrameHop);
    // The system window never moves backwards, even while the lag grows.
    last_system_start_ = std::max(last_system_start_, mic_start - lag);
    if (auto r = mic_.read(mic_start, mic.first(kFrameLength)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = system_.read(last_system_start_, system.first(kFrameLength)); !r)
        return std::unexpected(std::move(r.error()));
    // Counted only after both reads succeeded, so next_frame does not move past a failed pair.
    ++frame_;
    return true;
}

}  // namespace parlox::recording::echo
