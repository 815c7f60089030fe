/*
 * Picks the vocabulary terms that fit the Deepgram query in one greedy pass, holding running
 * totals of encoded bytes and words against fixed limits.
 */
#include "config/deepgram_keyterms.hpp"

#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// Size once percent-encoded into the query, plus "keyterm", "=" and "&".
std::size_t query_cost(std::string_view term) {
    std::size_t cost = 9;
    for (const char c : term) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_';
        // Counted per byte, not per character: "Q&A" costs 9 + 1 + 3 + 1 = 14, and a two-byte
        // letter costs 6.
        cost += plain ? 1 : 3;
    }
    return cost;
}

std::size_t word_count(std::string_view term) {
    // Ill-formed bytes are replaced first, so that the loop below decodes only valid UTF-8.
    const std::string text = utf8::is_valid(term) ? std::string(term) : utf8::decode_lossy(term);
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const bool space = utf8::is_white_space(utf8::next(text, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace

bool deepgram_model_takes_keyterms(std::string_view model) {
    return model.starts_with("nova-3") || model.starts_with("flux");
}

std::vector<std::string> deepgram_keyterms(const std::vector<std::string>& vocabulary) {
    std::vector<std::string> taken;
    std::size_t bytes = 0;
    std::size_t words = 0;
    for (const std::string& entry : vocabulary) {
        const std::string_view term = utf8::trim(entry);
        if (term.empty()) continue;
        // A full list ends the search, whereas the byte and word limits only skip a term, as a
        // shorter one may still fit. All limits are inclusive.
        if (taken.size() >= kKeytermMaxTerms) break;
        const std::size_t cost = query_cost(term);
        if (bytes + cost > kKeytermMaxBytes) continue;
        const std::size_t count = word_count(term);
        if (words + count > kKeytermMaxWords) continue;
        bytes += cost;
        words += count;
        taken.emplace_back(term);
    }
    return taken;
}

}  // namespace parlox::config
