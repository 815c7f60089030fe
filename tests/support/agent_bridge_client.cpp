/*
 * A test client that exchanges JSON messages, one per line, over a Unix stream socket. Received
 * bytes collect in one buffer, from which whole lines are cut and parsed, and the waiting methods
 * read on until a message fits. Messages that do not fit are dropped, so answers must be awaited
 * in the order in which they arrive. Requests carry rising ids, and acknowledgements and snapshots
 * are matched to them by id.
 */
#include "agent_bridge_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace parlox::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounding up turns 0.4 ms into 1, so poll sleeps through the last fraction instead of spinning
// with a time-out of 0. A passed deadline gives 0, because a negative value would make poll wait
// without end.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<AgentBridgeClient> AgentBridgeClient::connect(const std::filesystem::path& socket, Limit limit) {
    const auto deadline = Clock::now() + limit;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The `>=` keeps one byte for the closing zero, which the zeroed `addr` supplies. With the 108
    // bytes Linux has here, the longest path is 107.
    if (socket.native().size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    for (;;) {
        // Each attempt takes a new socket, since one whose connect failed cannot be reused
        // portably. The deadline is checked after the attempt, so even a limit of 0 tries once.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return AgentBridgeClient(fd);
        ::close(fd);
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Leaving -1 behind keeps the other object's destructor from closing the descriptor that this one
// now owns.
AgentBridgeClient::AgentBridgeClient(AgentBridgeClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), next_id_(other.next_id_) {}

AgentBridgeClient& AgentBridgeClient::operator=(AgentBridgeClient&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        next_id_ = other.next_id_;
    }
    return *this;
}

AgentBridgeClient::~AgentBridgeClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> AgentBridgeClient::read_line(Limit limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The buffer is searched before polling because one read may bring several lines: of
        // "a\nb\nc" this returns "a" and keeps "b\nc", and the next call gets "b" without touching
        // the socket.
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[65536];
        const auto n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> AgentBridgeClient::read_message(Limit limit) {
    auto line = read_line(limit);
    if (!line) return std::nullopt;
    // With `false` as the last argument bad JSON yields a discarded value instead of an exception.
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<nlohmann::json> AgentBridgeClient::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                          Limit limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Each read gets only the time still left, so a stream of messages that do not match
        // cannot stretch the limit. A line that is not JSON also ends the wait.
        auto message = read_message(std::chrono::milliseconds(left_ms(deadline)));
        if (!message) return std::nullopt;
        if (match(*message)) return message;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> AgentBridgeClient::wait_for_snapshot_after(std::uint64_t id, Limit limit) {
    return wait_for(
        [id](const nlohmann::json& m) {
            // The id must be equal, so a snapshot that names a later input does not count.
            return m.value("type", "") == "snapshot" && m.contains("after_input") && m["after_input"] == id;
        },
        limit);
}

std::optional<nlohmann::json> AgentBridgeClient::wait_for_ack(std::uint64_t id, Limit limit) {
    // A missing id reads as 0, which matches no request because ids start at 1.
    return wait_for([id](const nlohmann::json& m) { return m.value("type", "") == "ack" && m.value("id", 0ull) == id; },
                    limit);
}

bool AgentBridgeClient::send_raw(std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error, where SIGPIPE would end the whole
        // test program. The call may take only part of the text, hence the loop.
        const auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::uint64_t AgentBridgeClient::send_request(const nlohmann::json& request) {
    const std::uint64_t id = next_id_++;
    const nlohmann::json message = {{"type", "input"}, {"id", id}, {"input", request}};
    // `dump` without indentation escapes line feeds inside strings, so the added one is the only
    // one and ends the message.
    send_raw(message.dump() + "\n");
    return id;
}

std::uint64_t AgentBridgeClient::send_key(std::string_view spec) {
    return send_request({{"kind", "key"}, {"key", spec}});
}

std::uint64_t AgentBridgeClient::send_text(std::string_view text) {
    return send_request({{"kind", "text"}, {"text", text}});
}

std::uint64_t AgentBridgeClient::send_act(std::string_view node, std::string_view action,
                                          std::optional<std::string_view> value) {
    nlohmann::json request = {{"kind", "act"}, {"node", node}, {"action", action}};
    // Without a value the field is left out altogether, not sent as null.
    if (value) request["value"] = *value;
    return send_request(request);
}

// Data that arrives while waiting is read and thrown away, so use this only when no further
// messages matter. A read error counts as closed too.
bool AgentBridgeClient::closed_within(Limit limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[65536];
        const auto n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return true;
    }
}

// The result points into `node`, so it is valid only while the caller keeps that document
// unchanged.
const nlohmann::json* find_json_node(const nlohmann::json& node, std::string_view id) {
    if (!node.is_object()) return nullptr;
    if (node.contains("id") && node["id"] == id) return &node;
    if (node.contains("children")) {
        for (const nlohmann::json& child : node["children"]) {
            if (const nlohmann::json* hit = find_json_node(child, id)) return hit;
        }
    }
    return nullptr;
}

std::optional<std::string> AgentBridgeClient::wait_for_snapshot_text_after(std::uint64_t id, Limit limit) {
    auto message = wait_for_snapshot_after(id, limit);
    if (!message) return std::nullopt;
    return message->dump();
}

std::optional<std::string> AgentBridgeClient::wait_for_ack_text(std::uint64_t id, Limit limit) {
    auto message = wait_for_ack(id, limit);
    if (!message) return std::nullopt;
    return message->dump();
}

std::optional<std::string> find_json_node_text(std::string_view snapshot, std::string_view id) {
    const auto parsed = nlohmann::json::parse(snapshot, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("root")) return std::nullopt;
    const nlohmann::json* node = find_json_node(parsed["root"], id);
    if (!node) return std::nullopt;
    // The node lives inside the local `parsed`, so it is returned as text and not as a pointer.
    return node->dump();
}

}  // namespace parlox::testing
