#pragma once

// The JSON-RPC 2.0 session of an MCP server over two descriptors: the
// handshake, pings, the requests and their answers, cancellation. Written
// here because no C++ MCP framework is packaged for Debian.

#include <filesystem>
#include <memory>
#include <optional>

#include "mcp/server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::mcp {

// Serves `server` on `in_fd` and `out_fd` until the input ends or the output
// takes no more, which are the client's ways of ending it (success). Fails
// with "the MCP session did not start" when the handshake does not complete:
// the input ends first, or the first request is not `initialize` (or a ping).
// Tool bodies run on `pool`; calls still running at the end are waited for,
// within a limit. SIGPIPE must be ignored by the process.
runtime::Task<Status> serve_session(std::shared_ptr<const McpServer> server, int in_fd, int out_fd,
                                    runtime::BlockingPool& pool);

// The body of `parlox mcp`: the recordings folder `root` served on standard
// input and output.
runtime::Task<Status> run_mcp_server(std::optional<std::filesystem::path> root, runtime::BlockingPool& pool);

}  // namespace parlox::mcp
