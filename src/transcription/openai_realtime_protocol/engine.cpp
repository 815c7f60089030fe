/*
 * Carries one transcription over a websocket, from the upgrade request to the close.
 * run_realtime_session sends the session description first, then lets Session::stream race audio
 * chunks against server events until the audio ends and the commit goes out, and last lets
 * await_completion wait for the remaining text. These steps share the transcript state: the
 * sending side marks the commit in it, and the event reader gets it with each event.
 * transcribe_realtime_once wraps the same session for a finished clip, feeding it through a
 * channel and collecting the text alongside.
 */
#include "transcription/openai_realtime_protocol/engine.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "runtime/pair.hpp"
#include "runtime/timeout.hpp"
#include "transcription/openai_realtime_protocol/events.hpp"
#include "transcription/openai_realtime_protocol/messages.hpp"
#include "transcription/retry.hpp"
#include "util/url.hpp"

namespace parlox::transcription {


namespace {

constexpr const char* kOpenaiRealtimeProtocolEngineLog = "parloxd::transcription::realtime";

// Finished depends on who returns it: from on_audio it means the commit went out, from on_event
// and stream that the session is over.
enum class Outcome { Continue, Finished };

// The connection failure as the session's error: the client's words inside
// the text (callers read "timed out" there), a refused upgrade's status
// where the status checks look for it, an unreached peer typed as the HTTP
// client types it.
Error connect_error(const std::string& endpoint, const Error& e) {
    Error out(fmt::format("failed to connect to realtime transcription endpoint {}: {}", endpoint, e.message()), e.kind());
    if (const auto* refused = e.find_detail<net::WsUpgradeRefused>()) {
        out.with_detail(HttpStatusError(refused->status, e.message()));
    } else if (const auto* unreached = e.find_detail<net::HttpFailure>()) {
        out.with_detail(*unreached);
    }
    return out;
}

// The key goes into a header line, where a line break would end the field early. The explicit
// length 3 keeps the NUL in the set; without it the literal would stop before it.
bool unsafe_key(std::string_view key) { return key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Holds references into run_realtime_session's frame, so it must not outlive that coroutine. Its
// members are filled by position there; keep their order in step with the initialiser.
struct Session {
    const RealtimeSessionConfig& config;
    const RealtimeTimings& timings;
    runtime::Sender<std::string>& text;
    net::WebSocket& ws;
    RealtimeTranscriptState state;
    bool socket_ended = false;  // the connection ended in the round that committed

    runtime::Task<Result<Outcome>> on_event(const net::WsEvent& event) {
        auto handle = read_realtime_events(event, config.endpoint, text, state, config.profile);
        auto answer = co_await std::move(handle);
        if (!answer) co_return std::unexpected(answer.error());
        co_return *answer == EventAnswer::Finished ? Outcome::Finished : Outcome::Continue;
    }

    runtime::Task<Status> send(std::string message) {
        auto op = ws.sender.send_text(std::move(message));
        co_return co_await std::move(op);
    }

    // An empty optional means the audio channel ended, which triggers the commit. input_ended is
    // set before the commit is sent and commit_sent only once the send succeeded, so the two
    // differ while it is under way or after it failed.
    runtime::Task<Result<Outcome>> on_audio(std::optional<AudioChunk> chunk) {
        if (!chunk) {
            state.input_ended = true;
            log::debug(kOpenaiRealtimeProtocolEngineLog, "committing audio buffer for transcription");
            auto commit = send(audio_commit_message());
            if (auto sent = co_await std::move(commit); !sent) co_return std::unexpected(sent.error());
            state.commit_sent = true;
            co_return Outcome::Finished;
        }
        // The OpenAi profile gets 24 kHz audio, so 1600 samples (100 ms at 16 kHz) go out as about
        // 2400; the other profiles get the chunk as it came.
        std::string message = config.profile == RealtimeProfile::OpenAi
                                  ? audio_append_message(resample_16k_to_24k(*chunk))
                                  : audio_append_message(*chunk);
        auto append = send(std::move(message));
        if (auto sent = co_await std::move(append); !sent) co_return std::unexpected(sent.error());
        co_return Outcome::Continue;
    }

    // Until the commit is sent (Continue) or the session ended (Finished).
    runtime::Task<Result<Outcome>> stream(runtime::Receiver<AudioChunk>& audio) {
        for (;;) {
            // Both receives race; a value either one completed is kept.
            auto racing = runtime::first_of(audio.recv(), ws.events.recv());
            auto raced = co_await std::move(racing);
            bool committed = false;
            for (const std::size_t which : raced.order) {
                // raced.a tells whether this receive completed; the optional inside it tells
                // whether the channel still had a chunk. After a commit the loop goes on, so an
                // event completed in the same round is not lost.
                if (which == 0 && raced.a) {
                    auto step = on_audio(std::move(*raced.a));
                    auto r = co_await std::move(step);
                    if (!r) co_return r;
                    committed = *r == Outcome::Finished;
                } else if (which == 1 && raced.b) {
                    const auto& event = *raced.b;
                    // Order matters: if the audio's end was handled earlier in this round, an
                    // ended socket is left to await_completion. If the socket's end comes first,
                    // no commit has gone out and the session fails.
                    if (!event || std::holds_alternative<net::WsEnd>(*event)) {
                        // Past the commit, the completion wait judges the end.
                        socket_ended = committed;
                        if (committed) co_return Outcome::Continue;
                        co_return fail(fmt::format(
                            "realtime transcription endpoint {} closed while audio was still streaming", config.endpoint));
                    }
                    auto step = on_event(*event);
                    auto r = co_await std::move(step);
                    // Finished from an event skips the completion wait and leads straight to the
                    // close.
                    if (!r || *r == Outcome::Finished) co_return r;
                }
            }
            if (committed) co_return Outcome::Continue;
        }
    }

    // Once there was output, an early end counts as success; only a session without any fails.
    Status ended_after_commit() const {
        if (state.has_output) {
            log::warn(kOpenaiRealtimeProtocolEngineLog,
                      "realtime endpoint {} closed before post-commit completion; finalizing with already-typed transcript",
                      config.endpoint);
            return {};
        }
        return fail(fmt::format("realtime transcription endpoint {} closed before final completion after commit",
                                config.endpoint));
    }

    runtime::Task<Status> await_completion() {
        if (socket_ended) co_return ended_after_commit();
        for (;;) {
            // The wait starts anew with each event. With the defaults it is 30 s while there is no
            // output, then min(30 s, 2 s) = 2 s; a configured 1 s stays 1 s in both cases.
            // LlamaCpp keeps the full limit even after output.
            auto limit = config.completion_timeout.value_or(timings.completion);
            if (state.has_output && config.profile != RealtimeProfile::LlamaCpp) limit = std::min(limit, timings.grace);
            auto next = runtime::with_timeout(limit, ws.events.recv());
            auto got = co_await std::move(next);
            if (!got) {
                if (state.has_output) {
                    log::warn(kOpenaiRealtimeProtocolEngineLog,
                              "no post-commit completion from {} within grace period; finalizing with already-typed "
                              "transcript",
                              config.endpoint);
                    co_return Status{};
                }
                co_return fail(fmt::format("timed out waiting for final transcription completion from {} after commit",
                                           config.endpoint),
                               ErrorKind::Timeout);
            }
            if (!*got || std::holds_alternative<net::WsEnd>(**got)) co_return ended_after_commit();
            auto step = on_event(**got);
            auto r = co_await std::move(step);
            if (!r) co_return std::unexpected(r.error());
            if (*r == Outcome::Finished) co_return Status{};
        }
    }
};

}  // namespace

runtime::Task<std::string> collect_realtime_text(runtime::Receiver<std::string> text, RealtimeProfile profile) {
    std::string all;
    bool first = true;
    for (;;) {
        auto next = text.recv();
        auto piece = co_await std::move(next);
        if (!piece) co_return all;
        // Pieces "good" and "day" give "good day" for Lemonade and "goodday" otherwise. The flag
        // decides, not an empty `all`, so an empty first piece is still followed by a space.
        if (profile == RealtimeProfile::Lemonade && !first) all += ' ';
        all += *piece;
        first = false;
    }
}

std::optional<std::string> realtime_host_header(std::string_view url) {
    // Port 8000 stays in the field, as in "box:8000"; port 443 on a wss URL is left out.
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return std::nullopt;
    // The parser keeps a port only when it is not the scheme's default.
    if (parsed->port) return fmt::format("{}:{}", *parsed->host, *parsed->port);
    return *parsed->host;
}

std::string realtime_endpoint_label(std::string_view url) {
    if (!parse_url(url)) return "<invalid ws endpoint>";
    return net::display_url(url);
}

runtime::Task<Status> run_realtime_session(RealtimeSessionConfig config, runtime::Receiver<AudioChunk> audio,
                                           runtime::Sender<std::string> text, TranscribeOptions options,
                                           RealtimeTimings timings) {
    log::info(kOpenaiRealtimeProtocolEngineLog, "connecting to realtime transcription endpoint: {}", config.endpoint);
    net::WsRequest request;
    request.url = config.url;
    request.headers = net::websocket_upgrade_headers();
    request.limits = timings.socket;
    if (config.api_key) {
        if (unsafe_key(*config.api_key)) {
            co_return fail(fmt::format("invalid API key for {}: it holds a line break or NUL; set it again",
                                       config.endpoint));
        }
        request.headers.add("Authorization", "Bearer " + *config.api_key);
    }
    if (auto host = config.host ? config.host : realtime_host_header(config.url)) request.headers.add("Host", *host);

    auto connect = net::connect_websocket(std::move(request));
    auto ws = co_await std::move(connect);
    if (!ws) co_return std::unexpected(connect_error(config.endpoint, ws.error()));
    log::info(kOpenaiRealtimeProtocolEngineLog, "connected to realtime transcription endpoint");

    auto update = serialize_session_update(config.profile, options.model, options.language, config.languages,
                                           options.prompt, config.manual_commit);
    if (!update) co_return std::unexpected(update.error());
    Session session{config, timings, text, *ws, {}, false};
    auto send_update = session.send(std::move(*update));
    if (auto sent = co_await std::move(send_update); !sent) co_return std::unexpected(sent.error());
    log::debug(kOpenaiRealtimeProtocolEngineLog, "sent session.update for profile={}, model={}", realtime_profile_name(config.profile),
               options.model);

    // Only Continue, meaning the commit is out, needs the completion wait. Finished leaves result
    // at its default, which is success.
    Status result;
    auto streaming = session.stream(audio);
    auto streamed = co_await std::move(streaming);
    if (!streamed) {
        result = std::unexpected(streamed.error());
    } else if (*streamed == Outcome::Continue) {
        auto completion = session.await_completion();
        result = co_await std::move(completion);
    }
    // Reached after success and streaming failure alike. The outcome of the close is dropped, so
    // it cannot replace the session's own result.
    auto close = ws->sender.close();
    co_await std::move(close);
    if (result) log::info(kOpenaiRealtimeProtocolEngineLog, "realtime transcription stream finished");
    co_return result;
}

runtime::Task<Result<std::string>> transcribe_realtime_once(RealtimeSessionConfig config, audio::ByteView wav,
                                                            TranscribeOptions options, RealtimeTimings timings) {
    // The clip is checked and decoded before anything connects, so unreadable audio costs no
    // session.
    if (wav.empty()) co_return fail("cannot transcribe empty audio");
    auto header = audio::read_wav_header(wav);
    if (!header) co_return std::unexpected(header.error());
    auto samples = audio::read_wav_i16(wav, *header);
    if (!samples) co_return std::unexpected(samples.error());

    auto [audio_tx, audio_rx] = runtime::make_channel<AudioChunk>(16);
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(16);
    // One item fits into an empty channel of 16. Dropping the sender right after ends the channel,
    // which the session takes as the end of the audio; without that it would wait for more and not
    // commit.
    audio_tx.try_send(std::move(*samples));
    audio_tx = {};

    const RealtimeProfile profile = config.profile;
    // Run together so that text is drained while the session still produces it. The session owns
    // the text sender, and the collector returns once that is gone.
    auto both = runtime::both(run_realtime_session(std::move(config), std::move(audio_rx), std::move(text_tx),
                                                   std::move(options), timings),
                              collect_realtime_text(std::move(text_rx), profile));
    auto [status, text] = co_await std::move(both);
    // A failed session discards the text collected so far.
    if (!status) co_return std::unexpected(status.error());
    co_return text;
}

}  // namespace parlox::transcription
