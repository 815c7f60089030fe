/*
 * Posts a clip to Groq's transcription endpoint and turns the answer into plain text or timed
 * segments. Both transcribe calls go through post_groq_request, which builds the form, sends it
 * and maps a bad status to an error. transcribe uploads the WAV as it is and checks the answer
 * before taking its text, while transcribe_timed tries FLAC first and leaves the reading of the
 * body to verbose_segments_of.
 */
#include "transcription/groq.hpp"

#include "log/log.hpp"
#include "transcription/flac.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kGroqLog = "parloxd::transcription";

// The words of a plain answer are only counted; each must still be a word
// with its times.
Result<std::size_t> count_groq_words(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return fail(doc.error().text());
    const json::Value* words = doc->find("words");
    // An answer without words, or with null for them, counts as zero and is still accepted.
    if (!words || words->is_null()) return std::size_t{0};
    if (!words->is_array()) return fail(json::Error(json::invalid_type(*words, "a sequence"), words->end()).text());
    for (const json::Value& w : words->items()) {
        if (!w.is_object()) return fail(json::Error(json::invalid_type(w, "struct GroqWord"), w.end()).text());
        // The first field that fails decides the error: a word lacking "start" and with text for
        // "end" reports the missing "start".
        for (std::string_view field : {"word", "start", "end"}) {
            const json::Value* v = w.find(field);
            if (!v) return fail(json::Error(json::missing_field(field), w.end()).text());
            const bool ok = field == "word" ? v->is_string() : v->is_number();
            if (!ok) {
                return fail(json::Error(json::invalid_type(*v, field == "word" ? "a string" : "f64"), v->end()).text());
            }
        }
    }
    return words->size();
}

}  // namespace

// `base_url` must not end in a slash, because the path added to it begins with one.
GroqBackend::GroqBackend(std::string api_key, HttpBackendDeps deps, std::string base_url)
    : HttpBatchBackend(std::move(deps)),
      api_key_(std::move(api_key)),
      endpoint_(std::move(base_url) + "/openai/v1/audio/transcriptions") {}

// Gives back the body of a 2xx answer unparsed, so each caller reads it in its own way.
runtime::Task<Result<std::string>> GroqBackend::post_groq_request(std::string_view content_type,
                                                                  std::string_view file_name, audio::ByteView audio,
                                                                  std::vector<std::string_view> granularities,
                                                                  const TranscribeOptions& options) const {
    // Any misspelt backend name ends here: audio goes to Groq only with a key.
    if (api_key_.empty()) {
        co_return fail(
            "Groq API: invalid API key: no Groq API key configured \u2014 set PARLOX_GROQ_API_KEY or add [groq] "
            "api_key to config.toml (the audio was not sent)");
    }
    FormShape shape{"verbose_json", std::move(granularities)};
    auto parts = build_transcription_form(audio, file_name, content_type, shape, options);
    auto sent = post_form(*client_, endpoint_, std::move(parts), api_key_, net::Limits{});
    Result<net::Response> answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Serves the error below only; a successful answer ignores it.
    const auto wait = parse_retry_after(answer->headers);
    if (answer->status >= 200 && answer->status < 300) co_return utf8::decode_lossy(answer->body);
    co_return std::unexpected(cloud_answer_error("Groq", answer->status, wait, answer->body, {api_key_}));
}

runtime::Task<Result<std::string>> GroqBackend::transcribe(audio::ByteView wav, const TranscribeOptions& options) const {
    // Refuses an oversized clip before a request is built.
    if (auto e = upload_size_error(wav.size(), kCloudUploadLimit, "25MB")) co_return std::unexpected(std::move(*e));
    log::debug(kGroqLog, "sending {} bytes to Groq API (model={}, language={})", wav.size(), options.model,
               options.language);
    auto sent = post_groq_request("audio/wav", "audio.wav", wav, {"word"}, options);
    Result<std::string> body = co_await std::move(sent);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The text member is judged first, as the reader meets the fields.
    if (auto text = read_text_answer(*body, "struct GroqTranscriptionResponse"); !text) {
        co_return std::unexpected(std::move(text.error()));
    }
    auto words = count_groq_words(*body);
    if (!words) co_return std::unexpected(std::move(words.error()));
    if (*words > 0) log::debug(kGroqLog, "received {} words from Groq", *words);
    // The body is moved only now, since both checks above read it.
    co_return transcript_of(std::move(body), "struct GroqTranscriptionResponse", "Groq");
}

runtime::Task<Result<std::vector<Segment>>> GroqBackend::transcribe_timed(audio::ByteView wav,
                                                                          const TranscribeOptions& options) const {
    // Encoding comes before the size check, so a WAV over the limit can still go out if its FLAC
    // fits. If encoding fails, the check sees the WAV's own size.
    auto encode = prepare_upload(*deps_.pool, wav);
    UploadAudio upload = co_await std::move(encode);
    // Points into `upload` or into the caller's WAV, so both must stay alive until the request has
    // been awaited.
    const audio::ByteView bytes = upload.view();
    if (auto e = upload_size_error(bytes.size(), kCloudUploadLimit, "25MB")) co_return std::unexpected(std::move(*e));
    log::debug(kGroqLog, "sending {} bytes ({}, WAV was {}) to Groq API for segments (model={})", bytes.size(),
               upload.content_type, wav.size(), options.model);
    auto sent = post_groq_request(upload.content_type, upload.file_name, bytes, {"segment", "word"}, options);
    Result<std::string> body = co_await std::move(sent);
    // The Result is handed over whole, failure included, so there is no separate error check here
    // as in transcribe.
    co_return verbose_segments_of(std::move(body));
}

}  // namespace parlox::transcription
