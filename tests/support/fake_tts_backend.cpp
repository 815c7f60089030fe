/*
 * Plays a scripted speech answer: synthesize notes the text, waits out the delay, then fails or
 * returns a stream that works on its own copy of the script. Back end and streams share one
 * Record, which stays valid for a stream that outlives the back end.
 */
#include "support/fake_tts_backend.hpp"

#include "runtime/timer.hpp"

namespace parlox::testing {
namespace {

using namespace std::chrono_literals;

class FakeStream final : public tts::TtsAudioStream {
public:
    FakeStream(FakeTtsBackend::Script script, std::shared_ptr<FakeTtsBackend::Record> record)
        : script_(std::move(script)), record_(std::move(record)) {
        // Paired with the destructor, so the count is back at 0 once the streams are gone.
        ++record_->streams_alive;
    }
    ~FakeStream() override { --record_->streams_alive; }

    runtime::Task<Result<std::optional<std::string>>> next_chunk() override {
        if (next_ < script_.pieces.size()) co_return std::optional<std::string>(script_.pieces[next_++]);
        // Reached when the pieces are used up. A failure takes precedence over endless and is
        // returned again on further calls.
        if (script_.failure) co_return fail(*script_.failure);
        if (!script_.endless) co_return std::optional<std::string>();
        co_await runtime::sleep_for(5ms);
        // 120 samples are 5 ms at 24 kHz, matching the sleep, so audio comes at about playing
        // speed.
        co_return std::optional<std::string>(loud_pcm(120));
    }

private:
    FakeTtsBackend::Script script_;
    std::shared_ptr<FakeTtsBackend::Record> record_;
    std::size_t next_ = 0;
};

// Counts a synthesis that was cancelled while it waited.
struct CancelWatch {
    FakeTtsBackend::Record& record;
    bool finished = false;
    ~CancelWatch() {
        if (!finished) ++record.synthesis_cancelled;
    }
};

}  // namespace

runtime::Task<Result<std::unique_ptr<tts::TtsAudioStream>>> FakeTtsBackend::synthesize(std::string text) const {
    {
        std::lock_guard lk(record_->m);
        record_->texts.push_back(text);
    }
    // If the task is destroyed or unwound during the delay, finished is still false and the
    // destructor counts a cancellation.
    CancelWatch watch{*record_};
    if (script_.delay.count() > 0) co_await runtime::sleep_for(script_.delay);
    watch.finished = true;
    if (script_.error) co_return fail(*script_.error);
    co_return std::unique_ptr<tts::TtsAudioStream>(std::make_unique<FakeStream>(script_, record_));
}

std::string loud_pcm(std::size_t samples) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        // 400 Hz at 24 kHz: it survives a recorder's 16 kHz.
        const std::int16_t v = (i / 30) % 2 ? 12000 : -12000;
        // Low byte first: 12000 is 0x2EE0 and goes out as E0 2E.
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return out;
}

std::string loud_wav(std::size_t samples, std::uint32_t rate) {
    // The wave takes 60 samples a period whatever the rate, so at 48000 the tone is 800 Hz.
    return tts::wrap_pcm_as_wav(loud_pcm(samples), tts::PcmFormat{rate, 1});
}

}  // namespace parlox::testing
