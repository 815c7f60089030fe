#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace parlox::testing {

// A scripted HTTP or HTTPS service on 127.0.0.1 (cpp-httplib), started by
// the test in-process. It records every request, multipart parts in the
// order they arrived, and answers as told.
class FakeHttpServer {
public:
    struct Part {
        std::string name;
        std::string file_name;
        std::string content_type;
        std::string data;
    };
    struct Request {
        std::string method;
        std::string path;
        std::string target;  // path and query as sent
        // Decoded query pairs, by key; a repeated key keeps its order.
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;        // when not multipart
        std::vector<Part> parts; // when multipart
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string content_type = "application/json";
        std::string body;
        // When not empty: a chunked body of these pieces, `chunk_interval`
        // apart; with `hold_after`, the pieces from that index on wait for
        // release().
        std::vector<std::string> chunks;
        std::chrono::milliseconds chunk_interval{0};
        std::optional<std::size_t> hold_after;
        // Nothing at all for this long before answering (cut short when the
        // server stops).
        std::chrono::milliseconds silence{0};
    };

    FakeHttpServer();
    explicit FakeHttpServer(const TestCa::Leaf& certificate);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port><path>" (https for the TLS form).
    std::string url(std::string_view path = "/") const;

    // Answers every request not answered by a queued reply (200, "{}" at first).
    void reply_with(Reply reply);
    // Answers the next request; queued replies go in order.
    void queue(Reply reply);
    // Answers every request not answered by a queued reply from the request
    // itself (in place of reply_with's); called on the server's thread.
    void reply_by(std::function<Reply(const Request&)> answer);
    // Lets held chunks go.
    void release();

    std::vector<Request> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::testing
