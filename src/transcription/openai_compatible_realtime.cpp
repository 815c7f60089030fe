/*
 * Drives the realtime engine against a server whose URL, model and dialect come from settings. The
 * factory at the end trims and checks those settings once, and the methods then use them as they
 * stand. For each request the back end builds a fresh session config, fills in a missing model and
 * hands the audio to the engine, either as a whole clip or as a live channel. It keeps no state
 * between requests.
 */
#include "transcription/openai_compatible_realtime.hpp"

#include <fmt/format.h>

#include "transcription/openai_realtime.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

// Languages, host and completion timeout stay unset: the engine then derives the Host field from
// the URL and waits timings_.completion after the commit.
RealtimeSessionConfig OpenAiCompatibleRealtimeBackend::session_config() const {
    RealtimeSessionConfig c;
    c.url = settings_.url;
    c.endpoint = settings_.endpoint;
    c.api_key = settings_.api_key;
    c.manual_commit = settings_.turn_detection == config::TurnDetection::ManualCommit;
    c.profile = settings_.profile;
    return c;
}

TranscribeOptions OpenAiCompatibleRealtimeBackend::prepared(TranscribeOptions options) const {
    // Only a blank model is replaced: two spaces become the configured model, while a name with
    // spaces around it passes on untrimmed.
    if (utf8::trim(options.model).empty()) options.model = settings_.model;
    return options;
}

runtime::Task<Result<std::string>> OpenAiCompatibleRealtimeBackend::transcribe(audio::ByteView wav,
                                                                               const TranscribeOptions& options) const {
    auto once = transcribe_realtime_once(session_config(), wav, prepared(options), timings_);
    co_return co_await std::move(once);
}

runtime::Task<Status> OpenAiCompatibleRealtimeBackend::transcribe_stream(runtime::Receiver<AudioChunk> chunks,
                                                                         runtime::Sender<std::string> text,
                                                                         TranscribeOptions options) const {
    auto session =
        run_realtime_session(session_config(), std::move(chunks), std::move(text), prepared(std::move(options)), timings_);
    co_return co_await std::move(session);
}

runtime::Task<Result<std::vector<Segment>>> OpenAiCompatibleRealtimeBackend::transcribe_timed(
    audio::ByteView, const TranscribeOptions&) const {
    co_return fail(live_only_message("openai-compatible-realtime"));
}

Result<std::shared_ptr<OpenAiCompatibleRealtimeBackend>> new_openai_compatible_realtime(
    const std::string& url, const std::string& model, const std::string& profile, const std::string& turn_detection,
    const std::optional<std::string>& api_key, RealtimeTimings timings) {
    OpenAiCompatibleRealtimeBackend::Settings s;
    s.url = std::string(utf8::trim(url));
    if (s.url.empty()) return fail("openai-compatible realtime URL cannot be empty");
    auto parsed = parse_url(s.url);
    if (!parsed) return fail("invalid openai-compatible realtime URL: " + parsed.error().message());
    if (parsed->scheme != "ws" && parsed->scheme != "wss") {
        return fail(fmt::format("openai-compatible realtime URL must use ws:// or wss://, got {}://", parsed->scheme));
    }
    s.model = std::string(utf8::trim(model));
    if (s.model.empty()) return fail("openai-compatible realtime model cannot be empty");
    const std::string_view profile_text = utf8::trim(profile);
    // Caught ahead of the parser so that this profile gets a message naming the two accepted here.
    if (profile_text == "openai") {
        return fail("openai-compatible realtime backend supports only the 'lemonade' and 'llamacpp' profiles");
    }
    auto p = config::parse_realtime_profile(profile_text);
    if (!p) return fail(p.error());
    s.profile = *p;
    auto t = config::parse_turn_detection(utf8::trim(turn_detection));
    if (!t) return fail(t.error());
    s.turn_detection = *t;
    // A blank key counts as none, so the engine sends no Authorization header.
    if (api_key && !utf8::trim(*api_key).empty()) s.api_key = std::string(utf8::trim(*api_key));
    // The URL has already parsed above, so this yields a real label and not the marker for an
    // invalid endpoint.
    s.endpoint = realtime_endpoint_label(s.url);
    return std::make_shared<OpenAiCompatibleRealtimeBackend>(std::move(s), timings);
}

}  // namespace parlox::transcription
