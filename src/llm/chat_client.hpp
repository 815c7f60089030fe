#pragma once

// The chat-completions client: one POST per request over the shared
// HttpClient, the reply read strictly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::llm {

struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatReply {
    std::string text;  // the first choice's content, untrimmed; empty without choices
    // Why the model stopped ("stop", "length", ...), when it said.
    std::optional<std::string> finish_reason;
};

// The compact request body: model, messages, temperature 0.3.
std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages);

// "503 Service Unavailable"; a code without a registered phrase gives
// "<number> <unknown status code>".
std::string status_line(std::uint16_t status);

// A time limit as the texts show it: "90s", "1.5s", "200ms".
std::string limit_text(std::chrono::nanoseconds limit);

// Sends one request with `key` (no retry; a fresh client each time). `env`
// is where proxy variables are read. `total` bounds the whole exchange (none:
// the HTTP client's default); past it the error is "the LLM did not answer
// within ...". Failures carry the HTTP status along their causes for
// friendly wording.
runtime::Task<Result<ChatReply>> chat_completion(config::LlmConfig config, std::string key,
                                                 std::vector<ChatMessage> messages,
                                                 EnvLookup env = process_env_lookup(),
                                                 std::optional<std::chrono::milliseconds> total = std::nullopt);

// Resolves the key from `config` and `env`, then runs chat_completion under
// `limit`; when the limit passes the transfer is ended and the error says so.
runtime::Task<Result<ChatReply>> chat_with_timeout(config::LlmConfig config, std::vector<ChatMessage> messages,
                                                   std::chrono::nanoseconds limit,
                                                   EnvLookup env = process_env_lookup());

}  // namespace parlox::llm
