#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/raw_http_server.hpp"

namespace parlox::net::testing {

// A port nothing listens on: bound once, then closed.
inline std::uint16_t closed_port() {
    parlox::testing::RawHttpServer probe({});
    return probe.port();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Every byte value, so that a part that is not sent as it is shows.
inline std::vector<std::uint8_t> all_byte_values(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    return out;
}

inline Request get(std::string url, Limits limits = {}) {
    Request r;
    r.url = std::move(url);
    r.limits = limits;
    return r;
}

inline Request post_bytes(std::string url, std::size_t size, Limits limits = {}) {
    Request r;
    r.method = Method::Post;
    r.url = std::move(url);
    r.body = BytesBody{all_byte_values(size), "application/octet-stream"};
    r.limits = limits;
    return r;
}

inline const HttpFailure* failure_of(const Result<Response>& r) {
    return r ? nullptr : r.error().find_detail<HttpFailure>();
}

// The whole streamed body.
inline runtime::Task<Result<std::string>> drain(ResponseStream& stream) {
    std::string all;
    for (;;) {
        auto next = stream.next_chunk();
        auto chunk = co_await std::move(next);
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

}  // namespace parlox::net::testing
