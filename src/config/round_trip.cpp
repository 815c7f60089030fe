/*
 * Finds keys in a configuration text that have no effect. The text is parsed, decoded into a
 * config and written out again; whatever is in the parsed table but not in the written one is a
 * candidate. Each candidate is then put to the test by removing it and repeating the decoding and
 * writing. The other functions give the verdict as an error text or the ignored keys as paths or
 * sorted names.
 */
#include "config/round_trip.hpp"

#include <algorithm>

#include <tomldoc/format.hpp>

#include "config/decode.hpp"
#include "config/load.hpp"
#include "config/serialize.hpp"

namespace parlox::config {
namespace {

KeyPath extended(const KeyPath& path, KeySegment segment) {
    KeyPath out(path);
    out.push_back(std::move(segment));
    return out;
}

// Collects the paths of all values that are not tables. An array counts as one leaf, whatever it
// holds, and an empty table adds nothing.
void append_leaves(const tomldoc::Table& table, const KeyPath& path, std::vector<KeyPath>& out) {
    for (const auto& [key, value] : table) {
        KeyPath p = extended(path, key);
        if (const tomldoc::Table* sub = value.as_table()) {
            append_leaves(*sub, p, out);
        } else {
            out.push_back(std::move(p));
        }
    }
}

// Compares keys, not values: raw {a, b = {c, d}} against written {a, b = {c}} yields b.d alone. A
// key present on both sides with different kinds of value yields nothing.
void append_candidates(const tomldoc::Table& raw, const tomldoc::Table& written, const KeyPath& path,
                       std::vector<KeyPath>& out) {
    for (const auto& [key, raw_value] : raw) {
        KeyPath p = extended(path, key);
        const auto it = written.find(key);
        if (it == written.end()) {
            if (const tomldoc::Table* sub = raw_value.as_table()) {
                append_leaves(*sub, p, out);
            } else {
                out.push_back(std::move(p));
            }
            continue;
        }
        const tomldoc::Value& written_value = it->second;
        if (raw_value.is_table() && written_value.is_table()) {
            append_candidates(*raw_value.as_table(), *written_value.as_table(), p, out);
        } else if (raw_value.is_array() && written_value.is_array()) {
            const tomldoc::Array& ra = *raw_value.as_array();
            const tomldoc::Array& wa = *written_value.as_array();
            // Elements are paired by index up to the shorter array, so surplus elements give no
            // candidates.
            for (std::size_t k = 0; k < ra.size() && k < wa.size(); ++k) {
                if (ra[k].is_table() && wa[k].is_table()) {
                    append_candidates(*ra[k].as_table(), *wa[k].as_table(), extended(p, std::uint64_t{k}), out);
                }
            }
        }
    }
}

// Removes the value at `path` from `table`; false when the path leads nowhere.
bool remove_path(tomldoc::Table& root, const KeyPath& path) {
    if (path.empty()) return false;
    tomldoc::Table* table = &root;
    tomldoc::Array* array = nullptr;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        tomldoc::Value* next = nullptr;
        if (const auto* key = std::get_if<std::string>(&path[i])) {
            if (!table) return false;
            const auto it = table->find(*key);
            if (it == table->end()) return false;
            next = &it->second;
        } else {
            const std::uint64_t index = std::get<std::uint64_t>(path[i]);
            if (!array || index >= array->size()) return false;
            next = &(*array)[index];
        }
        // At most one of the two pointers is non-null after a step. A path that goes on into a
        // plain value leaves both null, and the check in the next step then refuses it.
        table = next->as_table();
        array = next->as_array();
    }
    if (const auto* key = std::get_if<std::string>(&path.back())) return table && table->erase(*key) == 1;
    const std::uint64_t index = std::get<std::uint64_t>(path.back());
    if (!array || index >= array->size()) return false;
    array->erase(array->begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

// Missing from the written table does not prove that a key is ignored, as its value may show up
// elsewhere in the output. So the key is removed, and it counts as ignored only if the config
// still decodes and is written as the very same text. If decoding fails without it, the key was
// needed.
bool ignored_against(const tomldoc::Table& raw, const std::string& written_text, const KeyPath& candidate) {
    // A fresh copy for each candidate, so that keys are tested one at a time and `raw` stays
    // whole.
    tomldoc::Table copy = raw;
    if (!remove_path(copy, candidate)) return true;
    auto config = deserialize_config_toml(copy);
    if (!config) return false;
    auto rewritten = serialize_config_table(*config);
    if (!rewritten) return false;
    return tomldoc::render_table(*rewritten) == written_text;
}

}  // namespace

std::expected<Config, ConfigDecodeError> parse_config_text(std::string_view text) { return decode_config_text(text); }

RoundTripVerdict config_round_trip_check(std::string_view text) {
    auto document = tomldoc::parse_document(text);
    if (!document) return RoundTripNotToml{std::move(document.error())};
    tomldoc::Table raw = document->to_table();

    auto config = decode_config(*document);
    if (!config) {
        config.error().text = std::string(text);
        return RoundTripNotConfig{std::move(config.error())};
    }
    auto written = serialize_config_table(*config);
    if (!written) return RoundTripNoRoundTrip{std::move(written.error())};

    RoundTripPassed passed{std::move(raw), std::move(*written), {}};
    const std::vector<KeyPath> candidates = unknown_key_candidates(passed.raw, passed.written, {});
    if (!candidates.empty()) {
        // Rendered once and shared by all candidates.
        const std::string written_text = tomldoc::render_table(passed.written);
        for (const KeyPath& candidate : candidates) {
            if (ignored_against(passed.raw, written_text, candidate)) passed.ignored.push_back(candidate);
        }
    }
    return passed;
}

std::string round_trip_error_text(const RoundTripVerdict& verdict, std::string_view text) {
    if (const auto* v = std::get_if<RoundTripNotToml>(&verdict)) {
        return toml_error_location("is not valid TOML", text, v->error.offset);
    }
    if (const auto* v = std::get_if<RoundTripNotConfig>(&verdict)) {
        std::optional<std::size_t> offset;
        if (v->error.position) offset = v->error.position->begin;
        return toml_error_location("does not deserialize into a parlox config", text, offset);
    }
    if (std::holds_alternative<RoundTripNoRoundTrip>(verdict)) return "does not round-trip through the config schema";
    return {};
}

std::vector<KeyPath> unknown_key_paths(std::string_view text) {
    RoundTripVerdict verdict = config_round_trip_check(text);
    // A text that fails to parse, decode or be written also gives an empty list, so an empty
    // result does not mean that the text is valid.
    if (auto* passed = std::get_if<RoundTripPassed>(&verdict)) return std::move(passed->ignored);
    return {};
}

std::vector<std::string> unknown_config_keys(std::string_view text) {
    std::vector<std::string> keys;
    for (const KeyPath& path : unknown_key_paths(text)) keys.push_back(key_path_text(path));
    // `std::unique` drops only neighbouring duplicates, so the sort has to come first.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::vector<KeyPath> unknown_key_candidates(const tomldoc::Table& raw, const tomldoc::Table& written,
                                            const KeyPath& path) {
    std::vector<KeyPath> out;
    append_candidates(raw, written, path, out);
    return out;
}

std::vector<KeyPath> leaf_key_paths(const tomldoc::Table& table, const KeyPath& path) {
    std::vector<KeyPath> out;
    append_leaves(table, path, out);
    return out;
}

bool key_is_ignored(const tomldoc::Table& raw, const tomldoc::Table& written, const KeyPath& candidate) {
    return ignored_against(raw, tomldoc::render_table(written), candidate);
}

}  // namespace parlox::config
