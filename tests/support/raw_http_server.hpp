#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::testing {

// A TCP peer on 127.0.0.1 that misbehaves on purpose, below HTTP: it keeps
// the bytes each connection sent, and per connection it answers a canned
// reply (which also makes it a stand-in proxy), resets the connection
// mid-upload, closes without answering, or never answers.
class RawHttpServer {
public:
    enum class Mode {
        Answer,              // read the request, send `answer`, close
        ResetAfter,          // read `reset_after` bytes, then reset (SO_LINGER 0)
        CloseWithoutAnswer,  // read the whole request, then close
        NeverAnswer,         // read the request and wait for the client to go
    };
    struct Options {
        Mode mode = Mode::Answer;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        std::size_t reset_after = 64 * 1024;
    };

    explicit RawHttpServer(Options options);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port><path>"
    std::string url(std::string_view path = "/") const;

    // What each connection sent so far, in the order they came.
    std::vector<std::string> captured() const;
    // Waits until `count` connections have sent a whole request head.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until `count` clients have closed their side (NeverAnswer).
    bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::testing
