/*
 * Exercises the retry policy for transcription uploads: which failures are tried again, how long
 * the waits are and how the final error reads. The loop tests hand retry_transcription an attempt
 * and a sleeper that records waits instead of sleeping. The 300 s budget is spent by the waits
 * requested, not by the clock, so minutes of retries run at once and can be compared exactly. The
 * remaining tests call the helpers directly: header parsing, delay computation, and the sorting of
 * statuses and network failures. The detail attached to an Error carries its class, and the final
 * error carries one that names the outcome.
 */
#include <gtest/gtest.h>

#include <deque>

#include "net/http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "transcription/retry.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace std::chrono_literals;
using net::FailureCategory;
using net::HttpFailure;
using net::IoKind;
using parlox::testing::LogCapture;
using parlox::testing::RawHttpServer;

namespace {

Wait secs(double s) { return std::chrono::duration_cast<Wait>(std::chrono::duration<double>(s)); }

// The cause goes into the error chain, where full_text finds it, and into the HttpFailure detail
// that carries the category.
Error http_failure(FailureCategory category, IoKind io = IoKind::None, bool certificate = false,
                   std::string cause = "Connection refused") {
    Error e("could not reach http://127.0.0.1:9/x");
    e.with_cause(cause);
    e.with_detail(HttpFailure(category, io, certificate, cause));
    return e;
}

// Adds an outer error without a detail of its own, so the class must be found further down the
// cause chain.
Error wrapped(Error inner) { return Error("transcribing chunk 3 failed").with_cause(std::move(inner)); }

// Attempts that fail as scripted, then succeed with 42; waits are recorded
// instead of slept.
struct Script {
    std::deque<Error> failures;
    int attempts = 0;
    std::vector<Wait> waits;

    runtime::Task<Result<int>> attempt() {
        // Counted before the outcome is known, so the attempt that succeeds is included.
        ++attempts;
        if (failures.empty()) co_return 42;
        Error e = std::move(failures.front());
        failures.pop_front();
        co_return std::unexpected(std::move(e));
    }
    // The sleeper keeps a pointer to this Script, so the Script must stay in place until the retry
    // loop has finished.
    Sleeper sleeper() {
        return [this](Wait w) -> runtime::Task<void> {
            waits.push_back(w);
            co_return;
        };
    }
    Result<int> run() {
        runtime::Runtime rt;
        return rt.block_on(retry_transcription([this] { return attempt(); }, sleeper()));
    }
};

// Cases use 20 copies, more than the loop consumes; running out would yield 42 and hide the
// give-up.
std::deque<Error> repeat(const Error& e, int n) { return std::deque<Error>(static_cast<std::size_t>(n), e); }

net::Headers retry_after(std::string value) { return net::Headers{{"Retry-After", std::move(value)}}; }

TEST(RetryLoop, GivesUpWithTheCauseInWords) {
    const Error limited = http_status_error(429, std::nullopt, "slow down");
    enum class Final { RateLimit, Network, NoAnswer };
    struct Case {
        const char* name;
        std::deque<Error> failures;
        std::vector<double> waits;
        Final kind;
        std::uint16_t status;
        std::string message;
    };
    std::vector<Case> cases;
    // Waits double from 2 s and stop growing at 60 s. The eight waits add up to 242 s, and another
    // 60 s would make 302 s, over the budget, so the ninth failure is final.
    cases.push_back({"429 without a wait", repeat(limited, 20), {2, 4, 8, 16, 32, 60, 60, 60}, Final::RateLimit, 429,
                     "the backend still answered HTTP 429 after 242 s of retries: slow down"});
    // Two waits of 120 s leave 60 s of the budget. A third does not fit and is not shortened to
    // what is left.
    cases.push_back({"429 asking for 120 s", repeat(http_status_error(429, 120s, "slow down"), 20), {120, 120}, Final::RateLimit, 429,
                     "rate limited (HTTP 429); the server asked to wait 120 s, more than the 60 s left of the 300 s "
                     "budget after 240 s of retries: slow down"});
    cases.push_back({"503 asking for 400 s", repeat(http_status_error(503, 400s, "busy"), 20), {}, Final::RateLimit, 503,
                     "rate limited (HTTP 503); the server asked to wait 400 s, more than the 300 s budget: busy"});
    // Server errors have their own schedule of three waits, so the fourth failure ends the loop
    // with most of the budget unspent.
    cases.push_back({"500 four times", repeat(http_status_error(500, std::nullopt, "oops"), 20), {5, 15, 30}, Final::RateLimit, 500,
                     "the backend still answered HTTP 500 after 50 s of retries: oops"});
    {
        std::deque<Error> f = repeat(http_status_error(502, std::nullopt, "bad gateway"), 20);
        // The 2 s asked for replace the first scheduled 5 s but still use up that slot, so 15 s
        // and 30 s follow: 47 s in all.
        f.front() = http_status_error(500, 2s, "oops");
        cases.push_back({"a server wait counts as a server-error retry", std::move(f), {2, 15, 30}, Final::RateLimit, 502,
                         "the backend still answered HTTP 502 after 47 s of retries: bad gateway"});
    }
    // One wait of 299.5 s leaves half a second. The message rounds the asked time up to 300 s and
    // the spent time down to 299 s; the rest rounds down to zero, hence the words used up.
    cases.push_back({"a server error asking for more than is left", repeat(http_status_error(504, 299'500ms, "gw"), 20),
                     {299.5}, Final::RateLimit, 504,
                     "server error (HTTP 504); the server asked to wait 300 s, but the 300 s budget was used up after "
                     "299 s of retries: gw"});
    cases.push_back({"five network failures", repeat(wrapped(http_failure(FailureCategory::Connect)), 20), {5, 15, 30, 60},
                     Final::Network, 0, "could not reach the transcription service after 110 s of retries: Connection refused"});
    // A server that takes the request and then hangs or trickles is retried
    // like an unreachable one, but it did not answer: no network wait.
    const Error timed_out = wrapped(http_failure(FailureCategory::Timeout, IoKind::None, false,
                                                 "no complete answer within 2m0s"));
    cases.push_back({"five time-outs", repeat(timed_out, 20), {5, 15, 30, 60}, Final::NoAnswer, 0,
                     "the transcription service did not answer after 110 s of retries: no complete answer within 2m0s"});
    {
        // Connection failures and time-outs share one count and one schedule. The last failure
        // alone decides the final wording and detail, as this case and its mirror image below
        // show.
        std::deque<Error> f = repeat(wrapped(http_failure(FailureCategory::Connect)), 20);
        f.front() = timed_out;
        cases.push_back({"a hang, then nothing listens", std::move(f), {5, 15, 30, 60}, Final::Network, 0,
                         "could not reach the transcription service after 110 s of retries: Connection refused"});
    }
    {
        std::deque<Error> f = repeat(timed_out, 20);
        f.front() = wrapped(http_failure(FailureCategory::Connect));
        cases.push_back({"nothing listens, then a hang", std::move(f), {5, 15, 30, 60}, Final::NoAnswer, 0,
                         "the transcription service did not answer after 110 s of retries: no complete answer within 2m0s"});
    }
    cases.push_back({"a reset answer", repeat(http_failure(FailureCategory::Receive, IoKind::Reset, false, "reset"), 20),
                     {5, 15, 30, 60}, Final::NoAnswer, 0,
                     "the transcription service did not answer after 110 s of retries: reset"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s{std::move(c.failures)};
        auto r = s.run();
        ASSERT_FALSE(r);
        std::vector<Wait> expected;
        for (double w : c.waits) expected.push_back(secs(w));
        EXPECT_EQ(s.waits, expected);
        // No wait follows the last failure, so there is one attempt more than there are waits.
        EXPECT_EQ(s.attempts, static_cast<int>(c.waits.size()) + 1);
        EXPECT_EQ(r.error().full_text(), c.message);
        EXPECT_EQ(r.error().detail<NetworkUnavailable>() != nullptr, c.kind == Final::Network);
        EXPECT_EQ(r.error().detail<ServiceNotAnswering>() != nullptr, c.kind == Final::NoAnswer);
        if (c.kind == Final::RateLimit) {
            const auto* d = r.error().detail<RateLimitExhausted>();
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->status, c.status);
            EXPECT_EQ(d->message, c.message);
        }
    }
}

TEST(RetryLoop, ErrorsNotWorthRetryingEndAtOnceUnchanged) {
    // Some of these look retryable but are not: the 404 stays final although the server named a
    // wait, 501 is outside the retryable server errors, and a certificate problem is final
    // although its category is Connect, since another try would meet the same certificate.
    const std::vector<Error> errors = {
        http_status_error(401, std::nullopt, "invalid API key"),
        http_status_error(404, 5s, "no such model"),
        http_status_error(501, std::nullopt, "not implemented"),
        as_error(BadRequest("the audio is not WAV")),
        Error("failed to parse the answer").with_cause("expected value at line 1"),
        wrapped(http_failure(FailureCategory::Connect, IoKind::None, /*certificate=*/true, "unable to get local issuer")),
        http_failure(FailureCategory::TooLarge),
        http_failure(FailureCategory::Cancelled),
        http_failure(FailureCategory::Decode),
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.full_text());
        // With a single scripted failure, a second attempt would succeed with 42, so a wrong retry
        // shows up as a missing error.
        Script s{{e}};
        auto r = s.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(s.attempts, 1);
        EXPECT_TRUE(s.waits.empty());
        EXPECT_EQ(r.error().full_text(), e.full_text());
    }
}

TEST(RetryLoop, ClassesKeepTheirOwnCountsAndShareTheBudget) {
    LogCapture logs("info");
    // Three classes alternate. The time-out takes 5 s, the first 429 takes 2 s, and the 500 starts
    // its own schedule at 5 s. The second 429 asks for 0 s and is raised to the 0.5 s floor. The
    // reset is the second network failure and so takes 15 s; one shared count would give other
    // waits.
    Script s{{http_failure(FailureCategory::Timeout, IoKind::None, false, "Operation timed out"),
              http_status_error(429, std::nullopt, "slow"), http_status_error(500, std::nullopt, "oops"),
              http_status_error(429, 0s, "slow"), wrapped(http_failure(FailureCategory::Receive, IoKind::Reset))}};
    auto r = s.run();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(s.waits, (std::vector<Wait>{5s, 2s, 5s, 500ms, 15s}));
    EXPECT_TRUE(logs.contains("transcription could not reach the service (Operation timed out); retrying in 5 s"))
        << logs.joined_messages();
    EXPECT_TRUE(logs.contains("transcription got HTTP 429; retrying in 2 s"));
    EXPECT_TRUE(logs.contains("transcription got HTTP 429; retrying in 0.5 s"));
    EXPECT_TRUE(logs.contains("transcription got HTTP 500; retrying in 5 s"));
}

TEST(RetryLoop, AgainstRealPeers) {
    runtime::Runtime rt;
    net::HttpClient client;
    struct Peer {
        std::vector<Wait> waits;
        int attempts = 0;
    };
    // One upload to the sidecar, its failures read as the sidecar back end reads them.
    auto run = [&](const std::string& url, Peer& peer) {
        auto attempt = [&client, &peer, url]() -> runtime::Task<Result<int>> {
            ++peer.attempts;
            // At 4 MiB the upload is far larger than the 4096 bytes after which the crashing
            // server below resets, so the connection breaks while the request is being sent.
            auto sending = client.send(net::testing::post_bytes(url, 4 << 20));
            auto answer = co_await std::move(sending);
            if (!answer) co_return std::unexpected(send_failure_error(std::move(answer.error()), "the ASR sidecar"));
            co_return answer->status;
        };
        Sleeper sleep = [&peer](Wait w) -> runtime::Task<void> {
            peer.waits.push_back(w);
            co_return;
        };
        return rt.block_on(retry_transcription(attempt, sleep));
    };

    Peer refused;
    auto r = run("http://127.0.0.1:" + std::to_string(net::testing::closed_port()) + "/transcribe", refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(refused.attempts, 5);
    EXPECT_EQ(refused.waits, (std::vector<Wait>{5s, 15s, 30s, 60s}));
    ASSERT_NE(r.error().detail<NetworkUnavailable>(), nullptr) << r.error().full_text();
    EXPECT_TRUE(r.error().text().starts_with("could not reach the transcription service after 110 s of retries: "));

    // A refused connection is retried, but a peer that drops the connection during the request is
    // not: the same audio would likely crash it again. send_failure_error makes that difference,
    // and it folds the cause into the text, so no separate cause remains.
    RawHttpServer crashing({.mode = RawHttpServer::Mode::ResetAfter, .reset_after = 4096});
    Peer reset;
    r = run(crashing.url("/transcribe"), reset);
    ASSERT_FALSE(r);
    EXPECT_EQ(reset.attempts, 1);
    EXPECT_TRUE(reset.waits.empty());
    EXPECT_TRUE(r.error().text().starts_with(
        "the ASR sidecar closed the connection while handling the request, so it likely crashed on this audio; not sent "
        "again: failed to send the request to " +
        crashing.url("/transcribe") + ": "))
        << r.error().full_text();
    EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(ParseRetryAfter, MillisecondsSecondsAndDates) {
    // Wed, 21 Oct 2015 07:28:00 GMT
    const auto now = std::chrono::system_clock::from_time_t(1'445'412'480) - 10s;
    struct Case {
        net::Headers headers;
        std::optional<Wait> wait;
    };
    // Nullopt means no usable header, while zero is a valid wait, also for a date already past.
    // Negative, non-finite and malformed values are refused, and seconds are capped at one day.
    // The millisecond header drops fractions, so 1500.9 gives 1500 ms, and a huge value saturates
    // at Wait::max(). If it is unusable, retry-after is read instead: -5 ms with 4 gives 4 s.
    // Header names match in any case.
    const std::vector<Case> cases = {
        {retry_after("3"), 3s},
        {retry_after(" 2.5 "), 2500ms},
        {retry_after("0"), Wait::zero()},
        {retry_after("-1"), std::nullopt},
        {retry_after("inf"), std::nullopt},
        {retry_after("nan"), std::nullopt},
        {retry_after("999999"), 86'400s},
        {retry_after("3\x01"), std::nullopt},
        {retry_after("soon"), std::nullopt},
        {retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 10s},
        {retry_after("Wed, 21 Oct 2015 07:27:00 GMT"), Wait::zero()},
        {net::Headers{{"retry-after-ms", "1500.9"}}, 1500ms},
        {net::Headers{{"Retry-After-Ms", "0"}}, Wait::zero()},
        {net::Headers{{"retry-after-ms", "abc"}, {"retry-after", "3"}}, 3s},
        {net::Headers{{"retry-after-ms", "-5"}, {"retry-after", "4"}}, 4s},
        {net::Headers{{"retry-after-ms", "1e300"}}, Wait::max()},
        {net::Headers{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // back() on an empty list is undefined, so the case without headers gets an empty label.
        SCOPED_TRACE(c.headers.fields().empty() ? "" : c.headers.fields().back().second);
        EXPECT_EQ(parse_retry_after(c.headers, now), c.wait);
    }
}

TEST(RetryDelays, FloorBackoffAndBudget) {
    const Wait budget = 300s;
    // A wait named by the server replaces the computed one but is raised to at least 500 ms.
    EXPECT_EQ(retry_backoff_delay(0, Wait::zero(), Wait::zero(), budget), 500ms);
    EXPECT_EQ(retry_backoff_delay(0, 200ms, Wait::zero(), budget), 500ms);
    EXPECT_EQ(retry_backoff_delay(0, 700ms, Wait::zero(), budget), 700ms);
    // The delay is 2 s doubled once per earlier retry: 2 * 2^4 = 32 s. The next would be 64 s and
    // is capped at 60 s, and the huge count must reach that cap without overflowing.
    EXPECT_EQ(retry_backoff_delay(4, std::nullopt, Wait::zero(), budget), 32s);
    EXPECT_EQ(retry_backoff_delay(5, std::nullopt, Wait::zero(), budget), 60s);
    EXPECT_EQ(retry_backoff_delay(4'000'000'000u, std::nullopt, Wait::zero(), budget), 60s);
    // 298 s waited plus 2 s just fits into 300 s; from 299 s the sum is 301 s and there is no
    // delay.
    EXPECT_EQ(retry_backoff_delay(0, std::nullopt, 298s, budget), 2s) << "equal to the budget is allowed";
    EXPECT_EQ(retry_backoff_delay(0, std::nullopt, 299s, budget), std::nullopt);
    EXPECT_EQ(retry_backoff_delay(0, Wait::max(), 1s, budget), std::nullopt) << "an overflowing sum";

    const std::vector<Wait> delays = {5s, 15s};
    EXPECT_EQ(retry_schedule_delay(delays, 1, std::nullopt, Wait::zero(), budget), 15s);
    EXPECT_EQ(retry_schedule_delay(delays, 0, 100ms, Wait::zero(), budget), 500ms);
    // Index 2 is past the end of the schedule, so even a wait named by the server buys no further
    // retry.
    EXPECT_EQ(retry_schedule_delay(delays, 2, 1s, Wait::zero(), budget), std::nullopt);
    EXPECT_EQ(retry_schedule_delay(delays, 0, std::nullopt, 296s, budget), std::nullopt);

    // The expected number rounds Wait::max() up to whole seconds by dividing first and then adding
    // one, since adding to the maximum itself would overflow.
    const RetryableHttpError huge(503, Wait::max(), "busy");
    EXPECT_EQ(retry_give_up_message(huge, 7s, budget),
              "rate limited (HTTP 503); the server asked to wait " + std::to_string(Wait::max().count() / 1'000'000'000 + 1) +
                  " s, more than the 293 s left of the 300 s budget after 7 s of retries: busy");
    // The case that read "asked to wait 1 s, more than the 300 s budget".
    struct Left {
        Wait asked, waited;
        const char* says;
    };
    // Asked times round up and spent times round down. In the third row 299.5 s are spent and the
    // 0.5 s left round to zero, so the text says used up. With nothing waited yet, the whole
    // budget is named and no remainder.
    const Left lefts[] = {
        {1s, 300s, "the server asked to wait 1 s, but the 300 s budget was used up after 300 s of retries"},
        {1500ms, 299s, "the server asked to wait 2 s, more than the 1 s left of the 300 s budget after 299 s of retries"},
        {2s, 299'500ms, "the server asked to wait 2 s, but the 300 s budget was used up after 299 s of retries"},
        {301s, 0s, "the server asked to wait 301 s, more than the 300 s budget"},
    };
    for (const Left& l : lefts) {
        EXPECT_EQ(retry_give_up_message(RetryableHttpError(500, l.asked, "x"), l.waited, budget),
                  std::string("server error (HTTP 500); ") + l.says + ": x");
    }
}

TEST(HttpStatusError, RetryableStatuses) {
    // 501, 505, 519 and 525 in the second list sit next to the accepted statuses, so a plain range
    // check such as all of 5xx would fail. For the refused ones the 3 s are not kept as a retry
    // wait.
    for (std::uint16_t status : {429, 500, 502, 503, 504, 520, 521, 522, 523, 524}) {
        Error e = http_status_error(status, 3s, "m");
        const auto* d = e.detail<RetryableHttpError>();
        ASSERT_NE(d, nullptr) << status;
        EXPECT_EQ(d->status, status);
        EXPECT_EQ(d->retry_after, std::optional<Wait>(3s));
        EXPECT_EQ(e.full_text(), "m");
    }
    for (std::uint16_t status : {400, 401, 404, 422, 501, 505, 519, 525}) {
        Error e = http_status_error(status, 3s, "m");
        EXPECT_EQ(e.detail<RetryableHttpError>(), nullptr) << status;
        ASSERT_NE(e.detail<HttpStatusError>(), nullptr) << status;
        EXPECT_EQ(e.detail<HttpStatusError>()->status, status);
        EXPECT_EQ(e.full_text(), "m");
    }
}

TEST(NetworkFailures, WhatCountsAndWhatASendFailureBecomes) {
    const std::string closed = "the ASR sidecar closed the connection while handling the request";
    struct Case {
        const char* name;
        Error error;
        bool network;
        bool becomes_closed;  // send_failure_error names the dropped connection
    };
    // Connect, Timeout, Send and Receive failures count as network trouble, Decode only with an
    // I/O kind, and a certificate problem rules it out. A dropped connection is recognized by a
    // Reset, BrokenPipe or UnexpectedEnd kind, or by curl's wording when there is no kind. A
    // refused connection and a time-out are not drops and keep their error.
    const std::vector<Case> cases = {
        {"refused", http_failure(FailureCategory::Connect), true, false},
        {"refused, wrapped", wrapped(http_failure(FailureCategory::Connect)), true, false},
        {"time-out", http_failure(FailureCategory::Timeout), true, false},
        {"reset while sending", http_failure(FailureCategory::Send, IoKind::Reset), true, true},
        {"broken pipe", http_failure(FailureCategory::Send, IoKind::BrokenPipe), true, true},
        {"no answer", http_failure(FailureCategory::Receive, IoKind::UnexpectedEnd), true, true},
        {"curl's words for it", http_failure(FailureCategory::Receive, IoKind::None, false,
                                             "connection closed before message completed"),
         true, true},
        {"receive, no I/O kind", http_failure(FailureCategory::Receive), true, false},
        {"decode with I/O", http_failure(FailureCategory::Decode, IoKind::UnexpectedEnd), true, true},
        {"decode without I/O", http_failure(FailureCategory::Decode), false, false},
        {"certificate", http_failure(FailureCategory::Connect, IoKind::None, true), false, false},
        {"too large", http_failure(FailureCategory::TooLarge), false, false},
        {"cancelled", http_failure(FailureCategory::Cancelled), false, false},
        {"a status", http_status_error(503, std::nullopt, "busy"), false, false},
        {"plain", Error("something else"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_network_failure(c.error), c.network);
        Error after = send_failure_error(c.error, "the ASR sidecar");
        if (c.becomes_closed) {
            EXPECT_EQ(after.full_text(), closed + ", so it likely crashed on this audio; not sent again: " + c.error.full_text());
            // The renamed error no longer counts as a network failure, which is what stops the
            // retry loop after one attempt. Other errors must come back with their text and class
            // unchanged.
            EXPECT_FALSE(is_network_failure(after));
        } else {
            EXPECT_EQ(after.full_text(), c.error.full_text());
            EXPECT_EQ(is_network_failure(after), c.network);
        }
    }
}

}  // namespace
