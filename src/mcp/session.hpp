#pragma once

// The JSON-RPC 2.0 session of an MCP server over two descriptors: the
// handshake, pings, the requests and their answers, cancellation. Written
// here because no C++ MCP framework is packaged for Debian.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "mcp/server.hpp"
#include "mcp/transport.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::mcp {

// How much a session holds for a client that writes faster than it reads.
// While more answers than `unwritten` bytes wait to be written, or `calls`
// tool calls run, the session reads no further; the reader itself reads at
// most `read_ahead` (see kReadAheadBytes). An output that takes nothing for
// `write_stall` (half of it once the input has ended) ends the session as a
// broken pipe does.
struct SessionLimits {
    std::size_t read_ahead = kReadAheadBytes;
    std::size_t unwritten = 4 * 1024 * 1024;
    std::size_t calls = 32;
    std::chrono::milliseconds write_stall = kWriteStallLimit;
};

// Serves `server` on `in_fd` and `out_fd` until the input ends or the output
// takes no more (it fails, or takes nothing for the stall limit), which are
// the client's ways of ending it (success). Fails with "the MCP session did
// not start" when the handshake does not complete: the input ends first, or
// the first request is not `initialize` (or a ping). Tool bodies run on
// `pool`; calls still running at the end of the input are waited for, within
// a limit, and their answers written, within half the stall limit. SIGPIPE must
// be ignored by the process.
runtime::Task<Status> serve_session(std::shared_ptr<const McpServer> server, int in_fd, int out_fd,
                                    runtime::BlockingPool& pool, SessionLimits limits = {});

// The body of `parlox mcp`: the recordings folder `root` served on standard
// input and output.
runtime::Task<Status> run_mcp_server(std::optional<std::filesystem::path> root, runtime::BlockingPool& pool);

}  // namespace parlox::mcp
