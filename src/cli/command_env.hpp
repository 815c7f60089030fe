#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "cli/input_reader.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::runtime {
class BlockingPool;
}

namespace parlox::cli {

// What a subcommand works with. It writes only to `out` and `err` and returns
// its exit status; the entry alone ends the process.
struct CommandEnv {
    std::ostream& out;
    std::ostream& err;
    bool styled;  // standard output is a terminal: escape sequences on both streams
    const InputReader& input;
    std::filesystem::path socket;  // the control socket
    runtime::BlockingPool& pool;
    EnvLookup vars;  // the process's environment: where the configuration lives

    // "error: <message>" on `err`; the status 1.
    int error(std::string_view message) const;
    // The failure report ("Error: ...") on `err`; the status 1.
    int failure(const Error& error) const;
};

}  // namespace parlox::cli
