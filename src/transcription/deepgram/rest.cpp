/*
 * Sends a whole clip to Deepgram in one POST and turns the answer into plain text or timed
 * segments. Both transcribe calls refuse empty audio and then go through deepgram_post_audio,
 * which resolves the key, builds the query and splits success from failure by status. The plain
 * call uploads the WAV as it is and picks one transcript; the timed call prepares the upload with
 * the encoder first and maps utterances to segments. Parse errors and failed answers pass through
 * mask_peer_text on their way to the caller.
 */
#include "transcription/deepgram/rest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "transcription/deepgram/messages.hpp"
#include "transcription/retry.hpp"
#include "transcription/verbose_json.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kDeepgramRestLog = "parloxd::transcription";

std::optional<std::string> speaker_label(const std::optional<std::uint32_t>& n) {
    // Tests for presence, not for value: speaker 0 is a real speaker and gets the label "0".
    if (!n) return std::nullopt;
    return std::to_string(*n);
}

std::optional<std::vector<Word>> words_of(const std::vector<UtteranceWord>& words) {
    // No words is reported as absent, never as an empty list.
    if (words.empty()) return std::nullopt;
    std::vector<Word> out;
    out.reserve(words.size());
    for (const UtteranceWord& w : words) {
        // The punctuated form wins whenever it is present, so "Hi," is used over "hi"; the bare
        // word is only the fallback.
        out.push_back(Word{seconds_to_ms(w.start), seconds_to_ms(w.end), w.punctuated_word.value_or(w.word),
                           speaker_label(w.speaker)});
    }
    return out;
}

}  // namespace

// `client_` is built from the member `deps_`, since the parameter has been moved from by then.
// This relies on `deps_` being declared before `client_` in the class.
DeepgramBackend::DeepgramBackend(std::string api_key, DeepgramSwitches switches, HttpBackendDeps deps,
                                 std::string host, FlacEncoder encoder)
    : api_key_(std::move(api_key)),
      listen_url_(deepgram_batch_url(host)),
      deps_(std::move(deps)),
      client_(std::make_shared<net::HttpClient>(net::ClientOptions{deps_.env, deps_.ca_file})),
      switches_(switches),
      encoder_(std::move(encoder)) {}

std::shared_ptr<DeepgramBackend> new_deepgram_rest(std::string api_key, DeepgramSwitches switches,
                                                   HttpBackendDeps deps, std::string host) {
    return std::make_shared<DeepgramBackend>(std::move(api_key), switches, std::move(deps), std::move(host));
}

Error deepgram_answer_error(std::uint16_t status, std::optional<Wait> retry_after, std::string_view body,
                            const std::vector<std::string>& keys) {
    // Decoded before parsing, so that the JSON reader and the raw fallback below work on the same
    // text.
    const std::string text = utf8::decode_lossy(body);
    std::string message;
    // With err_code "X" and err_msg "busy", a 503 reads "Deepgram API error (503): X busy" and a
    // 429 reads "Deepgram API: rate limited: busy". A body that does not parse, such as an HTML
    // page, is quoted whole instead.
    if (auto e = parse_deepgram_error(text)) {
        if (status == 401 || status == 403) message = "Deepgram API: invalid API key: " + e->err_msg;
        else if (status == 429) message = "Deepgram API: rate limited: " + e->err_msg;
        else message = fmt::format("Deepgram API error ({}): {} {}", status, e->err_code, e->err_msg);
    } else {
        message = fmt::format("Deepgram API error ({}): {}", status, text);
    }
    // Masking comes last, on the finished message, so the server's words go through it whichever
    // branch built the text.
    return http_status_error(status, retry_after, mask_peer_text(std::move(message), keys));
}

runtime::Task<Result<std::string>> DeepgramBackend::deepgram_post_audio(audio::ByteView audio, std::string_view mime,
                                                                        net::QueryPairs extra,
                                                                        const TranscribeOptions& options) const {
    // Resolved on each call and before anything is sent; without a key no request goes out.
    auto key = resolve_deepgram_key(api_key_, deps_.env);
    if (!key) co_return std::unexpected(std::move(key.error()));
    net::Request request;
    request.method = net::Method::Post;
    request.url = listen_url_;
    // Form-encoded by the client ("a+b"); the stream URL writes "a%20b".
    request.query = deepgram_listen_url(options, switches_.smart_format, switches_.numerals, extra);
    request.headers.add("Authorization", "Token " + *key);
    // The request owns a copy of the audio. After this line neither `audio`, `mime` nor `options`
    // is read again.
    request.body = net::BytesBody{audio::Bytes(audio.begin(), audio.end()), std::string(mime)};
    auto sent = client_->send(std::move(request));
    Result<net::Response> answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto wait = parse_retry_after(answer->headers);
    if (answer->status >= 200 && answer->status < 300) co_return utf8::decode_lossy(answer->body);
    // The key used for this request goes along to the masking, in case the answer repeats it.
    co_return std::unexpected(deepgram_answer_error(answer->status, wait, answer->body, {*key}));
}

runtime::Task<Result<std::string>> DeepgramBackend::transcribe(audio::ByteView wav,
                                                               const TranscribeOptions& options) const {
    if (wav.empty()) co_return fail("cannot transcribe empty audio");
    log::debug(kDeepgramRestLog, "sending {} bytes to Deepgram REST API (model={}, language={})", wav.size(), options.model,
               options.language);
    auto sent = deepgram_post_audio(wav, "audio/wav", deepgram_transcribe_extras(switches_.paragraphs), options);
    Result<std::string> body = co_await std::move(sent);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto reply = parse_deepgram_response(*body);
    if (!reply) co_return fail(mask_peer_text(reply.error().text()));
    // A view into `reply`, which lives until the coroutine ends; the return at the bottom makes
    // the copy.
    std::string_view text;
    const auto& channels = reply->results.channels;
    if (!channels.empty() && !channels.front().alternatives.empty()) {
        const DeepgramAlternative& first = channels.front().alternatives.front();
        text = first.transcript;
        // The paragraph text replaces the plain transcript only if the switch is on and it holds
        // more than whitespace: "\n" alone keeps the plain one.
        if (switches_.paragraphs && first.paragraphs && !utf8::trim(first.paragraphs->transcript).empty()) {
            text = first.paragraphs->transcript;
        }
    }
    text = utf8::trim(text);
    // An empty transcript is still a success: it is logged, and the caller gets an empty string.
    if (text.empty()) log::warn(kDeepgramRestLog, "Deepgram returned empty transcription");
    co_return std::string(text);
}

runtime::Task<Result<std::vector<Segment>>> DeepgramBackend::transcribe_timed(audio::ByteView wav,
                                                                              const TranscribeOptions& options) const {
    if (wav.empty()) co_return fail("cannot transcribe empty audio");
    auto encode = prepare_upload(*deps_.pool, wav, encoder_);
    UploadAudio upload = co_await std::move(encode);
    // Only a view: `upload` has to stay alive until the post below has been awaited.
    const audio::ByteView bytes = upload.view();
    net::QueryPairs extra = deepgram_utterance_extras(options);
    // Used for the log line only, and taken here because `extra` is moved into the post below.
    const bool speakers = extra.size() > 1;
    log::debug(kDeepgramRestLog, "sending {} bytes ({}, WAV was {}) to Deepgram REST API for utterances (model={}, speakers={})",
               bytes.size(), upload.content_type, wav.size(), options.model, speakers ? "true" : "false");
    auto sent = deepgram_post_audio(bytes, upload.content_type, std::move(extra), options);
    Result<std::string> body = co_await std::move(sent);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return utterances_to_segments(*body);
}

Result<std::vector<Segment>> utterances_to_segments(std::string_view body) {
    auto reply = parse_utterance_response(body);
    if (!reply) return fail(mask_peer_text(reply.error().text()));
    std::vector<Segment> out;
    const UtteranceResults& results = reply->results;
    // Tests that the list is present, not that it has entries. An empty list, or one whose
    // utterances all lack text, returns no segments and does not fall through to the channels.
    if (results.utterances) {
        out.reserve(results.utterances->size());
        for (const Utterance& u : *results.utterances) {
            const std::string_view text = utf8::trim(u.transcript);
            if (text.empty()) continue;
            Segment s;
            s.text = std::string(text);
            s.start_ms = seconds_to_ms(u.start);
            // Keeps a segment from ending before it starts: a start of 2.0 s with an end of 1.5 s
            // gives an end equal to the start.
            s.end_ms = std::max(seconds_to_ms(u.end), s.start_ms);
            s.speaker = speaker_label(u.speaker);
            s.words = words_of(u.words);
            out.push_back(std::move(s));
        }
        return out;
    }
    // Nothing to fall back on is an empty result, not an error.
    if (results.channels.empty() || results.channels.front().alternatives.empty()) return out;
    const UtteranceAlternative& first = results.channels.front().alternatives.front();
    const std::string_view text = utf8::trim(first.transcript);
    if (text.empty()) return out;
    Segment s;
    s.text = std::string(text);
    // The one fallback segment spans from the start of the first word to the end of the last,
    // which counts on the words being in time order. Without words the times keep the defaults of
    // Segment.
    if (!first.words.empty()) {
        s.start_ms = seconds_to_ms(first.words.front().start);
        s.end_ms = seconds_to_ms(first.words.back().end);
    }
    // The segment itself gets no speaker here; labels are kept only on its words.
    s.words = words_of(first.words);
    out.push_back(std::move(s));
    return out;
}

}  // namespace parlox::transcription
