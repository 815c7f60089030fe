// The configuration editors' documents, written by dotted key: a key such as
// `overlay.colors.ring` or `agents.2.harness` is split at every "." and
// walked through tables (made where missing) and arrays of tables (by entry
// index). Every failure is a message; a failed write leaves the table as it
// was.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/value.hpp>

#include "config/types.hpp"

namespace parlox::cli::tui {

struct Form {
    config::Config config;     // parsed from `table`
    tomldoc::Table table;      // the document's root table as edited
    tomldoc::Table baseline;   // the root table as loaded
};

// What to write at a key: a value (a table and an array of tables are
// values too), or none to remove what is there.
using FormItem = std::optional<tomldoc::Value>;
using FormResult = std::expected<void, std::string>;

// Split at every "."; no quoting, and an empty part is an empty name.
std::vector<std::string> split_key(std::string_view key);

// An entry index: digits only, optionally led by "+", within 64 bits.
std::optional<std::size_t> parse_entry_index(std::string_view part);

// set_path on the root; a failure reads key + ": " + message.
FormResult set_dotted(tomldoc::Table& document, std::string_view key, FormItem item);
FormResult set_path(tomldoc::Table& table, std::span<const std::string> parts, FormItem item);
FormResult set_in_item(tomldoc::Value& item, std::span<const std::string> parts, FormItem new_item);

// The value at a dotted key, walked as set_path walks; null when there is none.
const tomldoc::Value* toml_get_path(const tomldoc::Table& table, std::string_view key);
// The same with every entry index read as 0 ("agents.3.command" as
// "agents.0.command"): where a template of the entries is kept.
const tomldoc::Value* toml_get_template_path(const tomldoc::Table& table, std::string_view key);

// A copy of the form's table with `entry` appended to the array of tables at
// `key` (anything else there counts as an empty array); the form is unchanged.
std::expected<tomldoc::Table, std::string> append_entry(const Form& form, std::string_view key, tomldoc::Table entry);

// The table back to the baseline, the configuration parsed again from it.
// The baseline is always a serialised configuration, so a failure to parse
// it is a programming error (std::logic_error).
void reset_form(Form& form);

}  // namespace parlox::cli::tui
