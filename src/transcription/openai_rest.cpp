/*
 * Sends recorded audio to an OpenAI-style transcription endpoint as a multipart form and turns the
 * answer into text or timed segments. OpenAiRestBackend checks the upload size, picks the key,
 * builds the form and posts it, then hands the body to transcript_of or verbose_segments_of.
 * Models whose name does not start with "whisper" get their timings another way: the audio is cut
 * at silences and each phrase goes through the plain transcribe call. Failures travel as error
 * results, and text quoted from the server's answer is masked before it enters one.
 */
#include "transcription/openai_rest.hpp"

#include <fmt/format.h>

#include "audio/wav.hpp"
#include "config/validate_backend.hpp"
#include "log/log.hpp"
#include "transcription/flac.hpp"
#include "transcription/phrase_split.hpp"
#include "transcription/verbose_json.hpp"
#include "util/json_reader.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kOpenaiRestLog = "parloxd::transcription";
constexpr std::uint32_t kRestRate = 16000;

// Invalid UTF-8 is decoded lossily instead of being refused, so an odd answer can still be parsed
// or quoted.
std::string text_of(std::string_view bytes) { return utf8::decode_lossy(bytes); }

// The "message" of {"error": {"message": "...", "type": "..."}}, strictly.
std::optional<std::string> error_detail_message(std::string_view body) {
    // Any departure from the expected shape gives no detail, and cloud_answer_error then quotes
    // the whole body instead.
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* error = doc->find("error");
    if (!error || !error->is_object()) return std::nullopt;
    const json::Value* message = error->find("message");
    if (!message || !message->is_string()) return std::nullopt;
    // A "type" may be absent or null, but a number such as 5 there rejects the whole detail even
    // when the message is fine.
    if (const json::Value* type = error->find("type"); type && !type->is_null() && !type->is_string()) {
        return std::nullopt;
    }
    return message->as_string();
}

}  // namespace

std::vector<net::Part> build_transcription_form(audio::ByteView audio, std::string_view file_name,
                                                std::string_view content_type, const FormShape& shape,
                                                const TranscribeOptions& options) {
    std::vector<net::Part> parts;
    // The audio is copied, so the form does not depend on the caller's buffer while the request is
    // under way.
    parts.push_back(net::Part::file("file", std::vector<std::uint8_t>(audio.begin(), audio.end()), std::string(file_name),
                                    std::string(content_type)));
    parts.push_back(net::Part::text("model", options.model));
    if (shape.response_format) parts.push_back(net::Part::text("response_format", *shape.response_format));
    // The field name repeats, once for each granularity, which is how a form carries a list.
    for (auto g : shape.granularities) parts.push_back(net::Part::text("timestamp_granularities[]", g));
    // "auto" is this program's own word for detection. The field is left out, so the server
    // chooses the language.
    if (options.language != "auto") parts.push_back(net::Part::text("language", options.language));
    // The prompt's field name comes from the shape, so the same builder can serve an endpoint that
    // calls it something else.
    if (options.prompt) parts.push_back(net::Part::text(std::string(shape.prompt_field), *options.prompt));
    return parts;
}

// The limit itself is still accepted; only a larger size fails. An empty result means the upload
// may go ahead.
std::optional<Error> upload_size_error(std::size_t size, std::size_t limit, std::string_view limit_label) {
    if (size > limit) {
        return Error(fmt::format("audio file too large ({} bytes, max {} bytes / {})", size, limit, limit_label));
    }
    if (size == 0) return Error("cannot transcribe empty audio");
    return std::nullopt;
}

// Takes the URL, parts and key by value, so the coroutine owns them until the request is sent.
// Without a key, no Authorization header is added.
runtime::Task<Result<net::Response>> post_form(net::HttpClient& client, std::string url, std::vector<net::Part> parts,
                                               std::optional<std::string> key, net::Limits limits) {
    net::Request request;
    request.method = net::Method::Post;
    request.url = std::move(url);
    if (key) request.headers.add("Authorization", "Bearer " + *key);
    request.body = net::MultipartBody{std::move(parts)};
    request.limits = limits;
    auto sent = client.send(std::move(request));
    co_return co_await std::move(sent);
}

// Maps a status outside the 2xx range to an error that also carries the status and the server's
// retry delay. The wordings for 401 and 429 are used only when the body holds a readable detail; a
// 429 with a plain text body gets the general form.
Error cloud_answer_error(std::string_view service, std::uint16_t status, std::optional<Wait> retry_after,
                         std::string_view body, const std::vector<std::string>& keys) {
    const std::string text = text_of(body);
    std::string message;
    if (auto detail = error_detail_message(text)) {
        if (status == 401) message = fmt::format("{} API: invalid API key: {}", service, *detail);
        else if (status == 429) message = fmt::format("{} API: rate limited: {}", service, *detail);
        else message = fmt::format("{} API error ({}): {}", service, status, *detail);
    } else {
        message = fmt::format("{} API error ({}): {}", service, status, text);
    }
    // Masking comes last, over the finished message, so it covers the quoted detail as well as a
    // raw body.
    return http_status_error(status, retry_after, mask_peer_text(std::move(message), keys));
}

namespace {

// A reader's error quotes what it found: the answer's own text.
Result<std::string> answer_text(std::string_view body, std::string_view type_name) {
    auto doc = json::parse(body);
    if (!doc) return fail(doc.error().text());
    // The checks build the same kind of error text as the JSON reader, with the position where the
    // value ended.
    if (!doc->is_object()) return fail(json::Error(json::invalid_type(*doc, type_name), doc->end()).text());
    const json::Value* text = doc->find("text");
    if (!text) return fail(json::Error(json::missing_field("text"), doc->end()).text());
    if (!text->is_string()) return fail(json::Error(json::invalid_type(*text, "a string"), text->end()).text());
    return text->as_string();
}

}  // namespace

Result<std::string> read_text_answer(std::string_view body, std::string_view type_name) {
    auto text = answer_text(body, type_name);
    // Only the failure is masked; a transcript that was read is returned unchanged.
    if (!text) return fail(mask_peer_text(text.error().message()));
    return text;
}

// Gives timings for models that return none: each phrase is transcribed alone and takes its times
// from its place in the recording. Phrases go one after the other, so the segments stay in order,
// and the first one that still fails after its retries fails the whole call.
runtime::Task<Result<std::vector<Segment>>> transcribe_phrases(const TranscriptionBackend& backend,
                                                               runtime::BlockingPool& pool, const Sleeper& sleep,
                                                               audio::ByteView wav, const TranscribeOptions& options) {
    auto header = audio::read_wav_header(wav);
    if (!header) co_return std::unexpected(std::move(header.error()));
    auto samples = audio::read_wav_i16(wav, *header);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    // The search for silences runs on the blocking pool, away from the task. The lambda holds
    // references to options and samples, which stay alive because the result is awaited in this
    // same frame.
    auto cut = runtime::run_blocking(pool, [&] { return split_at_silences(options.vad, options.soft_voices, *samples); });
    std::vector<Phrase> phrases = co_await std::move(cut);
    std::vector<Segment> segments;
    for (const Phrase& phrase : phrases) {
        auto clip = audio::encode_wav(phrase.samples);
        if (!clip) co_return std::unexpected(std::move(clip.error()));
        // Each call starts a fresh transcription, so a retry does not reuse a finished task. The
        // clip is captured by reference and outlives all the attempts of this round.
        auto attempt = [&backend, &clip, &options] { return backend.transcribe(*clip, options); };
        auto retried = retry_transcription(attempt, sleep);
        Result<std::string> text = co_await std::move(retried);
        if (!text) co_return std::unexpected(std::move(text.error()));
        const std::string_view trimmed = utf8::trim(*text);
        // A phrase without words adds no segment, so the result can be shorter than the list of
        // phrases, or empty.
        if (trimmed.empty()) continue;
        Segment s;
        // Converts sample positions to milliseconds, multiplying first so that the division loses
        // less than one millisecond. A phrase starting at sample 24000 with 8000 samples runs from
        // 1500 to 2000.
        s.start_ms = phrase.start * 1000 / kRestRate;
        s.end_ms = (phrase.start + phrase.samples.size()) * 1000 / kRestRate;
        s.text = std::string(trimmed);
        segments.push_back(std::move(s));
    }
    co_return segments;
}

// Takes the request's result as it is, so a failed request passes straight through with its error
// unchanged.
Result<std::string> transcript_of(Result<std::string> body, std::string_view type_name, std::string_view service) {
    if (!body) return body;
    auto text = read_text_answer(*body, type_name);
    if (!text) return text;
    const std::string_view trimmed = utf8::trim(*text);
    // Silence is a valid outcome: the empty text is returned as a success, with only a warning in
    // the log.
    if (trimmed.empty()) log::warn(kOpenaiRestLog, "{} returned empty transcription", service);
    return std::string(trimmed);
}

Result<std::vector<Segment>> verbose_segments_of(Result<std::string> body) {
    if (!body) return std::unexpected(std::move(body.error()));
    auto verbose = parse_verbose_response(*body);
    // The parse error can quote the answer, so it is masked like the one in read_text_answer.
    if (!verbose) return fail(mask_peer_text(verbose.error().text()));
    return verbose_segments(*verbose);
}

// client_ reads the deps_ member, not the parameter, which has already been moved from. deps_ must
// therefore stay declared before client_ in the class.
HttpBatchBackend::HttpBatchBackend(HttpBackendDeps deps)
    : deps_(std::move(deps)), client_(std::make_shared<net::HttpClient>(net::ClientOptions{deps_.env, deps_.ca_file})) {}

std::string_view openai_response_format(std::string_view model) {
    // Decided by prefix, so "whisper-1" gets verbose_json and other names get json. The prefix
    // test is case-sensitive.
    return model.starts_with("whisper") ? "verbose_json" : "json";
}

// The path is appended as it stands, so base_url must not end in a slash.
OpenAiRestBackend::OpenAiRestBackend(std::string api_key, HttpBackendDeps deps, std::string base_url)
    : HttpBatchBackend(std::move(deps)),
      api_key_(std::move(api_key)),
      endpoint_(std::move(base_url) + "/v1/audio/transcriptions") {}

runtime::Task<Result<std::string>> OpenAiRestBackend::post_transcription_request(
    std::string_view content_type, std::string_view file_name, audio::ByteView audio, std::string_view response_format,
    std::vector<std::string_view> granularities, const TranscribeOptions& options) const {
    std::optional<std::string> key;
    // A configured key wins; the environment is consulted only when that one is empty.
    if (!api_key_.empty()) key = api_key_;
    // Read now, so that a key exported after start-up is used.
    else key = config::env_value(deps_.env, "PARLOX_OPENAI_API_KEY");
    // Fails before the form is built, so a missing key costs no copy of the audio and no request.
    if (!key) {
        co_return fail("no OpenAI API key configured \u2014 set PARLOX_OPENAI_API_KEY or add [openai] to config.toml");
    }
    FormShape shape{response_format, std::move(granularities)};
    auto parts = build_transcription_form(audio, file_name, content_type, shape, options);
    auto sent = post_form(*client_, endpoint_, std::move(parts), std::move(key), net::Limits{});
    Result<net::Response> answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto wait = parse_retry_after(answer->headers);
    // A success returns the decoded body unparsed, because the two callers read different JSON
    // shapes from it.
    if (answer->status >= 200 && answer->status < 300) co_return text_of(answer->body);
    co_return std::unexpected(cloud_answer_error("OpenAI", answer->status, wait, answer->body, {api_key_}));
}

runtime::Task<Result<std::string>> OpenAiRestBackend::transcribe(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const {
    // Checked before anything is sent, so an oversized or empty recording fails without a request.
    if (auto e = upload_size_error(wav.size(), kCloudUploadLimit, "25MB")) co_return std::unexpected(std::move(*e));
    log::debug(kOpenaiRestLog, "sending {} bytes to OpenAI API (model={}, language={})", wav.size(), options.model,
               options.language);
    auto sent = post_transcription_request("audio/wav", "audio.wav", wav, openai_response_format(options.model), {},
                                           options);
    Result<std::string> body = co_await std::move(sent);
    co_return transcript_of(std::move(body), "struct OpenAITranscriptionResponse", "OpenAI");
}

runtime::Task<Result<std::vector<Segment>>> OpenAiRestBackend::transcribe_timed(audio::ByteView wav,
                                                                                const TranscribeOptions& options) const {
    // The phrase route calls back into transcribe, so each clip passes its own size check there.
    // The whole WAV is checked first, before any cutting starts.
    if (!options.model.starts_with("whisper")) {
        if (auto e = upload_size_error(wav.size(), kCloudUploadLimit, "25MB")) co_return std::unexpected(std::move(*e));
        auto phrases = transcribe_phrases(*this, *deps_.pool, deps_.sleep, wav, options);
        co_return co_await std::move(phrases);
    }
    auto encode = prepare_upload(*deps_.pool, wav);
    UploadAudio upload = co_await std::move(encode);
    // Only a view into upload, which must stay in this frame until the request has been awaited.
    const audio::ByteView bytes = upload.view();
    // The limit applies to the prepared bytes that are actually sent, not to the size of the WAV,
    // so this check has to follow prepare_upload.
    if (auto e = upload_size_error(bytes.size(), kCloudUploadLimit, "25MB")) co_return std::unexpected(std::move(*e));
    log::debug(kOpenaiRestLog, "sending {} bytes ({}, WAV was {}) to OpenAI API for segments (model={})", bytes.size(),
               upload.content_type, wav.size(), options.model);
    // Asks for both segment and word timings, which go with the verbose_json format that
    // verbose_segments_of parses.
    auto sent = post_transcription_request(upload.content_type, upload.file_name, bytes, "verbose_json",
                                           {"segment", "word"}, options);
    Result<std::string> body = co_await std::move(sent);
    co_return verbose_segments_of(std::move(body));
}

}  // namespace parlox::transcription
