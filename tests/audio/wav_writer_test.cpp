// The streaming WAV writer: a readable file at every flush, the 8 KiB buffer
// in front of the sink, and nothing after the end.
#include "audio/wav_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>

#include "support/fake_wav_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace parlox::audio {
namespace {

using parlox::testing::FakeWavSink;
using parlox::testing::TempDir;
using parlox::testing::sample_ramp;
using Samples = std::vector<std::int16_t>;

// What the WAV reader makes of the file as it is on disk now.
Samples on_disk(const std::filesystem::path& path) {
    // Opens the file afresh on each call, so it sees only what has reached the disk and nothing
    // the writer still buffers.
    auto samples = parlox::testing::read_wav_file(path);
    EXPECT_TRUE(samples) << samples.error().full_text();
    // A failed read is recorded above and then gives an empty list, so the test can go on to its
    // other checks.
    return samples ? *samples : Samples{};
}

TEST(WavWriter, TheFileReadsBackWholeAtEveryFlush) {
    TempDir dir;
    const auto path = dir / "track.wav";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // The sink takes over the descriptor, and starting the writer already puts a header on disk,
    // which is why the file is readable before any sample.
    auto w = WavWriter::start(fd_wav_sink(std::move(fd)));
    ASSERT_TRUE(w) << w.error().full_text();
    EXPECT_TRUE(on_disk(path).empty()) << "an empty data chunk from the start";
    EXPECT_EQ(std::filesystem::file_size(path), kWavHeaderSize);

    const Samples all = sample_ramp(8000, -1000);
    // 5000 samples are 10000 bytes, more than one 8192-byte buffer, so the flush has to bring out
    // the remainder as well as update the header.
    ASSERT_TRUE(w->write(std::span(all).first(5000)));
    ASSERT_TRUE(w->flush());
    EXPECT_EQ(on_disk(path), Samples(all.begin(), all.begin() + 5000));
    // Still in the buffer: the header covers what was flushed.
    ASSERT_TRUE(w->write(std::span(all).subspan(5000)));
    // The 3000 new samples are 6000 bytes and do not fill the emptied buffer.
    EXPECT_EQ(on_disk(path), Samples(all.begin(), all.begin() + 5000));
    ASSERT_TRUE(w->finalize());
    EXPECT_EQ(on_disk(path), all);
    EXPECT_EQ(w->samples_written(), 8000u);
    EXPECT_FALSE(w->write(all)) << "nothing after the end";
}

// 4095 samples are 8190 bytes, two short of a full buffer, so nothing is appended. One more sample
// fills it and causes exactly one append.
TEST(WavWriter, SamplesReachTheSinkInWholeBuffersAndTheHeaderOnlyAtAFlush) {
    // Shared with the sink, so the test can still look at it after the writer has taken the sink.
    auto state = std::make_shared<FakeWavSink::State>();
    auto w = WavWriter::start(std::make_unique<FakeWavSink>(state));
    ASSERT_TRUE(w);
    EXPECT_EQ(state->appends, 1u) << "the header";
    ASSERT_TRUE(w->write(sample_ramp(4095, -1000)));
    EXPECT_EQ(state->appends, 1u);
    ASSERT_TRUE(w->write(sample_ramp(1, -1000)));
    EXPECT_EQ(state->appends, 2u);
    EXPECT_EQ(state->bytes.size(), kWavHeaderSize + WavWriter::kBufferBytes);
    // The header on the sink is still the one from the start; only a flush rewrites it.
    EXPECT_EQ(state->overwrites, 0u);
    ASSERT_TRUE(w->write(sample_ramp(10, -1000)));
    ASSERT_TRUE(w->flush());
    std::array<std::uint8_t, kWavHeaderSize> expected{};
    // 4095 + 1 + 10 samples of 2 bytes each.
    put_wav_header(expected.data(), 2 * 4106);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), state->bytes.begin()));
    EXPECT_EQ(state->bytes.size(), kWavHeaderSize + 2 * 4106);
}

TEST(WavWriter, ASinkFailureComesBackWithItsErrno) {
    auto state = std::make_shared<FakeWavSink::State>();
    // The first append is the header, so the start succeeds and the failure falls on the first
    // full buffer, inside write().
    state->fail_append = 2;
    auto w = WavWriter::start(std::make_unique<FakeWavSink>(state));
    ASSERT_TRUE(w);
    auto written = w->write(sample_ramp(5000, -1000));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_error(), 28);
}

}  // namespace
}  // namespace parlox::audio
