#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tts/backend.hpp"

namespace parlox::testing {

// A speech back end that answers as scripted, without a network: a failure,
// or an answer of given pieces that may end, fail or go on for ever.
class FakeTtsBackend final : public tts::TtsBackend {
public:
    struct Script {
        std::optional<std::string> error;   // synthesize fails with it
        std::chrono::milliseconds delay{0}; // before synthesize answers; cancellable
        std::vector<std::string> pieces;    // the answer's chunks, in order
        std::optional<std::string> failure; // next_chunk's error after the pieces
        bool endless = false;               // after the pieces, more audio every 5 ms
    };
    // What the back ends of one test saw, shared by them and their streams.
    struct Record {
        std::mutex m;
        std::vector<std::string> texts;
        std::atomic<int> streams_alive{0};
        std::atomic<int> synthesis_cancelled{0};
    };

    explicit FakeTtsBackend(Script script, std::shared_ptr<Record> record = std::make_shared<Record>())
        : script_(std::move(script)), record_(std::move(record)) {}

    const std::shared_ptr<Record>& record() const { return record_; }
    runtime::Task<Result<std::unique_ptr<tts::TtsAudioStream>>> synthesize(std::string text) const override;

private:
    Script script_;
    std::shared_ptr<Record> record_;
};

// A 44-byte WAV header with open lengths and `samples` of a loud square
// wave, 16-bit mono at `rate`; loud_pcm is the samples alone.
std::string loud_wav(std::size_t samples, std::uint32_t rate = 24000);
std::string loud_pcm(std::size_t samples);

}  // namespace parlox::testing
