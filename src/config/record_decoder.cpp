/*
 * Fills configuration records from a tree of nodes by walking a schema, which says for each key
 * what kind of value it takes and where in the record it goes. A record may be written as a table
 * or as an array by position; nested records lead back into the same walk. The first error ends
 * the walk and gains its position and key path on the way out through the callers. The flavour
 * changes how date-times are treated and some wording, while the walk itself is shared.
 */
#include "config/record_decoder.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/quoted.hpp"

namespace parlox::config::detail {
namespace {

ConfigDecodeError error_with(std::string message) {
    ConfigDecodeError e;
    e.message = std::move(message);
    return e;
}

std::unexpected<ConfigDecodeError> failure(std::string message) {
    return std::unexpected(error_with(std::move(message)));
}

// Like a deserializer shows a float: shortest form, always with a point or
// an exponent.
std::string float_text(double d) {
    // NaN and the infinities leave before the point check below, which would otherwise turn them
    // into texts like "inf.0".
    if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    // A whole number such as 3.0 may be formatted as "3", which would read as an integer in an
    // error message; it becomes "3.0", while "1e+30" stays as it is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Nearest float, keeping the sign of a NaN; beyond the float range an
// infinity (conversions out of range are not left to the compiler).
float narrow(double d) {
    if (std::isnan(d)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), std::signbit(d) ? -1.0f : 1.0f);
    constexpr double kMax = FLT_MAX;
    constexpr double kHalfUlp = 0x1p103;  // half the gap between FLT_MAX and the next power of two
    if (std::fabs(d) > kMax) {
        // FLT_MAX is 2^128 - 2^104, so the halfway point to 2^128 is 2^128 - 2^103, which a double
        // holds exactly. From there on the result is infinity, as rounding to nearest even would
        // give; anything between FLT_MAX and that point becomes FLT_MAX. So 1e39 gives infinity
        // and -1e39 minus infinity.
        const float limit = std::fabs(d) >= kMax + kHalfUlp ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return d < 0 ? -limit : limit;
    }
    return static_cast<float>(d);
}

// One walk over one tree. The recursion shares `path_`, which is kept up only when a list for
// ignored values was given, so the Reader serves a single decoding and the list must outlive it.
class Reader {
public:
    Reader(Flavour flavour, std::vector<IgnoredValues>* ignored) : flavour_(flavour), ignored_(ignored) {}

    Outcome record(const RecordSchema& schema, const Node& node, void* out, bool root = false) {
        Outcome r;
        switch (node.kind) {
            case NodeKind::Table: r = table_form(schema, node.entries, out, root); break;
            case NodeKind::Array: r = positional(schema, node.elements, out); break;
            case NodeKind::DateTime:
                // The document reader sees a table whose one entry no record
                // knows: every key takes its absent value.
                if (flavour_ == Flavour::Document) {
                    r = table_form(schema, {}, out, root);
                } else {
                    r = std::unexpected(invalid_type(node, schema.expecting));
                }
                break;
            default: r = std::unexpected(invalid_type(node, schema.expecting)); break;
        }
        // A position set deeper down is kept, since it points closer to the fault; the record's
        // own span is only the fallback.
        if (!r && !r.error().position) r.error().position = node.span;
        return r;
    }

private:
    // Reads the entries in the order given, then looks for required keys that did not turn up. An
    // absent key that is not required is left untouched, so it keeps the value `out` was
    // constructed with.
    Outcome table_form(const RecordSchema& schema, const std::vector<Entry>& entries, void* out, bool root) {
        // Bit i stands for key i of the schema, so a record may have at most 64 keys; a larger
        // index would shift out of range. After keys 0 and 2 the value is binary 101.
        std::uint64_t seen = 0;
        static_assert(sizeof(seen) * 8 >= 21);
        for (const Entry& entry : entries) {
            const auto index = schema.find(entry.key);
            if (!index) continue;  // unknown keys are the loaders' to report
            const KeySchema& key = schema.keys[*index];
            const std::uint64_t bit = std::uint64_t{1} << *index;
            if (seen & bit) {
                ConfigDecodeError e = error_with(duplicate_field_message(key.name));
                // A section given twice has no enclosing value to point at.
                if (root) e.position = entry.key_span;
                return std::unexpected(std::move(e));
            }
            seen |= bit;
            const Step step(*this, entry.key);
            Outcome r = value(key, entry.value, key.member(out));
            if (!r) {
                ConfigDecodeError& e = r.error();
                // The call above has already offered the value's own span, so this matters when
                // the value has none: the key's span then stands in.
                if (!e.position) e.position = entry.value.span ? entry.value.span : entry.key_span;
                // The path is built from the inside out while the error travels up, hence the
                // insertion at the front: a fault in b under a is first "b", then "a", "b".
                e.key_path.insert(e.key_path.begin(), entry.key);
                // Set at whichever level holds the base-only key and not cleared further out, so
                // the mark covers faults nested anywhere below that key.
                if (key.base_only) e.under_base_only = true;
                return r;
            }
        }
        for (std::size_t i = 0; i < schema.keys.size(); ++i) {
            if (!(seen & (std::uint64_t{1} << i)) && schema.keys[i].absent == Absent::Required) {
                return failure(missing_field_message(schema.keys[i].name));
            }
        }
        return {};
    }

    // Element k belongs to key k, so the order of the schema's keys is part of the file format.
    // With two elements for three keys, the third key fails with length 2 if it is required or the
    // schema wants all; otherwise it keeps its default.
    Outcome positional(const RecordSchema& schema, const std::vector<Node>& elements, void* out) {
        for (std::size_t k = 0; k < schema.keys.size(); ++k) {
            const KeySchema& key = schema.keys[k];
            if (k < elements.size()) {
                const Step step(*this, key.name);
                if (Outcome r = value(key, elements[k], key.member(out)); !r) return r;
            } else if (key.absent == Absent::Required || schema.positional_needs_all) {
                // The position of the first missing element that must be given.
                return failure(invalid_length_message(k, schema.count_text));
            }
        }
        // Values beyond the last key stay unread, whatever they hold: a file
        // that loads must load through both readers alike.
        if (ignored_ && elements.size() > schema.keys.size()) {
            // Records where the array stands and both counts: five elements for a record of three
            // keys are noted as 5 and 3.
            ignored_->push_back(IgnoredValues{path_, elements.size(), schema.keys.size()});
        }
        return {};
    }

    Outcome value(const KeySchema& key, const Node& node, void* field) {
        Outcome r = read_value(key, node, field);
        if (!r && !r.error().position) r.error().position = node.span;
        return r;
    }

    // `field` is untyped, and each case casts it to the type that `key.kind` stands for. The
    // schema must therefore pair every kind with a member of exactly that type; a mismatch
    // compiles and writes through a wrong pointer.
    Outcome read_value(const KeySchema& key, const Node& node, void* field) {
        switch (key.kind) {
            case ValueKind::String: return string_into(node, *static_cast<std::string*>(field));
            case ValueKind::OptString: {
                std::string s;
                // Read into a local first, so that a failure leaves the optional as it was.
                if (Outcome r = string_into(node, s); !r) return r;
                *static_cast<std::optional<std::string>*>(field) = std::move(s);
                return {};
            }
            case ValueKind::Bool:
            case ValueKind::OptBool:
                if (node.kind != NodeKind::Boolean) return std::unexpected(invalid_type(node, "a boolean"));
                if (key.kind == ValueKind::Bool) {
                    *static_cast<bool*>(field) = node.boolean;
                } else {
                    *static_cast<std::optional<bool>*>(field) = node.boolean;
                }
                return {};
            case ValueKind::U64:
                if (node.kind != NodeKind::Integer) return std::unexpected(invalid_type(node, "u64"));
                // Checked before the cast, which would turn -1 into 2^64 - 1.
                if (node.integer < 0) return failure(invalid_value_message(found(node), "u64"));
                *static_cast<std::uint64_t*>(field) = static_cast<std::uint64_t>(node.integer);
                return {};
            case ValueKind::U32:
                if (node.kind != NodeKind::Integer) return std::unexpected(invalid_type(node, "u32"));
                // Both ends are checked on the signed 64-bit value: 4294967295 is accepted,
                // 4294967296 is refused instead of wrapping to 0.
                if (node.integer < 0 || node.integer > std::numeric_limits<std::uint32_t>::max()) {
                    return failure(invalid_value_message(found(node), "u32"));
                }
                *static_cast<std::uint32_t*>(field) = static_cast<std::uint32_t>(node.integer);
                return {};
            case ValueKind::I64:
                if (node.kind != NodeKind::Integer) return std::unexpected(invalid_type(node, "i64"));
                *static_cast<std::int64_t*>(field) = node.integer;
                return {};
            case ValueKind::F32:
                // An integer is welcome too, so a setting may be written as 2 as well as 2.0.
                // Large integers are rounded to a float.
                if (node.kind == NodeKind::Float) {
                    *static_cast<float*>(field) = narrow(node.floating);
                } else if (node.kind == NodeKind::Integer) {
                    *static_cast<float*>(field) = static_cast<float>(node.integer);
                } else {
                    return std::unexpected(invalid_type(node, "f32"));
                }
                return {};
            case ValueKind::StringList: {
                if (node.kind != NodeKind::Array) return std::unexpected(invalid_type(node, "a sequence"));
                auto& list = *static_cast<std::vector<std::string>*>(field);
                for (const Node& element : node.elements) {
                    std::string s;
                    if (Outcome r = string_into(element, s); !r) {
                        // Without this the caller would fill in the span of the whole list, and
                        // the error would not point at the offending element.
                        if (!r.error().position) r.error().position = element.span;
                        return r;
                    }
                    list.push_back(std::move(s));
                }
                return {};
            }
            case ValueKind::Enum: return enumeration(*key.enumeration, node, field);
            case ValueKind::Record: return record(*key.record, node, field);
            // The optional is given its record before decoding starts, since the decoder needs a
            // place to write to.
            case ValueKind::OptRecord: return record(*key.record, node, key.record->ops.emplace(field));
            case ValueKind::RecordList:
                if (node.kind != NodeKind::Array) return std::unexpected(invalid_type(node, "a sequence"));
                for (std::size_t i = 0; i < node.elements.size(); ++i) {
                    const Step step(*this, std::uint64_t{i});
                    // Each record is appended first and then decoded in place. Its pointer is used
                    // up before the next append, so growth of the list cannot leave it dangling.
                    if (Outcome r = record(*key.record, node.elements[i], key.record->ops.append(field)); !r) return r;
                }
                return {};
            case ValueKind::StringMap: return string_map(node, *static_cast<Replacements*>(field));
        }
        return {};
    }

    Outcome string_into(const Node& node, std::string& out) {
        if (node.kind == NodeKind::String || (node.kind == NodeKind::DateTime && flavour_ == Flavour::Table)) {
            out = node.text;
            return {};
        }
        return std::unexpected(invalid_type(node, "a string"));
    }

    // Any key is accepted here. A key given twice keeps its last value, where a record refuses the
    // repetition. A date-time in the document flavour becomes a single entry under the private
    // key.
    Outcome string_map(const Node& node, Replacements& out) {
        if (node.kind == NodeKind::DateTime && flavour_ == Flavour::Document) {
            out.insert_or_assign(std::string(kDateTimeKey), node.text);
            return {};
        }
        if (node.kind != NodeKind::Table) return std::unexpected(invalid_type(node, "a map"));
        for (const Entry& entry : node.entries) {
            std::string s;
            if (Outcome r = string_into(entry.value, s); !r) {
                ConfigDecodeError& e = r.error();
                if (!e.position) e.position = entry.value.span ? entry.value.span : entry.key_span;
                e.key_path.insert(e.key_path.begin(), entry.key);
                return r;
            }
            out.insert_or_assign(entry.key, std::move(s));
        }
        return {};
    }

    // A string naming a variant, or the one-entry table form `{ name = {} }`.
    Outcome enumeration(const EnumSchema& schema, const Node& node, void* field) {
        // Spellings are compared byte for byte, and the index of the match is what `schema.set`
        // receives, so the order of the spellings must agree with what that setter expects.
        auto pick = [&](const std::string& name) -> Outcome {
            for (std::size_t i = 0; i < schema.spellings.size(); ++i) {
                if (schema.spellings[i] == name) {
                    schema.set(field, i);
                    return {};
                }
            }
            return failure(unknown_variant_message(name, schema.spellings));
        };
        switch (node.kind) {
            case NodeKind::String: return pick(node.text);
            case NodeKind::Table: {
                if (node.entries.empty()) return failure("wanted exactly 1 element, found 0 elements");
                if (node.entries.size() > 1) return failure("wanted exactly 1 element, more than 1 element");
                const Entry& entry = node.entries.front();
                if (Outcome r = pick(entry.key); !r) {
                    if (!r.error().position) r.error().position = entry.key_span;
                    return r;
                }
                // The variant is already stored by now; a body that is not empty still fails the
                // whole decoding.
                return empty_unit(entry.value);
            }
            default:
                if (flavour_ == Flavour::Table) return failure("invalid type: unit variant, expected string only");
                return failure("wanted string or table");
        }
    }

    // The value of a one-entry enumeration table carries no data.
    Outcome empty_unit(const Node& node) {
        // Accepts an empty table or an empty array as "no data"; the branches below only choose
        // the wording of the refusal.
        Outcome r;
        if (node.kind == NodeKind::Table && node.entries.empty()) return {};
        if (node.kind == NodeKind::Array && node.elements.empty()) return {};
        if (node.kind == NodeKind::Table || (node.kind == NodeKind::DateTime && flavour_ == Flavour::Document)) {
            r = failure("expected an empty table");
        } else if (node.kind == NodeKind::Array) {
            r = failure("expected an empty array");
        } else {
            r = std::unexpected(invalid_type(node, "an empty table"));
        }
        if (!r.error().position) r.error().position = node.span;
        return r;
    }

    // The "what was found" half of an error message. It must treat a date-time as the reading code
    // does: text in the table flavour, a map in the document flavour.
    std::string found(const Node& node) const {
        switch (node.kind) {
            case NodeKind::String: return "string " + quoted_form(node.text);
            case NodeKind::Integer: return fmt::format("integer `{}`", node.integer);
            case NodeKind::Float: return fmt::format("floating point `{}`", float_text(node.floating));
            case NodeKind::Boolean: return fmt::format("boolean `{}`", node.boolean);
            case NodeKind::DateTime:
                return flavour_ == Flavour::Table ? "string " + quoted_form(node.text) : std::string("map");
            case NodeKind::Array: return "sequence";
            case NodeKind::Table: return "map";
        }
        return "map";
    }

    ConfigDecodeError invalid_type(const Node& node, std::string_view expected) const {
        ConfigDecodeError e = error_with(invalid_type_message(found(node), expected));
        if (node.kind == NodeKind::String || (node.kind == NodeKind::DateTime && flavour_ == Flavour::Table)) {
            // Keeps the offending text by itself, next to the message that has it only in quoted
            // form.
            e.found_string = node.text;
        }
        return e;
    }

    // The path of the value being read, kept only while someone listens.
    class Step {
    public:
        // With no list to report to, `reader_` is null and both the push and the pop are skipped,
        // which saves building a string for each key.
        Step(Reader& reader, std::string_view key) : reader_(reader.ignored_ ? &reader : nullptr) {
            if (reader_) reader_->path_.emplace_back(std::string(key));
        }
        Step(Reader& reader, std::uint64_t index) : reader_(reader.ignored_ ? &reader : nullptr) {
            if (reader_) reader_->path_.emplace_back(index);
        }
        ~Step() {
            if (reader_) reader_->path_.pop_back();
        }
        // A copy would pop the same path segment a second time.
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        Reader* reader_;
    };

    Flavour flavour_;
    std::vector<IgnoredValues>* ignored_;
    KeyPath path_;
};

}  // namespace

Outcome decode_record(Flavour flavour, const RecordSchema& schema, const Node& node, void* out,
                      std::vector<IgnoredValues>* ignored) {
    return Reader(flavour, ignored).record(schema, node, out);
}

std::expected<Config, ConfigDecodeError> decode_config_node(Flavour flavour, const Node& root,
                                                            std::vector<IgnoredValues>* ignored) {
    Config config;
    // Passing true for `root` lets a repeated top-level key be reported at the key itself. The
    // half-filled config of a failed read is local and is dropped here.
    if (Outcome r = Reader(flavour, ignored).record(config_schema(), root, &config, true); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return config;
}

}  // namespace parlox::config::detail
