/*
 * Finds where the end of the previous window shows up again in the new one and returns what
 * follows it. dedupe_overlap hands the stored context and the new text to without_overlap, which
 * splits both into words and looks for a run of matching words, first anywhere near the start and
 * then at the very start. Words match when their normalised keys are equal or close by
 * Jaro-Winkler similarity. Only after that comparison is the context replaced by the new text, cut
 * to its last bytes.
 */
#include "asrdedup/asr_dedup.hpp"

#include <algorithm>
#include <vector>

#include <unitext/utf8.hpp>

namespace asrdedup {
namespace {

// Stray bytes sit above the last scalar value, so they never equal a character.
constexpr char32_t stray_base = 0x110000;

std::u32string scalars(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        out += step.valid ? step.value : stray_base + step.value;
        pos += step.size;
    }
    return out;
}

double jaro(const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Characters may match up to this many places apart, such as 2 for two words of six letters.
    // The test for zero keeps the unsigned subtraction from wrapping when both strings have one
    // character.
    const std::size_t range = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each character of b can be used once, so repeated letters are not counted twice.
            if (b_matched[j] || a[i] != b[j]) continue;
            a_matched[i] = b_matched[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    // Walks the matched characters of both strings in order and counts the places where they
    // differ. Both sides hold the same number of matches, so the inner loop always finds one
    // before the end of b. MARTHA and MARHTA differ at two places, which makes one transposition.
    std::size_t half_transpositions = 0;
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++half_transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    const double t = static_cast<double>(half_transpositions) / 2.0;
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

double jaro_winkler_scalars(const std::u32string& a, const std::u32string& b) {
    const double similarity = jaro(a, b);
    if (similarity <= 0.7) return similarity;
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    return similarity + 0.1 * static_cast<double>(prefix) * (1.0 - similarity);
}

bool is_ascii_punctuation(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Setting bit 0x20 folds capitals onto small letters, so one range test covers both. Bytes
    // from 0x80 up do not count as punctuation, so trimming a key cannot cut into a multi-byte
    // character.
    return u > 0x20 && u < 0x7F && !(u >= '0' && u <= '9') && !((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

// A word as it is compared: lower-cased, trailing ASCII punctuation dropped
// (leading punctuation stays).
struct Word {
    // A view of the piece as it was written, used to rebuild the result; the string behind it must
    // outlive the Word.
    std::string_view text;
    std::string key;
    std::u32string key_scalars;
};

std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    for (const std::string_view piece : unitext::split_white_space(text)) {
        std::string key = unitext::to_lower(piece);
        while (!key.empty() && is_ascii_punctuation(key.back())) key.pop_back();
        std::u32string key_scalars = scalars(key);
        words.push_back({piece, std::move(key), std::move(key_scalars)});
    }
    return words;
}

bool same_word(const Word& a, const Word& b) {
    // Equal keys skip the costlier comparison. Two words made only of punctuation both have an
    // empty key and so count as the same.
    return a.key == b.key || jaro_winkler_scalars(a.key_scalars, b.key_scalars) >= 0.85;
}

// Whether the last `count` words of `before` match `count` words of `after` from `start`.
bool runs_match(const std::vector<Word>& before, const std::vector<Word>& after, std::size_t start, std::size_t count) {
    // `count` must not exceed the size of `before`, or this subtraction wraps; the callers also
    // keep start + count within `after`.
    const std::size_t from = before.size() - count;
    for (std::size_t k = 0; k < count; ++k) {
        if (!same_word(before[from + k], after[start + k])) return false;
    }
    return true;
}

std::string joined_from(const std::vector<Word>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i].text;
    }
    return out;
}

std::string without_overlap(std::string_view context, std::string_view text) {
    if (context.empty()) return std::string(text);
    const std::vector<Word> before = words_of(context);
    const std::vector<Word> after = words_of(text);
    const std::size_t p = before.size();
    const std::size_t n = after.size();
    if (p == 0 || n == 0) return std::string(text);

    // The repeated run may start a little into the new window (the recogniser
    // adds a word or two there), but not past its first three quarters.
    const std::size_t limit = std::max<std::size_t>(1, n * 3 / 4);
    if (p > 2) {
        // Wider runs are tried first, so a short chance match cannot win over a longer one.
        // Returning from start + width also drops the words ahead of the run. With 12 new words
        // the limit is 9, so a run may start at index 8 but not at 9.
        for (std::size_t width = std::min<std::size_t>(p, 8); width >= 3; --width) {
            for (std::size_t start = 0; start < n && start < limit && start + width <= n; ++start) {
                if (runs_match(before, after, start, width)) return joined_from(after, start + width);
            }
        }
    }
    // Picks up what the search above leaves: overlaps of one or two words, contexts that short,
    // and longer runs whose last words begin past the limit. Here the run must begin at the first
    // new word.
    for (std::size_t k = std::min({p, n, std::size_t{50}}); k >= 1; --k) {
        if (runs_match(before, after, 0, k)) return joined_from(after, k);
    }
    return std::string(text);
}

}  // namespace

double jaro_winkler(std::string_view a, std::string_view b) { return jaro_winkler_scalars(scalars(a), scalars(b)); }

std::string dedupe_overlap(OverlapContext& state, std::string_view text) {
    std::string result = without_overlap(state.context, text);
    std::size_t cut = text.size() > state.max_context_bytes ? text.size() - state.max_context_bytes : 0;
    // Moves the cut back to the start of the character it falls in, which is why the context can
    // end up slightly over the cap.
    cut = unitext::char_start(text, cut);
    state.context.assign(text.substr(cut));
    return result;
}

}  // namespace asrdedup
