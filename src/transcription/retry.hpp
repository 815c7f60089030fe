#pragma once

// How the HTTP back ends report a failed answer, and the one retry loop that
// waits on rate limits, server errors and unreachable services within a
// budget of waiting time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

using Wait = std::chrono::nanoseconds;

// The error values; each is the detail of an Error that shows its message
// alone (make them with as_error), and callers find them along the causes.
struct RetryableHttpError : ErrorDetail {
    std::uint16_t status = 0;
    std::optional<Wait> retry_after;  // what the server asked for
    std::string message;
    RetryableHttpError(std::uint16_t s, std::optional<Wait> w, std::string m)
        : status(s), retry_after(w), message(std::move(m)) {}
};
struct HttpStatusError : ErrorDetail {
    std::uint16_t status = 0;
    std::string message;
    HttpStatusError(std::uint16_t s, std::string m) : status(s), message(std::move(m)) {}
};
struct BadRequest : ErrorDetail {
    std::string message;
    explicit BadRequest(std::string m) : message(std::move(m)) {}
};
struct RateLimitExhausted : ErrorDetail {
    std::uint16_t status = 0;
    std::string message;
    RateLimitExhausted(std::uint16_t s, std::string m) : status(s), message(std::move(m)) {}
};
struct NetworkUnavailable : ErrorDetail {
    std::string message;
    explicit NetworkUnavailable(std::string m) : message(std::move(m)) {}
};
// The retries ran out on a service that was reached but did not answer in
// time (or dropped the exchange): unlike NetworkUnavailable, waiting for the
// network will not mend it.
struct ServiceNotAnswering : ErrorDetail {
    std::string message;
    explicit ServiceNotAnswering(std::string m) : message(std::move(m)) {}
};

template <typename D>
Error as_error(D detail) {
    Error e(detail.message);
    e.with_detail(std::move(detail));
    return e;
}

struct RetryPolicy {
    Wait budget = std::chrono::seconds(300);
    std::vector<Wait> server_error_delays{std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30)};
    std::vector<Wait> network_delays{std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
                                     std::chrono::seconds(60)};
};

// The wait an answer asks for: "retry-after-ms", else "retry-after" as
// seconds (at most a day) or as an HTTP date (a past one is zero).
std::optional<Wait> parse_retry_after(const net::Headers& headers,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// 429, 500, 502, 503, 504 and 520 to 524 are worth another try.
Error http_status_error(std::uint16_t status, std::optional<Wait> retry_after, std::string message);

// A connection, time-out, sending or reading failure of the HTTP client (a
// decoding one only with an I/O kind). Certificates that do not verify,
// oversized answers and cancelled transfers are not.
bool is_network_failure(const Error& error);
// A network failure in which no connection was made (the name did not
// resolve, nothing listened, the route is down): the network is missing.
bool is_connect_failure(const Error& error);

// A failure after the request reached `service` ("the ASR sidecar"): when the
// peer dropped the connection, it most likely crashed on the audio, and the
// error says so and is no longer a network failure.
Error send_failure_error(Error http_error, std::string_view service);

std::optional<Wait> retry_backoff_delay(std::uint32_t rate_limit_retries, std::optional<Wait> server_wait, Wait waited,
                                        Wait budget);
std::optional<Wait> retry_schedule_delay(std::span<const Wait> delays, std::size_t index, std::optional<Wait> server_wait,
                                         Wait waited, Wait budget);
std::string retry_give_up_message(const RetryableHttpError& last, Wait waited, Wait budget);

// Waits between attempts: the runtime's timer, or a test's virtual clock.
using Sleeper = std::function<runtime::Task<void>(Wait)>;
Sleeper timer_sleeper();

namespace detail {

runtime::Task<Status> retry_loop(std::function<runtime::Task<Status>()> attempt, Sleeper sleep, RetryPolicy policy);

template <typename T, typename Attempt>
runtime::Task<Status> attempt_into(Attempt* attempt, std::optional<T>* out) {
    auto run = (*attempt)();
    Result<T> r = co_await std::move(run);
    if (!r) co_return std::unexpected(std::move(r.error()));
    *out = std::move(*r);
    co_return Status{};
}

}  // namespace detail

// Runs `attempt` (a callable giving runtime::Task<Result<T>>) until it
// succeeds, fails in a way not worth retrying, or the waits run out; then
// RateLimitExhausted, NetworkUnavailable (the last attempt made no
// connection) or ServiceNotAnswering (it did, and got no whole answer) says
// why.
template <typename Attempt, typename R = typename std::invoke_result_t<Attempt&>::value_type>
runtime::Task<R> retry_transcription(Attempt attempt, Sleeper sleep = timer_sleeper(), RetryPolicy policy = {}) {
    using T = typename R::value_type;
    std::optional<T> value;
    std::function<runtime::Task<Status>()> once = [a = &attempt, v = &value] { return detail::attempt_into<T>(a, v); };
    auto loop = detail::retry_loop(std::move(once), std::move(sleep), std::move(policy));
    Status done = co_await std::move(loop);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*value);
}

}  // namespace parlox::transcription
