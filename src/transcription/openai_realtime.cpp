/*
 * Connects dictation to OpenAI's realtime service by turning each request into a session config
 * and handing that to the realtime engine. Both transcribe paths call session_config first and
 * stop there if it finds no key, before any connection is made. The model in the request decides
 * who ends a turn, and its language decides whether the configured list is sent. Timed segments
 * are refused outright.
 */
#include "transcription/openai_realtime.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace parlox::transcription {

bool is_manual_commit_model(std::string_view model) {
    // Whole names are compared: "GPT-Transcribe" matches, "gpt-transcribe-2" does not.
    for (std::string_view m : {"gpt-transcribe", "gpt-live-transcribe", "gpt-realtime-whisper"}) {
        if (utf8::equals_ascii_nocase(model, m)) return true;
    }
    return false;
}

std::string live_only_message(std::string_view backend_name) {
    return fmt::format(
        "the {} backend only transcribes live audio and cannot transcribe a recording. Set [recording] backend to a "
        "batch backend: groq, openai, deepgram, local-whisper or asr-sidecar",
        backend_name);
}

OpenAiRealtimeBackend::OpenAiRealtimeBackend(std::string api_key, std::vector<std::string> languages,
                                             std::string language, EnvLookup env, std::string host,
                                             RealtimeTimings timings)
    : api_key_(std::move(api_key)),
      language_(std::move(language)),
      env_(std::move(env)),
      host_(std::move(host)),
      timings_(timings) {
    for (const auto& l : languages) {
        const std::string_view t = utf8::trim(l);
        if (!t.empty()) languages_.emplace_back(t);
    }
}

Result<RealtimeSessionConfig> OpenAiRealtimeBackend::session_config(const TranscribeOptions& options) const {
    RealtimeSessionConfig c;
    // The query belongs to the connection only; the label below, shown in logs and errors, leaves
    // it out.
    c.url = "wss://" + host_ + "/v1/realtime?intent=transcription";
    c.endpoint = "wss://" + host_ + "/v1/realtime";
    // A configured key wins. The environment is asked only when that key is empty, and anew for
    // each request; a value that is not valid UTF-8 ends in the same error as an unset one.
    if (!api_key_.empty()) {
        c.api_key = api_key_;
    } else if (auto env = env_("PARLOX_OPENAI_API_KEY"); env && utf8::is_valid(*env)) {
        c.api_key = std::move(*env);
    } else {
        return fail("no OpenAI API key configured — set PARLOX_OPENAI_API_KEY or add [openai] to config.toml");
    }
    // A per-dictation language override drops the configured list.
    if (options.language == language_) c.languages = languages_;
    // Set outright, so the engine does not derive the Host field from the URL.
    c.host = host_;
    c.manual_commit = is_manual_commit_model(options.model);
    c.profile = RealtimeProfile::OpenAi;
    return c;
}

runtime::Task<Result<std::string>> OpenAiRealtimeBackend::transcribe(audio::ByteView wav,
                                                                     const TranscribeOptions& options) const {
    auto config = session_config(options);
    if (!config) co_return std::unexpected(config.error());
    auto once = transcribe_realtime_once(std::move(*config), wav, options, timings_);
    co_return co_await std::move(once);
}

runtime::Task<Status> OpenAiRealtimeBackend::transcribe_stream(runtime::Receiver<AudioChunk> chunks,
                                                               runtime::Sender<std::string> text,
                                                               TranscribeOptions options) const {
    // Must run before options is moved into the session below, since it reads the model and the
    // language.
    auto config = session_config(options);
    if (!config) co_return std::unexpected(config.error());
    auto session = run_realtime_session(std::move(*config), std::move(chunks), std::move(text), std::move(options),
                                        timings_);
    co_return co_await std::move(session);
}

bool OpenAiRealtimeBackend::supports_prompt(const TranscribeOptions& options) const {
    // The one manual-commit model without prompt support; any other name, known or not, is
    // reported as taking one.
    return !utf8::equals_ascii_nocase(options.model, "gpt-realtime-whisper");
}

runtime::Task<Result<std::vector<Segment>>> OpenAiRealtimeBackend::transcribe_timed(audio::ByteView,
                                                                                    const TranscribeOptions&) const {
    co_return fail(live_only_message("openai-realtime"));
}

}  // namespace parlox::transcription
