#include "replacements/replacement_rules.hpp"

#include <algorithm>
#include <utility>

#include <unitext/pattern.hpp>

#include "util/utf8.hpp"

namespace parlox::replacements {
namespace {

// Runs of characters that are neither Unicode white space nor "-".
std::vector<std::string> split_words(std::string_view key) {
    const std::string text = utf8::is_valid(key) ? std::string(key) : utf8::decode_lossy(key);
    std::vector<std::string> words;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = utf8::next(text, pos);
        if (c == U'-' || utf8::is_white_space(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text, start, pos - start);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

struct Entry {
    std::string normalised;
    std::string key;
    std::string value;
};

}  // namespace

std::string replacement_key_words(std::string_view key) {
    std::string out;
    for (const std::string& word : split_words(key)) {
        if (!out.empty()) out += ' ';
        out += utf8::to_lower(word);
    }
    return out;
}

Result<std::optional<ReplacementRules>> compile_replacements(const std::map<std::string, std::string>& table) {
    // Keys that normalise alike are one rule; the last by byte order wins.
    std::map<std::string, std::pair<std::string, std::string>> by_words;
    for (const auto& [key, value] : table) {
        std::string words = replacement_key_words(key);
        if (words.empty()) continue;
        by_words.insert_or_assign(std::move(words), std::pair(key, value));
    }
    if (by_words.empty()) return std::optional<ReplacementRules>{};

    std::vector<Entry> entries;
    entries.reserve(by_words.size());
    for (auto& [words, kv] : by_words) entries.push_back({words, kv.first, kv.second});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.normalised.size() != b.normalised.size()) return a.normalised.size() > b.normalised.size();
        return a.normalised < b.normalised;
    });

    // Whole words: a phrase whose edge is a word character needs a word
    // boundary there, and one whose edge is not needs none, so a neighbour
    // that is no word character either. Both come down to "no word character
    // behind" in front of every phrase and "none ahead" behind it, written once
    // around the alternatives: at each edge of every phrase they would make a
    // table of a few hundred keys too large for the engine to compile.
    std::string pattern = "(?i)";
    pattern += unitext::no_word_before;
    pattern += "(?:";
    ReplacementRules rules;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) pattern += '|';
        pattern += '(';
        bool first = true;
        for (const std::string& word : split_words(entries[i].key)) {
            if (!first) pattern += R"([\s-]+)";
            pattern += unitext::escape(word);
            first = false;
        }
        pattern += ')';
        rules.values.push_back(std::move(entries[i].value));
    }
    pattern += ')';
    pattern += unitext::no_word_after;
    pattern += "([ \\t]*)";

    auto compiled = unitext::Pattern::compile(pattern);
    if (!compiled) return fail(std::move(compiled.error().message));
    rules.matcher = std::move(*compiled);
    return std::optional<ReplacementRules>(std::move(rules));
}

std::string apply_replacements(const ReplacementRules& rules, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    unitext::Match match(rules.matcher);
    const std::size_t count = rules.values.size();
    std::size_t copy = 0;
    std::size_t offset = 0;
    while (match.search(text, offset)) {
        const unitext::Span whole = *match.group(0);
        for (std::size_t group = 1; group <= count; ++group) {
            const std::optional<unitext::Span> phrase = match.group(group);
            if (!phrase) continue;
            const std::string& value = rules.values[group - 1];
            out.append(text, copy, phrase->begin - copy);
            out += value;
            copy = value.empty() ? match.group(count + 1)->end : phrase->end;
            break;
        }
        // Every alternative holds at least one character; stay safe anyway.
        offset = whole.end > whole.begin ? whole.end : whole.end + 1;
    }
    if (copy < text.size()) out.append(text, copy, std::string_view::npos);
    return out;
}

}  // namespace parlox::replacements
