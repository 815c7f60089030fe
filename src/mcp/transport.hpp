#pragma once

// The MCP standard-input/output transport: one JSON-RPC message per line in
// each direction. No C++ MCP framework is packaged for Debian, so the
// framing, like the session above it, is ours.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace parlox::mcp {

// A longer line is dropped unread and answered as unparsable.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

struct InputLine {
    enum class Kind { Line, TooLong, Failed };
    Kind kind = Kind::Line;
    std::string text;  // Line: without its line feed
    int error = 0;     // Failed: the errno of the read
};

// Reads lines from `fd` on a thread of its own: epoll, which the loop's
// descriptors use, refuses regular files and /dev/null, and clients hand
// either as standard input.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes);
    ~LineReader();  // stop(), then joins the thread
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; none once the input has ended (or stop() was called). A
    // last line without its line feed counts. After Failed, none follows.
    runtime::Task<std::optional<InputLine>> next();
    // Ends the reading now, whatever the input does.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes `message` and a line feed, all of it; false when the descriptor
// takes no more (the client went away).
bool write_line(int fd, std::string_view message);

}  // namespace parlox::mcp
