#include "fillerremove/filler_remove.hpp"

#include <array>

#include <unitext/utf8.hpp>

namespace fillerremove {
namespace {

using unitext::Pattern;

// The phrase as a whole word over the tree's word class, then `after`. Every
// built-in phrase begins and ends with a letter, so the boundary in front of
// it is no word character behind, and the one after it none ahead.
Pattern builtin(std::string_view phrase, std::string_view after, bool ends_at_boundary = true) {
    std::string source = "(?i)";
    source.append(unitext::no_word_before).append(phrase);
    if (ends_at_boundary) source += unitext::no_word_after;
    return Pattern::constant(source.append(after));
}

// Compiled once for the process (function-local statics are initialised once
// even when several threads arrive together); searches bring their own match
// data, so the patterns are shared read-only.
const std::array<Pattern, 9>& builtin_patterns() {
    static const std::array<Pattern, 9> patterns = {
        builtin("um", R"(,?\s*)"),
        builtin("uh", R"(,?\s*)"),
        builtin("like", R"(,\s*)", false),  // "like" alone is a real word
        builtin("you know", R"(,?\s*)"),
        builtin("basically", R"(,?\s*)"),
        builtin("actually", R"(,?\s*)"),
        builtin("I mean", R"(,?\s*)"),
        builtin("sort of", ""),
        builtin("kind of", ""),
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
    static const Pattern pattern = Pattern::constant(std::string(unitext::word_class).append(R"(\z)"));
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

// Every hesitation sound begins with Э, э, А, а, М or м, two bytes that
// start with 0xD0 or 0xD1: other words need no search.
bool may_be_hesitation(std::string_view core) {
    return core.size() >= 2 && (core[0] == '\xD0' || core[0] == '\xD1');
}

// Russian hesitations are dropped word by word; a dropped one hands its
// capital letter on to the next word and its full stop back to the word
// before, and one at the very end takes the dangling comma before it along.
// The last kept word is always the end of `out`, where its edits happen.
std::string drop_hesitations(std::string_view text) {
    unitext::Match match(hesitation_pattern());
    std::string out;
    out.reserve(text.size());
    std::size_t last_start = 0;  // where the last kept word begins in `out`
    bool kept_any = false;
    bool capitalise = false;
    const auto strip_trailing_commas = [&] {
        while (out.size() > last_start && out.back() == ',') out.pop_back();
    };
    std::size_t pos = 0;
    for (std::string_view word = unitext::next_word(text, pos), next; !word.empty(); word = next) {
        next = unitext::next_word(text, pos);
        std::string_view core = word;
        while (const std::size_t n = trailing_mark(core).size()) core.remove_suffix(n);
        if (!may_be_hesitation(core) || !match.search(core)) {
            if (kept_any) out += ' ';
            last_start = out.size();
            if (capitalise) {
                out += capitalised(word);
            } else {
                out += word;
            }
            kept_any = true;
            capitalise = false;
            continue;
        }
        std::string marks;
        for (std::string_view rest = word.substr(core.size()); !rest.empty();) {
            const std::string_view mark = rest.starts_with(ellipsis) ? rest.substr(0, ellipsis.size()) : rest.substr(0, 1);
            if (is_sentence_end(mark)) marks += mark;
            rest.remove_prefix(mark.size());
        }
        const bool last_word = next.empty();
        if (!kept_any) {
            capitalise = starts_upper_case(core);
        } else if (is_sentence_end(trailing_mark(std::string_view(out).substr(last_start)))) {
            if (last_word) strip_trailing_commas();
            capitalise = capitalise || starts_upper_case(core);
        } else if (!marks.empty()) {
            strip_trailing_commas();
            out += marks;
        } else if (last_word) {
            strip_trailing_commas();
        }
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
    out.reserve(text.size());
    std::string_view last;
    std::size_t pos = 0;
    for (std::string_view word = unitext::next_word(text, pos); !word.empty(); word = unitext::next_word(text, pos)) {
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
        std::string source = "(?i)";
        source += unitext::word_boundary;
        source += unitext::escape(word);
        if (word_end_pattern().found_in(word)) source += unitext::no_word_after;
        source += R"(,?\s*)";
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
