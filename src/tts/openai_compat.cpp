/*
 * Speaks text through an OpenAI-style HTTP endpoint. synthesize builds the JSON body from the
 * stored settings, posts it, and wraps a successful answer in a stream that shares the HTTP
 * client. The requested response_format is used twice: in the body, and again to decide whether
 * the answer is raw PCM that needs a header. The object must stay alive until the synthesize task
 * finishes, as the task refers to its settings and limits.
 */
#include "tts/openai_compat.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "tts/http_answer.hpp"
#include "util/utf8.hpp"

namespace parlox::tts {
namespace {

constexpr const char* kOpenaiCompatLog = "parloxd::tts";
constexpr const char* kLabel = "TTS";

// {"error": {"message": "..."}}'s message; the whole body otherwise.
std::string error_message(const std::string& body) {
    // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
    // an HTML error page, say, is returned whole.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
        const auto error = doc.find("error");
        if (error != doc.end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return body;
}

}  // namespace

OpenAiCompatTts::OpenAiCompatTts(Settings settings, const TtsClientOptions& options)
    : settings_(std::move(settings)), limits_(options.limits), client_(make_speech_client(options)) {
    // An empty key counts as none; otherwise a bare "Bearer " header would be sent.
    if (settings_.api_key && settings_.api_key->empty()) settings_.api_key.reset();
}

OpenAiCompatTts::~OpenAiCompatTts() = default;

runtime::Task<Result<std::unique_ptr<TtsAudioStream>>> OpenAiCompatTts::synthesize(std::string text) const {
    if (utf8::trim(text).empty()) co_return fail("cannot synthesize empty text");
    const Settings& s = settings_;
    log::debug(kOpenaiCompatLog, "sending {} chars to TTS at {} (model={}, voice={}, format={}, stream={})",
               utf8::char_count(text), net::display_url(s.url), s.model, s.voice, s.response_format, s.stream);
    nlohmann::ordered_json body;
    body["model"] = s.model;
    body["voice"] = s.voice;
    body["input"] = text;
    body["response_format"] = s.response_format;
    // The field is left out when streaming is off, never sent as false.
    if (s.stream) body["stream"] = true;
    std::optional<std::string> authorization;
    if (s.api_key) authorization = "Bearer " + *s.api_key;
    auto posting = post_speech_request(*client_, s.url, std::move(authorization),
                                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kLabel,
                                       limits_, error_message);
    auto answer = co_await std::move(posting);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    net::ResponseStream response = std::move(*answer);
    co_return read_tts_audio(client_, std::move(response), kLabel, s.response_format);
}

}  // namespace parlox::tts
