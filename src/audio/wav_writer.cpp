/*
 * Streams 16-bit samples into a WAV file through a sink that can append and patch in place.
 * Starting a writer appends a header that declares no audio; later samples collect in a buffer
 * that goes to the sink when full or on a flush. A flush then patches the two length fields near
 * the file's start, so appending and patching must not disturb each other. Finalizing is one last
 * flush that closes the writer to further calls.
 */
#include "audio/wav_writer.hpp"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

namespace parlox::audio {

namespace {

// The data chunk's header starts here in the fixed layout.
constexpr std::uint64_t kDataHeaderAt = 36;

// The system's error alone; the writer's caller names the file and the step.
Error os_error(int err) { return *Error::from_errno({}, err).cause(); }

class FdSink final : public WavSink {
public:
    explicit FdSink(UniqueFd fd) : fd_(std::move(fd)) {}

    Status append(ByteView bytes) override {
        // A write may take fewer bytes than asked, so the loop advances by what was taken until
        // nothing is left.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    // pwrite leaves the file position alone, so the next append still lands at the end. On Linux a
    // descriptor opened with O_APPEND would ignore the offset, so it must be opened without that
    // flag.
    Status overwrite(std::uint64_t offset, ByteView bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        return {};
    }

private:
    UniqueFd fd_;
};

}  // namespace

std::unique_ptr<WavSink> fd_wav_sink(UniqueFd fd) { return std::make_unique<FdSink>(std::move(fd)); }

WavWriter::WavWriter(std::unique_ptr<WavSink> sink) : sink_(std::move(sink)) { buffer_.reserve(kBufferBytes); }

Result<WavWriter> WavWriter::start(std::unique_ptr<WavSink> sink) {
    std::array<std::uint8_t, kWavHeaderSize> header{};
    put_wav_header(header.data(), 0);
    if (auto written = sink->append(header); !written) return std::unexpected(std::move(written.error()));
    return WavWriter(std::move(sink));
}

Status WavWriter::write(std::span<const std::int16_t> samples) {
    if (finished_) return fail("the WAV file is already finished");
    while (!samples.empty()) {
        // Samples take two bytes and the capacity is even, so the buffer can fill exactly. From
        // empty, 5000 samples put 4096 in the first round, which is drained, and leave 904 (1808
        // bytes) buffered.
        const std::size_t room = (kBufferBytes - buffer_.size()) / 2;
        const std::size_t take = std::min(room, samples.size());
        const std::size_t at = buffer_.size();
        buffer_.resize(at + take * 2);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(buffer_.data() + at, samples.data(), take * 2);
        } else {
            for (std::size_t i = 0; i < take; ++i) {
                // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE, stored
                // as FE, FF.
                const auto v = static_cast<std::uint16_t>(samples[i]);
                buffer_[at + 2 * i] = static_cast<std::uint8_t>(v);
                buffer_[at + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
        samples_ += take;
        samples = samples.subspan(take);
        if (buffer_.size() == kBufferBytes) {
            if (auto out = drain_buffer(); !out) return out;
        }
    }
    return {};
}

Status WavWriter::drain_buffer() {
    if (buffer_.empty()) return {};
    auto out = sink_->append(buffer_);
    buffer_.clear();
    return out;
}

Status WavWriter::flush() {
    if (finished_) return fail("the WAV file is already finished");
    // Buffered samples go out first, so the lengths written below never run ahead of the audio
    // handed to the sink.
    if (auto out = drain_buffer(); !out) return out;
    // Past 4 GiB the lengths stop at the largest that fits.
    const WavLengths lengths = wav_lengths_for(kDataHeaderAt, kWavHeaderSize + samples_ * 2, 2);
    std::array<std::uint8_t, 4> riff{};
    std::array<std::uint8_t, 4> data{};
    put_le32(riff.data(), lengths.riff_size);
    put_le32(data.data(), lengths.data_size);
    if (auto out = sink_->overwrite(4, riff); !out) return out;
    return sink_->overwrite(kDataHeaderAt + 4, data);
}

Status WavWriter::finalize() {
    auto out = flush();
    // Set even when the flush failed, so a second call reports the file as already finished.
    finished_ = true;
    return out;
}

}  // namespace parlox::audio
