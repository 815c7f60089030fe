#include "recording/echo/echo_cancelled_mic.hpp"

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

// The cached track and mask when both fit a mic track of `frames` samples.
std::optional<std::vector<bool>> reusable(const fs::path& cache_path, std::uint64_t frames) {
    auto cached = open_wav(cache_path);
    if (!cached || cached->samples() != frames) return std::nullopt;
    auto bytes = read_cache_file(echo_mask_path(cache_path));
    if (!bytes) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return decode_echo_mask({data, bytes->size()}, frames);
}

Result<MicEchoOutcome> rebuild(const fs::path& mic, const fs::path& system, std::int64_t lag,
                               const fs::path& cache_path, const fs::path& temporary, std::uint64_t frames,
                               std::stop_token stop) {
    if (Status made = make_cache_folder(cache_path.parent_path()); !made) return std::unexpected(std::move(made.error()));
    const fs::path mask_path = echo_mask_path(cache_path);
    if (Status removed = remove_cache_file(mask_path); !removed) return std::unexpected(std::move(removed.error()));

    auto outcome = cancel_echo(mic, system, lag, temporary, std::move(stop));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto* reason = std::get_if<NoEchoReason>(&*outcome)) return MicEchoOutcome{*reason};
    EchoRemoval removal = std::get<EchoRemoval>(std::move(*outcome));
    std::error_code ec;
    fs::rename(temporary, cache_path, ec);
    if (ec) return std::unexpected(failed("failed to rename " + temporary.string() + " into place", ec));
    const std::vector<std::uint8_t> mask = encode_echo_mask(frames, removal.near_end_mask);
    if (Status written =
            write_cache_file(mask_path, {reinterpret_cast<const char*>(mask.data()), mask.size()});
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    return MicEchoOutcome{std::move(removal)};
}

}  // namespace

fs::path echo_mask_path(const fs::path& cache_path) {
    return cache_path.parent_path() / "mic-echo-cancelled.mask";
}

Result<MicEchoOutcome> echo_cancelled_mic(const fs::path& mic, const fs::path& system, std::int64_t lag_samples,
                                          const fs::path& cache_path, std::stop_token stop) {
    auto opened = open_wav(mic);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::uint64_t frames = opened->samples();
    if (auto mask = reusable(cache_path, frames)) return MicEchoOutcome{EchoReused{std::move(*mask)}};

    fs::path temporary = cache_path;
    temporary += ".tmp";
    auto outcome = rebuild(mic, system, lag_samples, cache_path, temporary, frames, std::move(stop));
    // Also after a stop or a failed rename: no half-written track stays behind.
    std::error_code ec;
    if (!fs::remove(temporary, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        log::warn(kEchoEchoCancelledMicLog, "failed to delete {}: {}", temporary.string(), ec.message());
    }
    return outcome;
}

}  // namespace parlox::recording::echo
