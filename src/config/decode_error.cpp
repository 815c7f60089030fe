/*
 * Gives configuration errors their wording and their place in the text. The message functions are
 * plain format frames that the caller fills in, while the members of ConfigDecodeError render an
 * error that already exists, with describe building on line_column.
 */
#include "config/decode_error.hpp"

#include <fmt/format.h>

#include <tomldoc/location.hpp>

namespace parlox::config {

std::string ConfigDecodeError::key_path_text() const {
    std::string out;
    for (const std::string& key : key_path) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

// Only the start of the range counts. The text has to be attached beforehand, since lines are
// counted over it.
std::optional<ConfigDecodeError::LineColumn> ConfigDecodeError::line_column() const {
    if (!position) return std::nullopt;
    const tomldoc::LineColumn lc = tomldoc::line_column(text, position->begin);
    return LineColumn{lc.line, lc.column};
}

std::string ConfigDecodeError::describe() const {
    if (auto lc = line_column()) return fmt::format("{} (line {}, column {})", message, lc->line, lc->column);
    return message;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t count, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string duplicate_field_message(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string missing_field_message(std::string_view name) { return fmt::format("missing field `{}`", name); }

// Variants are listed in the order given: "x" against orb and face reads "unknown variant `x`,
// expected one of `orb`, `face`".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> variants) {
    std::string list;
    for (std::string_view v : variants) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", v);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

}  // namespace parlox::config
