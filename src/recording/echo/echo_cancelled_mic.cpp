/*
 * Serves the echo-cancelled mic track from three cache files, or rebuilds them. echo_cancelled_mic
 * opens the mic track for its frame count, which ties the files together: the cached track must
 * hold that many samples, and the mask and figures must carry the same count. When one of them
 * does not fit, rebuild drops the old mask and figures, has cancel_echo write a temporary, renames
 * that into place and then writes the new mask and figures. The temporary is cleaned up after
 * rebuild, whatever its result.
 */
#include "recording/echo/echo_cancelled_mic.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "recording/store.hpp"
#include "recording/track_read.hpp"

namespace parlox::recording::echo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEchoEchoCancelledMicLog = "parlox::recording::process";

Error failed(std::string what, const std::error_code& ec) {
    Error e(std::move(what));
    e.with_cause(ec.message());
    return e;
}

// A version byte, four 64-bit values and the 32-bit level make 37 bytes: frames start at 1, lag at
// 9, drift at 17, blocks at 25 and the level at 33. decode_echo_figures uses these offsets as
// literals, so a new layout changes both functions along with this size.
constexpr std::size_t kFiguresSize = 1 + 4 * 8 + 4;

// Shifting keeps the byte order the same on every machine: 258 becomes 2, 1 and six zeros.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Needs eight bytes from `at` on; the caller checks the length. Each byte is widened before its
// shift, because shifting an int by up to 56 bits would be undefined.
std::uint64_t get_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
    return v;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The cached track, mask and figures when all fit a mic track of `frames`
// samples. A cache without figures (written before they were kept) is built
// again, so that a reuse reports the same as the run that built it.
std::optional<EchoReused> reusable(const fs::path& cache_path, std::uint64_t frames) {
    // A file that is missing, unreadable or of another length counts as a cache miss, not as an
    // error: the caller then rebuilds.
    auto cached = open_wav(cache_path);
    if (!cached || cached->samples() != frames) return std::nullopt;
    auto mask_bytes = read_cache_file(echo_mask_path(cache_path));
    if (!mask_bytes) return std::nullopt;
    auto mask = decode_echo_mask(as_bytes(*mask_bytes), frames);
    if (!mask) return std::nullopt;
    auto figure_bytes = read_cache_file(echo_figures_path(cache_path));
    if (!figure_bytes) return std::nullopt;
    auto figures = decode_echo_figures(as_bytes(*figure_bytes), frames);
    if (!figures) return std::nullopt;
    return EchoReused{std::move(*mask), *figures};
}

Result<MicEchoOutcome> rebuild(const fs::path& mic, const fs::path& system, std::int64_t lag,
                               const fs::path& cache_path, const fs::path& temporary, std::uint64_t frames,
                               std::stop_token stop) {
    if (Status made = make_cache_folder(cache_path.parent_path()); !made) return std::unexpected(std::move(made.error()));
    const fs::path mask_path = echo_mask_path(cache_path);
    const fs::path figures_path = echo_figures_path(cache_path);
    // These go before the new track arrives. If the run ended between the rename and the writes
    // below, an old mask with the same frame count would otherwise pass as the new track's.
    for (const fs::path& stale : {mask_path, figures_path}) {
        if (Status removed = remove_cache_file(stale); !removed) return std::unexpected(std::move(removed.error()));
    }

    auto outcome = cancel_echo(mic, system, lag, temporary, std::move(stop));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Nothing is cached for this outcome, and the mask is already gone, so the next call runs the
    // removal again.
    if (auto* reason = std::get_if<NoEchoReason>(&*outcome)) return MicEchoOutcome{*reason};
    EchoRemoval removal = std::get<EchoRemoval>(std::move(*outcome));
    std::error_code ec;
    // The track comes first and the figures last. reusable asks for all three, so a failure on the
    // way leaves an incomplete set that is built again.
    fs::rename(temporary, cache_path, ec);
    if (ec) return std::unexpected(failed("failed to rename " + temporary.string() + " into place", ec));
    const std::vector<std::uint8_t> mask = encode_echo_mask(frames, removal.near_end_mask);
    if (Status written =
            write_cache_file(mask_path, {reinterpret_cast<const char*>(mask.data()), mask.size()});
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    const std::vector<std::uint8_t> figures = encode_echo_figures(
        frames, {removal.lag_samples, removal.drift_samples, removal.blocks, removal.echo_path_db});
    if (Status written = write_cache_file(figures_path, {reinterpret_cast<const char*>(figures.data()), figures.size()});
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    return MicEchoOutcome{std::move(removal)};
}

}  // namespace

fs::path echo_mask_path(const fs::path& cache_path) {
    return cache_path.parent_path() / "mic-echo-cancelled.mask";
}

fs::path echo_figures_path(const fs::path& cache_path) {
    return cache_path.parent_path() / "mic-echo-cancelled.figures";
}

std::vector<std::uint8_t> encode_echo_figures(std::uint64_t frames, const EchoFigures& figures) {
    std::vector<std::uint8_t> out{1};
    put_u64(out, frames);
    // Negative values survive the unsigned cast: a lag of -1 is stored as eight 0xFF bytes and
    // decodes to -1 again.
    put_u64(out, static_cast<std::uint64_t>(figures.lag_samples));
    put_u64(out, static_cast<std::uint64_t>(figures.drift_samples));
    put_u64(out, figures.blocks);
    const auto level = std::bit_cast<std::uint32_t>(figures.echo_path_db);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(level >> (8 * i)));
    return out;
}

std::optional<EchoFigures> decode_echo_figures(std::span<const std::uint8_t> bytes, std::uint64_t frames) {
    // The length is compared first, so the version byte and the fixed offsets are read only from a
    // buffer that holds them.
    if (bytes.size() != kFiguresSize || bytes[0] != 1 || get_u64(bytes, 1) != frames) return std::nullopt;
    std::uint32_t level = 0;
    for (int i = 0; i < 4; ++i) level |= std::uint32_t{bytes[33 + i]} << (8 * i);
    const float db = std::bit_cast<float>(level);
    // An infinite or not-a-number level makes the whole set unusable, which reusable treats as a
    // miss.
    if (!std::isfinite(db)) return std::nullopt;
    return EchoFigures{static_cast<std::int64_t>(get_u64(bytes, 9)), static_cast<std::int64_t>(get_u64(bytes, 17)),
                       get_u64(bytes, 25), db};
}

Result<MicEchoOutcome> echo_cancelled_mic(const fs::path& mic, const fs::path& system, std::int64_t lag_samples,
                                          const fs::path& cache_path, std::stop_token stop) {
    auto opened = open_wav(mic);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::uint64_t frames = opened->samples();
    // On a hit neither the system track nor lag_samples is looked at; they matter only to a
    // rebuild.
    if (auto reused = reusable(cache_path, frames)) return MicEchoOutcome{std::move(*reused)};

    fs::path temporary = cache_path;
    // Appended to the full file name, so the temporary lies in the cache folder and the rename
    // need not cross file systems.
    temporary += ".tmp";
    auto outcome = rebuild(mic, system, lag_samples, cache_path, temporary, frames, std::move(stop));
    // Also after a stop or a failed rename: no half-written track stays behind.
    std::error_code ec;
    // After a successful rename the temporary no longer exists; remove then returns false without
    // an error and nothing is logged. A failed delete is only logged, so it does not replace the
    // outcome.
    if (!fs::remove(temporary, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        log::warn(kEchoEchoCancelledMicLog, "failed to delete {}: {}", temporary.string(), ec.message());
    }
    return outcome;
}

}  // namespace parlox::recording::echo
