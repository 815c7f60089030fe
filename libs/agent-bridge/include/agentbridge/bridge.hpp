// The agent bridge: a private Unix socket on which one peer at a time reads
// the interface's node tree and sends requests. The socket is served on a
// thread of its own; requests reach the caller's loop through a queue whose
// descriptor becomes readable while requests wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentbridge/node.hpp"
#include "agentbridge/request.hpp"

namespace agentbridge {

// One line from the peer, read by the caller's decoder: an input request, or
// a line that is none (not JSON, not an input, no id).
struct Unreadable {};
struct DecodedInput {
    std::uint64_t id = 0;
    AgentRequest request;
};
using Decoded = std::variant<DecodedInput, Unreadable>;
using Decoder = std::function<Decoded(std::string_view line)>;

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Placement {
    std::string label;             // one path component
    std::string path_variable;     // the variable that names the socket
    EnvLookup env;
    std::filesystem::path tmp_root = "/tmp";  // the per-user folder's parent without XDG_RUNTIME_DIR
};
// Where the socket goes: the variable's path, else <label>.sock in
// <label>-agent/ inside XDG_RUNTIME_DIR, else in <tmp_root>/<label>-agent-<uid>/.
std::expected<std::filesystem::path, std::string> socket_path(const Placement& placement);

struct Counters {
    std::uint64_t dropped = 0;          // the queue was full (answered "dropped")
    std::uint64_t discarded = 0;        // their connection went first
    std::uint64_t unreadable = 0;       // of a kind this build cannot read
    std::uint64_t answers_lost = 0;     // the peer read too slowly
    std::uint64_t depth_cut = 0;
    std::uint64_t trimmed = 0;
    std::uint64_t refused = 0;          // connections of another uid, closed unserved
    std::string last_depth_cut;         // the name of the last such tree
    std::string last_trimmed;
    std::string last_refused;           // "uid 65534"
};

struct Options {
    Placement placement;
    Decoder decode;
    std::chrono::milliseconds write_limit{5000};
    // Requests waiting for the loop, and answers waiting for the peer; past
    // it the oldest goes (counted). With line_limit, all the bridge holds.
    std::size_t queue_limit = 1024;
    std::size_t line_limit = 1'048'576;    // a longer line from the peer ends its connection
    std::chrono::milliseconds probe_limit{250};
};

class Bridge {
public:
    // Binds and starts serving; the error says why agent access is off.
    static std::expected<std::unique_ptr<Bridge>, std::string> start(Options options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::filesystem::path& path() const;
    // Readable while requests wait; take_inputs() empties it.
    int fd() const;
    // Every waiting request, oldest first.
    std::vector<Input> take_inputs();
    // How many requests wait.
    std::size_t waiting() const;
    // Delivered requests are confirmed by the next snapshot's after_input;
    // the others are acked at once.
    void answer(const Input& input, Outcome outcome);
    // The program's top-level nodes, wrapped in the bridge's root. `name`
    // names the tree in the counters when it has to be cut or trimmed. Sent
    // only when the tree or its after_input differ from the last one.
    void publish(std::vector<ViewNode> nodes, std::string_view name);
    // Whether a tree published now would reach anyone: true while a peer is
    // served. Told false, the program may skip building and publishing its
    // tree; the last one then counts as out of date, and a peer that comes
    // gets its first snapshot from the next publish, for which fd() turns
    // readable.
    bool wants_tree();
    Counters counters() const;
    // Stops serving and removes the socket; also done by the destructor.
    void close();

private:
    struct State;
    explicit Bridge(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace agentbridge
