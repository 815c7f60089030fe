#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/wav_writer.hpp"

namespace parlox::testing {

// A WAV sink in memory that can fail or be slow. What it holds is shared
// with the test, which keeps its own handle after the writer took the sink.
class FakeWavSink final : public audio::WavSink {
public:
    struct State {
        std::mutex mutex;
        std::vector<std::uint8_t> bytes;
        std::size_t appends = 0;
        std::size_t overwrites = 0;
        // The call (counting from 1) that fails with `error_number`.
        std::optional<std::size_t> fail_append;
        std::optional<std::size_t> fail_overwrite;
        int error_number = 28;  // ENOSPC
        std::chrono::milliseconds delay{0};  // slept in every call, outside the lock
        bool keep = true;                    // false: only counted
        std::atomic<std::uint64_t> appended_bytes{0};

        std::vector<std::uint8_t> copy() {
            std::lock_guard lock(mutex);
            return bytes;
        }
    };

    explicit FakeWavSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Status append(audio::ByteView bytes) override;
    Status overwrite(std::uint64_t offset, audio::ByteView bytes) override;

private:
    std::shared_ptr<State> state_;
};

}  // namespace parlox::testing
