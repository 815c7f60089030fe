/*
 * Turns id text into integers, accepting it only when the whole text is a number that fits the
 * type. Both parsers drop one leading plus, which std::from_chars would refuse, and share
 * parse_whole.
 */
#include "window/ids.hpp"

#include <charconv>

namespace parlox::window {

namespace {

template <typename T>
std::optional<T> parse_whole(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For "12x" parsing stops at x, so `end` falls short; an overflowing number sets `ec`.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view without_plus(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return text;
}

}  // namespace

std::optional<std::int64_t> parse_signed_id(std::string_view text) {
    const auto digits = without_plus(text);
    // "+-5" is no number.
    if (digits.size() != text.size() && digits.starts_with('-')) return std::nullopt;
    return parse_whole<std::int64_t>(digits);
}

std::optional<std::uint64_t> parse_unsigned_id(std::string_view text) {
    return parse_whole<std::uint64_t>(without_plus(text));
}

}  // namespace parlox::window
