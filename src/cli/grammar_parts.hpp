// The pieces both grammar units declare their arguments with. For the units
// that already include the parser; nothing else includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace parlox::cli {

// Text values must be UTF-8; paths may be any bytes.
CLI::Validator utf8_text();
// A language code, stored in its normal form ("EN_us" becomes "en-US").
CLI::Validator language_code();
// A count written in plain decimal digits, with at most one leading "+".
std::optional<std::uint64_t> plain_decimal_u64(std::string_view text);
CLI::Validator decimal_count();

CLI::Option* value_option(CLI::App& app, const std::string& names, const std::string& value_name,
                          const std::string& help);
CLI::Option* flag(CLI::App& app, const std::string& names, const std::string& help);
CLI::Option* positional(CLI::App& app, const std::string& id, const std::string& value_name, const std::string& help);

// The first value of an option or positional of a parsed subcommand, if given.
std::optional<std::string> text_value(const CLI::App& sub, const std::string& id);
// Whether a flag was given.
bool flag_value(const CLI::App& sub, const std::string& id);

}  // namespace parlox::cli
