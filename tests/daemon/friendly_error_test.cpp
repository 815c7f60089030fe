/*
 * Checks the sentence friendly_transcription_error gives for an error, through one table of cases
 * run as a parameterised test. Rows build an Error from bare text, from a typed transcription
 * error passed through as_error, or from text with an HttpFailure attached as its detail, and some
 * wrap the result in an outer error. The table fixes which evidence wins when several are present:
 * a status on a cause counts, the bare text of a cause does not, and an error that matches no
 * known failure comes back in its own words.
 */
#include <gtest/gtest.h>

#include <string>

#include "daemon/dictation/friendly_error.hpp"
#include "net/http_client.hpp"
#include "transcription/retry.hpp"

namespace parlox::daemon {
namespace {

using transcription::as_error;

// These sentences are compared whole, so they must match the function to the letter, down to the
// missing full stop at the end. transcribe-recovery adds that stop itself before it says where the
// audio is kept.
constexpr const char* kInvalidKey = "Invalid API key. Check your config at ~/.config/parlox/config.toml";
constexpr const char* kRateLimited = "Rate limited. Wait a moment and try again";
constexpr const char* kUnreachable = "Cannot reach API. Check your internet connection";

// The inner error goes in with whatever detail it carries, so a row can hide a status under an
// outer text that points to another failure.
Error caused(std::string outer, Error inner) {
    Error e(std::move(outer));
    e.with_cause(std::move(inner));
    return e;
}

// A failure of our own HTTP client, worded as it words it.
Error http_failure(std::string text, net::FailureCategory category, bool certificate = false) {
    // The text is what the user may see; category and certificate travel only in the typed detail.
    // "curl's words" is in no expected sentence, so a row fails if the detail's text is shown in
    // place of the error's.
    Error e(std::move(text));
    e.with_detail(net::HttpFailure(category, net::IoKind::None, certificate, "curl's words"));
    return e;
}

// The name becomes the suffix of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct FriendlyCase {
    const char* name;
    Error error;
    std::string expected;
};

class FriendlyError : public ::testing::TestWithParam<FriendlyCase> {};

TEST_P(FriendlyError, Words) { EXPECT_EQ(friendly_transcription_error(GetParam().error), GetParam().expected); }

// Several rows carry two clues to pin the order. "OpenAI: rate limit reached; connection refused"
// must read as a rate limit, and a 401 beneath "dns error while retrying" as an invalid key, so
// status and limit come before the network. The realtime wait comes before even "invalid API key"
// in its own text. A Connect failure reads as unreachable when it is the outermost error, but not
// when a sentence wraps it or when the certificate flag is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, FriendlyError,
    ::testing::Values(
        FriendlyCase{"realtime_finish", Error("waiting for the final transcription completion: invalid API key"),
                     "Realtime transcription timed out waiting for the server to finish after stop"},
        FriendlyCase{"status_401", as_error(transcription::HttpStatusError(401, "Groq API error (401): nope")),
                     kInvalidKey},
        FriendlyCase{"status_401_on_a_cause",
                     caused("dns error while retrying", as_error(transcription::HttpStatusError(401, "denied"))),
                     kInvalidKey},
        FriendlyCase{"invalid_key_text", Error("LLM API: invalid API key; check [llm] api_key in config.toml"),
                     kInvalidKey},
        FriendlyCase{"status_429", as_error(transcription::RetryableHttpError(429, std::nullopt, "slow down")),
                     kRateLimited},
        FriendlyCase{"exhausted_429", as_error(transcription::RateLimitExhausted(429, "gave up after 300s")),
                     kRateLimited},
        FriendlyCase{"rate_limit_text", Error("OpenAI: rate limit reached; connection refused"), kRateLimited},
        FriendlyCase{"rate_limit_before_reach",
                     caused("connection refused", as_error(transcription::RetryableHttpError(429, std::nullopt, "x"))),
                     kRateLimited},
        FriendlyCase{"error_sending_request", Error("error sending request for url"), kUnreachable},
        FriendlyCase{"dns_error", Error("dns error: no such host"), kUnreachable},
        FriendlyCase{"connection_refused", Error("tcp connect: connection refused"), kUnreachable},
        FriendlyCase{"timed_out", Error("the request timed out"), kUnreachable},
        FriendlyCase{"connect_error", Error("ConnectError: reset"), kUnreachable},
        FriendlyCase{"client_connect_refused",
                     http_failure("could not connect to http://127.0.0.1:45233/transcribe", net::FailureCategory::Connect),
                     kUnreachable},
        FriendlyCase{"client_name_not_resolved",
                     http_failure("could not connect to http://parlox.invalid/transcribe", net::FailureCategory::Connect),
                     kUnreachable},
        // A sentence of its own over the transport failure is kept: the
        // language model's, a command's.
        FriendlyCase{"llm_own_sentence_kept",
                     caused("failed to reach the LLM API; check your internet connection",
                            http_failure("could not connect to http://127.0.0.1:9/v1/chat/completions",
                                         net::FailureCategory::Connect)),
                     "failed to reach the LLM API; check your internet connection"},
        FriendlyCase{"wrapped_transport_failure_kept",
                     caused("the sidecar failed", http_failure("could not connect to http://parlox.invalid/transcribe",
                                                               net::FailureCategory::Connect)),
                     "the sidecar failed"},
        FriendlyCase{"wrapped_network_wait_kept",
                     caused("the diarization sidecar could not be reached",
                            as_error(transcription::NetworkUnavailable("could not reach the transcription service"))),
                     "the diarization sidecar could not be reached"},
        FriendlyCase{"client_inactivity", http_failure("nothing arrived for 2 min", net::FailureCategory::Timeout),
                     kUnreachable},
        FriendlyCase{"retries_ran_out",
                     as_error(transcription::NetworkUnavailable(
                         "could not reach the transcription service after 110 s of retries: could not connect")),
                     kUnreachable},
        FriendlyCase{"client_certificate_own_text",
                     http_failure("the TLS certificate of https://x.test was not accepted",
                                  net::FailureCategory::Connect, true),
                     "the TLS certificate of https://x.test was not accepted"},
        FriendlyCase{"client_receive_own_text",
                     http_failure("failed to read the answer of http://x.test", net::FailureCategory::Receive),
                     "failed to read the answer of http://x.test"},
        FriendlyCase{"only_the_outer_text_counts", caused("upload failed", Error("dns error")), "upload failed"},
        FriendlyCase{"case_sensitive", Error("Connection Refused by peer"), "Connection Refused by peer"},
        FriendlyCase{"status_500_own_text",
                     as_error(transcription::RetryableHttpError(500, std::nullopt, "Groq API error (500): boom")),
                     "Groq API error (500): boom"},
        FriendlyCase{"status_403_own_text", as_error(transcription::HttpStatusError(403, "forbidden here")),
                     "forbidden here"},
        FriendlyCase{"config_prefix_kept", Error::config("no backend"), "configuration error: no backend"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlox::daemon
