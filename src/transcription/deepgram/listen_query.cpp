/*
 * Builds the query pairs and URLs for Deepgram's listen endpoint and finds the key.
 * deepgram_listen_url writes the pairs common to the request kinds and appends the extras it is
 * given, which the three extras functions supply. The stream URL carries its pairs itself, while
 * the batch URL is returned without them.
 */
#include "transcription/deepgram/listen_query.hpp"

#include <algorithm>

#include "config/deepgram_keyterms.hpp"
#include "log/log.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kDeepgramListenQueryLog = "parloxd::transcription";

// Serves only the log decisions below; blank entries are left out so that they do not count as
// terms lost.
std::size_t non_blank_terms(const std::vector<std::string>& vocabulary) {
    return static_cast<std::size_t>(std::count_if(vocabulary.begin(), vocabulary.end(),
                                                  [](const std::string& t) { return !utf8::trim(t).empty(); }));
}

}  // namespace

net::QueryPairs deepgram_listen_url(const TranscribeOptions& options, bool smart_format, bool numerals,
                                    const net::QueryPairs& extra) {
    // A list of pairs rather than a map, because a name may repeat: two key terms give two keyterm
    // pairs.
    net::QueryPairs pairs;
    pairs.emplace_back("model", options.model);
    pairs.emplace_back("language", options.language == "auto" ? std::string("multi") : options.language);
    pairs.emplace_back("smart_format", smart_format ? "true" : "false");
    if (numerals) pairs.emplace_back("numerals", "true");
    const std::size_t total = non_blank_terms(options.vocabulary);
    if (config::deepgram_model_takes_keyterms(options.model)) {
        const std::vector<std::string> terms = config::deepgram_keyterms(options.vocabulary);
        for (const std::string& term : terms) pairs.emplace_back("keyterm", term);
        // Fewer terms than non-blank entries means some were left out. The message gives counts
        // only, not the user's words.
        if (terms.size() < total) {
            log::debug(kDeepgramListenQueryLog,
                       "vocabulary exceeds the Deepgram keyterm limits ({} bytes / {} terms / {} words) \u2014 sending "
                       "{} of {} term(s)",
                       config::kKeytermMaxBytes, config::kKeytermMaxTerms, config::kKeytermMaxWords, terms.size(), total);
        }
    } else if (total > 0) {
        log::debug(kDeepgramListenQueryLog, "model {} does not support keyterm prompting \u2014 ignoring {} vocabulary term(s)",
                   options.model, total);
    }
    // Appended without a check for names already present, so extras must not repeat a pair written
    // above.
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    return pairs;
}

net::QueryPairs deepgram_transcribe_extras(bool paragraphs) {
    if (!paragraphs) return {};
    return {{"paragraphs", "true"}};
}

net::QueryPairs deepgram_utterance_extras(const TranscribeOptions& options) {
    net::QueryPairs extra{{"utterances", "true"}};
    // The test is a case-sensitive prefix: with diarize on, "whisper-large" gets only utterances,
    // while "nova-3" gets diarize_model as well.
    if (options.diarize && !options.model.starts_with("whisper")) extra.emplace_back("diarize_model", "latest");
    return extra;
}

// These values describe AudioChunk, 16-bit mono samples at 16 kHz, and must change with it, or the
// server would misread the raw stream.
net::QueryPairs deepgram_stream_extras() {
    return {{"encoding", "linear16"}, {"sample_rate", "16000"}, {"channels", "1"}, {"interim_results", "false"}};
}

std::string deepgram_batch_url(std::string_view host) {
    return "https://" + std::string(host) + std::string(kDeepgramListenPath);
}

// The separator goes before each pair but the first, so a=1 and b=2 end the URL as "?a=1&b=2".
std::string deepgram_stream_url(std::string_view host, const net::QueryPairs& pairs) {
    std::string url = "wss://" + std::string(host) + std::string(kDeepgramListenPath) + "?";
    const std::vector<std::string> written = format_query_pairs(pairs);
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (i > 0) url += '&';
        url += written[i];
    }
    return url;
}

Result<std::string> resolve_deepgram_key(const std::string& api_key, const EnvLookup& env) {
    // A configured key wins, and the environment is then not read.
    if (!api_key.empty()) return api_key;
    // Read at request time, so that a key exported after start-up is used.
    auto value = env("PARLOX_DEEPGRAM_API_KEY");
    // A value that is not valid UTF-8 gets the same error as an unset variable.
    if (!value || !utf8::is_valid(*value)) {
        return fail("no Deepgram API key configured \u2014 set PARLOX_DEEPGRAM_API_KEY or add [deepgram] to config.toml");
    }
    return std::move(*value);
}

}  // namespace parlox::transcription
