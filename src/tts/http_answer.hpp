#pragma once

// What both HTTP speech back ends share: the client, sending the request
// within its limits, the body of an error answer, and the answer stream.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "tts/backend.hpp"

namespace parlox::tts {

std::shared_ptr<net::HttpClient> make_speech_client(const TtsClientOptions& options);

// How an error answer's body becomes the message of its error.
using ErrorMessage = std::string (*)(const std::string& body);

// POSTs the JSON body and returns a 2xx answer's status and headers. A
// transfer failure or a time-out is "<label> request failed: <why>"; any
// other status "<label> error (<status>): <message>", from up to 64 KiB of
// the body ("" when it cannot be read), masked as every peer text is, the
// authorization's key among the secrets.
runtime::Task<Result<net::ResponseStream>> post_speech_request(net::HttpClient& client, std::string url,
                                                               std::optional<std::string> authorization,
                                                               std::string json, std::string_view label,
                                                               const TtsLimits& limits, ErrorMessage message);

// The body of a 2xx answer; raw PCM (decided from the content type and the
// format asked for) gets its header. The stream keeps the client alive.
std::unique_ptr<TtsAudioStream> read_tts_audio(std::shared_ptr<net::HttpClient> client, net::ResponseStream response,
                                               std::string label, std::string_view response_format);
// The body handed on byte for byte.
std::unique_ptr<TtsAudioStream> pass_through_audio(std::shared_ptr<net::HttpClient> client,
                                                   net::ResponseStream response, std::string label);

}  // namespace parlox::tts
