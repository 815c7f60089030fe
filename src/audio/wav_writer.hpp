#pragma once

// A WAV file written while its samples arrive: the daemon's 44-byte layout,
// samples through an 8 KiB buffer, and the header's lengths rewritten at
// every flush, so a file cut short by a crash is readable up to its last
// flush.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/wav.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox::audio {

// Where the bytes go. An error is the system's (its errno kept), which the
// writer's caller puts under the file and the step.
class WavSink {
public:
    virtual ~WavSink() = default;
    // At the end of what was written so far.
    virtual Status append(ByteView bytes) = 0;
    // In place, at `offset`, leaving the end where it is.
    virtual Status overwrite(std::uint64_t offset, ByteView bytes) = 0;
};

// A file the sink owns, opened for writing at its start.
std::unique_ptr<WavSink> fd_wav_sink(UniqueFd fd);

class WavWriter {
public:
    static constexpr std::size_t kBufferBytes = 8192;

    // Writes the header of an empty data chunk at once.
    static Result<WavWriter> start(std::unique_ptr<WavSink> sink);

    // Buffered: a failure means the buffer could not be written out.
    Status write(std::span<const std::int16_t> samples);
    // The buffer out, then the header's lengths for every sample written.
    Status flush();
    // The last flush; nothing more is written after it.
    Status finalize();

    std::uint64_t samples_written() const { return samples_; }

private:
    explicit WavWriter(std::unique_ptr<WavSink> sink);
    Status drain_buffer();

    std::unique_ptr<WavSink> sink_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t samples_ = 0;
    bool finished_ = false;
};

}  // namespace parlox::audio
