#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlox::testing {

// A stand-in for parloxd on a Unix socket in a test's own folder: each client
// is handed to `on_client` on the server's thread, one after another.
class FakeDaemon {
public:
    using OnClient = std::function<void(int fd, FakeDaemon& self)>;

    FakeDaemon(std::filesystem::path socket, OnClient on_client);
    ~FakeDaemon();  // stops accepting, wakes a waiting handler, joins
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Handlers: read the request, then write `bytes` as they are (and close);
    // or write `body` as one frame.
    static OnClient replying(std::string bytes);
    static OnClient answering(const std::string& body);
    // Answers each request by its command ("info", "status", ...) with that
    // command's body as one frame; "" closes without an answer, "hold" never
    // answers; a command not listed is closed on.
    static OnClient routes(std::map<std::string, std::string> bodies);

    const std::filesystem::path& socket() const { return socket_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const;
    bool stopping() const { return stop_.load(); }

    // Handler helpers.
    // One request frame's body (none when the client sent no whole frame within 5 s).
    std::optional<std::string> read_request(int fd);
    static void write_bytes(int fd, const std::string& bytes);
    static std::string frame(const std::string& body);
    // Blocks until the daemon is being destroyed (a daemon that never answers).
    void hold_until_stopped();

private:
    void serve();

    std::filesystem::path socket_;
    OnClient on_client_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Leaves a socket file at `socket` that nobody listens on, as a daemon leaves
// it while it restarts. False when it cannot be bound.
bool leave_stale_socket(const std::filesystem::path& socket);

// A listener on `socket` in a child process that runs as uid/gid 65534
// (`nobody`): a daemon, or a trap, of another user. It needs root; the folder
// must let that user create the socket. Each client's byte count is reported.
class ForeignListener {
public:
    static constexpr uid_t kUid = 65534;

    explicit ForeignListener(std::filesystem::path socket);  // throws when the child cannot listen
    ~ForeignListener();                                     // kills the child by its pid and reaps it
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // How many bytes each client sent before closing, for the first `clients`
    // of them, waiting up to `limit` for their ends; fewer when they did not end.
    std::vector<std::uint64_t> received(std::size_t clients, std::chrono::milliseconds limit);

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    int report_fd_ = -1;
    std::vector<std::uint64_t> seen_;
};

}  // namespace parlox::testing
