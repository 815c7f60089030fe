#pragma once

// The mic track with the loudspeaker echo removed, kept in the recording's
// processing cache beside its near-end mask so that a retry reuses both.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "recording/echo/cancel_echo.hpp"
#include "util/error.hpp"

namespace parlox::recording::echo {

// What the removal learned that the track and mask do not hold, kept beside
// them so that a reuse reports what the removal did.
struct EchoFigures {
    std::int64_t lag_samples = 0;
    std::int64_t drift_samples = 0;
    std::uint64_t blocks = 0;
    float echo_path_db = 0.0f;
    bool operator==(const EchoFigures&) const = default;
};

// The cached file matched the mic track; its mask and figures come with it.
struct EchoReused {
    std::vector<bool> near_end_mask;
    EchoFigures figures;
};

using MicEchoOutcome = std::variant<EchoReused, EchoRemoval, NoEchoReason>;

inline constexpr std::string_view kEchoCacheFile = "mic-echo-cancelled.wav";
// The mask beside a cache file: the same folder, "mic-echo-cancelled.mask".
std::filesystem::path echo_mask_path(const std::filesystem::path& cache_path);
// The figures beside it, "mic-echo-cancelled.figures": a version byte 1, the
// mic track's frame count, lag, drift and blocks (64-bit little endian) and
// the echo path level (the float's 32 bits, little endian).
std::filesystem::path echo_figures_path(const std::filesystem::path& cache_path);
std::vector<std::uint8_t> encode_echo_figures(std::uint64_t frames, const EchoFigures& figures);
// None when the version, the frame count or the length do not match.
std::optional<EchoFigures> decode_echo_figures(std::span<const std::uint8_t> bytes, std::uint64_t frames);

// Reuses `cache_path`, its mask and figures when they fit the mic track, else runs the
// echo removal into a temporary beside it and keeps the result there. The
// temporary never outlives the call; the folder is 0700, the files 0600.
Result<MicEchoOutcome> echo_cancelled_mic(const std::filesystem::path& mic, const std::filesystem::path& system,
                                          std::int64_t lag_samples, const std::filesystem::path& cache_path,
                                          std::stop_token stop = {});

}  // namespace parlox::recording::echo
