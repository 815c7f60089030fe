#pragma once

// A peer of the agent bridge for tests: connects to its socket, reads its
// lines, sends requests and waits for the answers. Depends on nothing of
// parlox, so the bridge library's own tests use it too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace parlox::testing {

class AgentBridgeClient {
public:
    using Limit = std::chrono::milliseconds;
    // Retries until the socket takes the connection or `limit` passes.
    static std::optional<AgentBridgeClient> connect(const std::filesystem::path& socket,
                                                    Limit limit = std::chrono::seconds(10));
    AgentBridgeClient(AgentBridgeClient&& other) noexcept;
    AgentBridgeClient& operator=(AgentBridgeClient&& other) noexcept;
    ~AgentBridgeClient();

    int fd() const { return fd_; }
    // The next whole line without its line feed; none on time-out or end.
    std::optional<std::string> read_line(Limit limit = std::chrono::seconds(10));
    // The next message; none on time-out, end or a line that is not JSON.
    std::optional<nlohmann::json> read_message(Limit limit = std::chrono::seconds(10));
    // Reads messages until one passes `match`; none when time runs out first.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           Limit limit = std::chrono::seconds(10));
    std::optional<nlohmann::json> wait_for_snapshot_after(std::uint64_t id, Limit limit = std::chrono::seconds(10));
    std::optional<nlohmann::json> wait_for_ack(std::uint64_t id, Limit limit = std::chrono::seconds(10));
    // The same as compact JSON text, for tests that read a field or two with
    // support/json_text.hpp instead of parsing JSON themselves.
    std::optional<std::string> wait_for_snapshot_text_after(std::uint64_t id, Limit limit = std::chrono::seconds(10));
    std::optional<std::string> wait_for_ack_text(std::uint64_t id, Limit limit = std::chrono::seconds(10));

    // Writes the whole text; false when the bridge is gone.
    bool send_raw(std::string_view text);
    // Each returns the request's id.
    std::uint64_t send_key(std::string_view spec);
    std::uint64_t send_text(std::string_view text);
    std::uint64_t send_act(std::string_view node, std::string_view action,
                           std::optional<std::string_view> value = std::nullopt);
    std::uint64_t send_request(const nlohmann::json& request);

    // Whether the bridge closed the connection (end of stream) within `limit`.
    bool closed_within(Limit limit);

private:
    explicit AgentBridgeClient(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t next_id_ = 1;
};

// The node with that id in a snapshot's tree (depth first), or null.
const nlohmann::json* find_json_node(const nlohmann::json& node, std::string_view id);
// The same in a snapshot's text: the node as compact JSON text, none without one.
std::optional<std::string> find_json_node_text(std::string_view snapshot, std::string_view id);

}  // namespace parlox::testing
