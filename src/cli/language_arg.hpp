#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace parlox::cli {

// The language code of a `--language` option in its normal form ("EN_us" gives
// "en-US"), or the sentence that refuses it. The configuration module checks
// `[general] language` by the same rule; this copy lets the command line stand
// on its own until that module offers it.
std::expected<std::string, std::string> parse_language_code(std::string_view text);

}  // namespace parlox::cli
