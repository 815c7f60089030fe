#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace parlox::window {

// One run of a compositor's command-line client, its output read as UTF-8
// with invalid sequences replaced.
struct ProgramOutput {
    bool success = false;
    std::string out;
    std::string err;
};

// The standard input is closed. A program that cannot start, or that overran
// `limit` and was killed, is the error.
Result<ProgramOutput> run_tracker_program(std::vector<std::string> argv, std::chrono::milliseconds limit);

}  // namespace parlox::window
