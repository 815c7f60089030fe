#pragma once

// What a request to Deepgram's listen endpoint asks for, all of it in the
// query, and how the two request kinds write that query; the key every
// request is authorised with.

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "transcription/backend.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

// No setting or variable changes it, so a key never goes anywhere else.
inline constexpr std::string_view kDeepgramHost = "api.deepgram.com";
inline constexpr std::string_view kDeepgramListenPath = "/v1/listen";

// model, language ("auto" as "multi"), smart_format, numerals when on, the
// key terms of models that take them, then `extra` as given.
net::QueryPairs deepgram_listen_url(const TranscribeOptions& options, bool smart_format, bool numerals,
                                    const net::QueryPairs& extra);

// The extra pairs of each kind of request: a plain upload (paragraphs when
// asked), an upload for utterances (speakers only for models not named
// "whisper..."), a live stream.
net::QueryPairs deepgram_transcribe_extras(bool paragraphs);
net::QueryPairs deepgram_utterance_extras(const TranscribeOptions& options);
net::QueryPairs deepgram_stream_extras();

// "https://<host>/v1/listen"; the HTTP client writes the pairs onto it.
std::string deepgram_batch_url(std::string_view host);
// "wss://<host>/v1/listen?" and the pairs with percent-encoded values (a
// space as %20). It holds the user's vocabulary: never log it.
std::string deepgram_stream_url(std::string_view host, const net::QueryPairs& pairs);

// The back end's key when it is not empty, else PARLOX_DEEPGRAM_API_KEY as it
// is, even empty; neither is an error naming both.
Result<std::string> resolve_deepgram_key(const std::string& api_key, const EnvLookup& env);

}  // namespace parlox::transcription
