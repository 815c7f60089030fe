// The schema round trip: parse a text, decode it, write the Config back in
// table form and compare. It tells whether the text is a configuration and
// which of its keys the configuration ignores: a key is ignored when what the
// configuration writes back lacks it and removing it changes nothing. So
// alias names (whose removal changes the Config) are never reported, while
// misspelt keys, unknown sections and values dropped on writing because they
// equal an omitted value (an explicit `agents = []`) are.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tomldoc/parse.hpp>
#include <tomldoc/value.hpp>

#include "config/decode_error.hpp"
#include "config/key_path.hpp"
#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::config {

// The Config of a whole text, read with the document reader (aliases are
// accepted); the error carries the text for its line and column.
std::expected<Config, ConfigDecodeError> parse_config_text(std::string_view text);

struct RoundTripNotToml {
    tomldoc::ParseError error;
};
struct RoundTripNotConfig {
    ConfigDecodeError error;
};
struct RoundTripNoRoundTrip {
    Error error;
};
struct RoundTripPassed {
    tomldoc::Table raw;       // the text as a plain table, aliases as written
    tomldoc::Table written;   // the decoded Config in table form
    std::vector<KeyPath> ignored;
};
using RoundTripVerdict = std::variant<RoundTripNotToml, RoundTripNotConfig, RoundTripNoRoundTrip, RoundTripPassed>;

RoundTripVerdict config_round_trip_check(std::string_view text);

// For a failed verdict over `text`: "is not valid TOML" or "does not
// deserialize into a parlox config" with " (line L, column C)" when the error
// has a position, or "does not round-trip through the config schema". Empty
// for a passed verdict. Callers put their own prefix in front.
std::string round_trip_error_text(const RoundTripVerdict& verdict, std::string_view text);

// The ignored key paths of a passed verdict; none for every failed one (a
// text that does not load is reported elsewhere).
std::vector<KeyPath> unknown_key_paths(std::string_view text);
// Their texts ("general.langauge", "llm_commands[1].nmae"), byte order,
// repeats removed.
std::vector<std::string> unknown_config_keys(std::string_view text);

// The steps of the round trip.
// Paths under `raw` that `written` lacks (leaves of a lacking table), or
// that stand under tables and array-of-table elements both hold.
std::vector<KeyPath> unknown_key_candidates(const tomldoc::Table& raw, const tomldoc::Table& written,
                                            const KeyPath& path);
// Paths of every non-table value under `table` (arrays too), byte order.
std::vector<KeyPath> leaf_key_paths(const tomldoc::Table& table, const KeyPath& path);
// Whether removing `candidate` from `raw` leaves a table that decodes to a
// Config written exactly as `written`. A path not found counts as ignored.
bool key_is_ignored(const tomldoc::Table& raw, const tomldoc::Table& written, const KeyPath& candidate);
inline KeyPath clone_key_path(const KeyPath& path) { return path; }

}  // namespace parlox::config
