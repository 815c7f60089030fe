/*
 * Gathers a child's output line by line under one deadline shared by all reads; the line that
 * reaches `expected` is kept whole, so the result can be longer, and on a timeout shorter.
 */
#include "support/printed_text.hpp"

namespace parlox::testing {

std::string read_printed(ChildProcess& client, std::size_t expected, std::chrono::milliseconds limit) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.size() < expected) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = client.read_line(left);
        if (!line) break;
        text += *line + "\n";
    }
    return text;
}

}  // namespace parlox::testing
