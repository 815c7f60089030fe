#pragma once

// The MCP server of `parlox mcp`: what it says about itself, its four tools
// and the call of one. The JSON-RPC session (session.hpp) carries it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/json_reader.hpp"

namespace parlox::mcp {

struct ToolCaches;

inline constexpr std::string_view kServerName = "parlox";
inline constexpr std::string_view kLatestProtocol = "2025-11-25";

// The answer to one request: a result (compact JSON text) or a JSON-RPC error.
struct RpcAnswer {
    std::string result;  // when `code` is 0
    int code = 0;
    std::string message;

    static RpcAnswer ok(std::string result) { return {std::move(result), 0, {}}; }
    static RpcAnswer error(int code, std::string message) { return {{}, code, std::move(message)}; }
};

namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
}  // namespace rpc_code

// The revision this server speaks with a client that asks for `requested`:
// the same when it knows it, else the latest.
std::string_view negotiated_protocol(std::string_view requested);

class McpServer {
public:
    // `root` is the recordings folder, fixed for the server's life; none when
    // this user has no data folder (every call then says so). The tool
    // definitions and their schemas are built here, once.
    explicit McpServer(std::optional<std::filesystem::path> root);

    // The result of `initialize` for a client that asked for `requested`.
    std::string initialize_result(std::string_view requested) const;
    // The result of `tools/list`: the four tools in byte order of their names.
    const std::string& tools_list_result() const { return tools_list_; }
    // `tools/call` with its params (null when it has none), the body on
    // `pool`. A tool's failure is a result; an unknown tool or arguments
    // that do not decode are JSON-RPC errors.
    runtime::Task<RpcAnswer> call_tool(const json::Value* params, runtime::BlockingPool& pool) const;

private:
    std::optional<std::filesystem::path> root_;
    std::string tools_list_;
    // The recordings' headers as the last listing saw them and the words of
    // the transcripts searched, each kept while its file stays the same;
    // shared by the calls, which may run at once.
    std::shared_ptr<ToolCaches> caches_;
};

}  // namespace parlox::mcp
