#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlox::cli::testing {

// A stand-in for parloxd on a Unix socket in a test's own folder: each client
// is handed to `on_client` on the server's thread, one after another.
class FakeDaemon {
public:
    using OnClient = std::function<void(int fd, FakeDaemon& self)>;

    FakeDaemon(std::filesystem::path socket, OnClient on_client);
    ~FakeDaemon();  // stops accepting, wakes a waiting handler, joins
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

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

}  // namespace parlox::cli::testing
