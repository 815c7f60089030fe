#include "llm/chat_client.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/api_key.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "runtime/timeout.hpp"
#include "transcription/retry.hpp"
#include "util/json_record.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::llm {

namespace {

constexpr const char* kChatClientLog = "parloxd::llm";
constexpr std::size_t kErrorBodyChars = 300;
// A model sends nothing until its answer is done, so the only limits on the
// wait are the callers' own (up to ten minutes for recording summaries).
constexpr std::chrono::milliseconds kReplyInactivity = std::chrono::minutes(15);

namespace rec = json::record;
constexpr rec::Ctx kCtx{true};


// The first `count` characters of a body that may not be UTF-8.
std::string leading_chars(std::string_view body, std::size_t count) {
    const std::string text = utf8::decode_lossy(body);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) utf8::next(text, pos);
    return text.substr(0, pos);
}

// Digits of `value` / 10^scale with the fraction's trailing zeros dropped.
std::string decimal(std::uint64_t value, int scale) {
    std::uint64_t unit = 1;
    for (int i = 0; i < scale; ++i) unit *= 10;
    std::string out = std::to_string(value / unit);
    std::uint64_t frac = value % unit;
    if (frac == 0) return out;
    std::string digits = fmt::format("{:0{}}", frac, scale);
    while (digits.back() == '0') digits.pop_back();
    return out + "." + digits;
}

rec::Decoded<ChatReply> read_choice(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(rec::err_for(kCtx, json::invalid_type(v, "struct ChatChoice"), v));
    ChatReply reply;
    std::vector<rec::Field> fields;
    fields.push_back({"message", true, [&reply](const json::Value& m) -> std::optional<json::Error> {
                          if (!m.is_object()) {
                              return rec::err_for(kCtx, json::invalid_type(m, "struct ChatResponseMessage"), m);
                          }
                          std::vector<rec::Field> inner;
                          inner.push_back({"content", true, rec::into(reply.text, [](const json::Value& c) {
                                               return rec::read_string(kCtx, c);
                                           })});
                          return rec::take_fields(kCtx, rec::members_of(m), inner, m.end());
                      }});
    fields.push_back({"finish_reason", false, rec::into(reply.finish_reason, [](const json::Value& f) {
                          return rec::read_opt_string(kCtx, f);
                      })});
    if (auto e = rec::take_fields(kCtx, rec::members_of(v), fields, v.end())) return std::unexpected(*e);
    return reply;
}

// A ChatResponse: every choice is read (and must be well formed); the first
// one gives the reply.
rec::Decoded<ChatReply> read_reply(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(doc.error());
    const json::Value& v = *doc;
    if (!v.is_object()) return std::unexpected(rec::err_for(kCtx, json::invalid_type(v, "struct ChatResponse"), v));
    std::vector<ChatReply> choices;
    std::vector<rec::Field> fields;
    fields.push_back({"choices", true, [&choices](const json::Value& list) -> std::optional<json::Error> {
                          if (!list.is_array()) return rec::err_for(kCtx, json::invalid_type(list, "a sequence"), list);
                          for (const auto& item : list.items()) {
                              auto choice = read_choice(item);
                              if (!choice) return choice.error();
                              choices.push_back(std::move(*choice));
                          }
                          return std::nullopt;
                      }});
    if (auto e = rec::take_fields(kCtx, rec::members_of(v), fields, v.end())) return std::unexpected(*e);
    if (choices.empty()) return ChatReply{};
    return std::move(choices.front());
}

// The transport failure with the keys masked out of its text; its failure
// detail stays for callers that tell failures apart.
// A server that took the request and then kept silent, or trickled, past a
// limit is no lack of network: it did not answer.
Error reach_error(const Error& transport, const std::string& key, std::chrono::milliseconds total) {
    Error cause(mask_peer_text(transport.full_text(), {key}), transport.kind());
    const auto* f = transport.find_detail<net::HttpFailure>();
    if (f) cause.with_detail(*f);
    if (f && f->category == net::FailureCategory::Timeout) {
        // The same words as the limit of chat_with_timeout.
        Error e("the LLM did not answer within " + limit_text(total), ErrorKind::Timeout);
        e.with_detail(*f);
        return e;
    }
    Error e("failed to reach the LLM API; check your internet connection");
    e.with_cause(std::move(cause));
    return e;
}

Error status_error(const net::Response& response, const std::string& key) {
    std::string message;
    if (response.status == 401) {
        // The body may echo the key back: never shown.
        message = "LLM API: invalid API key; check [llm] api_key in config.toml";
    } else {
        // Masked before the cut: a key cut in two would no longer be found.
        message = "LLM API error (" + status_line(response.status) +
                  "): " + leading_chars(mask_peer_text(utf8::decode_lossy(response.body), {key}), kErrorBodyChars);
    }
    return transcription::http_status_error(response.status, transcription::parse_retry_after(response.headers),
                                            std::move(message));
}

}  // namespace

std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages) {
    nlohmann::ordered_json body;
    body["model"] = model;
    auto& list = body["messages"];
    list = nlohmann::ordered_json::array();
    for (const auto& m : messages) {
        nlohmann::ordered_json one;
        one["role"] = m.role;
        one["content"] = m.content;
        list.push_back(std::move(one));
    }
    // The wire's 32-bit 0.3 goes out as its shortest text.
    body["temperature"] = 0.3;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string status_line(std::uint16_t status) { return net::status_text(status); }

std::string limit_text(std::chrono::nanoseconds limit) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0));
    if (ns >= 1'000'000'000) return decimal(ns, 9) + "s";
    return decimal(ns, 6) + "ms";
}

runtime::Task<Result<ChatReply>> chat_completion(config::LlmConfig config, std::string key,
                                                 std::vector<ChatMessage> messages, EnvLookup env,
                                                 std::optional<std::chrono::milliseconds> total) {
    net::Request request;
    request.method = net::Method::Post;
    request.url = config.api_url;
    request.headers.add("Authorization", "Bearer " + key);
    request.body = net::JsonBody{chat_request_body(config.model, messages)};
    request.limits.inactivity = kReplyInactivity;
    if (total) request.limits.total = *total;
    const std::chrono::milliseconds whole = request.limits.total;

    // A client of its own: no connection outlives the request.
    net::ClientOptions options;
    options.env = std::move(env);
    net::HttpClient client(std::move(options));
    auto sending = client.send(std::move(request));
    Result<net::Response> response = co_await std::move(sending);
    if (!response) co_return std::unexpected(reach_error(response.error(), key, whole));
    if (response->status < 200 || response->status > 299) co_return std::unexpected(status_error(*response, key));

    auto reply = read_reply(response->body);
    if (!reply) {
        Error e("failed to parse LLM response");
        e.with_cause(mask_peer_text(reply.error().text(), {key}));
        co_return std::unexpected(std::move(e));
    }
    log::info(kChatClientLog, "llm: LLM returned {} chars", reply->text.size());
    co_return std::move(*reply);
}

runtime::Task<Result<ChatReply>> chat_with_timeout(config::LlmConfig config, std::vector<ChatMessage> messages,
                                                   std::chrono::nanoseconds limit, EnvLookup env) {
    auto key = llm_api_key(config, env);
    if (!key) co_return std::unexpected(std::move(key.error()));
    log::info(kChatClientLog, "llm: sending a chat request (model={})", config.model);

    const auto now = std::chrono::steady_clock::now();
    const bool bounded = limit < std::chrono::steady_clock::time_point::max() - now;
    // The transfer itself ends at the limit too, so no connection outlives it.
    std::optional<std::chrono::milliseconds> total;
    if (bounded && limit <= std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365))) {
        total = std::chrono::ceil<std::chrono::milliseconds>(limit);
    }
    auto request = chat_completion(std::move(config), std::move(*key), std::move(messages), std::move(env), total);
    if (!bounded) {
        Result<ChatReply> r = co_await std::move(request);
        co_return r;
    }
    auto raced = runtime::with_timeout(limit, std::move(request));
    Result<Result<ChatReply>> outcome = co_await std::move(raced);
    if (!outcome) {
        co_return std::unexpected(Error("the LLM did not answer within " + limit_text(limit), ErrorKind::Timeout));
    }
    co_return std::move(*outcome);
}

}  // namespace parlox::llm
