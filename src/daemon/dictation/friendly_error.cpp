#include "daemon/dictation/friendly_error.hpp"

#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http_client.hpp"
#include "transcription/retry.hpp"

namespace parlox::daemon {

namespace {

// The HTTP status a link of the chain carries, if any.
std::optional<std::uint16_t> status_of(const Error& e) {
    if (const auto* d = e.detail<transcription::HttpStatusError>()) return d->status;
    if (const auto* d = e.detail<transcription::RetryableHttpError>()) return d->status;
    if (const auto* d = e.detail<transcription::RateLimitExhausted>()) return d->status;
    return std::nullopt;
}

bool has_status(const Error& error, std::uint16_t status) {
    for (const Error* e = &error; e; e = e->cause()) {
        if (status_of(*e) == status) return true;
    }
    return false;
}

// Our own HTTP client words these failures its own way ("could not connect
// to ..."), so its typed kind counts beside the phrases of other peers. Only
// the outermost link counts, as for the phrases: an error that wraps a
// transport failure in a sentence of its own (the language model's "failed to
// reach the LLM API; ...") keeps that sentence. A certificate that does not
// verify is not a matter of the connection: its own text says more.
bool service_unreachable(const Error& error) {
    if (error.detail<transcription::NetworkUnavailable>()) return true;
    const auto* f = error.detail<net::HttpFailure>();
    if (!f || f->certificate) return false;
    return f->category == net::FailureCategory::Connect || f->category == net::FailureCategory::Timeout;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string friendly_transcription_error(const Error& error) {
    std::string text = error.text();
    if (contains_any(text, {"final transcription completion"})) {
        return "Realtime transcription timed out waiting for the server to finish after stop";
    }
    if (has_status(error, 401) || contains_any(text, {"invalid API key"})) {
        return "Invalid API key. Check your config at ~/.config/parlox/config.toml";
    }
    if (has_status(error, 429) || contains_any(text, {"rate limit"})) return "Rate limited. Wait a moment and try again";
    if (service_unreachable(error) ||
        contains_any(text, {"error sending request", "dns error", "connection refused", "timed out", "ConnectError"})) {
        return "Cannot reach API. Check your internet connection";
    }
    return text;
}

}  // namespace parlox::daemon
