#pragma once

#include <string>
#include <string_view>

#include "util/process_end.hpp"

namespace parlox::cli {

// Escape sequences, written only when standard output is a terminal.
namespace style {
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace style

// Whether escape sequences may be written, also into text for standard error.
bool stdout_is_terminal();

// "error: <message>" and a line feed (the label red when styled).
std::string error_line(std::string_view message, bool styled);

// Prints `error_line` on standard error and ends the process with status 1.
[[noreturn]] void exit_with_error(std::string_view message);

}  // namespace parlox::cli
