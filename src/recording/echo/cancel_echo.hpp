#pragma once

// Removing the loudspeaker echo from a finished mic track: the delay between
// the tracks, the level at which the system track plays, the echo path per
// frequency, and the suppressed mic track with the blocks where the mic holds
// sound of its own. Works offline on the two track files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace parlox::recording::echo {

enum class NoEchoReason { MicEmpty, SystemSilent, NotPickedUp };

// "the mic track is empty", ...
std::string_view no_echo_text(NoEchoReason reason);

inline constexpr std::uint64_t kMaskBlock = 1600;  // 100 ms

struct EchoRemoval {
    std::vector<bool> near_end_mask;  // one flag per 100 ms block of the mic track
    std::int64_t lag_samples = 0;
    std::int64_t drift_samples = 0;
    std::uint64_t blocks = 0;
    float echo_path_db = 0.0f;
};

using EchoOutcome = std::variant<EchoRemoval, NoEchoReason>;

// Mic sample t pairs with system sample t - initial_lag. Writes the cleaned
// mic track to `output` only when it returns EchoRemoval; a partial output
// is removed on an error. Runs on the calling thread;
// a stop request ends it between blocks and frames with an error.
Result<EchoOutcome> cancel_echo(const std::filesystem::path& mic, const std::filesystem::path& system,
                                std::int64_t initial_lag, const std::filesystem::path& output,
                                std::stop_token stop = {});

// The text of the error a stop request ends cancel_echo with.
inline constexpr std::string_view kEchoStopped = "echo cancellation was stopped";

// The mask file: a version byte 1, the mic track's frame count (64-bit little
// endian), then the flags packed 8 to a byte, least significant bit first.
std::vector<std::uint8_t> encode_echo_mask(std::uint64_t frames, const std::vector<bool>& mask);
// The flags of a mask file written for a track of `frames` frames; none when
// its version, count or length do not match.
std::optional<std::vector<bool>> decode_echo_mask(std::span<const std::uint8_t> bytes, std::uint64_t frames);

}  // namespace parlox::recording::echo
