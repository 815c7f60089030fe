#pragma once

// One transcription session against a realtime server: connect, describe
// the session, stream the audio, commit, wait for the last completion,
// close. It never reconnects or retries.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav.hpp"
#include "net/websocket_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transcription/backend.hpp"
#include "transcription/openai_realtime_protocol/profile.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

struct RealtimeSessionConfig {
    std::string url;       // ws:// or wss://, with path and query
    std::string endpoint;  // what log lines and errors show instead of the URL
    std::vector<std::string> languages;
    std::optional<std::string> api_key;
    std::optional<std::string> host;  // the Host field; derived from url when absent
    std::optional<std::chrono::milliseconds> completion_timeout;
    bool manual_commit = false;
    RealtimeProfile profile = RealtimeProfile::OpenAi;
};

// The engine's fixed waits, in one place so tests can shorten them.
struct RealtimeTimings {
    std::chrono::milliseconds completion{30'000};  // after the commit, when the config sets none
    std::chrono::milliseconds grace{2'000};        // after the commit once text came (not LlamaCpp)
    net::WsLimits socket;
};

// The host name, with ":port" when the URL names a port other than its
// scheme's default; none when the URL does not parse.
std::optional<std::string> realtime_host_header(std::string_view url);

// The URL without credentials, query or fragment, or "<invalid ws endpoint>".
std::string realtime_endpoint_label(std::string_view url);

runtime::Task<Status> run_realtime_session(RealtimeSessionConfig config, runtime::Receiver<AudioChunk> audio,
                                           runtime::Sender<std::string> text, TranscribeOptions options,
                                           RealtimeTimings timings = {});

// Every piece until the channel ends, joined as the one-shot path joins them.
runtime::Task<std::string> collect_realtime_text(runtime::Receiver<std::string> text, RealtimeProfile profile);

// The whole clip as one append; the pieces joined (one space between them
// for Lemonade, nothing otherwise).
runtime::Task<Result<std::string>> transcribe_realtime_once(RealtimeSessionConfig config, audio::ByteView wav,
                                                            TranscribeOptions options, RealtimeTimings timings = {});

}  // namespace parlox::transcription
