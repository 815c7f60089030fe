// The shapes of what the command line prints around its answers: escape
// sequences, error lines and failure reports.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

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

// `text` between `colour` and a reset when styled, else as it is.
std::string painted(std::string_view colour, std::string_view text, bool styled);

// "error: <message>" and a line feed (the label red when styled).
std::string error_line(std::string_view message, bool styled);

// A failure as the entry reports it: "Error: ", the message, and its causes.
std::string failure_report(const Error& error);

}  // namespace parlox::cli
