#pragma once

// Internal to net: one transfer as the curl thread drives it, and what the
// awaiting side receives from it.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace parlox::net::detail {

using Clock = std::chrono::steady_clock;

// A streamed transfer pauses once the reader leaves this much unread, and
// goes on when it is down to the low mark.
inline constexpr std::size_t kStreamHighWater = std::size_t{1} << 20;
inline constexpr std::size_t kStreamLowWater = std::size_t{256} << 10;

struct StreamHead {
    std::uint16_t status = 0;
    Headers headers;
};
struct StreamEnd {
    Status outcome;
};
using StreamEvent = std::variant<StreamHead, std::string, StreamEnd>;

// Read position of one body buffer handed to libcurl without a copy.
struct Cursor {
    const std::vector<std::uint8_t>* data = nullptr;
    std::size_t pos = 0;
};

struct Transfer {
    Transfer() = default;
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Set on the loop before the curl thread sees the transfer.
    Request request;
    bool streamed = false;
    std::string shown_url;              // for messages
    std::vector<std::string> secrets;   // never in a message
    std::optional<std::string> proxy;
    std::optional<std::string> ca_file;
    runtime::OneShotSender<Result<Response>> done;  // send()
    runtime::Sender<StreamEvent> events;            // open()

    // Curl thread only.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::vector<Cursor> cursors;
    char error_text[CURL_ERROR_SIZE] = {};
    std::uint16_t status = 0;
    Headers headers;
    bool response_started = false;  // a status line came in
    bool head_complete = false;     // the final header block ended
    std::string body;
    bool too_large = false;
    bool reader_gone = false;
    Clock::time_point started{};
    Clock::time_point last_activity{};
    curl_off_t seen_up = 0;
    curl_off_t seen_down = 0;
    bool paused = false;  // by the write callback

    // Shared between the curl thread and the reader of a stream.
    std::atomic<std::size_t> unread{0};
    std::atomic<bool> wants_resume{false};
};

const char* method_name(Method m);

// Builds the easy handle; an error is a request libcurl refuses.
Status setup_easy(Transfer& t, CURLSH* share);

// The failure a finished transfer reports for `code` (not CURLE_OK).
Error transfer_failure(const Transfer& t, CURLcode code);
// The inactivity limit passed.
Error inactivity_failure(const Transfer& t);
// The total limit passed.
Error total_limit_failure(const Transfer& t);
// The client ended before the transfer did.
Error cancelled_failure(const Transfer& t);

// libcurl's text without any of the transfer's secrets.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace parlox::net::detail
