#pragma once

// A speech-recognition server the user runs beside the daemon. For timed
// work the back end learns once which kind of request the server accepts and
// whether its timings are usable; otherwise it goes phrase by phrase.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/openai_rest.hpp"
#include "util/json_reader.hpp"

namespace parlox::transcription {

// The timed request kinds, most timings first.
enum class SidecarRequestKind : std::uint8_t { Timestamps = 0, VerboseOnly = 1, Plain = 2 };

std::string_view sidecar_kind_label(SidecarRequestKind kind);

// An error answer's members; JSON null counts as absent.
struct AsrSidecarErrorResponse {
    std::optional<json::Value> error;
    std::optional<json::Value> detail;
    std::string detail_json;  // detail's compact JSON text
};

// Nothing when the body is not a JSON object.
std::optional<AsrSidecarErrorResponse> parse_sidecar_error(std::string_view body);
std::optional<std::string> sidecar_error_message(const AsrSidecarErrorResponse& response);

struct TimingProblem {
    enum class Kind : std::uint8_t { NoTimings, CoarseSegment, Unreadable } kind = Kind::NoTimings;
    std::uint64_t duration_ms = 0;  // CoarseSegment
};
std::string timing_problem_text(const TimingProblem& problem);

// Segments, split at pauses; nothing when the answer has no timings.
Result<std::optional<std::vector<Segment>>> parse_sidecar_timings(std::string_view body);

// Where a request goes: trailing slashes cut unless a query or fragment
// follows or nothing would be left.
std::string sidecar_target_url(std::string_view url);

class AsrSidecarBackend final : public HttpBatchBackend {
public:
    AsrSidecarBackend(std::string url, std::optional<std::string> api_key, HttpBackendDeps deps);

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;

    runtime::Task<Result<std::string>> post_sidecar_request(audio::ByteView wav, const TranscribeOptions& options,
                                                            SidecarRequestKind kind) const;

    // 0 nothing learnt; 1 to 3 the kind that gave timings, plus one; 4 go
    // phrase by phrase.
    std::uint8_t recording_request_state() const { return state_.load(); }
    const std::optional<std::string>& api_key() const { return api_key_; }

private:
    std::string url_;
    std::optional<std::string> api_key_;
    mutable std::atomic<std::uint8_t> state_{0};
};

}  // namespace parlox::transcription
