#include "support/fake_transcription_backend.hpp"

#include <stdexcept>
#include <utility>

namespace parlox::testing {

FakeTranscriptionBackend::FakeTranscriptionBackend(Result<std::string> answer) : answer_(std::move(answer)) {}

void FakeTranscriptionBackend::answer_with(Result<std::string> answer) {
    std::lock_guard lock(m_);
    answer_ = std::move(answer);
}

void FakeTranscriptionBackend::queue(Result<std::string> answer) {
    std::lock_guard lock(m_);
    queued_.push_back(std::move(answer));
}

void FakeTranscriptionBackend::set_supports_prompt(bool supported) {
    std::lock_guard lock(m_);
    supports_prompt_ = supported;
}

std::vector<FakeTranscriptionBackend::Call> FakeTranscriptionBackend::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

std::vector<std::vector<std::int16_t>> FakeTranscriptionBackend::clips() const {
    std::vector<std::vector<std::int16_t>> out;
    for (const Call& call : calls()) {
        auto header = audio::read_wav_header(call.wav);
        if (!header) throw std::runtime_error("the back end got no WAV: " + header.error().full_text());
        auto samples = audio::read_wav_i16(call.wav, *header);
        if (!samples) throw std::runtime_error("the back end got an unreadable WAV: " + samples.error().full_text());
        out.push_back(std::move(*samples));
    }
    return out;
}

Result<std::string> FakeTranscriptionBackend::next_answer() const {
    if (queued_.empty()) return answer_;
    Result<std::string> a = std::move(queued_.front());
    queued_.pop_front();
    return a;
}

runtime::Task<Result<std::string>> FakeTranscriptionBackend::transcribe(
    audio::ByteView wav, const transcription::TranscribeOptions& options) const {
    std::lock_guard lock(m_);
    calls_.push_back({audio::Bytes(wav.begin(), wav.end()), options});
    co_return next_answer();
}

bool FakeTranscriptionBackend::supports_prompt(const transcription::TranscribeOptions&) const {
    std::lock_guard lock(m_);
    return supports_prompt_;
}

runtime::Task<Result<std::vector<transcription::Segment>>> FakeTranscriptionBackend::transcribe_timed(
    audio::ByteView, const transcription::TranscribeOptions&) const {
    co_return std::vector<transcription::Segment>{};
}

}  // namespace parlox::testing
