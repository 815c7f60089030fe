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

// Status and headers of the request. A transfer failure or a time-out is
// "<label> request failed: <why>".
runtime::Task<Result<net::ResponseStream>> open_speech_request(net::HttpClient& client, net::Request request,
                                                               std::string_view label, const TtsLimits& limits);

// Up to 64 KiB of an error answer's body as text; "" when it cannot be read.
runtime::Task<std::string> read_error_body(net::ResponseStream& response);

// The body of a 2xx answer; raw PCM (decided from the content type and the
// format asked for) gets its header. The stream keeps the client alive.
std::unique_ptr<TtsAudioStream> read_tts_audio(std::shared_ptr<net::HttpClient> client, net::ResponseStream response,
                                               std::string label, std::string_view response_format);
// The body handed on byte for byte.
std::unique_ptr<TtsAudioStream> pass_through_audio(std::shared_ptr<net::HttpClient> client,
                                                   net::ResponseStream response, std::string label);

}  // namespace parlox::tts
