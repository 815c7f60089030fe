/*
 * Speaks sway's IPC over a Unix socket to find the focused window, read its class and move the
 * focus. Each operation builds an Exchange, whose deadline starts at construction and covers
 * connecting, sending and receiving together, then connects and makes one request. The two lookups
 * fetch the whole layout tree and search it for the focused node; focusing sends a command and
 * checks the outcome list that comes back. No connection or tree is kept between operations, so
 * concurrent calls on a tracker share just its socket path and limit.
 */
#include "window/sway.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "log/log.hpp"
#include "util/json_reader.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "window/ids.hpp"

// The i3-ipc client is ours: the framing is a published twelve-byte header
// and a JSON body, smaller than any library that would bring its own loop.
namespace parlox::window {

namespace {

constexpr const char* kSwayLog = "parlox::window::sway";
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// Six magic bytes, then two 32-bit numbers for body length and message type: 6 + 8 = 14.
constexpr std::size_t kHeader = sizeof(kMagic) + 8;
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetTree = 4;
// A tree of many windows is a few hundred kilobytes; refuse what no sway sends.
constexpr std::uint32_t kMaxReply = 64u << 20;

using Clock = std::chrono::steady_clock;

// Deadlines bound every step: the Parts leave sway's waits unlimited, and a
// compositor that stopped answering must not hold a caller longer than this.
class Exchange {
public:
    // The deadline is fixed once, so slow steps use up one common budget instead of each getting
    // `limit` anew. `limit_` is kept for the error text.
    explicit Exchange(std::chrono::milliseconds limit) : limit_(limit), deadline_(Clock::now() + limit) {}

    Status connect(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for a terminating zero, which the zeroed `addr` supplies: where
        // sun_path holds 108 bytes, 107 is the longest path accepted.
        if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail("socket path is empty or too long");
        std::memcpy(addr.sun_path, path.data(), path.size());
        // Non-blocking, so that a connect, send or recv that cannot proceed returns EAGAIN, and
        // the waiting is done here against the deadline.
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd_) return std::unexpected(Error::from_errno("socket", errno));
        for (;;) {
            if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return {};
            if (errno == EINTR) continue;
            // A full backlog: the compositor is alive but not accepting yet.
            if (errno != EAGAIN) return std::unexpected(Error::from_errno(path, errno));
            // poll cannot wait for room in the backlog of an unconnected socket, so the connect is
            // retried every 5 ms until the deadline.
            if (Clock::now() >= deadline_) return timed_out();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Result<std::string> request(std::uint32_t type, std::string_view payload) {
        std::string frame(kMagic, sizeof(kMagic));
        // i3-ipc carries both numbers in the host's byte order, so they are copied as they lie in
        // memory, here and when the reply is read. An empty payload gives a frame of just the 14
        // header bytes.
        const std::uint32_t head[2] = {static_cast<std::uint32_t>(payload.size()), type};
        frame.append(reinterpret_cast<const char*>(head), sizeof(head));
        frame.append(payload);
        if (auto sent = send_all(frame); !sent) return std::unexpected(sent.error());

        std::string header;
        if (auto got = read_exact(header, kHeader); !got) return std::unexpected(got.error());
        if (std::memcmp(header.data(), kMagic, sizeof(kMagic)) != 0) return fail("reply is not an i3-ipc message");
        std::uint32_t reply[2];
        std::memcpy(reply, header.data() + sizeof(kMagic), sizeof(reply));
        if (reply[1] != type) return fail("reply of type " + std::to_string(reply[1]) + " to a request of type " +
                                          std::to_string(type));
        // Checked ahead of read_exact, which allocates the full announced size before the first
        // byte arrives.
        if (reply[0] > kMaxReply) return fail("reply of " + std::to_string(reply[0]) + " bytes is too large");
        std::string body;
        if (auto got = read_exact(body, reply[0]); !got) return std::unexpected(got.error());
        return body;
    }

private:
    std::unexpected<Error> timed_out() const { return std::unexpected(Error(timed_out_text(limit_), ErrorKind::Timeout)); }

    // Waits for `events` until the deadline.
    Status wait_for(short events) {
        for (;;) {
            // Rounding up matters near the end: 0.4 ms left becomes 1, where rounding down would
            // give 0 and report a timeout early. The remainder is worked out anew on each round,
            // so a poll broken off by a signal does not extend the wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return timed_out();
            pollfd p{fd_.get(), events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            // A hangup or socket error also makes poll return above 0; the send or recv that
            // follows then reports it.
            if (n > 0) return {};
            if (n < 0 && errno != EINTR) return std::unexpected(Error::from_errno("poll", errno));
        }
    }

    Status send_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that could end the process.
            const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return std::unexpected(Error::from_errno("write", errno));
            if (auto ready = wait_for(POLLOUT); !ready) return ready;
        }
        return {};
    }

    Status read_exact(std::string& out, std::size_t size) {
        out.resize(size);
        std::size_t have = 0;
        // A stream may deliver the reply in pieces, so this loops until `size` bytes are in. A
        // size of 0 returns at once without touching the socket.
        while (have < size) {
            const ssize_t n = ::recv(fd_.get(), out.data() + have, size - have, 0);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return fail("connection closed before the whole reply arrived");
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return std::unexpected(Error::from_errno("read", errno));
            if (auto ready = wait_for(POLLIN); !ready) return ready;
        }
        return {};
    }

    std::chrono::milliseconds limit_;
    Clock::time_point deadline_;
    UniqueFd fd_;
};

// Where a lookup failed, for the error and for the class's debug line.
enum class Step { Connect, Tree };


Result<json::Value> fetch_tree(const std::string& socket, std::chrono::milliseconds limit, Step& step) {
    Exchange ex(limit);
    // `step` is set ahead of each stage, so on failure it names the one that broke off. Tree
    // covers the request as well as parsing its answer.
    step = Step::Connect;
    if (auto c = ex.connect(socket); !c) return std::unexpected(std::move(c.error()));
    step = Step::Tree;
    auto body = ex.request(kGetTree, {});
    if (!body) return std::unexpected(std::move(body.error()));
    auto tree = json::parse(*body);
    if (!tree) return std::unexpected(Error(tree.error().text()));
    return std::move(*tree);
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// Depth first, pre-order; tiled children before floating ones at every level.
const json::Value* find_focused_node(const json::Value& node) {
    // The result points into `node`, so the tree has to stay alive while it is used.
    if (!node.is_object()) return nullptr;
    if (is_true(node.find("focused"))) return &node;
    for (const char* key : {"nodes", "floating_nodes"}) {
        const json::Value* children = node.find(key);
        if (!children || !children->is_array()) continue;
        for (const auto& child : children->items()) {
            if (const json::Value* hit = find_focused_node(child)) return hit;
        }
    }
    return nullptr;
}

// sway marks an empty workspace itself focused; refocusing that would pull
// the user back to it, so only a window counts.
const json::Value* find_focused_window(const json::Value& tree) {
    const json::Value* node = find_focused_node(tree);
    if (!node) return nullptr;
    const json::Value* type = node->find("type");
    if (!type || !type->is_string()) return nullptr;
    if (type->as_string() != "con" && type->as_string() != "floating_con") return nullptr;
    return node;
}

std::optional<std::int64_t> node_id(const json::Value& node) {
    const json::Value* id = node.find("id");
    if (!id) return std::nullopt;
    if (id->kind() == json::Kind::I64) return id->as_i64();
    // An unsigned value is taken up to INT64_MAX, since the id must come back through
    // parse_signed_id.
    if (id->kind() == json::Kind::U64 && id->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(id->as_u64());
    return std::nullopt;
}

std::optional<std::string> trimmed_text(const json::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const auto t = utf8::trim(v->as_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

Result<std::string> SwayTracker::focused_window() {
    Step step;
    auto tree = fetch_tree(socket_, limit_, step);
    if (!tree) {
        return std::unexpected(
            Error(step == Step::Connect ? "sway IPC connect" : "sway get_tree").with_cause(std::move(tree.error())));
    }
    const json::Value* node = find_focused_window(*tree);
    const auto id = node ? node_id(*node) : std::nullopt;
    if (!id) return fail("no focused window found in sway tree");
    log::debug(kSwayLog, "sway focused window con_id: {}", *id);
    return std::to_string(*id);
}

Status SwayTracker::focus_window(std::string_view id) {
    const auto con_id = parse_signed_id(id);
    if (!con_id) return fail("invalid sway con_id: " + std::string(id));
    log::debug(kSwayLog, "focusing sway window con_id: {}", *con_id);
    Exchange ex(limit_);
    if (auto c = ex.connect(socket_); !c) return std::unexpected(Error("sway IPC connect").with_cause(std::move(c.error())));
    // The command is built from the parsed number, so "+7" is sent as [con_id=7] focus and nothing
    // else of the given text reaches sway.
    auto body = ex.request(kRunCommand, "[con_id=" + std::to_string(*con_id) + "] focus");
    if (!body) return std::unexpected(Error("sway run_command").with_cause(std::move(body.error())));
    auto outcomes = json::parse(*body);
    if (!outcomes) return std::unexpected(Error("sway run_command").with_cause(Error(outcomes.error().text())));
    if (!outcomes->is_array()) return std::unexpected(Error("sway run_command").with_cause(Error("reply is not a list")));
    // Each outcome needs a `success` of true; the first without one fails the call, with empty
    // detail if it carries no error text. An empty list counts as success.
    for (const auto& outcome : outcomes->items()) {
        const json::Value* success = outcome.is_object() ? outcome.find("success") : nullptr;
        if (is_true(success)) continue;
        const json::Value* error = outcome.is_object() ? outcome.find("error") : nullptr;
        return fail("sway focus command failed: " + (error && error->is_string() ? error->as_string() : std::string()));
    }
    return {};
}

std::optional<std::string> SwayTracker::focused_window_class() {
    Step step;
    auto tree = fetch_tree(socket_, limit_, step);
    if (!tree) {
        log::debug(kSwayLog, "sway focused window class: {}{}",
                   step == Step::Connect ? "IPC connect failed: " : "get_tree failed: ", tree.error().full_text());
        return std::nullopt;
    }
    const json::Value* node = find_focused_window(*tree);
    if (!node) {
        log::debug(kSwayLog, "sway focused window class: no focused node in sway tree");
        return std::nullopt;
    }
    auto found = trimmed_text(node->find("app_id"));
    // app_id wins when it has text. Otherwise the X11 properties are tried, class before instance,
    // which covers windows running through Xwayland, where sway gives no app_id.
    if (const json::Value* props = node->find("window_properties"); !found && props && props->is_object()) {
        found = trimmed_text(props->find("class"));
        if (!found) found = trimmed_text(props->find("instance"));
    }
    if (!found) {
        log::debug(kSwayLog, "sway focused window class: empty (focused node reported no app_id, class or instance)");
        return std::nullopt;
    }
    log::debug(kSwayLog, "sway focused window class: {}", *found);
    return found;
}

}  // namespace parlox::window
