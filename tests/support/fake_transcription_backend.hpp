#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transcription/backend.hpp"

namespace parlox::testing {

// A batch back end that answers as scripted and keeps every clip (the WAV
// bytes) and the options it was given.
class FakeTranscriptionBackend final : public transcription::TranscriptionBackend {
public:
    struct Call {
        audio::Bytes wav;
        transcription::TranscribeOptions options;
    };

    explicit FakeTranscriptionBackend(Result<std::string> answer = std::string());

    // The answer to every request not answered by a queued one.
    void answer_with(Result<std::string> answer);
    // Answers the next request; queued answers go in order.
    void queue(Result<std::string> answer);
    // What supports_prompt says (true unless told).
    void set_supports_prompt(bool supported);
    // What max_request_secs says (600 unless told).
    void set_max_request_secs(std::optional<std::uint32_t> secs);
    // Timed answers, as answer_with and queue are for the plain ones; the
    // default timed answer is no segment.
    void timed_answer_with(Result<std::vector<transcription::Segment>> answer);
    void queue_timed(Result<std::vector<transcription::Segment>> answer);
    // Timed requests wait while held (until released or their task stops).
    void hold_timed(bool held);
    // The next timed request throws this instead of answering.
    void throw_next_timed(std::string what);
    // Timed requests so far, each with its WAV; and how many have been started.
    std::vector<Call> timed_calls() const;
    std::size_t timed_started() const;

    std::vector<Call> calls() const;
    // The samples of each clip, read back from its WAV.
    std::vector<std::vector<std::int16_t>> clips() const;

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav,
                                                  const transcription::TranscribeOptions& options) const override;
    bool is_streaming() const override { return false; }
    bool supports_prompt(const transcription::TranscribeOptions&) const override;
    bool uses_server_turn_detection() const override { return false; }
    runtime::Task<Result<std::vector<transcription::Segment>>> transcribe_timed(
        audio::ByteView, const transcription::TranscribeOptions&) const override;
    std::optional<std::uint32_t> max_request_secs() const override;

private:
    Result<std::string> next_answer() const;

    mutable std::mutex m_;
    mutable std::deque<Result<std::string>> queued_;
    Result<std::string> answer_;
    bool supports_prompt_ = true;
    mutable std::vector<Call> calls_;
    std::optional<std::uint32_t> max_request_secs_ = 600;
    mutable std::deque<Result<std::vector<transcription::Segment>>> queued_timed_;
    Result<std::vector<transcription::Segment>> timed_answer_ = std::vector<transcription::Segment>{};
    bool hold_timed_ = false;
    mutable std::optional<std::string> throw_next_;
    mutable std::vector<Call> timed_calls_;
    mutable std::size_t timed_started_ = 0;
};

}  // namespace parlox::testing
