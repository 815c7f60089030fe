/*
 * Turns an agent's Markdown messages into short plain text that can be said aloud. The functions
 * for interim and final texts first pick the part inside the spoken tags, then pass it to
 * spoken_reply, which goes line by line: classify finds the kind of line, inline_text strips its
 * markup, and SentenceWriter joins the results into finished sentences. limit_spoken_length cuts
 * at the very end, so removed markup does not use up the limit. Failure messages take the same
 * path without the tags. Nothing is kept between calls but the compiled patterns.
 */
#include "agent/spoken.hpp"

#include <unitext/pattern.hpp>
#include <unitext/utf8.hpp>

#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

using unitext::Pattern;

struct Patterns {
    Pattern spoken_tags = Pattern::constant(R"((?i)</?spoken>)");
    Pattern autolink = Pattern::constant(R"(<[a-zA-Z][a-zA-Z0-9+.-]*://[^>\s]*>)");
    // Group 1 is the text in the square brackets, which is all that is kept; the optional "!"
    // makes images match too.
    Pattern link = Pattern::constant(R"(!?\[([^\]]*)\]\([^)]*\))");
    Pattern code = Pattern::constant(R"(`+([^`]*)`+)");
    Pattern html = Pattern::constant(R"(</?[a-zA-Z][a-zA-Z0-9-]*[^>]*>)");
    Pattern empty_brackets = Pattern::constant(R"(\(\s*\)|\[\s*\])");
    Pattern space_before_punctuation = Pattern::constant(R"(\s+([.,;:!?]))");
    // Keeps the first mark of a run, so "..." becomes "." and "?." becomes "?". The second class
    // leaves out "!" and "?", so "?!" stays whole.
    Pattern repeated_punctuation = Pattern::constant(R"(([.,;:!?])[.,;:]+)");
    Pattern leading_punctuation = Pattern::constant(R"(^[\s.,;:!?]+)");
};

// Compiled on first use, then shared read-only by every thread.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Both tags are in lower case because they are searched for in a lowered copy of the text.
constexpr std::string_view kOpenTag = "<spoken>";
constexpr std::string_view kCloseTag = "</spoken>";

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Every match replaced by what `with` makes of it (given the match and the
// subject).
template <typename With>
std::string replace_each(const Pattern& pattern, std::string_view subject, With with) {
    unitext::Match match(pattern);
    std::string out;
    out.reserve(subject.size());
    // Everything in `subject` before `copied` has been dealt with: it is in `out` or was replaced.
    // The next search starts at `offset`.
    std::size_t copied = 0;
    std::size_t offset = 0;
    while (offset <= subject.size() && match.search(subject, offset)) {
        const unitext::Span whole = *match.group(0);
        out.append(subject, copied, whole.begin - copied);
        with(match, subject, out);
        copied = whole.end;
        offset = whole.end;
        // After an empty match one character is copied by hand; otherwise the search would find
        // the same spot forever.
        if (whole.end == whole.begin) {
            if (offset == subject.size()) break;
            offset += unitext::step_at(subject, offset).size;
            out.append(subject, copied, offset - copied);
            copied = offset;
        }
    }
    out.append(subject, copied);
    return out;
}

void append_group(const unitext::Match& match, std::string_view subject, std::string& out, std::size_t n) {
    // A group that took no part in the match adds nothing.
    if (const auto g = match.group(n)) out.append(subject.substr(g->begin, g->end - g->begin));
}

// "$1" as the replacement.
std::string replace_with_first_group(const Pattern& pattern, std::string_view subject) {
    return replace_each(pattern, subject, [](const unitext::Match& m, std::string_view s, std::string& out) {
        append_group(m, s, out, 1);
    });
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Leading and trailing white space vanishes too, since a space is added just between two
    // words.
    for (std::string_view word; !(word = unitext::next_word(text, pos)).empty();) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string remove_all(std::string_view text, std::string_view piece) {
    std::string out;
    out.reserve(text.size());
    // `piece` must not be empty, because `pos` would then stop moving. The joined result is not
    // searched again.
    for (std::size_t pos = 0;;) {
        const std::size_t at = text.find(piece, pos);
        if (at == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, at - pos));
        pos = at + piece.size();
    }
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Counts decoded steps, not bytes, so a letter of several bytes counts once against a limit.
    for (std::size_t pos = 0; pos < text.size(); pos += unitext::step_at(text, pos).size) ++n;
    return n;
}

// The first `n` characters.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += unitext::step_at(text, pos).size;
    return text.substr(0, pos);
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ( [ { " ' “ ‘
bool is_opening(char32_t c) {
    return c == '(' || c == '[' || c == '{' || c == '"' || c == '\'' || c == U'\u201C' || c == U'\u2018';
}

// ) ] } " ' , . ; : ! ? ” ’
bool is_closing(char32_t c) {
    switch (c) {
        case ')': case ']': case '}': case '"': case '\'': case ',': case '.': case ';': case ':': case '!': case '?':
        case U'\u201D': case U'\u2019':
            return true;
        default:
            return false;
    }
}

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }
// Closing quotes, brackets and further end marks belong to the sentence they follow, so it is not
// cut between a full stop and its quote.
bool follows_sentence_end(char c) { return is_sentence_end(c) || c == '"' || c == '\'' || c == ')'; }

// A file path or a web address, which reads badly aloud.
bool is_path_or_address(std::string_view core) {
    const std::string lower = utf8::ascii_lower(core);
    if (lower.find("://") != std::string::npos) return true;
    if (char_count(core) >= 4 && lower.starts_with("www.")) return true;
    if (core.starts_with('/') || core.starts_with("~/") || core.starts_with("./") || core.starts_with("../")) {
        return true;
    }
    if (contains(core, '\\')) return true;
    const std::size_t slash = core.find('/');
    if (slash == std::string_view::npos) return false;
    if (core.find('/', slash + 1) != std::string_view::npos) return true;
    // One slash: a path only when a file name with an extension follows
    // (src/main.rs), so "and/or", "km/h" and "1/2" stay.
    const std::string_view after = core.substr(slash + 1);
    // For "src/main.rs" the part after the slash is "main.rs" and the dot is at 4, so the
    // extension is "rs". It must have one to five ASCII letters or digits; a dot right after the
    // slash does not count.
    const std::size_t dot = after.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = after.substr(dot + 1);
    if (extension.empty() || extension.size() > 5) return false;
    for (const char c : extension) {
        if (!is_ascii_alnum(c)) return false;
    }
    return true;
}

// A kept word without underscores and backquotes at its ends or backquotes inside.
std::string plain_word(std::string_view word) {
    // Underscores are cut at the ends only, where they mark emphasis: "_read_me_" becomes
    // "read_me".
    const auto edge = [](char c) { return c == '_' || c == '`'; };
    while (!word.empty() && edge(word.front())) word.remove_prefix(1);
    while (!word.empty() && edge(word.back())) word.remove_suffix(1);
    return remove_all(word, "`");
}

// Drops paths and addresses (keeping the punctuation after them) and joins
// the kept words with single spaces.
std::string speakable_words(std::string_view text) {
    std::string out;
    const auto add = [&](std::string_view word) {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
    };
    std::size_t pos = 0;
    for (std::string_view word; !(word = unitext::next_word(text, pos)).empty();) {
        std::size_t begin = 0;
        // Brackets and quotes around a word are set aside for the path test alone, so that a
        // quoted or bracketed path is still recognised.
        while (begin < word.size()) {
            const unitext::Step step = unitext::step_at(word, begin);
            if (!step.valid || !is_opening(step.value)) break;
            begin += step.size;
        }
        std::size_t end = word.size();
        while (end > begin) {
            std::size_t start = 0;
            const unitext::Step step = unitext::step_before(word, end, &start);
            if (!step.valid || !is_closing(step.value)) break;
            end = start;
        }
        // In "in src/main.rs, then" the path goes and its comma stays as a word of its own, giving
        // "in , then"; tidy_spoken_text later closes the gap to "in, then".
        if (is_path_or_address(word.substr(begin, end - begin))) {
            // The comma after a link survives.
            add(word.substr(end));
        } else {
            // The whole word is passed on, with its own brackets and punctuation.
            add(plain_word(word));
        }
    }
    return out;
}

// One line's text: links, code, HTML and emphasis gone.
std::string inline_text(std::string_view line) {
    const Patterns& p = patterns();
    std::string text(line);
    // Each pass runs only if its mark occurs, which spares most plain lines the pattern searches.
    const bool angle = contains(text, '<');
    if (angle) text = p.autolink.replace_all(text, " ");
    // Links are unwrapped before code spans, so a code span used as link text is then handled like
    // one in the open line.
    if (contains(text, '[')) text = replace_with_first_group(p.link, text);
    if (contains(text, '`')) {
        text = replace_each(p.code, text, [](const unitext::Match& m, std::string_view s, std::string& out) {
            const auto g = m.group(1);
            const std::string_view content = unitext::trim_white_space(g ? s.substr(g->begin, g->end - g->begin) : "");
            if (content.empty()) return;
            // A short span is a name worth saying; a longer one is a command line.
            if (unitext::split_white_space(content).size() <= 3) {
                // "git status" has two words and is said; "git commit -m fix" has four and leaves
                // a space, so that its neighbours do not run together.
                out += content;
            } else {
                out += ' ';
            }
        });
    }
    if (angle) text = p.html.replace_all(text, " ");
    if (contains(text, '*')) text = remove_all(text, "**");
    if (contains(text, '~')) text = remove_all(text, "~~");
    if (contains(text, '*')) text = remove_all(text, "*");
    // Underscore emphasis is left to this step, since it depends on where words begin and end.
    return speakable_words(text);
}

// Three or more non-blank characters, all '-', all '*', all '_' or all '='.
bool is_rule(std::string_view line) {
    char kind = 0;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const unitext::Step step = unitext::step_at(line, pos);
        pos += step.size;
        if (step.valid && unitext::is_white_space(step.value)) continue;
        // `pos` has already moved on, so the character's first byte lies `step.size` back. The
        // size test below turns away characters of several bytes.
        const char c = line[pos - step.size];
        if (step.size != 1 || (c != '-' && c != '*' && c != '_' && c != '=')) return false;
        if (kind != 0 && c != kind) return false;
        kind = c;
        ++count;
    }
    return count >= 3;
}

// Plain lines flow together into a paragraph; headings and items each become a sentence of their
// own.
enum class LineKind { Plain, Heading, Item };

struct Line {
    LineKind kind = LineKind::Plain;
    std::string_view text;
};

// Expects a line trimmed and freed of quote marks by spoken_reply, because every marker is looked
// for at the very start.
Line classify(std::string_view line) {
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // A space or the end of the line must follow the hashes, so "## Setup" is a heading while
    // "#tag" stays plain text.
    if (hashes > 0 && (hashes == line.size() || line[hashes] == ' ')) {
        return {LineKind::Heading, unitext::trim_white_space(line.substr(hashes))};
    }
    // The space is part of each marker; without it "-5" or a line that opens with bold text would
    // become an item.
    for (const std::string_view marker : {"- ", "* ", "+ ", "\u2022 "}) {
        if (!line.starts_with(marker)) continue;
        std::string_view rest = line.substr(marker.size());
        // The box of a task list is four bytes long with its space and is not spoken.
        if (rest.size() >= 4 && (rest.starts_with("[ ] ") || rest.starts_with("[x] ") || rest.starts_with("[X] "))) {
            rest.remove_prefix(4);
        }
        return {LineKind::Item, unitext::trim_white_space(rest)};
    }
    // Counting stops at the fourth digit, so "12. " starts an item but "2024. " at the start of a
    // line stays plain text.
    std::size_t digits = 0;
    while (digits < line.size() && digits < 4 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits >= 1 && digits <= 3) {
        const std::string_view after = line.substr(digits);
        if (after.starts_with(". ") || after.starts_with(") ")) {
            return {LineKind::Item, unitext::trim_white_space(after.substr(2))};
        }
    }
    return {LineKind::Plain, line};
}

// Collects text into a paragraph and moves it to the output as a finished sentence. Callers add
// pieces in reading order and call finish last, which also ends a paragraph still open.
class SentenceWriter {
public:
    void add_plain(std::string_view text) {
        if (!paragraph_.empty()) paragraph_ += ' ';
        paragraph_ += text;
    }
    void add_own_sentence(std::string_view text) {
        // The open paragraph is ended first; otherwise the assignment below would overwrite it.
        end_paragraph();
        paragraph_ = text;
        end_paragraph();
    }
    void end_paragraph() {
        std::string sentence = tidy_spoken_text(paragraph_);
        paragraph_.clear();
        // An empty paragraph adds nothing, so ending one twice in a row does no harm.
        if (sentence.empty()) return;
        const char last = sentence.back();
        // A mark that announces more turns into a full stop, "Next steps:" into "Next steps."; a
        // bare "Setup" gets one added.
        if (last == ',' || last == ':' || last == ';') {
            sentence.back() = '.';
        } else if (!is_sentence_end(last)) {
            sentence += '.';
        }
        if (!output_.empty()) output_ += ' ';
        output_ += sentence;
    }
    std::string finish() {
        end_paragraph();
        return tidy_spoken_text(output_);
    }

private:
    std::string paragraph_;
    std::string output_;
};

}  // namespace

std::string spoken_reply(std::string_view text) {
    SentenceWriter writer;
    bool in_fence = false;
    std::size_t pos = 0;
    // `<=` lets an empty last line through; after a line without a newline `pos` is set to size +
    // 1, which ends the loop.
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        std::string_view line = unitext::trim_white_space(raw);

        // Text before the fence is ended so that it does not join the text after it. The lines
        // inside are not spoken, and a fence left open silences the rest.
        if (line.starts_with("```") || line.starts_with("~~~")) {
            writer.end_paragraph();
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) continue;
        // Rules are tested before classify, which would take "- - -" for a list item. Table rows
        // are dropped here as well.
        if (line.empty() || line.starts_with('|') || is_rule(line)) {
            writer.end_paragraph();
            continue;
        }
        while (line.starts_with('>')) line = unitext::trim_white_space(line.substr(1));

        const Line classified = classify(line);
        const std::string spoken = inline_text(classified.text);
        // A line with nothing left to say, such as one holding just a path, does not end the
        // paragraph around it.
        if (spoken.empty()) continue;
        if (classified.kind == LineKind::Plain) {
            writer.add_plain(spoken);
        } else {
            writer.add_own_sentence(spoken);
        }
    }
    return writer.finish();
}

std::string tidy_spoken_text(std::string_view text) {
    const Patterns& p = patterns();
    std::string out = collapse_white_space(text);
    // Brackets go first because they can leave a gap before punctuation: "see ( )." becomes "see
    // ." and the next step makes it "see.". Closing gaps in turn brings marks together for the
    // step that thins out runs, so the order matters.
    if (contains(out, '(') || contains(out, '[')) out = p.empty_brackets.replace_all(out, "");
    out = replace_with_first_group(p.space_before_punctuation, out);
    out = replace_with_first_group(p.repeated_punctuation, out);
    out = p.leading_punctuation.replace_all(out, "");
    return collapse_white_space(out);
}

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    const auto keep = [&](std::string_view piece) {
        piece = unitext::trim_white_space(piece);
        if (!piece.empty()) out.emplace_back(piece);
    };
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_sentence_end(text[pos])) {
            pos += unitext::step_at(text, pos).size;
            continue;
        }
        std::size_t end = pos + 1;
        while (end < text.size() && follows_sentence_end(text[end])) ++end;
        // An end mark counts only before white space or the end of the text, so "3.5" is not
        // split. The white space after a sentence is trimmed off by `keep`.
        if (end == text.size() || unitext::is_white_space(unitext::step_at(text, end).value)) {
            keep(text.substr(start, end - start));
            start = end;
        }
        pos = end;
    }
    // Text after the last end mark is kept as a piece too.
    keep(text.substr(start));
    return out;
}

std::string first_sentences(std::string_view text, std::size_t n) {
    std::string out;
    const auto sentences = split_sentences(text);
    for (std::size_t i = 0; i < sentences.size() && i < n; ++i) {
        if (!out.empty()) out += ' ';
        out += sentences[i];
    }
    return out;
}

std::string limit_spoken_length(std::string_view text, std::size_t limit) {
    const std::string_view trimmed = unitext::trim_white_space(text);
    // Text that fits is returned whole. Otherwise whole sentences are tried, then whole words, and
    // last a cut inside the first word.
    if (char_count(trimmed) <= limit) return std::string(trimmed);

    std::string out;
    std::size_t length = 0;
    for (const auto& sentence : split_sentences(trimmed)) {
        const std::size_t added = char_count(sentence) + (out.empty() ? 0 : 1);
        // Stops at the first sentence that does not fit instead of trying later ones, so the
        // result is an unbroken beginning. With limit 10, "One two. Three four." counts 8, then 8
        // + 12, and gives "One two.".
        if (length + added > limit) break;
        if (!out.empty()) out += ' ';
        out += sentence;
        length += added;
    }
    if (!out.empty()) return out;

    // Room for the "." that ends a cut text.
    std::size_t pos = 0;
    for (std::string_view word; !(word = unitext::next_word(trimmed, pos)).empty();) {
        const std::size_t added = char_count(word) + (out.empty() ? 0 : 1);
        // With limit 10, "alpha - beta gamma" takes "alpha" (5 + 1) and "-" (7 + 1), but "beta"
        // would need 12 + 1. `length` is still 0 at the start, as no sentence was taken.
        if (length + added + 1 > limit) break;
        if (!out.empty()) out += ' ';
        out += word;
        length += added;
    }
    // Reached when even the first word is too long: with limit 5, "abcdefgh" becomes "abcd.". The
    // test for 0 keeps the unsigned subtraction from wrapping.
    if (out.empty()) out = first_chars(trimmed, limit == 0 ? 0 : limit - 1);
    // The space before a dropped dash goes too ("alpha -" ends "alpha.").
    const auto dangling = [](char c) { return c == ',' || c == '-' || c == ':' || c == ';' || c == ' '; };
    while (!out.empty() && dangling(out.back())) out.pop_back();
    out += '.';
    return out;
}

bool has_letter_or_digit(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        if (step.valid && unitext::is_alphanumeric(step.value)) return true;
        pos += step.size;
    }
    return false;
}

bool same_words(std::string_view a, std::string_view b) {
    std::size_t pa = 0;
    std::size_t pb = 0;
    for (;;) {
        const std::string_view wa = unitext::next_word(a, pa);
        const std::string_view wb = unitext::next_word(b, pb);
        // Also ends the comparison when one text runs out first, since its empty word differs from
        // the other's next one. Case and punctuation count.
        if (wa != wb) return false;
        if (wa.empty()) return true;
    }
}

SpokenPart last_spoken_part(std::string_view text) {
    // Positions in the lowered copy are those of the text.
    const std::string lower = utf8::ascii_lower(text);
    SpokenPart found;
    std::size_t start = 0;
    for (std::size_t close; (close = lower.find(kCloseTag, start)) != std::string::npos;) {
        // Takes the nearest opening tag before this closing one, but none from before `start`,
        // which would belong to an earlier pair. A later pair overwrites `part`, so the last one
        // wins.
        const std::size_t open = lower.rfind(kOpenTag, close);
        if (open != std::string::npos && open >= start) {
            const std::size_t content = open + kOpenTag.size();
            found.part = std::string(text.substr(content, close - content));
        }
        start = close + kCloseTag.size();
        // Moves past every closing tag, even one without an opening tag, so that
        // last_or_open_spoken_part searches only behind it.
        found.end = start;
    }
    return found;
}

std::optional<std::string> last_or_open_spoken_part(std::string_view text) {
    SpokenPart closed = last_spoken_part(text);
    if (closed.part) return std::move(closed.part);
    // Without a closed part, an opening tag that was never closed still counts and everything
    // after it is taken, as in a reply that breaks off.
    const std::size_t open = utf8::ascii_lower(text).find(kOpenTag, closed.end);
    if (open == std::string::npos) return std::nullopt;
    return std::string(text.substr(open + kOpenTag.size()));
}

bool has_spoken_part(std::string_view text) { return last_spoken_part(text).part.has_value(); }

void remember_if_spoken(std::optional<std::string>& slot, std::string_view text) {
    // Otherwise the slot keeps its value, so over several messages it holds the latest one with a
    // closed spoken part.
    if (has_spoken_part(text)) slot = std::string(text);
}

std::optional<std::string> interim_spoken_text(std::string_view message) {
    const SpokenPart spoken = last_spoken_part(message);
    // Unlike a final reply, an interim message needs a closed part; with none, nothing is said.
    if (!spoken.part) return std::nullopt;
    std::string said = limit_spoken_length(spoken_reply(*spoken.part), kInterimSpokenLimit);
    if (!has_letter_or_digit(said)) return std::nullopt;
    return said;
}

std::string final_spoken_text(std::string_view reply) {
    std::string said;
    if (const auto part = last_or_open_spoken_part(reply)) {
        said = spoken_reply(*part);
    } else {
        // Stray tags become spaces so that the words beside them stay apart. An untagged reply is
        // cut to two sentences, as it was not written to be spoken.
        said = first_sentences(spoken_reply(patterns().spoken_tags.replace_all(reply, " ")), 2);
    }
    said = limit_spoken_length(said, kFinalSpokenLimit);
    // Punctuation alone is not worth saying, and the caller always gets some text.
    if (!has_letter_or_digit(said)) return "Done.";
    return said;
}

std::string failure_spoken_text(std::string_view message) {
    constexpr std::string_view kPrefix = "Agent '";
    if (message.size() > 6 && message.starts_with(kPrefix)) {
        // The wrapper around the name is dropped: "Agent 'demo': no reply" leaves "no reply",
        // which ends as "No reply." after the full stop and the capital are added.
        const std::size_t end = message.find("': ", kPrefix.size());
        if (end != std::string_view::npos) message.remove_prefix(end + 3);
    }
    const std::string said = limit_spoken_length(first_sentences(spoken_reply(message), 1), kFinalSpokenLimit);
    if (said.empty() || !has_letter_or_digit(said)) return "The agent turn failed.";
    const unitext::Step first = unitext::step_at(said, 0);
    if (!first.valid) return said;
    return unitext::to_upper(first.value) + said.substr(first.size);
}

}  // namespace parlox::agent
