/*
 * Reports an error on standard error and ends the process with status 1. exit_with_error first
 * builds the complete line, then writes it in a single call and hands over to end_process.
 */
#include "cli/process_end.hpp"

#include <unistd.h>

#include <cstdio>

namespace parlox::cli {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string error_line(std::string_view message, bool styled) {
    std::string line;
    if (styled) {
        line += style::red;
        line += "error:";
        line += style::reset;
        line += ' ';
    } else {
        line += "error: ";
    }
    line += message;
    line += '\n';
    return line;
}

void exit_with_error(std::string_view message) {
    const std::string line = error_line(message, stdout_is_terminal());
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_process(1);
}

}  // namespace parlox::cli
