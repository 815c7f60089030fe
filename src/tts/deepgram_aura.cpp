/*
 * Speaks text through Deepgram's HTTP endpoint. synthesize refuses blank text, posts the rest as
 * JSON with the model and audio format in the query, and waits for the answer's status and
 * headers. The returned stream then reads the audio as its consumer asks for it. The stream shares
 * the HTTP client, so it may outlive this object, but the synthesize task itself reads members and
 * needs the object alive until it finishes.
 */
#include "tts/deepgram_aura.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "tts/http_answer.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::tts {
namespace {

constexpr const char* kAuraLabel = "Deepgram TTS";

std::string verbatim(const std::string& body) { return body; }

}  // namespace

// A blank model selects the default. The trimmed text serves just for that test; a model with
// outer spaces is stored with them.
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
    // With the replace handler, invalid UTF-8 in the text becomes a replacement character; dump
    // would otherwise throw.
    auto posting = post_speech_request(*client_, url, "Token " + api_key_,
                                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kAuraLabel,
                                       limits_, verbatim);
    auto answer = co_await std::move(posting);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    net::ResponseStream response = std::move(*answer);
    co_return pass_through_audio(client_, std::move(response), kAuraLabel);
}

}  // namespace parlox::tts
