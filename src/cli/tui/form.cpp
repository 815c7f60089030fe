/*
 * Reads and writes values in a TOML table by dotted key. A write splits the key, then set_path and
 * set_in_item call each other down the nesting, one part a call: set_path steps through tables,
 * set_in_item through whatever value it meets, and the last part replaces, adds or removes. Reads
 * go through value_at instead, a loop that builds no list of parts. append_entry and reset_form
 * work on a whole Form with these, and append_entry edits a copy so that the form keeps its own
 * table.
 */
#include "cli/tui/form.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "config/decode.hpp"

namespace parlox::cli::tui {

// No write is ever partial: the walk changes nothing until its last step,
// except that it makes empty tables for missing names, and from a made table
// on nothing can fail (an empty table has no value or array in the way).
// A removal makes no tables: removing what is not there changes nothing.

std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        // "a..b" gives "a", "" and "b", and an empty key gives one empty part, so the list is
        // never empty.
        parts.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

std::optional<std::size_t> parse_entry_index(std::string_view part) {
    // std::from_chars takes no leading "+" itself, so one is cut here: "+2" gives 2, while "++2"
    // fails the digit test.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The digit test lets any length through, so overflow shows up here: 18446744073709551616 is
    // one past 64 bits and gives no index.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

FormResult set_path(tomldoc::Table& table, std::span<const std::string> parts, FormItem item) {
    if (parts.empty()) return std::unexpected("empty path");
    const std::string& name = parts.front();
    if (parts.size() == 1) {
        // The last part replaces what stands there whatever its type: a number written over a
        // table drops the table's contents.
        if (item) {
            table.insert_or_assign(name, std::move(*item));
        } else {
            table.erase(name);
        }
        return {};
    }
    auto found = table.find(name);
    if (found == table.end()) {
        if (!item) return {};
        found = table.emplace(name, tomldoc::Table{}).first;
    }
    return set_in_item(found->second, parts.subspan(1), std::move(item));
}

FormResult set_in_item(tomldoc::Value& item, std::span<const std::string> parts, FormItem new_item) {
    // A number is an index only under an array; in a table "2" is a plain name.
    if (tomldoc::Array* entries = item.as_array()) {
        if (parts.empty()) return std::unexpected("empty path");
        const auto index = parse_entry_index(parts.front());
        if (!index) return std::unexpected(parts.front() + " is not an entry index");
        // An index equal to the size is refused too, so a write here cannot grow the array;
        // append_entry does that.
        if (*index >= entries->size()) return std::unexpected("there is no entry " + std::to_string(*index));
        if (parts.size() > 1) return set_in_item((*entries)[*index], parts.subspan(1), std::move(new_item));
        if (new_item) {
            (*entries)[*index] = std::move(*new_item);
        } else {
            // Later entries move down: after entry 1 is removed, the old entry 3 is found at 2.
            entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(*index));
        }
        return {};
    }
    if (tomldoc::Table* table = item.as_table()) return set_path(*table, parts, std::move(new_item));
    return std::unexpected("not a table");
}

FormResult set_dotted(tomldoc::Table& document, std::string_view key, FormItem item) {
    const std::vector<std::string> parts = split_key(key);
    if (auto done = set_path(document, parts, std::move(item)); !done) {
        return std::unexpected(std::string(key) + ": " + done.error());
    }
    return {};
}

namespace {

// The value at a dotted key, walked part by part without splitting it first;
// `as_template` reads every entry index as 0.
const tomldoc::Value* value_at(const tomldoc::Table& table, std::string_view key, bool as_template) {
    thread_local std::string name;  // a part as the tables' keys, its room kept from call to call
    const tomldoc::Value* at = nullptr;
    const tomldoc::Table* in = &table;
    for (std::size_t start = 0;;) {
        const std::size_t dot = key.find('.', start);
        std::string_view part = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Both "3" and "+3" become "0", even where the part then names a key in a table.
        if (as_template && parse_entry_index(part)) part = "0";
        if (in) {
            name.assign(part);
            const auto found = in->find(name);
            if (found == in->end()) return nullptr;
            at = &found->second;
        } else if (const tomldoc::Array* entries = at ? at->as_array() : nullptr) {
            const auto index = parse_entry_index(part);
            if (!index || *index >= entries->size()) return nullptr;
            at = &(*entries)[*index];
        } else {
            return nullptr;
        }
        in = at->as_table();
        if (dot == std::string_view::npos) return at;
        start = dot + 1;
    }
}

}  // namespace

const tomldoc::Value* toml_get_path(const tomldoc::Table& table, std::string_view key) {
    return value_at(table, key, false);
}

const tomldoc::Value* toml_get_template_path(const tomldoc::Table& table, std::string_view key) {
    return value_at(table, key, true);
}

std::expected<tomldoc::Table, std::string> append_entry(const Form& form, std::string_view key, tomldoc::Table entry) {
    tomldoc::Array entries;
    if (const tomldoc::Value* at = toml_get_path(form.table, key); at && at->is_array()) {
        const tomldoc::Array& existing = *at->as_array();
        // One entry that is no table makes the whole array count as empty, and its entries are
        // missing from the result.
        if (std::all_of(existing.begin(), existing.end(), [](const tomldoc::Value& v) { return v.is_table(); })) {
            entries = existing;
        }
    }
    entries.emplace_back(std::move(entry));
    tomldoc::Table copy = form.table;
    if (auto done = set_dotted(copy, key, tomldoc::Value(std::move(entries))); !done) {
        return std::unexpected(done.error());
    }
    return copy;
}

void reset_form(Form& form) {
    auto config = config::deserialize_config_toml(form.baseline);
    // Parsed before either field is assigned, so a throw leaves the form as it was.
    if (!config) throw std::logic_error("the baseline was serialized from a config");
    form.table = form.baseline;
    form.config = std::move(*config);
}

}  // namespace parlox::cli::tui
