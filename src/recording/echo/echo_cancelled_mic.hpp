#pragma once

// The mic track with the loudspeaker echo removed, kept in the recording's
// processing cache beside its near-end mask so that a retry reuses both.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "recording/echo/cancel_echo.hpp"
#include "util/error.hpp"

namespace parlox::recording::echo {

// The cached file matched the mic track; its mask comes with it.
struct EchoReused {
    std::vector<bool> near_end_mask;
};

using MicEchoOutcome = std::variant<EchoReused, EchoRemoval, NoEchoReason>;

inline constexpr std::string_view kEchoCacheFile = "mic-echo-cancelled.wav";
// The mask beside a cache file: the same folder, "mic-echo-cancelled.mask".
std::filesystem::path echo_mask_path(const std::filesystem::path& cache_path);

// Reuses `cache_path` and its mask when they fit the mic track, else runs the
// echo removal into a temporary beside it and keeps the result there. The
// temporary never outlives the call; the folder is 0700, the files 0600.
Result<MicEchoOutcome> echo_cancelled_mic(const std::filesystem::path& mic, const std::filesystem::path& system,
                                          std::int64_t lag_samples, const std::filesystem::path& cache_path,
                                          std::stop_token stop = {});

}  // namespace parlox::recording::echo
