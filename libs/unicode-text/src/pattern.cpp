/*
 * Wraps PCRE2's 8-bit API, with every position a byte offset. Source text is compiled into a code
 * block that copies of a pattern share, while each match object owns a separate block that
 * receives group offsets. The search helpers build such an object, run a search and read the spans
 * before the next search overwrites them. Replacement also borrows the UTF-8 decoder to move past
 * empty matches.
 */
#include "unitext/pattern.hpp"

// Must come before the include: pcre2.h uses it to map unsuffixed names such as pcre2_code to
// their 8-bit forms.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "unitext/utf8.hpp"

namespace unitext {

std::expected<Pattern, PatternError> Pattern::compile(std::string_view source) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset,
                                     nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(error_code, buffer, sizeof buffer);
        // A negative `n` means no complete message was produced, so the fixed text stands in.
        std::string message = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                                    : "the regular expression could not be compiled";
        return std::unexpected(PatternError{std::move(message), error_offset});
    }
    // Without JIT support the interpreter runs the same pattern.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    Pattern pattern;
    pattern.code_ = std::shared_ptr<const pcre2_code>(code, [](const pcre2_code* c) {
        pcre2_code_free(const_cast<pcre2_code*>(c));
    });
    pattern.source_ = std::string(source);
    return pattern;
}

Pattern Pattern::constant(std::string_view source) {
    auto compiled = compile(source);
    return compiled ? std::move(*compiled) : Pattern{};
}

bool Pattern::found_in(std::string_view subject) const {
    Match match(*this);
    return match.search(subject);
}

std::string Pattern::replace_all(std::string_view subject, std::string_view with) const {
    Match match(*this);
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    std::size_t offset = 0;
    // `offset` may equal the size, so a pattern that matches empty text is still tried at the end.
    while (offset <= subject.size() && match.search(subject, offset)) {
        const Span whole = *match.group(0);
        out.append(subject, copied, whole.begin - copied);
        out += with;
        copied = whole.end;
        offset = whole.end;
        if (whole.end == whole.begin) {
            // An empty match: step over one character so the search moves on.
            if (offset == subject.size()) break;
            // In "aé" an empty match at byte 1 moves on to byte 3, never into the middle of é.
            offset += step_at(subject, offset).size;
            out.append(subject, copied, offset - copied);
            copied = offset;
        }
    }
    out.append(subject, copied);
    return out;
}

Match::Match(const Pattern& pattern) : pattern_(pattern) {
    // For an empty pattern `data_` stays null, which `search` and `group` test first.
    if (pattern.code_) data_ = pcre2_match_data_create_from_pattern(pattern.code_.get(), nullptr);
}

Match::~Match() { pcre2_match_data_free(data_); }

bool Match::search(std::string_view subject, std::size_t offset) {
    if (!data_ || offset > subject.size()) return false;
    const int rc = pcre2_match(pattern_.code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               offset, 0, data_, nullptr);
    // Negative codes cover both "no match" and errors, so callers see either as false.
    return rc >= 0;
}

std::optional<Span> Match::group(std::size_t n) const {
    if (!data_ || n >= pcre2_get_ovector_count(data_)) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    if (ov[2 * n] == PCRE2_UNSET) return std::nullopt;
    return Span{ov[2 * n], ov[2 * n + 1]};
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // OR with 0x20 folds capitals onto small letters ('A' 0x41 becomes 0x61). Bytes from 0x7F
        // up are copied bare, which keeps multibyte characters whole.
        if (u > 0x20 && u < 0x7F && !(u >= '0' && u <= '9') && !((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace unitext
