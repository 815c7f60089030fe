#pragma once

// Forward-only windows over a finished track file, and the pairs of mic and
// system frames that echo removal walks through, the system frame following
// the mic one at the measured delay.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "recording/track_read.hpp"
#include "util/error.hpp"

namespace parlox::recording::echo {

class TrackWindowReader {
public:
    static Result<TrackWindowReader> open(const std::filesystem::path& path);

    std::uint64_t frames() const { return file_.samples(); }
    // out.size() samples from the absolute index `start`, 0 before the track
    // and after its end. A start before what was already dropped is refused.
    Status read(std::int64_t start, std::span<float> out);

private:
    explicit TrackWindowReader(TrackReader file) : file_(std::move(file)) {}
    TrackReader file_;
    std::vector<std::int16_t> decoded_;
    std::vector<float> queue_;
    std::size_t head_ = 0;      // queue_[head_] is the first queued sample
    std::uint64_t first_ = 0;   // its absolute index
};

struct LagPoint {
    double time = 0.0;  // the mic sample at the centre of a lag block
    double lag = 0.0;   // samples the system audio arrives later in the mic track
};

// The rounded lag at mic time t: interpolated between the points, held
// beyond the first and the last. Points are ordered by time, at least one.
std::int64_t lag_at(std::span<const LagPoint> points, double t);
// The same for times that only grow: `segment` holds where the last call
// found its point, and the search goes on from there (start it at 0).
std::int64_t lag_at(std::span<const LagPoint> points, double t, std::size_t& segment);

// Half away from zero; saturating, and 0 for a not-a-number.
std::int64_t round_to_i64(double v);

inline constexpr std::size_t kFrameLength = 512;
inline constexpr std::size_t kFrameHop = 256;

class FramePairReader {
public:
    static Result<FramePairReader> open(const std::filesystem::path& mic, const std::filesystem::path& system,
                                        std::vector<LagPoint> points);

    std::uint64_t mic_frames() const { return mic_.frames(); }
    std::uint64_t frame_count() const { return count_; }
    std::uint64_t next_frame() const { return frame_; }
    // The next pair into `mic` and `system` (512 samples each); false once
    // every frame was read.
    Result<bool> next(std::span<float> mic, std::span<float> system);

private:
    FramePairReader(TrackWindowReader mic, TrackWindowReader system, std::vector<LagPoint> points);
    TrackWindowReader mic_;
    TrackWindowReader system_;
    std::vector<LagPoint> points_;
    std::size_t segment_ = 0;  // the point at or before the last frame's time
    std::uint64_t frame_ = 0;
    std::uint64_t count_ = 0;
    std::int64_t last_system_start_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace parlox::recording::echo
