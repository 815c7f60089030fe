#pragma once

// The MCP standard-input/output transport: one JSON-RPC message per line in
// each direction. No C++ MCP framework is packaged for Debian, so the
// framing, like the session above it, is ours.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace parlox::mcp {

// A longer line is dropped unread and answered as unparsable.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// Lines read but not yet taken by the session, in bytes, each line counted
// with kLineCost more (so that a flood of empty lines is bounded too). The
// reader stops reading while this much waits: the client's writes then wait
// in its pipe instead of in our memory. At most this, one line (at most
// kMaxLineBytes) and the line being read are held.
inline constexpr std::size_t kReadAheadBytes = 1024 * 1024;
inline constexpr std::size_t kLineCost = 64;
// A write to the client that takes nothing for this long: the client stopped
// reading, and the session ends as if the pipe had broken.
inline constexpr std::chrono::milliseconds kWriteStallLimit{10'000};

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
    explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes, std::size_t read_ahead = kReadAheadBytes);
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

// Writes lines to `fd` on a thread of its own, so that a client that reads
// slowly, or not at all, never holds up the loop. The thread never sits in
// write(2): it waits in poll for room, with the stall limit, and writes at
// most PIPE_BUF at a time to a pipe, socket or terminal (what poll's room
// guarantees to take); a regular file or /dev/null takes whatever comes.
class LineWriter {
public:
    // `progress` runs on the writer's thread after bytes went out, and once
    // the writing failed.
    LineWriter(int fd, std::move_only_function<void()> progress,
               std::chrono::milliseconds stall_limit = kWriteStallLimit);
    ~LineWriter();  // stops the thread and joins it; what is unwritten is dropped
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues `message` and a line feed; nothing once the writing failed.
    void send(std::string_view message);
    // From now on, for the write under way too (counted from its last progress).
    void set_stall_limit(std::chrono::milliseconds limit);
    // Bytes queued that the descriptor has not taken yet.
    std::size_t unwritten() const;
    // 0 while the writing works; else the errno of the failed write, or
    // ETIMEDOUT when the descriptor took nothing for the stall limit.
    int error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::mcp
