/*
 * Answers plain and timed transcription requests from two separate scripts, each a queue that is
 * used up first and a standing answer behind it. Requests are copied into a record that the test
 * reads back. m_ guards the script and the record, because a test may change one or read the other
 * while requests run; the request methods are const, so what they consume or record is mutable.
 */
#include "support/fake_transcription_backend.hpp"

#include <chrono>
#include <stdexcept>

#include "runtime/timer.hpp"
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
    // Works on the copy that calls() returns, so m_ is not held while the WAVs are parsed. A clip
    // that cannot be parsed throws, which keeps a malformed request from passing as an empty one.
    for (const Call& call : calls()) {
        auto header = audio::read_wav_header(call.wav);
        if (!header) throw std::runtime_error("the back end got no WAV: " + header.error().full_text());
        auto samples = audio::read_wav_i16(call.wav, *header);
        if (!samples) throw std::runtime_error("the back end got an unreadable WAV: " + samples.error().full_text());
        out.push_back(std::move(*samples));
    }
    return out;
}

// The caller must hold m_. It is not taken here because transcribe already has it and std::mutex
// cannot be locked twice by one thread.
Result<std::string> FakeTranscriptionBackend::next_answer() const {
    if (queued_.empty()) return answer_;
    Result<std::string> a = std::move(queued_.front());
    queued_.pop_front();
    return a;
}

runtime::Task<Result<std::string>> FakeTranscriptionBackend::transcribe(
    audio::ByteView wav, const transcription::TranscribeOptions& options) const {
    // May be held to the end because nothing below suspends.
    std::lock_guard lock(m_);
    calls_.push_back({audio::Bytes(wav.begin(), wav.end()), options});
    co_return next_answer();
}

bool FakeTranscriptionBackend::supports_prompt(const transcription::TranscribeOptions&) const {
    std::lock_guard lock(m_);
    return supports_prompt_;
}

void FakeTranscriptionBackend::set_max_request_secs(std::optional<std::uint32_t> secs) {
    std::lock_guard lock(m_);
    max_request_secs_ = secs;
}

std::optional<std::uint32_t> FakeTranscriptionBackend::max_request_secs() const {
    std::lock_guard lock(m_);
    return max_request_secs_;
}

void FakeTranscriptionBackend::timed_answer_with(Result<std::vector<transcription::Segment>> answer) {
    std::lock_guard lock(m_);
    timed_answer_ = std::move(answer);
}

void FakeTranscriptionBackend::queue_timed(Result<std::vector<transcription::Segment>> answer) {
    std::lock_guard lock(m_);
    queued_timed_.push_back(std::move(answer));
}

void FakeTranscriptionBackend::hold_timed(bool held) {
    std::lock_guard lock(m_);
    hold_timed_ = held;
}

void FakeTranscriptionBackend::throw_next_timed(std::string what) {
    std::lock_guard lock(m_);
    throw_next_ = std::move(what);
}

std::vector<FakeTranscriptionBackend::Call> FakeTranscriptionBackend::timed_calls() const {
    std::lock_guard lock(m_);
    return timed_calls_;
}

std::size_t FakeTranscriptionBackend::timed_started() const {
    std::lock_guard lock(m_);
    return timed_started_;
}

runtime::Task<Result<std::vector<transcription::Segment>>> FakeTranscriptionBackend::transcribe_timed(
    audio::ByteView wav, const transcription::TranscribeOptions& options) const {
    // Copied before the wait, as wav is only a view. options is read after the wait, so what it
    // refers to must live until the task ends.
    audio::Bytes copy(wav.begin(), wav.end());
    {
        std::lock_guard lock(m_);
        // Counted before the hold is looked at, so a test can see that a held request has begun
        // while timed_calls() does not list it yet.
        ++timed_started_;
    }
    // Polls every 5 ms. The lock is dropped before each sleep; kept across it, it would block
    // hold_timed(false), the very call that ends the wait.
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (!hold_timed_) break;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(m_);
    // Cleared before throwing, so one request alone fails. That request is missing from
    // timed_calls() and leaves the queued answers untouched.
    if (throw_next_) {
        const std::string what = std::move(*throw_next_);
        throw_next_.reset();
        throw std::runtime_error(what);
    }
    timed_calls_.push_back({std::move(copy), options});
    if (queued_timed_.empty()) co_return timed_answer_;
    auto a = std::move(queued_timed_.front());
    queued_timed_.pop_front();
    co_return a;
}

}  // namespace parlox::testing
