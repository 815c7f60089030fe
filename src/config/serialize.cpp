/*
 * Turns a Config into TOML in two stages. Writer first walks the schema and copies each field that
 * is to be written into a tree of Entry values, recursing for nested records. That tree then
 * becomes a tomldoc::Table through to_table, or text through append_body; the document form is the
 * same text parsed again. Only the first stage and that final parse report errors, and both pass
 * them up as Result values.
 */
#include "config/serialize.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tomldoc/format.hpp>
#include <tomldoc/parse.hpp>

#include "config/key_path.hpp"
#include "config/schema.hpp"

namespace parlox::config {
namespace {

// What the writers emit for one record, in emission order; both forms are
// made from it, so they cannot differ in keys or omissions.
struct Entry;
using Entries = std::vector<Entry>;  // a vector may name a type not yet complete; a pair may not

// The kind says which one of the three payloads counts; the other two stay empty. Readers must
// check it first, since an empty list of records and an empty table differ only here.
struct Emitted {
    enum class Kind : std::uint8_t { Value, Table, TableArray };
    Kind kind = Kind::Value;
    tomldoc::Value value;           // Value: a scalar or an array of scalars
    Entries entries;                // Table
    std::vector<Entries> elements;  // TableArray: one table per list element
};

// An aggregate that is built in place by emplace_back(key, emitted), which relies on C++20
// parenthesised aggregate initialisation. The order of the two members is therefore part of how it
// is called.
struct Entry {
    std::string first;  // the key
    Emitted second;
};

// Shares one path between all levels of the recursion: each level pushes its key or index before
// going down and pops it after success. On failure nothing is popped, so a Writer that has
// returned an error must not be used again; emit_config makes a new one per call.
class Writer {
public:
    // Reads the record through an untyped pointer, so the schema given must describe the very type
    // that the pointer leads to. Entries come out in the order of schema.keys, which fixes the
    // order of the text form.
    Status record(const RecordSchema& schema, const void* record, Entries& out) {
        out.reserve(schema.keys.size());
        for (const KeySchema& key : schema.keys) {
            // Tested before the key joins the path, so skipping needs no pop.
            if (!is_written(key, record)) continue;
            path_.emplace_back(std::string(key.name));
            Emitted emitted;
            auto written = field(key, member_of(key, record), emitted);
            if (!written) return std::unexpected(std::move(written.error()));
            path_.pop_back();
            // A false result drops the key altogether, which is how an unset optional differs from
            // an empty string: the latter is still written if is_written lets it through.
            if (*written) out.emplace_back(std::string(key.name), std::move(emitted));
        }
        return {};
    }

private:
    // False when the field has nothing to write (an unset optional).
    Result<bool> field(const KeySchema& key, const void* f, Emitted& e) {
        // The kind is the only guide to the type behind the pointer. A schema entry whose kind
        // does not match its member would make these casts undefined behaviour, with no check at
        // run time.
        switch (key.kind) {
            case ValueKind::String:
                e.value = *static_cast<const std::string*>(f);
                return true;
            case ValueKind::OptString: {
                const auto& v = *static_cast<const std::optional<std::string>*>(f);
                if (!v) return false;
                e.value = *v;
                return true;
            }
            case ValueKind::Bool:
                e.value = *static_cast<const bool*>(f);
                return true;
            case ValueKind::OptBool: {
                const auto& v = *static_cast<const std::optional<bool>*>(f);
                if (!v) return false;
                e.value = *v;
                return true;
            }
            case ValueKind::U64: {
                const std::uint64_t v = *static_cast<const std::uint64_t*>(f);
                // TOML integers are signed here: 9223372036854775807 passes, and one more is
                // refused rather than wrapping to a negative number. The path still ends with this
                // key, so the message names the exact place.
                if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::unexpected(
                        Error(fmt::format("out-of-range value for u64 type at {}", key_path_text(path_))));
                }
                e.value = static_cast<std::int64_t>(v);
                return true;
            }
            case ValueKind::U32:
                // Widening to 64 bits holds the whole unsigned 32-bit range, so no range check is
                // needed.
                e.value = static_cast<std::int64_t>(*static_cast<const std::uint32_t*>(f));
                return true;
            case ValueKind::I64:
                e.value = *static_cast<const std::int64_t*>(f);
                return true;
            case ValueKind::F32:
                e.value = f32_as_written(*static_cast<const float*>(f));
                return true;
            case ValueKind::StringList: {
                const auto& list = *static_cast<const std::vector<std::string>*>(f);
                tomldoc::Array array;
                array.reserve(list.size());
                for (const std::string& s : list) array.emplace_back(s);
                e.value = std::move(array);
                return true;
            }
            case ValueKind::Enum:
                // The getter yields an index into the spellings, so their order must match the
                // numbers it returns.
                e.value = key.enumeration->spellings[key.enumeration->get(f)];
                return true;
            case ValueKind::Record:
                e.kind = Emitted::Kind::Table;
                if (auto s = record(*key.record, f, e.entries); !s) return std::unexpected(std::move(s.error()));
                return true;
            case ValueKind::OptRecord: {
                // Null stands for an unset optional record; otherwise this points at the record
                // inside it, and the inner schema applies to that pointer, not to the optional.
                const void* inner = key.record->ops.value(f);
                if (!inner) return false;
                e.kind = Emitted::Kind::Table;
                if (auto s = record(*key.record, inner, e.entries); !s) return std::unexpected(std::move(s.error()));
                return true;
            }
            case ValueKind::RecordList: {
                e.kind = Emitted::Kind::TableArray;
                const std::size_t n = key.record->ops.size(f);
                // Sized once before the loop, so the reference to an element handed to the
                // recursion is not moved by later growth.
                e.elements.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // The index becomes a path step of its own, so an error in the third element
                    // is reported under index 2.
                    path_.emplace_back(static_cast<std::uint64_t>(i));
                    if (auto s = record(*key.record, key.record->ops.at(f, i), e.elements[i]); !s) {
                        return std::unexpected(std::move(s.error()));
                    }
                    path_.pop_back();
                }
                return true;
            }
            case ValueKind::StringMap: {
                e.kind = Emitted::Kind::Table;
                const auto& map = *static_cast<const Replacements*>(f);
                // The keys here are user data, not schema names. An empty map that gets this far
                // remains a Table, so the text form still prints its header.
                e.entries.reserve(map.size());
                for (const auto& [phrase, replacement] : map) {
                    Emitted v;
                    v.value = replacement;
                    e.entries.emplace_back(phrase, std::move(v));
                }
                return true;
            }
        }
        return false;
    }

    KeyPath path_;
};

Result<Entries> emit_config(const Config& config) {
    Entries root;
    Writer writer;
    if (auto s = writer.record(config_schema(), &config, root); !s) return std::unexpected(std::move(s.error()));
    return root;
}

// Consumes the tree, moving keys and values out level by level. An empty list of records becomes
// an empty array, matching the [] of the text form.
tomldoc::Table to_table(Entries&& entries) {
    tomldoc::Table table;
    for (auto& [key, e] : entries) {
        switch (e.kind) {
            case Emitted::Kind::Value:
                table.emplace(std::move(key), std::move(e.value));
                break;
            case Emitted::Kind::Table:
                table.emplace(std::move(key), to_table(std::move(e.entries)));
                break;
            case Emitted::Kind::TableArray: {
                tomldoc::Array array;
                array.reserve(e.elements.size());
                for (Entries& element : e.elements) array.emplace_back(to_table(std::move(element)));
                table.emplace(std::move(key), std::move(array));
                break;
            }
        }
    }
    return table;
}

// Sub-tables and non-empty lists of records get header lines; everything
// else (an empty list of records too) is a key-value line of its table.
bool has_header(const Emitted& e) {
    return e.kind == Emitted::Kind::Table || (e.kind == Emitted::Kind::TableArray && !e.elements.empty());
}

void append_path(std::string& out, const std::vector<std::string_view>& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += tomldoc::format_key(path[i]);
    }
}

// The blank line goes before a header rather than after a body, so text that opens with a header
// has no empty first line. A path of a and b gives [a.b], or [[a.b]] for a list element.
void append_header(std::string& out, const std::vector<std::string_view>& path, bool element) {
    if (!out.empty()) out += '\n';
    out += element ? "[[" : "[";
    append_path(out, path);
    out += element ? "]]\n" : "]\n";
}

// A table's key-value lines first (TOML puts them before any header that
// follows), then its sub-tables and lists of records, each in emission order.
void append_body(std::string& out, const Entries& entries, std::vector<std::string_view>& path) {
    for (const auto& [key, e] : entries) {
        if (has_header(e)) continue;
        out += tomldoc::format_key(key);
        out += " = ";
        // Without a header, anything that is not a Value can only be an empty list of records,
        // hence the fixed brackets.
        out += e.kind == Emitted::Kind::Value ? tomldoc::format_inline(e.value) : std::string("[]");
        out += '\n';
    }
    for (const auto& [key, e] : entries) {
        if (!has_header(e)) continue;
        // The path holds views of keys owned by the entries, so the tree must stay alive and
        // unchanged during the walk.
        path.push_back(key);
        if (e.kind == Emitted::Kind::Table) {
            append_header(out, path, false);
            append_body(out, e.entries, path);
        } else {
            for (const Entries& element : e.elements) {
                append_header(out, path, true);
                // The whole body of an element, sub-tables included, must precede the next
                // element's header, because TOML attaches a header such as [a.b] to the latest
                // [[a]].
                append_body(out, element, path);
            }
        }
        path.pop_back();
    }
}

}  // namespace

double f32_as_written(float value) {
    if (std::isnan(value)) return std::signbit(value) ? -std::numeric_limits<double>::quiet_NaN()
                                                      : std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(value)) return static_cast<double>(value);
    // std::to_chars gives the shortest text that reads back as this float.
    char buf[64];
    // For 0.1f the text is 0.1, and reading that as a double gives 0.1 instead of about
    // 0.10000000149, the plain widened value.
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    // Starts as the widened value because from_chars leaves its target untouched when it fails.
    double out = static_cast<double>(value);
    std::from_chars(buf, written.ptr, out);
    return out;
}

Result<tomldoc::Table> serialize_config_table(const Config& config) {
    auto entries = emit_config(config);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return to_table(std::move(*entries));
}

Result<std::string> serialize_config_text(const Config& config) {
    auto entries = emit_config(config);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::string out;
    std::vector<std::string_view> path;
    append_body(out, *entries, path);
    return out;
}

Result<tomldoc::Document> serialize_config_document(const Config& config) {
    auto text = serialize_config_text(config);
    if (!text) return std::unexpected(std::move(text.error()));
    // Reading the text back gives the lossless document and also proves that the emitted text is
    // valid TOML; a parse failure is returned with its byte offset.
    auto document = tomldoc::parse_document(*text);
    if (!document) {
        return std::unexpected(Error(fmt::format("the written configuration does not read back as TOML: {} (byte {})",
                                                 document.error().message, document.error().offset)));
    }
    return std::move(*document);
}

Result<tomldoc::Table> config_to_toml(const Config& config) {
    auto table = serialize_config_table(config);
    if (!table) {
        Error outer("failed to serialize config");
        outer.with_cause(std::move(table.error()));
        return std::unexpected(std::move(outer));
    }
    return table;
}

}  // namespace parlox::config
