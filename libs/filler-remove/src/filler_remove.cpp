#include "fillerremove/filler_remove.hpp"

#include <array>

#include <unitext/utf8.hpp>

namespace fillerremove {
namespace {

using unitext::Pattern;

// Compiled once for the process (function-local statics are initialised once
// even when several threads arrive together); searches bring their own match
// data, so the patterns are shared read-only.
const std::array<Pattern, 9>& builtin_patterns() {
    static const std::array<Pattern, 9> patterns = {
        Pattern::constant(R"((?i)\bum\b,?\s*)"),
        Pattern::constant(R"((?i)\buh\b,?\s*)"),
        Pattern::constant(R"((?i)\blike,\s*)"),  // "like" alone is a real word
        Pattern::constant(R"((?i)\byou know\b,?\s*)"),
        Pattern::constant(R"((?i)\bbasically\b,?\s*)"),
        Pattern::constant(R"((?i)\bactually\b,?\s*)"),
        Pattern::constant(R"((?i)\bI mean\b,?\s*)"),
        Pattern::constant(R"((?i)\bsort of\b)"),
        Pattern::constant(R"((?i)\bkind of\b)"),
    };
    return patterns;
}

// A whole word core of Russian hesitation sounds; dashes are U+2010, U+2013,
// U+2014 and the hyphen-minus.
const Pattern& hesitation_pattern() {
    static const Pattern pattern =
        Pattern::constant("^(?:[Ээ][эм‐–—-]+|[Аа](?:[‐–—-]а+)+|[Аа]а{2,}|[Мм]м{2,}|[Мм](?:[‐–—-]м+){2,})$");
    return pattern;
}

const Pattern& word_end_pattern() {
    static const Pattern pattern = Pattern::constant(R"(\w\z)");
    return pattern;
}

const Pattern& space_run_pattern() {
    static const Pattern pattern = Pattern::constant(" {2,}");
    return pattern;
}

constexpr std::string_view ellipsis = "\u2026";

bool is_sentence_end(std::string_view mark) { return mark == "." || mark == "!" || mark == "?" || mark == ellipsis; }

// The last character of `word` when it is trailing punctuation (, ; : and the
// sentence ends), else empty.
std::string_view trailing_mark(std::string_view word) {
    if (word.ends_with(ellipsis)) return word.substr(word.size() - ellipsis.size());
    if (word.empty()) return {};
    const std::string_view last = word.substr(word.size() - 1);
    return last == "," || last == ";" || last == ":" || is_sentence_end(last) ? last : std::string_view{};
}

void strip_trailing_commas(std::string& word) {
    while (word.ends_with(',')) word.pop_back();
}

bool starts_upper_case(std::string_view word) {
    if (word.empty()) return false;
    const unitext::Step first = unitext::step_at(word, 0);
    return first.valid && unitext::is_upper_case(first.value);
}

std::string capitalised(std::string_view word) {
    const unitext::Step first = unitext::step_at(word, 0);
    if (!first.valid) return std::string(word);
    return unitext::to_upper(first.value).append(word.substr(first.size));
}

// Russian hesitations are dropped word by word; a dropped one hands its
// capital letter on to the next word and its full stop back to the word
// before, and one at the very end takes the dangling comma before it along.
std::string drop_hesitations(std::string_view text) {
    const std::vector<std::string_view> words = unitext::split_white_space(text);
    unitext::Match match(hesitation_pattern());
    std::vector<std::string> kept;
    bool capitalise = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view core = words[i];
        while (const std::size_t n = trailing_mark(core).size()) core.remove_suffix(n);
        const std::string_view tail = words[i].substr(core.size());
        if (!match.search(core)) {
            kept.push_back(capitalise ? capitalised(words[i]) : std::string(words[i]));
            capitalise = false;
            continue;
        }
        std::string marks;
        for (std::string_view rest = tail; !rest.empty();) {
            const std::string_view mark = rest.starts_with(ellipsis) ? rest.substr(0, ellipsis.size()) : rest.substr(0, 1);
            if (is_sentence_end(mark)) marks += mark;
            rest.remove_prefix(mark.size());
        }
        const bool last_word = i + 1 == words.size();
        if (kept.empty()) {
            capitalise = starts_upper_case(core);
        } else if (is_sentence_end(trailing_mark(kept.back()))) {
            if (last_word) strip_trailing_commas(kept.back());
            capitalise = capitalise || starts_upper_case(core);
        } else if (!marks.empty()) {
            strip_trailing_commas(kept.back());
            kept.back() += marks;
        } else if (last_word) {
            strip_trailing_commas(kept.back());
        }
    }
    std::string out;
    for (const std::string& word : kept) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool equal_but_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "the the" becomes "the"; the words are joined by single spaces.
std::string collapse_repeats(std::string_view text) {
    std::string out;
    std::string_view last;
    for (const std::string_view word : unitext::split_white_space(text)) {
        if (!out.empty() && equal_but_ascii_case(word, last)) continue;
        if (!out.empty()) out += ' ';
        out += word;
        last = word;
    }
    return out;
}

}  // namespace

std::expected<FillerPatterns, PatternError> compile_filler_words(std::span<const std::string> words) {
    FillerPatterns compiled;
    for (const std::string& word : words) {
        // A blank word would compile to a pattern that takes the space after
        // every word away; it is skipped, and a list of blanks alone leaves
        // the built-in list in force.
        if (unitext::trim_white_space(word).empty()) continue;
        std::string source = "(?i)\\b" + unitext::escape(word);
        if (word_end_pattern().found_in(word)) source += "\\b";
        source += ",?\\s*";
        auto pattern = Pattern::compile(source);
        if (!pattern) return std::unexpected(PatternError{word, std::move(pattern.error().message)});
        compiled.patterns.push_back(std::move(*pattern));
    }
    return compiled;
}

std::string clean_fillers(const FillerPatterns& patterns, std::string_view text) {
    std::string cleaned(text);
    if (!patterns.patterns.empty()) {
        for (const Pattern& pattern : patterns.patterns) cleaned = pattern.replace_all(cleaned, "");
    } else {
        for (const Pattern& pattern : builtin_patterns()) cleaned = pattern.replace_all(cleaned, "");
        cleaned = drop_hesitations(cleaned);
    }
    cleaned = space_run_pattern().replace_all(collapse_repeats(cleaned), " ");
    return std::string(unitext::trim_white_space(cleaned));
}

std::string clean_fillers_by_line(const FillerPatterns& patterns, std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += clean_fillers(patterns, text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    const std::size_t first = out.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('\n') + 1 - first);
}

}  // namespace fillerremove
