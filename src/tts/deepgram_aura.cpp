#include "tts/deepgram_aura.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "tts/http_answer.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::tts {
namespace {

constexpr const char* kLabel = "Deepgram TTS";

}  // namespace

DeepgramAuraTts::DeepgramAuraTts(std::string api_key, std::string model, const TtsClientOptions& options,
                                 std::string endpoint)
    : api_key_(std::move(api_key)),
      model_(utf8::trim(model).empty() ? std::string(kDeepgramDefaultModel) : std::move(model)),
      endpoint_(std::move(endpoint)),
      limits_(options.limits),
      client_(make_speech_client(options)) {}

DeepgramAuraTts::~DeepgramAuraTts() = default;

runtime::Task<Result<std::unique_ptr<TtsAudioStream>>> DeepgramAuraTts::synthesize(std::string text) const {
    if (utf8::trim(text).empty()) co_return fail("cannot synthesize empty text");
    // The model is escaped so that no setting can add query parameters of
    // its own; an ordinary model id is unchanged by it.
    const std::string url = endpoint_ + "?model=" + percent_encode(model_) + "&encoding=linear16&container=wav";
    log::debug("parloxd::tts", "sending {} chars to Deepgram Aura (model={})", utf8::char_count(text), model_);
    nlohmann::ordered_json body;
    body["text"] = text;
    net::Request request{.method = net::Method::Post, .url = url};
    request.headers.add("Authorization", "Token " + api_key_);
    request.body = net::JsonBody{body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    auto opening = open_speech_request(*client_, std::move(request), kLabel, limits_);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    net::ResponseStream response = std::move(*opened);
    const auto status = response.status();
    if (status < 200 || status > 299) {
        auto reading = read_error_body(response);
        const std::string answer = co_await std::move(reading);
        co_return fail(fmt::format("Deepgram TTS error ({}): {}", status, answer));
    }
    co_return pass_through_audio(client_, std::move(response), kLabel);
}

}  // namespace parlox::tts
