/*
 * Turns the text of a chat reply into a summary and an optional title by trying ever looser
 * readings. parse_summary_reply first looks for a JSON object in the text as it came, then in a
 * copy with control characters mended, then in one whose inner quotes are mended too, and last
 * takes the text as plain Markdown. Every reading that succeeds ends in finish, which normalizes
 * the headings, refuses an empty summary and cleans the title. The finish reason is looked at in
 * check_reply_cut_off alone, so a caller has to run that before parsing. No state is kept between
 * calls.
 */
#include "recording/summary/summary_reply.hpp"

#include <unitext/utf8.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "llm/reply_text.hpp"
#include "recording/naming/json_object.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Only the four blanks JSON allows between tokens; a no-break space after a quote does not count.
bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The (first, last) pairs a title may be wrapped in.
constexpr std::array<std::pair<char32_t, char32_t>, 8> kWrappers = {{
    {U'"', U'"'},
    {U'\'', U'\''},
    {U'*', U'*'},
    {U'`', U'`'},
    {U'\u201C', U'\u201D'},
    {U'\u2018', U'\u2019'},
    {U'\u201E', U'\u201C'},
    {U'\u00AB', U'\u00BB'},
}};

// The first and the last character with where the inside starts and ends.
struct Ends {
    char32_t first = 0, last = 0;
    // Byte offsets, the end exclusive: a letter between two curly quotes of three bytes each gives
    // 3 and 4.
    std::size_t inner_begin = 0, inner_end = 0;
};
std::optional<Ends> ends_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Ends e;
    std::size_t pos = 0;
    e.first = utf8::next(text, pos);
    e.inner_begin = pos;
    // Starts at the last byte and steps back over UTF-8 continuation bytes (10xxxxxx) to the lead
    // byte of the last character.
    std::size_t last_start = text.size() - 1;
    while (last_start > 0 && (static_cast<unsigned char>(text[last_start]) & 0xC0) == 0x80) --last_start;
    if (last_start < e.inner_begin) return std::nullopt;  // one character only
    std::size_t at = last_start;
    e.last = utf8::next(text, at);
    e.inner_end = last_start;
    return e;
}

// One pass of the unwrapping; true when it changed the text.
bool unwrap_once(std::string& text) {
    bool changed = false;
    if (text.starts_with('#')) {
        // The run of marks must be followed by a space: "## Plan" becomes "Plan", while "#1 plan"
        // keeps its mark. A text of marks alone finds no end of the run and stays.
        const std::size_t run = text.find_first_not_of('#');
        if (run != std::string::npos && text[run] == ' ') {
            text = std::string(utf8::trim(std::string_view(text).substr(run)));
            changed = true;
        }
    }
    // Four bytes at least, so that the opening and the closing pair cannot share a star, as they
    // would in "***".
    if (text.size() >= 4 && text.starts_with("**") && text.ends_with("**")) {
        const std::string_view inside = utf8::trim(std::string_view(text).substr(2, text.size() - 4));
        if (!inside.empty()) {
            text = std::string(inside);
            return true;
        }
    }
    // Taken after the heading marks are gone, since the offsets must fit the text as it is now.
    if (auto e = ends_of(text)) {
        for (const auto& [first, last] : kWrappers) {
            if (e->first != first || e->last != last) continue;
            const std::string_view inside =
                utf8::trim(std::string_view(text).substr(e->inner_begin, e->inner_end - e->inner_begin));
            // Nothing between the marks: the text stays as it is, and clean_title turns it down
            // for having no letter or digit.
            if (inside.empty()) break;
            text = std::string(inside);
            return true;
        }
    }
    return changed;
}

// Columns of the leading blanks: a space counts 1, a tab 4.
std::size_t indent_columns(std::string_view line) {
    std::size_t columns = 0;
    for (char c : line) {
        if (c == ' ') {
            columns += 1;
        } else if (c == '\t') {
            // A tab adds 4 wherever it stands, so a space and a tab make 5, not the next tab stop.
            columns += 4;
        } else {
            break;
        }
    }
    return columns;
}

// The run of three or more backticks or tildes a line opens with, if any.
std::string_view fence_run(std::string_view stripped) {
    if (stripped.empty() || (stripped[0] != '`' && stripped[0] != '~')) return {};
    // A line made of the mark alone gives npos, which the minimum turns into the line's length.
    const std::size_t run = std::min(stripped.find_first_not_of(stripped[0]), stripped.size());
    return run >= 3 ? stripped.substr(0, run) : std::string_view();
}

}  // namespace

Result<std::string> check_reply_cut_off(const llm::ChatReply& reply) {
    // "length" is the finish reason chat APIs give when the token limit ended the reply. A reply
    // without any reason passes as whole.
    if (reply.finish_reason && *reply.finish_reason == "length") {
        return fail("the LLM's reply was cut off at the model's output limit");
    }
    return reply.text;
}

std::optional<std::string> clean_title(std::string_view raw) {
    std::string text = utf8::collapse_white_space(raw);
    // A pass that returns true has shortened the text, so the loop ends. For # "**Plan**" the
    // first pass takes the heading mark and the quotes, the second the stars, and the third
    // changes nothing.
    while (unwrap_once(text)) {
    }
    const std::string_view title = utf8::trim(text);
    if (title.empty()) return std::nullopt;
    bool has_alnum = false;
    std::size_t chars = 0;
    // Walks by character rather than byte, so that the limit is the same for every script.
    for (std::size_t pos = 0; pos < title.size();) {
        const char32_t c = utf8::next(title, pos);
        if (is_control(c)) return std::nullopt;
        has_alnum = has_alnum || unitext::is_alphanumeric(c);
        ++chars;
    }
    // A title that is too long is refused, not shortened: 120 characters pass, 121 give none.
    if (!has_alnum || chars > kTitleMaxChars) return std::nullopt;
    return std::string(title);
}

std::string normalize_summary_markdown(std::string_view text) {
    std::vector<std::string> out;
    // Points into `text`, as the lines do, so it stays valid for the whole loop.
    std::string_view fence;  // the open fence's run; empty outside one
    bool started = false;
    std::size_t begin = 0;
    // The equality lets a final line feed yield one more, empty line: "a\n" splits into "a" and
    // "", which join to "a\n" again.
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Done for fenced lines as well. A line of blanks becomes empty here, which is what lets
        // the next test drop it at the start of the text.
        line = utf8::trim_end(line);
        if (!started && line.empty()) continue;
        started = true;
        const std::string_view stripped = utf8::trim_start(line);
        if (!fence.empty()) {
            // A fence closes on a line that opens with at least the same run: four backticks are
            // not closed by three, nor backticks by tildes. One that never closes keeps the rest
            // of the text unchanged.
            if (stripped.starts_with(fence)) fence = {};
            out.emplace_back(line);
            continue;
        }
        if (std::string_view run = fence_run(stripped); !run.empty()) {
            fence = run;
            out.emplace_back(line);
            continue;
        }
        // Four columns or more make indented code in Markdown, so a "# " there is no heading.
        if (indent_columns(line) > 3) {
            out.emplace_back(line);
            continue;
        }
        // The length of the mark to cut, 0 for no match. "### " and deeper headings match neither
        // test and keep their level.
        std::size_t mark = 0;
        if (stripped.starts_with("## ")) {
            mark = 3;
        } else if (stripped.starts_with("# ")) {
            mark = 2;
        }
        if (mark) {
            out.push_back("### " + std::string(utf8::trim(stripped.substr(mark))));
        } else {
            out.emplace_back(line);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined;
}

std::string mend_control_characters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Whether the scan stands inside a JSON string. Outside one, bytes are copied unchanged, so
    // line breaks between members stay plain layout.
    bool inside = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!inside) {
            if (c == '"') inside = true;
            out += static_cast<char>(c);
            continue;
        }
        // A backslash and the byte after it are copied as a pair; otherwise an escaped quote would
        // seem to end the string.
        if (c == '\\') {
            out += '\\';
            if (i + 1 < text.size()) out += text[++i];
            continue;
        }
        if (c == '"') {
            inside = false;
            out += '"';
            continue;
        }
        std::uint32_t code = c;
        bool control = c < 0x20 || c == 0x7F;
        // U+0080 to U+009F: C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {
                code = n;
                control = true;
                // Both bytes become one escape, so the second must not be seen again.
                ++i;
            }
        }
        if (!control) {
            out += static_cast<char>(c);
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else {
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 0xF];
        }
    }
    return out;
}

std::string mend_inner_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    // In {"summary": "He said "go" twice"} the quotes around go are followed by g and t and get
    // escaped, while the last one is followed by a brace and closes. This is a guess from the next
    // character, which is why parse_summary_reply tries stricter readings first.
    bool inside = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inside) {
            if (c == '"') inside = true;
            out += c;
            continue;
        }
        if (c == '\\') {
            out += '\\';
            if (i + 1 < text.size()) out += text[++i];
            continue;
        }
        if (c != '"') {
            out += c;
            continue;
        }
        // Only looks ahead: `i` stays, and the blanks passed over are copied by later turns.
        std::size_t next = i + 1;
        while (next < text.size() && is_json_blank(text[next])) ++next;
        const bool closes = next == text.size() || text[next] == ',' || text[next] == ':' || text[next] == ']' ||
                            text[next] == '}';
        if (closes) {
            inside = false;
            out += '"';
        } else {
            out += "\\\"";
        }
    }
    return out;
}

namespace {

// The first member whose key, trimmed, is `name` in any ASCII case; the
// members come sorted by key.
const json::Value* member_named(const json::Value& object, std::string_view name) {
    for (std::size_t i = 0; i < object.size(); ++i) {
        if (utf8::equals_ascii_nocase(utf8::trim(object.key(i)), name)) return &object.item(i);
    }
    return nullptr;
}

// The reply read as {"summary": "...", "title": "..."}, other keys ignored.
std::optional<SummaryReply> read_mended(std::string_view text) {
    auto value = json::parse(text);
    // Bad JSON and a record that does not fit both give none without an error text, because the
    // caller still has other readings to try.
    if (!value) return std::nullopt;
    namespace rec = json::record;
    const rec::Ctx ctx;
    SummaryReply out;
    std::vector<rec::Field> fields = {
        {"summary", true, rec::into(out.summary, [&](const json::Value& v) { return rec::read_string(ctx, v); })},
        {"title", false, rec::into(out.title, [&](const json::Value& v) { return rec::read_opt_string(ctx, v); })},
    };
    if (rec::take_record(ctx, *value, "struct Mended", fields)) return std::nullopt;
    return out;
}

Result<SummaryReply> finish(std::string_view summary, const std::optional<std::string>& title, bool want_title) {
    SummaryReply out{normalize_summary_markdown(summary), std::nullopt};
    if (utf8::trim(out.summary).empty()) return fail("the LLM's summary is empty");
    // A title that clean_title refuses is left out; it does not fail the summary.
    if (want_title && title) out.title = clean_title(*title);
    return out;
}

// `"summary"` followed by a colon: an object the model began but broke.
bool names_the_summary_key(std::string_view text) {
    constexpr std::string_view kKey = "\"summary\"";
    for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
        // The colon tells a key from a quoted word: prose that mentions "summary" in quotes goes
        // on to the next match and may still pass as Markdown.
        std::size_t next = at + kKey.size();
        while (next < text.size() && is_json_blank(text[next])) ++next;
        if (next < text.size() && text[next] == ':') return true;
    }
    return false;
}

}  // namespace

Result<SummaryReply> parse_summary_reply(std::string_view reply, bool want_title) {
    const std::string_view trimmed = utf8::trim(reply);
    if (trimmed.empty()) return fail("the LLM's answer is empty");
    const std::string mended = mend_control_characters(trimmed);
    // The untouched text goes first, so that a reply which already reads is not altered by the
    // mending.
    auto object = parse_json_object(trimmed);
    if (!object) object = parse_json_object(mended);
    if (object) {
        const json::Value* summary = member_named(*object, "summary");
        // An object that reads but has no summary string fails at once; going on would show its
        // JSON to the user as a plain summary.
        if (!summary || !summary->is_string()) return fail("the LLM's answer has no summary");
        std::optional<std::string> title;
        if (const json::Value* t = member_named(*object, "title"); t && t->is_string()) title = t->as_string();
        return finish(summary->as_string(), title, want_title);
    }
    // Made from the unmended text: in Markdown the line breaks between two quotes are real and
    // must not become escapes.
    const std::string plain(utf8::trim(llm::strip_reply_fences(trimmed)));
    const std::string quoted(utf8::trim(mend_inner_quotes(mended)));
    std::optional<SummaryReply> read = read_mended(quoted);
    if (!read) {
        // Second try with only the outermost braces, for an object with words before or after it.
        // The order test rules out a closing brace that stands before the first opening one.
        const std::size_t open = quoted.find('{');
        const std::size_t close = quoted.rfind('}');
        if (open != std::string::npos && close != std::string::npos && open < close) {
            read = read_mended(std::string_view(quoted).substr(open, close - open + 1));
        }
    }
    if (read) return finish(read->summary, read->title, want_title);
    if (plain.starts_with('{') || names_the_summary_key(plain)) {
        return fail("the LLM's answer is not the JSON asked for (cut off or malformed)");
    }
    // The whole text becomes the summary, and plain Markdown yields no title even when one was
    // wanted.
    return finish(plain, std::nullopt, false);
}

}  // namespace parlox::recording
