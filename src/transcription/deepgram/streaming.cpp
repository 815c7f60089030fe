#include "transcription/deepgram/streaming.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "net/websocket_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/pair.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "transcription/deepgram/messages.hpp"
#include "transcription/retry.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kDeepgramStreamingLog = "parloxd::transcription";

bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

// Waits until the receiving side ends and stops it.
runtime::Task<void> park() {
    co_await runtime::sleep_until(std::chrono::steady_clock::time_point::max());
}

// Forwards the audio until its channel ends or a send fails, then CloseStream.
// Its outcome, a failure of its own included, never ends the stream: it
// parks until the receiving side is done.
runtime::Task<void> deepgram_close_stream(net::WsSender sender, runtime::Receiver<AudioChunk> chunks) {
    try {
        for (;;) {
            auto next = chunks.recv();
            std::optional<AudioChunk> chunk = co_await std::move(next);
            if (!chunk) break;
            auto sent = sender.send_binary(deepgram_audio_frame(*chunk));
            const Status ok = co_await std::move(sent);
            if (!ok) {
                log::error(kDeepgramStreamingLog, "Deepgram WebSocket send failed \u2014 connection may be closed");
                break;
            }
        }
        log::debug(kDeepgramStreamingLog, "sending CloseStream to Deepgram");
        auto close = sender.send_text(std::string(kCloseStreamMessage));
        (void)co_await std::move(close);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
        log::debug(kDeepgramStreamingLog, "Deepgram audio task failed: {}", e.what());
    } catch (const std::exception& e) {
        log::debug(kDeepgramStreamingLog, "Deepgram audio task failed: {}", e.what());
    }
    auto wait = park();
    co_await std::move(wait);
}

runtime::Task<void> dispatch(const std::string& frame, runtime::Sender<std::string>& text) {
    auto message = parse_streaming_result(frame);
    if (!message) {
        log::debug(kDeepgramStreamingLog, "failed to parse Deepgram message: {}", mask_peer_text(message.error().text()));
        log::debug(kDeepgramStreamingLog, "raw message: {}", mask_peer_text(frame));
        co_return;
    }
    const std::string& type = message->type;
    if (type == "Results") {
        if (!message->is_final) co_return;
        std::string_view piece;
        if (message->channel && !message->channel->alternatives.empty()) {
            piece = utf8::trim(message->channel->alternatives.front().transcript);
        }
        if (piece.empty()) co_return;
        log::debug(kDeepgramStreamingLog, "deepgram final: {}", piece);
        // A consumer that went away drops the piece; the stream goes on.
        auto sent = text.send(std::string(piece));
        (void)co_await std::move(sent);
    } else if (type == "UtteranceEnd") {
        log::debug(kDeepgramStreamingLog, "deepgram utterance end");
    } else if (type == "SpeechStarted") {
        log::debug(kDeepgramStreamingLog, "deepgram speech started");
    } else if (type == "Metadata") {
        log::debug(kDeepgramStreamingLog, "deepgram metadata received");
    } else {
        log::debug(kDeepgramStreamingLog, "unhandled Deepgram message type: {}", type);
    }
}

// The limit covers only the wait for a message, never a send of text.
runtime::Task<void> receive_results(runtime::Receiver<net::WsEvent> events, runtime::Sender<std::string> text,
                                    std::chrono::milliseconds idle) {
    for (;;) {
        auto next = runtime::with_timeout(idle, events.recv());
        Result<std::optional<net::WsEvent>> got = co_await std::move(next);
        if (!got || !*got) break;
        net::WsEvent& event = **got;
        if (const auto* t = std::get_if<net::WsText>(&event)) {
            auto handled = dispatch(t->text, text);
            co_await std::move(handled);
        } else if (std::holds_alternative<net::WsBinary>(event)) {
            continue;
        } else if (std::holds_alternative<net::WsClose>(event)) {
            log::info(kDeepgramStreamingLog, "Deepgram WebSocket closed by server");
            break;
        } else if (const auto* e = std::get_if<Error>(&event)) {
            log::error(kDeepgramStreamingLog, "Deepgram WebSocket receive error: {}", e->full_text());
            break;
        } else {
            break;
        }
    }
}

runtime::Task<std::string> collect_stream_text(runtime::Receiver<std::string> pieces) {
    std::string out;
    for (;;) {
        auto next = pieces.recv();
        std::optional<std::string> piece = co_await std::move(next);
        if (!piece) break;
        if (!out.empty()) out += ' ';
        out += *piece;
    }
    co_return out;
}

}  // namespace

std::string deepgram_audio_frame(const AudioChunk& chunk) {
    std::string out(chunk.size() * 2, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(chunk[i]);
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

DeepgramStreamingBackend::DeepgramStreamingBackend(std::string api_key, DeepgramSwitches switches,
                                                   HttpBackendDeps deps, std::string host,
                                                   DeepgramStreamTimings timings)
    : api_key_(std::move(api_key)),
      switches_(switches),
      deps_(std::move(deps)),
      host_(std::move(host)),
      timings_(timings) {}

runtime::Task<Status> DeepgramStreamingBackend::transcribe_stream(runtime::Receiver<AudioChunk> chunks,
                                                                  runtime::Sender<std::string> text,
                                                                  TranscribeOptions options) const {
    auto key = resolve_deepgram_key(api_key_, deps_.env);
    if (!key) co_return std::unexpected(std::move(key.error()));
    net::WsRequest request;
    // Holds the vocabulary as key terms: it stays out of every log line.
    request.url = deepgram_stream_url(
        host_, deepgram_listen_url(options, switches_.smart_format, switches_.numerals, deepgram_stream_extras()));
    // The client puts its own fresh key in place of the empty one.
    request.headers = net::Headers{{"Authorization", "Token " + *key}, {"Sec-WebSocket-Key", ""},
                                   {"Sec-WebSocket-Version", "13"},   {"Host", host_},
                                   {"Connection", "Upgrade"},         {"Upgrade", "websocket"}};
    log::info(kDeepgramStreamingLog, "connecting to Deepgram streaming API");
    // The client's limits on the connection and on each frame stay on: a
    // server that accepts and never answers must not hold a session.
    auto connecting = net::connect_websocket(std::move(request));
    Result<net::WebSocket> ws = co_await std::move(connecting);
    if (!ws) {
        // A refused upgrade keeps its status, so that a 401 reads as a bad key.
        if (const auto* refused = ws.error().find_detail<net::WsUpgradeRefused>()) {
            co_return std::unexpected(http_status_error(refused->status, std::nullopt, ws.error().full_text()));
        }
        co_return std::unexpected(std::move(ws.error()));
    }
    log::info(kDeepgramStreamingLog, "connected to Deepgram streaming API");

    // The receiving side decides when the stream is over; the audio task is
    // then stopped and waited for, as it is when this call is cancelled, so
    // no audio goes out after the session.
    auto receiving = receive_results(std::move(ws->events), std::move(text), timings_.idle);
    auto sending = deepgram_close_stream(ws->sender, std::move(chunks));
    auto either = runtime::race(std::move(receiving), std::move(sending));
    co_await std::move(either);
    auto closing = ws->sender.close();
    co_await std::move(closing);
    log::info(kDeepgramStreamingLog, "Deepgram stream finished");
    co_return Status{};
}

runtime::Task<Result<std::string>> DeepgramStreamingBackend::transcribe(audio::ByteView wav,
                                                                        const TranscribeOptions& options) const {
    auto header = audio::read_wav_header(wav);
    if (!header) co_return std::unexpected(std::move(header.error()));
    auto samples = audio::read_wav_i16(wav, *header);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    auto [audio_tx, audio_rx] = runtime::make_channel<AudioChunk>(16);
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(16);
    {
        // Dropped at once: the stream sees the end of the audio after the one chunk.
        runtime::Sender<AudioChunk> once = std::move(audio_tx);
        once.try_send(std::move(*samples));
    }
    auto streaming = transcribe_stream(std::move(audio_rx), std::move(text_tx), options);
    auto collecting = collect_stream_text(std::move(text_rx));
    auto both = runtime::both(std::move(streaming), std::move(collecting));
    auto [status, text] = co_await std::move(both);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return std::move(text);
}

runtime::Task<Result<std::vector<Segment>>> DeepgramStreamingBackend::transcribe_timed(
    audio::ByteView wav, const TranscribeOptions& options) const {
    const DeepgramBackend rest(api_key_, switches_, deps_, host_);
    auto timed = rest.transcribe_timed(wav, options);
    co_return co_await std::move(timed);
}

}  // namespace parlox::transcription
