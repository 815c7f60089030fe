// The failure of a configuration reader: a message in the usual
// deserializer wording ("invalid type: integer `5`, expected struct
// GeneralConfig"), the keys leading to the failing value and, for the
// document reader, where in the text it stands. The message never quotes a
// line of the file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::config {

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct ConfigDecodeError {
    enum class Stage : unsigned char {
        Syntax,  // the text is not TOML (decode_config_text only)
        Decode,  // TOML that does not fit the schema
    };

    Stage stage = Stage::Decode;
    std::string message;
    // Keys as written in the file (an alias stays as written), outermost
    // first; array elements add no step.
    std::vector<std::string> key_path;
    // Bytes of the failing value (or its key) in the text; the table reader
    // has none.
    std::optional<ByteRange> position;
    // The whole text, attached by the text entry so the position can be
    // shown as line and column.
    std::string text;
    // The failing value stands under a base-only key (a section or key that
    // may hold secrets): loaders mask its strings before showing the message.
    bool under_base_only = false;
    // The string value that the message describes, as read, when it names one.
    std::optional<std::string> found_string;

    // `overlay.colors.ring`
    std::string key_path_text() const;
    // 1-based line and column (in Unicode scalar values) of the position,
    // counted over `text`; none without a position.
    struct LineColumn {
        std::size_t line = 1;
        std::size_t column = 1;
        friend bool operator==(const LineColumn&, const LineColumn&) = default;
    };
    std::optional<LineColumn> line_column() const;
    // The message with " (line L, column C)" when the position is known.
    std::string describe() const;
};

// Message frames.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t count, std::string_view expected);
std::string duplicate_field_message(std::string_view name);
std::string missing_field_message(std::string_view name);
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> variants);

}  // namespace parlox::config
