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
    std::optional<std::uint32_t> max_request_secs() const override { return 600; }

private:
    Result<std::string> next_answer() const;

    mutable std::mutex m_;
    mutable std::deque<Result<std::string>> queued_;
    Result<std::string> answer_;
    bool supports_prompt_ = true;
    mutable std::vector<Call> calls_;
};

}  // namespace parlox::testing
