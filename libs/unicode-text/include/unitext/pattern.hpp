// The one owner of compiled PCRE2 patterns in the tree. Every pattern is
// compiled in UTF mode with Unicode properties (so \s and case folding work
// for every script), searches around stray bytes of a subject instead of
// failing, and is JIT-compiled where the library offers it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace unitext {

// What a word is made of: letters, combining marks, decimal digits, connector
// punctuation and the join controls. The engine's own \w (and so \b) leaves
// the marks and the join controls out, which puts a word edge inside
// "नमस्ते", a decomposed "café" or an emoji joined by U+200D; patterns that
// mean whole words use these instead.
#define UNITEXT_WORD_CLASS R"([\p{L}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])"
inline constexpr std::string_view word_class = UNITEXT_WORD_CLASS;
// One-sided edges: no word character just before, or just after, the position.
inline constexpr std::string_view no_word_before = "(?<!" UNITEXT_WORD_CLASS ")";
inline constexpr std::string_view no_word_after = "(?!" UNITEXT_WORD_CLASS ")";
// \b and \B over the class above, usable on either side of anything.
inline constexpr std::string_view word_boundary =
    "(?:(?<=" UNITEXT_WORD_CLASS ")(?!" UNITEXT_WORD_CLASS ")|(?<!" UNITEXT_WORD_CLASS ")(?=" UNITEXT_WORD_CLASS "))";
inline constexpr std::string_view not_word_boundary =
    "(?:(?<=" UNITEXT_WORD_CLASS ")(?=" UNITEXT_WORD_CLASS ")|(?<!" UNITEXT_WORD_CLASS ")(?!" UNITEXT_WORD_CLASS "))";
#undef UNITEXT_WORD_CLASS

struct PatternError {
    std::string message;     // the library's own words
    std::size_t offset = 0;  // byte of the pattern text where compiling stopped
};

// Immutable once compiled: copies share the code, and any number of threads
// may search with one pattern at once, each with its own Match. A
// default-constructed pattern matches nothing.
class Pattern {
public:
    Pattern() = default;

    static std::expected<Pattern, PatternError> compile(std::string_view source);
    // For the program's own constant patterns: one that does not compile
    // matches nothing (the tests of its behaviour say so loudly).
    static Pattern constant(std::string_view source);

    const std::string& source() const { return source_; }
    bool empty() const { return code_ == nullptr; }

    bool found_in(std::string_view subject) const;
    // Every match, left to right without overlap, replaced by `with`.
    std::string replace_all(std::string_view subject, std::string_view with) const;

private:
    friend class Match;
    std::shared_ptr<const pcre2_real_code_8> code_;
    std::string source_;
};

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Scratch space for one search at a time with one pattern, which must outlive
// it; reuse it for many searches, never share it between threads.
class Match {
public:
    explicit Match(const Pattern& pattern);
    ~Match();
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;

    // The leftmost match that starts at byte `offset` or later.
    bool search(std::string_view subject, std::size_t offset = 0);
    // Group `n` of the last successful search (0: the whole match); none when
    // it took no part in the match.
    std::optional<Span> group(std::size_t n) const;

private:
    const Pattern& pattern_;
    pcre2_real_match_data_8* data_ = nullptr;
};

// `text` with every ASCII punctuation character backslashed, so that a
// pattern matches it literally (a backslash before one always means the
// character itself).
std::string escape(std::string_view text);

}  // namespace unitext
