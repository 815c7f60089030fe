#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <stop_token>
#include <string>

namespace parlox::cli {

// Standard input (or any descriptor it is given, not owned), read on a pool
// thread. It waits in short polls, so a stop request ends even a wait on an
// input whose writer never closes it.
class InputReader {
public:
    explicit InputReader(int fd) : fd_(fd) {}

    // The bytes up to the end of the input, or the first `limit` of them; the
    // OS's text when reading fails, "stopped" when `stop` was requested first.
    std::expected<std::string, std::string> read_all(std::stop_token stop,
                                                     std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

    // One line without its line feed: what comes up to the first line feed
    // or the end of the input; the same errors as read_all.
    std::expected<std::string, std::string> read_line(std::stop_token stop) const;
    // The descriptor is a terminal.
    bool is_terminal() const;

private:
    int fd_;
};

}  // namespace parlox::cli
