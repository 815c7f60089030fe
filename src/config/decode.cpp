/*
 * Both readers turn their TOML input into one tree of Nodes and pass it to
 * detail::decode_config_node, so the schema rules need to know only one shape. The plain view goes
 * through from_table and from_value, which leave spans unset. The document goes through
 * from_item_table and from_item, which call each other down the tree, copy spans on the way and
 * borrow from_value for scalars. The text entry parses first, then runs the document reader and
 * attaches the text to whatever error comes back.
 */
#include "config/decode.hpp"

#include <tomldoc/format.hpp>
#include <tomldoc/parse.hpp>

#include "config/record_decoder.hpp"

namespace parlox::config {
namespace {

using detail::Node;
using detail::NodeKind;

// Declared ahead because from_item_table and from_item are mutually recursive.
Node from_item(const tomldoc::Item& item);

std::optional<ByteRange> range(const std::optional<tomldoc::Span>& span) {
    if (!span) return std::nullopt;
    return ByteRange{span->begin, span->end};
}

// A date-time of any of the four forms as TOML writes it.
std::string date_time_text(const tomldoc::Value& value) {
    // The visitor is instantiated for every alternative the value can store, so the types that are
    // not date-times need a branch that compiles too; they yield an empty string.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, tomldoc::OffsetDateTime> || std::is_same_v<T, tomldoc::LocalDateTime> ||
                          std::is_same_v<T, tomldoc::LocalDate> || std::is_same_v<T, tomldoc::LocalTime>) {
                return tomldoc::format_date_time(v);
            } else {
                return {};
            }
        },
        value.storage());
}

// Scalars and the containers of the plain view.
Node from_value(const tomldoc::Value& value) {
    // The switch on the kind is what justifies dereferencing the as_...() results untested: each
    // case asks only for the type that its kind names.
    Node n;
    switch (value.kind()) {
        case tomldoc::ValueKind::String:
            n.kind = NodeKind::String;
            n.text = *value.as_string();
            break;
        case tomldoc::ValueKind::Integer:
            n.kind = NodeKind::Integer;
            n.integer = *value.as_integer();
            break;
        case tomldoc::ValueKind::Float:
            n.kind = NodeKind::Float;
            n.floating = *value.as_float();
            break;
        case tomldoc::ValueKind::Boolean:
            n.kind = NodeKind::Boolean;
            n.boolean = *value.as_boolean();
            break;
        case tomldoc::ValueKind::OffsetDateTime:
        case tomldoc::ValueKind::LocalDateTime:
        case tomldoc::ValueKind::LocalDate:
        case tomldoc::ValueKind::LocalTime:
            n.kind = NodeKind::DateTime;
            // The text is kept beside the DateTime kind, so the decoder can still tell a date-time
            // from a string that reads the same.
            n.text = date_time_text(value);
            break;
        case tomldoc::ValueKind::Array:
            n.kind = NodeKind::Array;
            n.elements.reserve(value.as_array()->size());
            // Recursion follows the nesting of the value, and elements keep their order.
            for (const tomldoc::Value& element : *value.as_array()) n.elements.push_back(from_value(element));
            break;
        case tomldoc::ValueKind::Table:
            n.kind = NodeKind::Table;
            n.entries.reserve(value.as_table()->size());
            // std::map walks its keys in byte order.
            for (const auto& [key, v] : *value.as_table()) {
                n.entries.push_back(detail::Entry{key, std::nullopt, from_value(v)});
            }
            break;
    }
    return n;
}

// Does for a root table what the Table case of from_value does for a nested one.
Node from_table(const tomldoc::Table& table) {
    Node n;
    n.kind = NodeKind::Table;
    n.entries.reserve(table.size());
    for (const auto& [key, v] : table) n.entries.push_back(detail::Entry{key, std::nullopt, from_value(v)});
    return n;
}

// The span comes in as a parameter because the caller knows it: from_item passes the item's,
// decode_config passes none for the root.
Node from_item_table(const tomldoc::ItemTable& table, const std::optional<tomldoc::Span>& span) {
    Node n;
    n.kind = NodeKind::Table;
    n.span = range(span);
    n.entries.reserve(table.size());
    // Entries stand in the order their keys first appear in the file.
    for (const tomldoc::Entry& entry : table) {
        // The key's range is stored apart from the value's, so that an error about the key itself
        // can point at the key.
        n.entries.push_back(detail::Entry{entry.key.name, range(entry.key.span), from_item(entry.item)});
    }
    return n;
}

Node from_item(const tomldoc::Item& item) {
    if (const tomldoc::Value* scalar = item.scalar()) {
        Node n = from_value(*scalar);
        // from_value never sets a span, so the item's own is filled in afterwards.
        n.span = range(item.span());
        return n;
    }
    if (const tomldoc::ItemTable* table = item.as_table()) return from_item_table(*table, item.span());
    // What is neither scalar nor table becomes an array; if the item is not an array either, the
    // node simply has no elements.
    Node n;
    n.kind = NodeKind::Array;
    n.span = range(item.span());
    if (const tomldoc::ItemArray* array = item.as_array()) {
        n.elements.reserve(array->size());
        for (const tomldoc::Item& element : *array) n.elements.push_back(from_item(element));
    }
    return n;
}

}  // namespace

std::expected<Config, ConfigDecodeError> deserialize_config_toml(const tomldoc::Table& table,
                                                                 std::vector<IgnoredValues>* ignored) {
    return detail::decode_config_node(detail::Flavour::Table, from_table(table), ignored);
}

std::expected<Config, ConfigDecodeError> decode_config(const tomldoc::Document& document,
                                                       std::vector<IgnoredValues>* ignored) {
    // The root has no span of its own: a section given twice points at its key.
    return detail::decode_config_node(detail::Flavour::Document, from_item_table(document.root(), std::nullopt),
                                      ignored);
}

std::expected<Config, ConfigDecodeError> decode_config_text(std::string_view text,
                                                            std::vector<IgnoredValues>* ignored) {
    auto document = tomldoc::parse_document(text);
    if (!document) {
        ConfigDecodeError e;
        e.stage = ConfigDecodeError::Stage::Syntax;
        e.message = document.error().message;
        // The parser reports a single offset, hence an empty range: begin and end are equal, and
        // line_column needs only begin.
        e.position = ByteRange{document.error().offset, document.error().offset};
        e.text = std::string(text);
        return std::unexpected(std::move(e));
    }
    auto config = decode_config(*document, ignored);
    // decode_config sees no source text, so its error gets a copy here; without it the position
    // could not be turned into a line and column.
    if (!config) config.error().text = std::string(text);
    return config;
}

}  // namespace parlox::config
