#pragma once

// The one HTTP(S) client of the daemon and the command line. Every transfer
// of a client runs on one libcurl multi handle driven by one thread of its
// own, so awaiting a transfer holds neither the loop nor a pool thread.
// Peers and host names are always verified; redirects are followed only
// when a request asks for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::net {

enum class Method { Get, Post, Put, Patch, Delete };

// A request whose caller names no total limit of its own.
inline constexpr std::chrono::milliseconds kDefaultTotalLimit{600'000};

// Header fields in order; names compare without regard to ASCII case.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

    void add(std::string name, std::string value);
    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// One part of a multipart/form-data body; parts go out in the order given.
struct Part {
    std::string name;
    std::vector<std::uint8_t> data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;

    static Part text(std::string name, std::string_view value);
    static Part file(std::string name, std::vector<std::uint8_t> data, std::string file_name, std::string content_type);
};

struct BytesBody {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};
struct JsonBody {
    std::string text;  // sent as application/json
};
struct MultipartBody {
    std::vector<Part> parts;
};
using Body = std::variant<std::monostate, BytesBody, JsonBody, MultipartBody>;

struct Limits {
    std::chrono::milliseconds connect{10'000};
    // No byte sent or received for this long ends the transfer.
    std::chrono::milliseconds inactivity{120'000};
    // The whole exchange, from the start to the last byte of the answer (a
    // stream's body included), ends the transfer past this: a peer that
    // trickles its answer is no better than one that never answers.
    std::chrono::milliseconds total{kDefaultTotalLimit};
};

// Query pairs in order; a key may repeat.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Method method = Method::Get;
    std::string url;
    // Written after the URL's own query, if it has one, with form_encode.
    QueryPairs query;
    Headers headers;
    Body body;
    Limits limits;
    // Follow up to kMaxRedirects redirects (one more fails the transfer),
    // never from https to http, every hop verified as the first. Off: a 3xx
    // is the answer.
    bool follow_redirects = false;
};

inline constexpr int kMaxRedirects = 5;

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
};

// What send() keeps of a body at most.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

// How a transfer failed, for callers that decide on retries.
enum class FailureCategory {
    Connect,  // no connection made, TLS handshake included
    Timeout,  // the inactivity or the total limit passed
    Send,     // while the request was going out
    Receive,  // while waiting for or reading the answer
    Decode,   // an answer that is not HTTP as it should be
    TooLarge,
    Cancelled,
};

enum class IoKind { None, Reset, BrokenPipe, UnexpectedEnd };

// Found along the cause chain of every transfer failure.
struct HttpFailure : ErrorDetail {
    FailureCategory category = FailureCategory::Connect;
    IoKind io = IoKind::None;
    // The peer's certificate did not verify (unknown issuer, wrong host,
    // expired): waiting will not mend it.
    bool certificate = false;
    std::string curl_text;  // libcurl's own words, with secrets removed

    HttpFailure() = default;
    HttpFailure(FailureCategory c, IoKind k, bool cert, std::string text)
        : category(c), io(k), certificate(cert), curl_text(std::move(text)) {}
};

class HttpClient;

// The answer of open(): status and headers at once, the body as it comes.
// Dropping it ends the transfer and closes its connection.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    std::uint16_t status() const { return status_; }
    const Headers& headers() const { return headers_; }

    // The next piece of the body, none at its end. Pieces not taken hold the
    // transfer back (it pauses) rather than pile up. On the loop; cancellable.
    runtime::Task<Result<std::optional<std::string>>> next_chunk();

private:
    friend class HttpClient;
    struct State;
    explicit ResponseStream(std::shared_ptr<State> state, std::uint16_t status, Headers headers);

    std::shared_ptr<State> state_;
    std::uint16_t status_ = 0;
    Headers headers_;
};

struct ClientOptions {
    // Where proxy variables are read.
    EnvLookup env = process_env_lookup();
    // A CA bundle to trust instead of the system's: for tests only.
    std::optional<std::filesystem::path> ca_file;
};

class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    // Ends every transfer still running (as Cancelled) and joins the thread.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The whole answer, any status; a body over kMaxBodyBytes is a TooLarge
    // failure. Cancelling the awaiting task ends the transfer at once.
    runtime::Task<Result<Response>> send(Request request);
    // Status and headers; the body through next_chunk().
    runtime::Task<Result<ResponseStream>> open(Request request);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The proxy a request to `url` goes through, from the usual variables
// (http_proxy for http, https_proxy or HTTPS_PROXY for https, then all_proxy
// or ALL_PROXY; no_proxy or NO_PROXY exempts hosts). Loopback hosts never use
// one.
std::optional<std::string> proxy_for(std::string_view url, const EnvLookup& env);

// HTML form encoding: "key=value" joined by "&"; a space is "+" and every
// byte but ASCII letters, digits, "*", "-", "." and "_" is %XX (upper case).
std::string form_encode(const QueryPairs& pairs);

// The URL as messages show it: no credentials, query or fragment.
std::string display_url(std::string_view url);

}  // namespace parlox::net
