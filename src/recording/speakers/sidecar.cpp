/*
 * Obtains the voice turns of one track from the diarization sidecar and keeps them in a cache.
 * diarize_track leads: it computes a fingerprint, returns cached turns if they match it, and
 * otherwise sends the audio with retries and stores the answer. A reply passes through
 * parse_turns_reply, which checks its shape, has every speaker turned into text and sorts the
 * turns. carry_turns is a separate step that moves turns from the time line of joined pieces to
 * that of the track.
 */
#include "recording/speakers/sidecar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "recording/chunk_cache.hpp"
#include "recording/store.hpp"
#include "transcription/verbose_json.hpp"
#include "util/hash.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSpeakersSidecarLog = "parlox::recording::diarize";
constexpr std::string_view kService = "the diarization sidecar";
constexpr std::size_t kWavHeaderBytes = 44;
constexpr double kWavBytesPerSecond = 32000.0;
constexpr double kMinimumTimeoutSecs = 600.0;
constexpr double kTimeoutPerSpeechSecond = 2.0;
constexpr std::size_t kErrorBodyChars = 300;
constexpr std::size_t kAnswerStartChars = 120;
constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

// Counts code points, not bytes, so a cut does not fall inside a multi-byte character.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)utf8::next(text, pos);
    return text.substr(0, pos);
}

// Brings the forms an id may take in JSON to one text, so that "2", 2 and 2.0 name the same voice.
// A blank string is refused like a missing speaker.
Result<std::string> speaker_text(const RawTurn& turn) {
    const json::Value& v = turn.speaker;
    const auto no_speaker = [&] {
        return fail(fmt::format("the diarization sidecar sent a turn without a speaker: {}", turn.speaker_json));
    };
    switch (v.kind()) {
        case json::Kind::String: {
            const std::string_view label = utf8::trim(v.as_string());
            if (label.empty()) return no_speaker();
            return std::string(label);
        }
        case json::Kind::U64:
            return std::to_string(v.as_u64());
        case json::Kind::I64:
            return std::to_string(v.as_i64());
        case json::Kind::F64: {
            // A whole number written with a fraction ("2.0") is still an id;
            // beyond 2^53 a double no longer names one integer.
            const double x = v.as_f64();
            // These checks must precede the cast below: converting a NaN, an infinity or a value
            // outside the integer's range is undefined.
            if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) >= kLargestExactInteger) {
                return fail(fmt::format("the diarization sidecar sent a speaker that is not an id: {}", turn.speaker_json));
            }
            return std::to_string(static_cast<std::int64_t>(x));
        }
        default:
            return no_speaker();
    }
}

bool turn_order(const Turn& a, const Turn& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    return a.end_ms < b.end_ms;
}

std::uint64_t whole_secs(double secs) { return static_cast<std::uint64_t>(secs); }

}  // namespace

// Audio, speaker count and URL all enter the fingerprint, so a change to any of them makes stored
// turns stale. The file name depends on the track alone, which leaves one cache file per track and
// not one per setting.
TurnsCache diarization_fingerprint(const fs::path& cache_dir, TrackChannel track, std::string_view url,
                                   std::uint32_t num_speakers, std::span<const std::uint8_t> wav) {
    const std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
    nlohmann::json settings = nlohmann::json::object();  // members sorted by name
    settings["audio"] = hex16(fnv1a64(bytes));
    settings["num_speakers"] = num_speakers;
    settings["url"] = std::string(url);
    settings["version"] = 1;
    // With the `replace` handler, bytes in the URL that are not valid UTF-8 are substituted; the
    // default handler would throw.
    const std::string text = settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {cache_dir / fmt::format("diarization-{}.json", wire_name(track)), hex16(fnv1a64(text))};
}

std::optional<std::vector<Turn>> load_cached_turns(const TurnsCache& cache) {
    auto bytes = read_cache_file(cache.file);
    if (!bytes) return std::nullopt;
    auto cached = parse_cached_turns(*bytes);
    // An unreadable file, one that does not parse and one made from other input are treated alike:
    // no cached turns, so the sidecar is asked again.
    if (!cached || cached->fingerprint != cache.fingerprint) return std::nullopt;
    return std::move(cached->turns);
}

Status save_cached_turns(const TurnsCache& cache, std::span<const Turn> turns) {
    return write_cache_file(cache.file, write_cached_turns(CachedTurns{cache.fingerprint, {turns.begin(), turns.end()}}));
}

std::uint32_t num_speakers_for_track(const RecordingMeta& meta, TrackChannel track) {
    const bool has_system = std::any_of(meta.tracks.begin(), meta.tracks.end(),
                                        [](const TrackMeta& t) { return t.kind == TrackChannel::System; });
    // When both tracks exist, the count the user gave is not applied to the microphone; 0 stands
    // for unknown. A recording with just a microphone track uses the count.
    if (track == TrackChannel::Mic && has_system) return 0;
    return meta.num_speakers.value_or(0);
}

double wav_speech_seconds(std::size_t wav_bytes) {
    // A file of 320044 bytes gives 320000 / 32000 = 10 s. At 44 bytes or fewer the answer is 0,
    // which also keeps the unsigned subtraction from wrapping.
    return wav_bytes > kWavHeaderBytes ? static_cast<double>(wav_bytes - kWavHeaderBytes) / kWavBytesPerSecond : 0.0;
}

double sidecar_timeout(double speech_seconds) {
    const double scaled = kTimeoutPerSpeechSecond * speech_seconds;
    // 120 s of speech scales to 240 s and is raised to the 600 s minimum; 400 s gives 800 s.
    return scaled > kMinimumTimeoutSecs ? scaled : kMinimumTimeoutSecs;
}

Result<std::vector<Turn>> turns_from_reply(std::span<const RawTurn> raw) {
    std::vector<Turn> out;
    out.reserve(raw.size());
    for (const RawTurn& r : raw) {
        auto speaker = speaker_text(r);
        // One turn with an unusable speaker fails the whole reply, so no partial list gets cached.
        if (!speaker) return std::unexpected(std::move(speaker.error()));
        Turn t;
        t.start_ms = transcription::seconds_to_ms(r.start);
        // A turn that ends before it starts becomes an empty one at its start.
        t.end_ms = std::max(transcription::seconds_to_ms(r.end), t.start_ms);
        t.speaker = std::move(*speaker);
        out.push_back(std::move(t));
    }
    return out;
}

Result<std::vector<Turn>> parse_turns_reply(std::string_view body) {
    auto answer = parse_turns_response(body);
    if (!answer) {
        Error e(fmt::format("the diarization sidecar's answer is not {{\"segments\": [...]}}: {}",
                            first_chars(utf8::trim(body), kAnswerStartChars)));
        e.with_cause(answer.error().text());
        return std::unexpected(std::move(e));
    }
    auto turns = turns_from_reply(answer->segments);
    if (!turns) return turns;
    // Sorted by start, then end; turns equal in both keep the order of the reply.
    std::stable_sort(turns->begin(), turns->end(), turn_order);
    return turns;
}

// `client` and the bytes behind `wav` are held by reference across the suspension, so they must
// outlive the task. The URL is taken by value because the request consumes it.
runtime::Task<Result<std::vector<Turn>>> request_turns(net::HttpClient& client, std::string url,
                                                       std::span<const std::uint8_t> wav, std::uint32_t num_speakers,
                                                       double limit_secs) {
    if (url.empty()) co_return fail("no diarization_url configured");
    std::vector<net::Part> parts;
    parts.push_back(net::Part::file("file", {wav.begin(), wav.end()}, "audio.wav", "audio/wav"));
    // A count of 0 means unknown and is left out, so the sidecar sees no number at all.
    if (num_speakers != 0) parts.push_back(net::Part::text("num_speakers", std::to_string(num_speakers)));
    net::Request request;
    request.method = net::Method::Post;
    request.url = std::move(url);
    request.body = net::MultipartBody{std::move(parts)};
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(limit_secs * 1000.0));
    // The sidecar may think for minutes before its first byte: the limit is
    // on the whole exchange, silent or trickling, not on each silence.
    request.limits.inactivity = limit;
    request.limits.total = limit;
    const std::string no_answer =
        fmt::format("the diarization sidecar gave no answer within {} s", whole_secs(limit_secs));
    auto sending = client.send(std::move(request));
    Result<net::Response> answer = co_await std::move(sending);
    if (!answer) {
        const auto* failure = answer.error().find_detail<net::HttpFailure>();
        // A timeout becomes a plain message naming the limit; other send failures go through the
        // mapping shared with transcription.
        if (failure && failure->category == net::FailureCategory::Timeout) co_return fail(no_answer);
        co_return std::unexpected(transcription::send_failure_error(std::move(answer.error()), kService));
    }
    if (answer->status < 200 || answer->status > 299) {
        // Decoded before the cut, because first_chars steps through the text as UTF-8.
        const std::string body = utf8::decode_lossy(answer->body);
        std::string message = fmt::format("diarization sidecar error ({}): {}", answer->status,
                                          first_chars(utf8::trim(body), kErrorBodyChars));
        // A sidecar that fails with 500 failed on this audio: another try fails the same.
        if (answer->status == 500) co_return fail(std::move(message));
        // Status and any Retry-After delay travel with the error, not just its text.
        co_return std::unexpected(transcription::http_status_error(
            answer->status, transcription::parse_retry_after(answer->headers), std::move(message)));
    }
    co_return parse_turns_reply(answer->body);
}

// The objects behind `track`, `wav` and `client` must stay alive until the task ends, since the
// attempts read them after suspensions.
runtime::Task<Result<std::vector<Turn>>> diarize_track(const SidecarTrack& track, std::span<const std::uint8_t> wav,
                                                       net::HttpClient& client, transcription::Sleeper sleep,
                                                       transcription::RetryPolicy retry) {
    const std::string_view name = wire_name(track.track);
    // Computed once, before any request: the same value serves the lookup and the later save.
    const TurnsCache cache = diarization_fingerprint(track.cache_dir, track.track, track.url, track.num_speakers, wav);
    if (auto cached = load_cached_turns(cache)) {
        log::info(kSpeakersSidecarLog, "reusing the cached voices of the {} track", name);
        co_return std::move(*cached);
    }
    const double speech = wav_speech_seconds(wav.size());
    const double limit = sidecar_timeout(speech);
    log::info(kSpeakersSidecarLog, "sending {:.1f} s of speech to the diarization sidecar (num_speakers {}, timeout {} s)", speech,
              track.num_speakers, whole_secs(limit));
    auto asking = transcription::retry_transcription(
        [&] { return request_turns(client, track.url, wav, track.num_speakers, limit); }, std::move(sleep),
        std::move(retry));
    Result<std::vector<Turn>> turns = co_await std::move(asking);
    if (!turns) {
        // Failures other than an unavailable network go back unchanged. That one is wrapped in a
        // message naming the sidecar, with the original kept as its cause.
        if (!turns.error().find_detail<transcription::NetworkUnavailable>()) co_return turns;
        Error e("the diarization sidecar could not be reached");
        e.with_cause(std::move(turns.error()));
        co_return std::unexpected(std::move(e));
    }
    // A failed save costs a repeated request on a later run, not the turns just received, so it is
    // a warning.
    if (Status saved = save_cached_turns(cache, *turns); !saved) {
        log::warn(kSpeakersSidecarLog, "could not cache the voices of a track: {}", saved.error().full_text());
    }
    co_return turns;
}

// Each piece lies at `offset` in the joined audio and came from `start` in the track. In
// milliseconds: let one piece cover 0 to 2000 and start at 5000 in the track, and the next cover
// 2000 to 5000 and start at 9000. A turn of 1500 to 2500 is then split into 6500 to 7000 and 9000
// to 9500, both with its speaker.
std::vector<Turn> carry_turns(std::span<const Turn> turns, std::span<const ChunkPiece> pieces) {
    constexpr std::uint64_t kSamplesPerMs = kTrackRate / 1000;
    const auto samples = [](std::uint64_t ms) {
        // A time too large to convert stops at the maximum; wrapping would turn it into a small
        // position in the wrong piece. The clip to the piece's end then cuts it down.
        return ms > UINT64_MAX / kSamplesPerMs ? UINT64_MAX : ms * kSamplesPerMs;
    };
    std::vector<Turn> out;
    for (const Turn& t : turns) {
        const std::uint64_t from = samples(t.start_ms);
        const std::uint64_t to = samples(t.end_ms);
        for (const ChunkPiece& p : pieces) {
            const std::uint64_t lo = std::max(from, p.offset);
            const std::uint64_t hi = std::min(to, p.offset + p.len);
            // Skips pieces the turn does not touch, and drops empty turns altogether.
            if (lo >= hi) continue;
            // `lo` is at least `p.offset`, so subtracting the offset first cannot go below zero.
            // Multiplying before dividing keeps the fraction that dividing first would lose.
            out.push_back({(lo - p.offset + p.start) * 1000 / kTrackRate, (hi - p.offset + p.start) * 1000 / kTrackRate,
                           t.speaker});
        }
    }
    return out;
}

}  // namespace parlox::recording
