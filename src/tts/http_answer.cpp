/*
 * Carries a speech request from its JSON body to a stream of audio chunks. post_speech_request
 * opens the transfer and returns once a 2xx answer's headers are in; its caller then gives that
 * response to read_tts_audio or pass_through_audio. Both wrap it in HttpAudioStream, which pulls
 * the body chunk by chunk through an AnswerFraming. Failures travel as error results, before the
 * stream exists or from its next_chunk.
 */
#include "tts/http_answer.hpp"

#include <fmt/format.h>

#include "runtime/timeout.hpp"
#include "util/text_mask.hpp"

namespace parlox::tts {
namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Gathers the body of a refused request. A read failure gives an empty string, dropping the pieces
// already read. The size is tested before each read, so the last piece may overshoot the limit and
// is cut afterwards.
runtime::Task<std::string> read_error_body(net::ResponseStream& response) {
    std::string body;
    while (body.size() < kErrorBodyLimit) {
        auto read = response.next_chunk();
        auto piece = co_await std::move(read);
        if (!piece) co_return std::string();
        if (!*piece) break;
        body += **piece;
    }
    if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
    co_return body;
}

class HttpAudioStream final : public TtsAudioStream {
public:
    HttpAudioStream(std::shared_ptr<net::HttpClient> client, net::ResponseStream response, std::string label,
                    std::optional<PcmFormat> pcm)
        : client_(std::move(client)), response_(std::move(response)), label_(std::move(label)), framing_(pcm) {}

    runtime::Task<Result<std::optional<std::string>>> next_chunk() override {
        for (;;) {
            auto read = response_.next_chunk();
            auto piece = co_await std::move(read);
            if (!piece) co_return fail(label_ + " read body failed: " + piece.error().full_text());
            if (!*piece) co_return framing_.end();
            // The framing may have nothing to hand out for a piece. The loop then reads the next
            // one, so the caller isn't given an empty optional in mid-body.
            if (auto out = framing_.chunk(std::move(**piece))) co_return std::move(out);
        }
    }

private:
    // Declared first: the transfer ends before its client goes.
    std::shared_ptr<net::HttpClient> client_;
    net::ResponseStream response_;
    std::string label_;
    AnswerFraming framing_;
};

}  // namespace

std::shared_ptr<net::HttpClient> make_speech_client(const TtsClientOptions& options) {
    return std::make_shared<net::HttpClient>(net::ClientOptions{.env = options.env, .ca_file = options.ca_file});
}

// The client, label and limits are borrowed, not copied, so the caller must keep them alive until
// the task is done.
runtime::Task<Result<net::ResponseStream>> post_speech_request(net::HttpClient& client, std::string url,
                                                               std::optional<std::string> authorization,
                                                               std::string json, std::string_view label,
                                                               const TtsLimits& limits, ErrorMessage message) {
    // Taken now because url is moved into the request below, while the time-out message still
    // needs it.
    const std::string shown = net::display_url(url);
    // A server may repeat the request's headers in its error answer.
    std::vector<std::string> keys;
    if (authorization) {
        // For "Bearer abc" both "Bearer abc" and "abc" become secrets, so the key is masked even
        // where a server repeats it without its scheme.
        keys.push_back(*authorization);
        if (const auto space = authorization->find(' '); space != std::string::npos) {
            keys.push_back(authorization->substr(space + 1));
        }
    }
    net::Request request{.method = net::Method::Post, .url = std::move(url)};
    if (authorization) request.headers.add("Authorization", std::move(*authorization));
    request.body = net::JsonBody{std::move(json)};
    request.limits = net::Limits{.connect = limits.connect, .inactivity = limits.body_idle, .total = limits.total};
    auto opening = client.open(std::move(request));
    // This limit covers the wait for the headers; the limits inside the request also govern the
    // body, which is read after this function has returned.
    auto limited = runtime::with_timeout(limits.headers, std::move(opening));
    auto opened = co_await std::move(limited);
    // Two layers can fail: the outer result is empty when the time-out struck, the inner one when
    // the transfer itself failed.
    if (!opened) {
        co_return fail(fmt::format("{} request failed: {} {} without an answer", label, shown,
                                   runtime::timeout_message(limits.headers)));
    }
    if (!*opened) co_return fail(fmt::format("{} request failed: {}", label, opened->error().full_text()));
    net::ResponseStream response = std::move(**opened);
    const auto status = response.status();
    if (status >= 200 && status <= 299) co_return std::move(response);
    auto reading = read_error_body(response);
    const std::string body = co_await std::move(reading);
    // The mask runs over the finished message, after the body has been parsed, so a key inside an
    // extracted message is covered too.
    co_return fail(mask_peer_text(fmt::format("{} error ({}): {}", label, status, message(body)), keys));
}

std::unique_ptr<TtsAudioStream> read_tts_audio(std::shared_ptr<net::HttpClient> client, net::ResponseStream response,
                                               std::string label, std::string_view response_format) {
    // The format has to be settled before response is moved into the stream, since it depends on
    // the headers.
    const auto content_type = response.headers().get("Content-Type");
    const auto pcm = raw_pcm_format(content_type, response_format);
    return std::make_unique<HttpAudioStream>(std::move(client), std::move(response), std::move(label), pcm);
}

std::unique_ptr<TtsAudioStream> pass_through_audio(std::shared_ptr<net::HttpClient> client,
                                                   net::ResponseStream response, std::string label) {
    return std::make_unique<HttpAudioStream>(std::move(client), std::move(response), std::move(label), std::nullopt);
}

}  // namespace parlox::tts
