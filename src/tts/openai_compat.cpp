#include "tts/openai_compat.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "tts/http_answer.hpp"
#include "util/utf8.hpp"

namespace parlox::tts {
namespace {

constexpr const char* kTarget = "parloxd::tts";
constexpr const char* kLabel = "TTS";

// {"error": {"message": "..."}}'s message; the whole body otherwise.
std::string error_message(const std::string& body) {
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
    if (settings_.api_key && settings_.api_key->empty()) settings_.api_key.reset();
}

OpenAiCompatTts::~OpenAiCompatTts() = default;

runtime::Task<Result<std::unique_ptr<TtsAudioStream>>> OpenAiCompatTts::synthesize(std::string text) const {
    if (utf8::trim(text).empty()) co_return fail("cannot synthesize empty text");
    const Settings& s = settings_;
    log::debug(kTarget, "sending {} chars to TTS at {} (model={}, voice={}, format={}, stream={})",
               utf8::char_count(text), net::display_url(s.url), s.model, s.voice, s.response_format, s.stream);
    nlohmann::ordered_json body;
    body["model"] = s.model;
    body["voice"] = s.voice;
    body["input"] = text;
    body["response_format"] = s.response_format;
    if (s.stream) body["stream"] = true;
    net::Request request{.method = net::Method::Post, .url = s.url};
    if (s.api_key) request.headers.add("Authorization", "Bearer " + *s.api_key);
    request.body = net::JsonBody{body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    auto opening = open_speech_request(*client_, std::move(request), kLabel, limits_);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    net::ResponseStream response = std::move(*opened);
    const auto status = response.status();
    if (status < 200 || status > 299) {
        auto reading = read_error_body(response);
        const std::string answer = co_await std::move(reading);
        co_return fail(fmt::format("TTS error ({}): {}", status, error_message(answer)));
    }
    co_return read_tts_audio(client_, std::move(response), kLabel, s.response_format);
}

}  // namespace parlox::tts
