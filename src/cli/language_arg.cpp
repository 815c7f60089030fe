/*
 * Checks the shape of a language code and rewrites it to one spelling. The text is trimmed, split
 * at "-" or "_", checked part by part and joined again with "-". No list of languages is
 * consulted, so any two or three letters pass as the first part.
 */
#include "cli/language_arg.hpp"

#include <vector>

#include "util/utf8.hpp"

namespace parlox::cli {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Works on ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace

std::expected<std::string, std::string> parse_language_code(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    const std::string low = lowered(trimmed);
    // Matched before the split, because both words are too long to pass as a first part.
    if (low == "auto" || low == "multi") return low;

    auto refuse = [&] {
        return std::unexpected("invalid language '" + std::string(trimmed) +
                               "': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'");
    };

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end to close the last part. Empty text or a trailing "-" thus yields
    // an empty part, which the length checks refuse.
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        if (i == trimmed.size() || trimmed[i] == '-' || trimmed[i] == '_') {
            parts.push_back(trimmed.substr(start, i - start));
            start = i + 1;
        }
    }

    std::string out;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::string_view part = parts[p];
        if (p == 0) {
            if (part.size() < 2 || part.size() > 3) return refuse();
            for (char c : part) {
                if (!is_ascii_letter(c)) return refuse();
            }
            out += lowered(part);
            continue;
        }
        if (part.size() < 2 || part.size() > 8) return refuse();
        for (char c : part) {
            if (!is_ascii_letter(c) && !is_ascii_digit(c)) return refuse();
        }
        out += '-';
        // Two characters are taken for a region and upper-cased; longer parts keep their case, so
        // "ZH_Hant_tw" becomes "zh-Hant-TW".
        if (part.size() == 2) {
            for (char c : part) out += upper(c);
        } else {
            out += part;
        }
    }
    return out;
}

}  // namespace parlox::cli
