/*
 * Decodes UTF-8 strictly and builds the other text walks on that one decoder. Backward steps work
 * by trying the decoder at earlier bytes, and forward walks advance by the size it reports.
 * Alphabetic, mark and case properties beyond ASCII come from ICU. Case mapping goes through
 * UTF-16, the form ICU's string functions take, and lowercasing cuts the text around stray bytes
 * so that they never enter that conversion.
 */
#include "unitext/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/ustring.h>

#include <cstdint>

namespace unitext {

Step step_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) {
        // Reading past the end gives 0, which is no continuation byte, so a truncated sequence
        // fails the range check below without a length test of its own.
        return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0u;
    };
    const unsigned lead = byte(0);
    const Step stray{lead, 1, false};
    if (lead < 0x80) return Step{lead, 1, true};
    std::size_t need = 0;
    // These bounds apply to the second byte only; later bytes may be anything from 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms. For é (C3 A9)
    // the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        value = lead & 0x0F;
        // A second byte below 0xA0 would spell a value under 0x800, which fits in two bytes.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        value = lead & 0x07;
        // After F0, a second byte below 0x90 would be overlong; after F4, one above 0x8F would
        // pass U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return stray;
    }
    for (std::size_t k = 1; k < need; ++k) {
        const unsigned c = byte(k);
        // Only the lead is given up as stray: the bytes after it are judged afresh on the next
        // step.
        if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xBFu)) return stray;
        value = (value << 6) | (c & 0x3F);
    }
    return Step{value, need, true};
}

std::size_t char_start(std::string_view text, std::size_t pos) {
    // Three bytes back is enough, as no sequence is longer than four. A candidate counts only if
    // it reaches past `pos`: with é followed by a stray 0x80, byte 2 is its own start because é
    // has size 2, not more. A `pos` at the end of the text skips the loop.
    for (std::size_t back = 1; back <= 3 && back <= pos && pos < text.size(); ++back) {
        const Step step = step_at(text, pos - back);
        if (step.valid && step.size > back) return pos - back;
    }
    return pos;
}

Step step_before(std::string_view text, std::size_t end, std::size_t* start) {
    std::size_t at = char_start(text, end - 1);
    Step step = step_at(text, at);
    // For "€" (E2 82 AC) and `end` 2, the start found is 0 but the size is 3, so byte 0x82 is
    // returned as stray.
    if (at + step.size != end) {  // `end` cuts a sequence: its last byte stands alone
        at = end - 1;
        step = Step{static_cast<unsigned char>(text[at]), 1, false};
    }
    if (start) *start = at;
    return step;
}

// The branches go by magnitude alone, so `c` must be a scalar value. U+20AC takes the third branch
// and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops before U+200B, the zero width space, which lacks the White_Space
            // property.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The result is a view into `text`. `start` stays at npos until a piece has begun, which tells
// leading white space from the white space that ends a piece.
std::string_view next_word(std::string_view text, std::size_t& pos) {
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        std::size_t size = 1;
        bool white = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
        if (byte >= 0x80) {  // ASCII, most of any transcript, needs no decoding
            const Step step = step_at(text, pos);
            size = step.size;
            white = step.valid && is_white_space(step.value);
        }
        // `pos` is left on the white space itself; the next call skips it as leading.
        if (white && start != std::string_view::npos) return text.substr(start, pos - start);
        if (!white && start == std::string_view::npos) start = pos;
        pos += size;
    }
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    // An empty word can only mean the end, since `next_word` skips whole runs of white space.
    for (std::string_view word = next_word(text, pos); !word.empty(); word = next_word(text, pos)) {
        pieces.push_back(word);
    }
    return pieces;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = step_at(text, begin);
        if (!step.valid || !is_white_space(step.value)) break;
        begin += step.size;
    }
    std::size_t end = text.size();
    // Stopping at `begin` keeps the backward walk out of what was already trimmed; text that is
    // all white space ends as an empty view.
    while (end > begin) {
        std::size_t start = 0;
        const Step step = step_before(text, end, &start);
        if (!step.valid || !is_white_space(step.value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    // Needed for numbers that are not alphabetic, such as ½ (category No).
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_mark_or_join_control(char32_t c) {
    // The first combining mark is U+0300, so lower characters need no lookup. The join controls
    // are format characters, which the mark mask would miss.
    if (c < 0x300) return false;
    if (c == 0x200C || c == 0x200D) return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_upper_case(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_isUUppercase(static_cast<UChar32>(c));
}

namespace {

// ICU's C functions only: a program may load ICU on first use, which works
// for C functions and not for its C++ classes.
using CaseMap = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

// `wide` mapped with the root locale's rules (the result can be longer, as
// ß -> SS), appended to `out` as UTF-8.
void append_mapped(std::string& out, const std::u16string& wide, CaseMap map) {
    const auto units = static_cast<std::int32_t>(wide.size());
    // The four spare units let small growth, as in ß to SS, fit on the first call.
    std::u16string mapped(wide.size() + 4, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t length = map(mapped.data(), static_cast<std::int32_t>(mapped.size()), wide.data(), units, "", &err);
    // On overflow ICU reports the full length needed, so the second call has exact room. The
    // missing terminator is only a warning to ICU, not a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        mapped.resize(static_cast<std::size_t>(length));
        err = U_ZERO_ERROR;
        length = map(mapped.data(), length, wide.data(), units, "", &err);
    }
    if (U_FAILURE(err)) return;
    const std::size_t at = out.size();
    out.resize(at + 3 * static_cast<std::size_t>(length));  // at most 3 bytes a unit
    std::int32_t bytes = 0;
    err = U_ZERO_ERROR;
    // An unpaired surrogate becomes U+FFFD instead of failing the conversion.
    u_strToUTF8WithSub(out.data() + at, static_cast<std::int32_t>(out.size() - at), &bytes, mapped.data(), length, 0xFFFD,
                       nullptr, &err);
    out.resize(U_FAILURE(err) ? at : at + static_cast<std::size_t>(bytes));
}

// `run` is well-formed UTF-8.
void append_lower_run(std::string& out, std::string_view run) {
    // UTF-16 never needs more units than UTF-8 has bytes: one unit for one to three bytes, two for
    // four.
    std::u16string wide(run.size(), u'\0');
    std::int32_t units = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &units, run.data(),
                  static_cast<std::int32_t>(run.size()), &err);
    if (U_FAILURE(err)) return;
    wide.resize(static_cast<std::size_t>(units));
    append_mapped(out, wide, u_strToLower);
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Runs of well-formed text go through ICU whole (a final sigma depends on
    // its neighbours); stray bytes are copied between them.
    std::size_t run = 0;
    std::size_t pos = 0;
    bool ascii = true;
    // Appends the bytes from `run` to `end`, lowercased. The caller moves `run` on; an empty run,
    // as between two adjacent stray bytes, adds nothing.
    const auto flush = [&](std::size_t end) {
        if (end == run) return;
        if (ascii) {
            for (std::size_t i = run; i < end; ++i) {
                const char c = text[i];
                out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
            }
        } else {
            append_lower_run(out, text.substr(run, end - run));
        }
        ascii = true;
    };
    while (pos < text.size()) {
        const Step step = step_at(text, pos);
        if (!step.valid) {
            // The pending run must be written before the stray byte to keep the order of the text.
            flush(pos);
            out += text[pos];
            run = pos + 1;
        } else if (step.size > 1) {
            ascii = false;
        }
        pos += step.size;
    }
    flush(pos);
    return out;
}

std::string to_upper(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
    std::u16string wide(2, u'\0');
    std::int32_t units = 0;
    UBool error = false;
    U16_APPEND(wide.data(), units, 2, static_cast<UChar32>(c), error);
    // A value above U+10FFFF has no UTF-16 form and gives an empty string.
    if (error) return {};
    wide.resize(static_cast<std::size_t>(units));
    std::string out;
    append_mapped(out, wide, u_strToUpper);
    return out;
}

}  // namespace unitext
