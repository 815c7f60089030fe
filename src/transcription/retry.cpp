#include "transcription/retry.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/timer.hpp"
#include "util/duration.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kRetryLog = "parloxd::transcription";
constexpr Wait kMinServerWait = std::chrono::milliseconds(500);
constexpr Wait kDayWait = std::chrono::hours(24);

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A decimal floating-point number, the whole text ("1.5", "+3", "1e3", "inf").
std::optional<double> parse_float(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Durations from a count of units, saturating past what a Wait holds.
Wait saturating(double units, double unit_ns) {
    const double ns = units * unit_ns;
    if (ns >= static_cast<double>(std::numeric_limits<Wait::rep>::max())) return Wait::max();
    return Wait(static_cast<Wait::rep>(ns));
}

std::optional<Wait> add(Wait a, Wait b) {
    if (b.count() > std::numeric_limits<Wait::rep>::max() - a.count()) return std::nullopt;
    return a + b;
}

std::optional<Wait> within_budget(Wait wait, Wait waited, Wait budget) {
    const auto total = add(waited, wait);
    if (!total || *total > budget) return std::nullopt;
    return wait;
}

Wait floor_server_wait(Wait w) { return w <= kMinServerWait ? kMinServerWait : w; }

std::uint64_t whole_seconds(Wait w) { return static_cast<std::uint64_t>(w.count() / 1'000'000'000); }
std::uint64_t seconds_up(Wait w) {
    return static_cast<std::uint64_t>(w.count() / 1'000'000'000 + (w.count() % 1'000'000'000 != 0 ? 1 : 0));
}

bool rate_limited(std::uint16_t status) { return status == 429 || status == 503; }

}  // namespace

std::optional<Wait> parse_retry_after(const net::Headers& headers, std::chrono::system_clock::time_point now) {
    if (auto ms = headers.get("retry-after-ms"); ms && visible_ascii(*ms)) {
        if (auto v = parse_float(trim(*ms)); v && std::isfinite(*v) && *v >= 0) {
            // Whole milliseconds: the fraction of one is dropped.
            return saturating(std::floor(*v), 1e6);
        }
    }
    auto value = headers.get("retry-after");
    if (!value || !visible_ascii(*value)) return std::nullopt;
    const std::string_view text = trim(*value);
    if (auto v = parse_float(text)) {
        if (!std::isfinite(*v) || *v < 0) return std::nullopt;
        return std::min(saturating(*v, 1e9), kDayWait);
    }
    const std::string date(text);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    const auto at = std::chrono::system_clock::from_time_t(when);
    if (at <= now) return Wait::zero();
    return std::chrono::duration_cast<Wait>(at - now);
}

Error http_status_error(std::uint16_t status, std::optional<Wait> retry_after, std::string message) {
    const bool retryable = status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
                           (status >= 520 && status <= 524);
    if (retryable) return as_error(RetryableHttpError(status, retry_after, std::move(message)));
    return as_error(HttpStatusError(status, std::move(message)));
}

bool is_network_failure(const Error& error) {
    for (const Error* e = &error; e; e = e->cause()) {
        const auto* f = e->detail<net::HttpFailure>();
        if (!f || f->certificate) continue;
        switch (f->category) {
            case net::FailureCategory::Connect:
            case net::FailureCategory::Timeout:
            case net::FailureCategory::Send:
            case net::FailureCategory::Receive:
                return true;
            case net::FailureCategory::Decode:
                if (f->io != net::IoKind::None) return true;
                break;
            case net::FailureCategory::TooLarge:
            case net::FailureCategory::Cancelled:
                break;
        }
    }
    return false;
}

bool is_connect_failure(const Error& error) {
    for (const Error* e = &error; e; e = e->cause()) {
        const auto* f = e->detail<net::HttpFailure>();
        if (f && !f->certificate) return f->category == net::FailureCategory::Connect;
    }
    return false;
}

Error send_failure_error(Error http_error, std::string_view service) {
    const auto* f = http_error.find_detail<net::HttpFailure>();
    if (!f || f->category == net::FailureCategory::Connect) return http_error;
    const bool after_contact = f->category == net::FailureCategory::Timeout || f->category == net::FailureCategory::Send ||
                               f->category == net::FailureCategory::Receive ||
                               (f->category == net::FailureCategory::Decode && f->io != net::IoKind::None);
    if (!after_contact) return http_error;
    for (const Error* e = &http_error; e; e = e->cause()) {
        const auto* d = e->detail<net::HttpFailure>();
        const bool dropped = d && (d->io == net::IoKind::Reset || d->io == net::IoKind::BrokenPipe ||
                                   d->io == net::IoKind::UnexpectedEnd);
        if (dropped || e->text() == "connection closed before message completed") {
            // No causes kept: the loop must not take this for a network failure.
            return Error(std::string(service) +
                         " closed the connection while handling the request, so it likely crashed on this audio; "
                         "not sent again: " +
                         http_error.full_text());
        }
    }
    return http_error;
}

std::optional<Wait> retry_backoff_delay(std::uint32_t rate_limit_retries, std::optional<Wait> server_wait, Wait waited,
                                        Wait budget) {
    Wait wait = server_wait ? floor_server_wait(*server_wait)
                            : std::min<Wait>(std::chrono::seconds(std::int64_t{2} << std::min<std::uint32_t>(rate_limit_retries, 16)),
                                             std::chrono::seconds(60));
    return within_budget(wait, waited, budget);
}

std::optional<Wait> retry_schedule_delay(std::span<const Wait> delays, std::size_t index, std::optional<Wait> server_wait,
                                         Wait waited, Wait budget) {
    if (index >= delays.size()) return std::nullopt;
    return within_budget(server_wait ? floor_server_wait(*server_wait) : delays[index], waited, budget);
}

std::string retry_give_up_message(const RetryableHttpError& last, Wait waited, Wait budget) {
    if (last.retry_after) {
        const auto total = add(waited, *last.retry_after);
        if (!total || *total > budget) {
            // What ran out is said: the whole budget, what was left of it, or
            // nothing left at all; a wait within the budget is never called
            // more than it.
            std::string out = fmt::format("{} (HTTP {}); the server asked to wait {} s",
                                          rate_limited(last.status) ? "rate limited" : "server error", last.status,
                                          seconds_up(*last.retry_after));
            const Wait left = waited < budget ? budget - waited : Wait::zero();
            if (waited == Wait::zero()) {
                out += fmt::format(", more than the {} s budget", whole_seconds(budget));
            } else if (whole_seconds(left) == 0) {
                out += fmt::format(", but the {} s budget was used up after {} s of retries", whole_seconds(budget),
                                   whole_seconds(waited));
            } else {
                out += fmt::format(", more than the {} s left of the {} s budget after {} s of retries",
                                   whole_seconds(left), whole_seconds(budget), whole_seconds(waited));
            }
            return out + ": " + last.message;
        }
    }
    return fmt::format("the backend still answered HTTP {} after {} s of retries: {}", last.status, whole_seconds(waited),
                       last.message);
}

Sleeper timer_sleeper() {
    return [](Wait w) { return runtime::sleep_for(w); };
}

namespace detail {

runtime::Task<Status> retry_loop(std::function<runtime::Task<Status>()> attempt, Sleeper sleep, RetryPolicy policy) {
    std::uint32_t rate_limit_retries = 0;
    std::size_t server_error_retries = 0;
    std::size_t network_retries = 0;
    Wait waited = Wait::zero();
    for (;;) {
        auto run = attempt();
        Status outcome = co_await std::move(run);
        if (outcome) co_return outcome;
        Error error = std::move(outcome.error());
        std::optional<Wait> wait;
        std::size_t* counter = &network_retries;
        if (const auto* found = error.find_detail<RetryableHttpError>()) {
            const RetryableHttpError last = *found;
            if (rate_limited(last.status)) {
                wait = retry_backoff_delay(rate_limit_retries, last.retry_after, waited, policy.budget);
                counter = nullptr;
            } else {
                wait = retry_schedule_delay(policy.server_error_delays, server_error_retries, last.retry_after, waited,
                                            policy.budget);
                counter = &server_error_retries;
            }
            if (!wait) {
                co_return std::unexpected(
                    as_error(RateLimitExhausted(last.status, retry_give_up_message(last, waited, policy.budget))));
            }
            log::info(kRetryLog, "transcription got HTTP {}; retrying in {} s", last.status, seconds_text(*wait));
        } else if (is_network_failure(error)) {
            wait = retry_schedule_delay(policy.network_delays, network_retries, std::nullopt, waited, policy.budget);
            const std::string cause = error.innermost().text();
            // Only a service that could not be reached at all waits for the
            // network; one that took the request and then kept silent or
            // trickled past its limit did not answer.
            const bool unreached = is_connect_failure(error);
            if (!wait) {
                if (unreached) {
                    co_return std::unexpected(as_error(NetworkUnavailable(fmt::format(
                        "could not reach the transcription service after {} s of retries: {}", whole_seconds(waited), cause))));
                }
                co_return std::unexpected(as_error(ServiceNotAnswering(fmt::format(
                    "the transcription service did not answer after {} s of retries: {}", whole_seconds(waited), cause))));
            }
            log::info(kRetryLog, "transcription could not reach the service ({}); retrying in {} s", cause,
                      seconds_text(*wait));
        } else {
            co_return std::unexpected(std::move(error));
        }
        auto nap = sleep(*wait);
        co_await std::move(nap);
        waited += *wait;
        if (counter) ++*counter;
        else ++rate_limit_retries;
    }
}

}  // namespace detail

}  // namespace parlox::transcription
