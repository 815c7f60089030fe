/*
 * Builds the texts for errors as strings and leaves the writing to the caller. failure_report
 * follows the chain of causes from the outermost inwards.
 */
#include "cli/messages.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <vector>

namespace parlox::cli {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string painted(std::string_view colour, std::string_view text, bool styled) {
    if (!styled) return std::string(text);
    return std::string(colour) + std::string(text) + std::string(style::reset);
}

std::string error_line(std::string_view message, bool styled) {
    return painted(style::red, "error:", styled) + " " + std::string(message) + "\n";
}

std::string failure_report(const Error& error) {
    std::string out = "Error: " + error.text() + "\n";
    std::vector<std::string> causes;
    // Starts at the first cause, since the error's own text already stands on the first line.
    for (const Error* c = error.cause(); c; c = c->cause()) causes.push_back(c->text());
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) return out + "    " + causes.front() + "\n";
    // Only several causes are numbered, counting from 0.
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("    {}: {}\n", i, causes[i]);
    return out;
}

}  // namespace parlox::cli
