/*
 * Converts between a plain-text word list and a vector of terms, merges that list with the
 * configured terms, and joins the result into the recogniser's prompt. vocabulary_load reads and
 * parses the file, puts the merged list into the Config and keeps the separate lists in a
 * VocabularyState. On saving, vocabulary_changed compares that state with the edited list to
 * decide whether the file is rewritten. The parser and render_vocabulary must change together,
 * because the backslash one adds is the one the other takes off.
 */
#include "config/vocabulary.hpp"

#include <unordered_set>

#include "config/load.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace parlox::config {

std::filesystem::path vocabulary_path_for(const std::filesystem::path& config_file) {
    return config_file.parent_path() / "vocabulary.txt";
}

std::vector<std::string> parse_vocabulary_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string> terms;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Steps past the newline. For a last line without one, start becomes size + 1, which ends
        // the loop just as a final newline does.
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Only one backslash goes, and after the trim, so the rest is literal: "\#tag" gives
        // "#tag" and "\\x" gives "\x". A lone backslash yields no term.
        if (line.front() == '\\') {
            line.remove_prefix(1);
            if (line.empty()) continue;
        }
        terms.emplace_back(line);
    }
    return terms;
}

VocabularyRead read_vocabulary_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return Error(std::move(text.error()), ErrorKind::Io);
    if (!*text) return VocabularyAbsent{};
    return parse_vocabulary_text(**text);
}

std::vector<std::string> merge_vocabulary(const std::vector<std::string>& configured,
                                          const std::vector<std::string>& from_file) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&configured, &from_file}) {
        for (const auto& t : *list) {
            // insert reports false for a term already seen, so the first occurrence keeps its
            // place: {a, b} with {b, c} gives a, b, c.
            if (seen.insert(t).second) out.push_back(t);
        }
    }
    return out;
}

Result<std::string> render_vocabulary(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& t : terms) {
        if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos) {
            return fail("a vocabulary term cannot hold a line break: put each term on its own line");
        }
        // Reading trims white space and treats "#" and "\" as markers, so such a
        // start is protected by one backslash.
        std::size_t p = 0;
        // Decodes the first character instead of testing a byte, so white space outside ASCII is
        // noticed too. The empty test must come first, as there is nothing to decode or to take
        // front() of.
        const bool leading_space = !t.empty() && utf8::is_white_space(utf8::next(t, p));
        if (!t.empty() && (t.front() == '#' || t.front() == '\\' || leading_space)) out += '\\';
        out += t;
        out += '\n';
    }
    return out;
}

Status write_vocabulary_file(const std::filesystem::path& path, const std::vector<std::string>& terms) {
    auto text = render_vocabulary(terms);
    if (!text) return std::unexpected(text.error());
    std::filesystem::path target = path;
    std::error_code ec;
    // A rename onto a symlink would replace the link itself, so the write aims at the file behind
    // it. canonical fails when that file does not exist yet; the link is then read one level deep,
    // and a relative one is resolved against its own folder.
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) {
            target = resolved;
        } else {
            auto link = std::filesystem::read_symlink(path, ec);
            target = ec ? path : (link.is_absolute() ? link : path.parent_path() / link);
        }
    }
    if (auto r = write_atomic(target, *text); !r) {
        return std::unexpected(Error::from_errno("failed to write " + target.string(), r.error().value()));
    }
    return {};
}

VocabularyState vocabulary_load(Config& config, const std::filesystem::path& path) {
    VocabularyState state;
    // Must be copied before the merge overwrites the same field; saving an unedited list puts
    // these terms back.
    state.config_terms = config.general.vocabulary;
    auto read = read_vocabulary_file(path);
    if (auto* error = std::get_if<Error>(&read)) {
        state.read_error = std::move(*error);
    } else if (auto* terms = std::get_if<std::vector<std::string>>(&read)) {
        config.general.vocabulary = merge_vocabulary(config.general.vocabulary, *terms);
        state.file_read = true;
    }
    state.loaded_terms = config.general.vocabulary;
    return state;
}

std::vector<std::string> normalise_terms(const std::vector<std::string>& terms) {
    std::string joined;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) joined += ", ";
        joined += terms[i];
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    // The <= lets the piece after the last comma be handled even when it is empty. {"a, b", "",
    // "c"} joins to "a, b, , c" and splits into a, b, c.
    while (start <= joined.size()) {
        std::size_t comma = joined.find(',', start);
        if (comma == std::string::npos) comma = joined.size();
        const std::string_view piece = utf8::trim(std::string_view(joined).substr(start, comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

bool vocabulary_changed(bool file_read, const std::vector<std::string>& loaded_terms,
                        const std::vector<std::string>& current) {
    if (!file_read) return false;
    // The comparison respects order, so moving a term counts as a change.
    return normalise_terms(loaded_terms) != normalise_terms(current);
}

std::optional<std::string> transcription_prompt(const std::optional<std::string>& prompt,
                                                const std::vector<std::string>& terms) {
    const std::string trimmed(prompt ? utf8::trim(*prompt) : std::string_view());
    if (terms.empty()) {
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    std::string joined;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) joined += ", ";
        joined += terms[i];
    }
    if (trimmed.empty()) return joined;
    // A prompt "Hi " with the terms x and y gives "Hi. x, y".
    return trimmed + ". " + joined;
}

// Looks at the two sides of the join only: "Hello" and "world" need a space, "Hello" and ", you"
// do not. The first character of next is decoded, so multi-byte punctuation can match a case.
bool punctuation_boundary(std::string_view before, std::string_view next) {
    if (before.empty() || next.empty()) return false;
    if (before.back() == ' ' || next.front() == ' ') return false;
    std::size_t pos = 0;
    switch (utf8::next(next, pos)) {
        case U'!': case U',': case U'.': case U';': case U'?': case U':': case U')': case U']': case U'}':
        case 0x3002: case 0xFF0C: case 0xFF01: case 0xFF1B: case 0xFF1F: case 0xFF1A: case 0xFF09: case 0x3011:
        case 0xFF5D: case 0x2026: case 0x2019: case 0x201D:
            return false;
        default:
            return true;
    }
}

}  // namespace parlox::config
