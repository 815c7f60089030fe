/*
 * Posts a WAV to the user's speech server as a form and turns the answer into text or timed
 * segments. Both entry points go through post_sidecar_request: transcribe makes one plain request,
 * while transcribe_timed starts from the richest request kind not yet ruled out and steps down
 * when the server refuses it. What timed calls learn is kept in state_, an atomic that leaves zero
 * at most once, so concurrent calls share it without a lock. When the timings are unusable,
 * transcribe_phrases does the work instead.
 */
#include "transcription/asr_sidecar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "transcription/verbose_json.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kAsrSidecarLog = "parloxd::transcription";
constexpr std::size_t kSidecarUploadLimit = 1'073'741'824;
// Only a longer segment counts as coarse: 30,000 ms passes, 30,001 ms does not.
constexpr std::uint64_t kCoarseSegmentMs = 30'000;
// 16,000 mono samples a second at two bytes each.
constexpr std::size_t kWavBytesPerSecond = 32'000;

// Values 1 to 3 have no name here because they are stored as the request kind plus one. Plain
// takes 3, so 4 is the first value free for phrase by phrase; another request kind would collide
// with it.
enum State : std::uint8_t { kNothingLearnt = 0, kPhraseByPhrase = 4 };

struct KindInfo {
    std::string_view label;
    std::string_view reason;
    FormShape shape;
};

// The enum value is the index, so the rows must stay in the order of SidecarRequestKind and a new
// kind needs its own row. The table is static, which keeps the returned reference and its string
// views valid after the call.
const KindInfo& kind_info(SidecarRequestKind kind) {
    static const KindInfo kinds[] = {
        {"verbose_json with segment and word timestamps", "it answers with timings",
         {"verbose_json", {"segment", "word"}, "hotwords"}},
        {"verbose_json without timestamp granularities", "it refused timestamp granularities with HTTP 400 or 422",
         {"verbose_json", {}, "hotwords"}},
        {"no timing fields", "it refused verbose_json with HTTP 400 or 422", {std::nullopt, {}, "hotwords"}},
    };
    return kinds[static_cast<std::size_t>(kind)];
}

// Folds a missing member and a JSON null into one case, so later code tests only the optional.
std::optional<json::Value> present(const json::Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

bool without_words(const Segment& s) { return !s.words || s.words->empty(); }

// Pieces are appended in input order, so the segments keep their sequence.
std::vector<Segment> split_all(std::vector<Segment> segments) {
    std::vector<Segment> out;
    for (auto& s : segments) {
        auto pieces = split_segment_at_pauses(std::move(s));
        std::move(pieces.begin(), pieces.end(), std::back_inserter(out));
    }
    return out;
}

}  // namespace

std::string_view sidecar_kind_label(SidecarRequestKind kind) { return kind_info(kind).label; }

// The text of detail is made here because compact_source needs the body, which
// sidecar_error_message does not receive.
std::optional<AsrSidecarErrorResponse> parse_sidecar_error(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    AsrSidecarErrorResponse r;
    r.error = present(doc->find("error"));
    if (const json::Value* d = doc->find("detail"); d && !d->is_null()) {
        r.detail = *d;
        r.detail_json = compact_source(body, *d);
    }
    return r;
}

// An error member wins over detail even when its shape is not understood: {"error": 5, "detail":
// "x"} gives nothing, and the caller then quotes the whole body. {"error": {"message": "bad
// model"}} gives "bad model", and an object with neither member gives the fixed text.
std::optional<std::string> sidecar_error_message(const AsrSidecarErrorResponse& response) {
    if (response.error) {
        const json::Value& e = *response.error;
        if (e.is_string()) return e.as_string();
        if (e.is_object()) {
            const json::Value* m = e.find("message");
            if (m && m->is_string()) return m->as_string();
        }
        return std::nullopt;
    }
    if (!response.detail) return std::string("unknown sidecar error");
    if (response.detail->is_string()) return response.detail->as_string();
    // A detail that is a list or an object is shown as its JSON text.
    return response.detail_json;
}

std::string timing_problem_text(const TimingProblem& problem) {
    switch (problem.kind) {
        case TimingProblem::Kind::NoTimings:
            return "returned no segments or words";
        case TimingProblem::Kind::CoarseSegment:
            // Whole seconds, rounded down: 45,900 ms reads as 45 s.
            return fmt::format("returned a {} s segment without word timings, too coarse to place its text",
                               problem.duration_ms / 1000);
        case TimingProblem::Kind::Unreadable:
            break;
    }
    return "returned timings it could not read";
}

// Three results must be kept apart: an error when the body cannot be read, nothing when there is
// speech but no timing, and an empty list when there was no speech. transcribe_timed falls back to
// phrases for the first two and accepts the third as final.
Result<std::optional<std::vector<Segment>>> parse_sidecar_timings(std::string_view body) {
    auto verbose = parse_verbose_response(body);
    if (!verbose) return fail(verbose.error().text());
    if (verbose->segments && !verbose->segments->empty()) return split_all(verbose_segments(*verbose));
    // Words are used only when there are no segments. They are joined into one segment, which the
    // split then cuts at its pauses.
    if (verbose->words && !verbose->words->empty()) {
        std::vector<Segment> one;
        if (auto s = segment_from_words(*verbose)) one.push_back(std::move(*s));
        return split_all(std::move(one));
    }
    if (verbose->text) {
        // Blank text means silence, which needs no timings; any other text without timings sends
        // the caller to its fallback.
        if (utf8::trim(*verbose->text).empty()) return std::vector<Segment>{};
        return std::nullopt;
    }
    // An empty list of segments or words, with no text to contradict it, also reads as silence.
    if (verbose->segments || verbose->words) return std::vector<Segment>{};
    return std::nullopt;
}

// For example "/asr//" becomes "/asr", while "/asr/?x=1" and "///" stay as they are.
std::string sidecar_target_url(std::string_view url) {
    if (url.find_first_of("?#") != std::string_view::npos) return std::string(url);
    std::string_view cut = url;
    while (!cut.empty() && cut.back() == '/') cut.remove_suffix(1);
    return std::string(cut.empty() ? url : cut);
}

AsrSidecarBackend::AsrSidecarBackend(std::string url, std::optional<std::string> api_key, HttpBackendDeps deps)
    : HttpBatchBackend(std::move(deps)), url_(std::move(url)) {
    // A blank key counts as no key, and surrounding white space is dropped, so the key sent and
    // the key masked in error messages are the same string.
    if (api_key) {
        const std::string_view trimmed = utf8::trim(*api_key);
        if (!trimmed.empty()) api_key_ = std::string(trimmed);
    }
}

// Returns the decoded body of a 2xx answer. Failures are sorted by status because callers act on
// the kind of error: 400 and 422 carry a BadRequest detail, which transcribe_timed takes as a
// refusal of the request's shape.
runtime::Task<Result<std::string>> AsrSidecarBackend::post_sidecar_request(audio::ByteView wav,
                                                                           const TranscribeOptions& options,
                                                                           SidecarRequestKind kind) const {
    // Size and URL are checked before the form is built, so these errors come without any network
    // traffic.
    if (auto e = upload_size_error(wav.size(), kSidecarUploadLimit, "1GB")) co_return std::unexpected(std::move(*e));
    if (utf8::trim(url_).empty()) co_return fail("no ASR sidecar URL configured");
    log::debug(kAsrSidecarLog, "sending {} bytes to ASR sidecar (model={}, language={})", wav.size(), options.model,
               options.language);
    auto parts = build_transcription_form(wav, "audio.wav", "audio/wav", kind_info(kind).shape, options);
    std::string target = sidecar_target_url(url_);
    if (target != url_) log::debug(kAsrSidecarLog, "trimmed trailing slashes from ASR sidecar URL: {}", net::display_url(target));
    // Silence and the whole exchange have one bound: a sidecar that trickles
    // its answer ends like one that never answers.
    net::Limits limits;
    // The time allowed grows with the clip: 320,000 bytes are 10 s of audio and add 10,000 ms to
    // the base. The size check above keeps the product near 10^12, well within 64 bits.
    limits.inactivity = deps_.sidecar_answer_base + std::chrono::milliseconds(wav.size() * 1000 / kWavBytesPerSecond);
    limits.total = limits.inactivity;
    auto sent = post_form(*client_, std::move(target), std::move(parts), api_key_, limits);
    Result<net::Response> answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(send_failure_error(std::move(answer.error()), "the ASR sidecar"));
    const auto wait = parse_retry_after(answer->headers);
    std::string body = utf8::decode_lossy(answer->body);
    if (answer->status >= 200 && answer->status < 300) co_return body;
    // Stays empty when the body is not a JSON object or its error has an unknown shape; the
    // message then quotes the body itself.
    std::optional<std::string> detail;
    if (auto parsed = parse_sidecar_error(body)) detail = sidecar_error_message(*parsed);
    // Some proxies repeat the request's headers in their error page.
    std::vector<std::string> keys;
    if (api_key_) keys.push_back(*api_key_);
    // Masked before the status is looked at, so each error returned below carries the masked text.
    std::string message =
        mask_peer_text(fmt::format("ASR sidecar error ({}): {}", answer->status, detail ? *detail : body), keys);
    if (answer->status == 400 || answer->status == 422) co_return std::unexpected(as_error(BadRequest(std::move(message))));
    // A sidecar that fails with 500 failed on this audio: another try fails the same.
    if (answer->status == 500) co_return fail(std::move(message));
    co_return std::unexpected(http_status_error(answer->status, wait, std::move(message)));
}

// Neither reads nor changes state_, so plain transcripts do not affect what timed calls ask for.
runtime::Task<Result<std::string>> AsrSidecarBackend::transcribe(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const {
    auto sent = post_sidecar_request(wav, options, SidecarRequestKind::Plain);
    Result<std::string> body = co_await std::move(sent);
    co_return transcript_of(std::move(body), "struct AsrSidecarResponse", "ASR sidecar");
}

runtime::Task<Result<std::vector<Segment>>> AsrSidecarBackend::transcribe_timed(audio::ByteView wav,
                                                                                const TranscribeOptions& options) const {
    // Read once: what other calls learn meanwhile does not change the course of this one.
    const std::uint8_t state = state_.load();
    if (state != kPhraseByPhrase) {
        // States 0 and 1 start with Timestamps, 2 with VerboseOnly and 3 with Plain.
        auto kind = state <= 1 ? SidecarRequestKind::Timestamps : static_cast<SidecarRequestKind>(state - 1);
        std::optional<TimingProblem> problem;
        for (;;) {
            const std::string_view label = sidecar_kind_label(kind);
            log::debug(kAsrSidecarLog, "ASR sidecar recording request: {}", label);
            auto sent = post_sidecar_request(wav, options, kind);
            Result<std::string> body = co_await std::move(sent);
            if (!body) {
                // Plain has no next kind, so its refusal is returned as an error. This keeps the
                // cast in range and ends the loop after at most three requests. A refusal alone
                // stores nothing in state_.
                if (kind != SidecarRequestKind::Plain && body.error().find_detail<BadRequest>()) {
                    const auto next = static_cast<SidecarRequestKind>(static_cast<std::uint8_t>(kind) + 1);
                    log::debug(kAsrSidecarLog, "ASR sidecar refused {} ({}); asking with {}", label, body.error().full_text(),
                               sidecar_kind_label(next));
                    kind = next;
                    continue;
                }
                // A failure that is not a refusal says nothing about timings, so it goes to the
                // caller without a fallback and leaves state_ alone.
                co_return std::unexpected(std::move(body.error()));
            }
            auto timings = parse_sidecar_timings(*body);
            if (!timings) {
                log::debug(kAsrSidecarLog, "ASR sidecar answer (asked for {}) could not be read for timings: {}", label,
                           timings.error().full_text());
                problem = TimingProblem{TimingProblem::Kind::Unreadable};
            } else if (!*timings) {
                problem = TimingProblem{TimingProblem::Kind::NoTimings};
            } else {
                std::vector<Segment>& segments = **timings;
                // Silence is a complete answer but shows nothing about the server's timings, so
                // state_ stays as it was.
                if (segments.empty()) co_return segments;
                std::uint64_t longest = 0;
                for (const auto& s : segments) {
                    // Only segments with neither a speaker nor words can be too coarse; words
                    // already place the text within a long segment.
                    if (s.speaker || !without_words(s)) continue;
                    // The subtraction is unsigned, so an end before the start counts as zero
                    // instead of wrapping to a huge length.
                    const std::uint64_t len = s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0;
                    if (len > kCoarseSegmentMs) longest = std::max(longest, len);
                }
                if (longest > 0) {
                    problem = TimingProblem{TimingProblem::Kind::CoarseSegment, longest};
                } else {
                    // One segment without words tells nothing about the server.
                    if (!(segments.size() == 1 && without_words(segments.front()))) {
                        std::uint8_t expected = kNothingLearnt;
                        // Succeeds only for the first call to learn something, so the info line
                        // appears once. The kind is stored plus one: Timestamps as 1, Plain as 3.
                        if (state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(kind) + 1)) {
                            log::info(kAsrSidecarLog, "ASR sidecar: recording chunks ask for {}, since {}", label,
                                      kind_info(kind).reason);
                        }
                    }
                    co_return segments;
                }
            }
            // Moves from 0 to 4 for the rest of the object's life, as nothing resets it. If
            // another call has already stored a working kind, the exchange fails and that kind
            // stays; only this chunk goes phrase by phrase.
            std::uint8_t expected = kNothingLearnt;
            if (state_.compare_exchange_strong(expected, kPhraseByPhrase)) {
                log::info(kAsrSidecarLog, "ASR sidecar {} (asked for {}); transcribing recording chunks phrase by phrase",
                          timing_problem_text(*problem), label);
            } else {
                log::debug(kAsrSidecarLog, "ASR sidecar {} (asked for {}); transcribing this chunk phrase by phrase",
                           timing_problem_text(*problem), label);
            }
            break;
        }
    }
    // Reached with state 4 at the start or after a timing problem. Awaiting here keeps the
    // borrowed audio and options in use only while this call runs.
    auto phrases = transcribe_phrases(*this, *deps_.pool, deps_.sleep, wav, options);
    co_return co_await std::move(phrases);
}

}  // namespace parlox::transcription
