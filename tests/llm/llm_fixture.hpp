/*
 * Shared support for tests that call a chat endpoint: a config aimed at a given URL, canned JSON
 * replies, and a fixture pairing a fake HTTP server with a runtime that drives coroutine tasks
 * from plain test code.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/types.hpp"
#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"

namespace parlox::llm::testing {

using parlox::testing::env_of;
using parlox::testing::FakeHttpServer;

inline constexpr const char* kKey = "sk-test-7d1f9c";

inline config::LlmConfig llm_at(std::string url, std::string key = kKey) {
    config::LlmConfig c;
    c.api_key = std::move(key);
    c.model = "gpt-test";
    c.api_url = std::move(url);
    return c;
}

inline FakeHttpServer::Reply json_reply(std::string body, int status = 200) {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A reply of one choice with this content (JSON text of the value).
inline std::string one_choice(std::string_view content_json, std::string_view finish = "\"stop\"") {
    // Both arguments go in as raw JSON, so a string needs its own quotes, as the default finish
    // has.
    return "{\"id\":\"x\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
           std::string(content_json) + "},\"finish_reason\":" + std::string(finish) + "}]}";
}

class LlmTest : public ::testing::Test {
protected:
    // Blocks until the task is done, so a test body can check its result on the next line.
    template <typename T>
    T run(runtime::Task<T> body) {
        return rt_.block_on(std::move(body));
    }

    runtime::Runtime rt_{runtime::Runtime::Options{.blocking_threads = 1}};
    FakeHttpServer server_;
};

}  // namespace parlox::llm::testing
