// Track files a writer left unfinished, mended in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "audio/wav_stream.hpp"
#include "recording/wav_repair.hpp"
#include "support/temp_dir.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

// Lowest byte first, as RIFF stores its numbers: 36 becomes the bytes 24 00 00 00 in hex.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// 24 bytes in all: an 8-byte chunk header and 16 bytes of format. block_align is set independently
// of channels and bits, so a test can build a header that contradicts itself.
std::string fmt_chunk(std::uint16_t block_align = 2, std::uint16_t channels = 1, std::uint16_t bits = 16) {
    return "fmt " + le32(16) + le16(1) + le16(channels) + le32(16000) + le32(16000u * block_align) + le16(block_align) +
           le16(bits);
}

// A 44-byte header whose sizes say `declared` data bytes, then `data` bytes.
std::string track(std::uint32_t declared, std::size_t data, std::uint16_t block_align = 2) {
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data header give the 36. track(0, 32000) is therefore a header still at zero in front of
    // 32,000 bytes, 32,044 in total.
    return "RIFF" + le32(36 + declared) + "WAVE" + fmt_chunk(block_align) + "data" + le32(declared) +
           std::string(data, '\x01');
}

// Reads from the highest byte down. The unsigned char cast matters where char is signed, as a byte
// of 0xFF would otherwise widen to 0xFFFFFFFF and overwrite the bits gathered so far. The caller
// must make sure that four bytes exist from at onwards.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// dir_ is the recording's folder; file_ its mic track.
class WavRepairTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_ / "audio"); }
    TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    fs::path file_ = dir_ / "audio" / "mic.wav";
};

// 32,000 bytes at 2 per frame are 16,000 frames. In this layout the data size sits at offset 40
// and the RIFF size, 36 more, at offset 4. The second call finds both sizes right, reports no
// change and leaves the bytes as they are.
TEST_F(WavRepairTest, AnOpenHeaderGetsTheSizesOfWhatIsThereOnce) {
    write_file(file_, track(0, 32000));
    auto first = repair_wav(dir_.path(), TrackChannel::Mic);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(*first, (WavRepair{16000, true}));
    const std::string bytes = read_file(file_);
    EXPECT_EQ(bytes.size(), 32044u);
    EXPECT_EQ(u32_at(bytes, 40), 32000u);
    EXPECT_EQ(u32_at(bytes, 4), 32036u);

    auto again = repair_wav(dir_.path(), TrackChannel::Mic);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (WavRepair{16000, false}));
    EXPECT_EQ(read_file(file_), bytes);
}

TEST_F(WavRepairTest, APartialFrameIsCutOff) {
    // The declared size matches the file, yet 1001 bytes are 500 frames and one byte over, so the
    // file still has to be shortened to 44 + 1000 bytes and its sizes rewritten.
    write_file(file_, track(1001, 1001));
    auto r = repair_wav(dir_.path(), TrackChannel::Mic);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, (WavRepair{500, true}));
    EXPECT_EQ(fs::file_size(file_), 44u + 1000u);
    EXPECT_EQ(u32_at(read_file(file_), 40), 1000u);
}

TEST_F(WavRepairTest, ChunksBeforeTheDataAreWalked) {
    // An odd-sized chunk is padded to an even size before the next one.
    const std::string list = "LIST" + le32(3) + "abc" + std::string(1, '\0');
    // The data size is the largest 32-bit value and far beyond the file, so the frame count has to
    // come from the bytes present: 4003 bytes at 4 per frame give 1000 frames, with 3 bytes cut
    // off.
    const std::string bytes =
        "RIFF" + le32(0) + "WAVE" + list + fmt_chunk(4, 2) + "data" + le32(0xFFFFFFFF) + std::string(4003, '\x02');
    write_file(file_, bytes);
    auto r = repair_wav(dir_.path(), TrackChannel::Mic);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, (WavRepair{1000, true}));
    const std::string after = read_file(file_);
    // Offset of the data chunk's header: 12 for the RIFF header, 12 for the padded LIST chunk and
    // 24 for fmt make 48. The data size is then at 52, and the RIFF size is the whole file of 4056
    // bytes less 8, which is h + 4000.
    const std::size_t h = 12 + list.size() + 24;
    EXPECT_EQ(u32_at(after, h + 4), 4000u);
    EXPECT_EQ(u32_at(after, 4), h + 4000u);
    EXPECT_EQ(after.size(), h + 8 + 4000u);
}

TEST_F(WavRepairTest, RefusedBeforeAnythingIsWritten) {
    const std::string p = file_.string();
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // A valid 12-byte start with no chunks after it; the later cases append the part that is
    // wrong.
    const std::string riff = "RIFF" + le32(0) + "WAVE";
    const Case cases[] = {
        {"too short", "RIFF", p + ": too short for a WAV header"},
        {"empty", "", p + ": too short for a WAV header"},
        {"not RIFF", "RIFX" + le32(0) + "WAVE" + fmt_chunk(), p + ": not a RIFF/WAVE file"},
        {"not WAVE", "RIFF" + le32(0) + "AVI " + fmt_chunk(), p + ": not a RIFF/WAVE file"},
        {"no chunks", riff, p + ": truncated before the data chunk header"},
        {"no data chunk", riff + fmt_chunk(), p + ": truncated before the data chunk header"},
        {"truncated fmt", riff + "fmt " + le32(16) + std::string(10, '\0'), p + ": truncated fmt chunk"},
        {"no fmt before data", riff + "data" + le32(0) + std::string(100, '\0'), p + ": no fmt chunk before data"},
        {"block_align 0", riff + fmt_chunk(0) + "data" + le32(0) + std::string(100, '\0'),
         p + ": fmt chunk has block_align 0"},
    };
    for (const Case& c : cases) {
        // Each case replaces the file of the one before, and the comparison at the end of the loop
        // proves that a refused file keeps every byte.
        write_file(file_, c.bytes);
        auto r = repair_wav(dir_.path(), TrackChannel::Mic);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(read_file(file_), c.bytes) << c.name;
    }
    // No case creates system.wav, so this covers a track that is absent, where the system's own
    // reason ends the message.
    EXPECT_EQ(repair_wav(dir_.path(), TrackChannel::System).error().full_text(),
              "failed to open " + (dir_ / "audio" / "system.wav").string() + ": No such file or directory");
}

TEST_F(WavRepairTest, AHeaderTheReaderSeesOtherwiseIsReported) {
    // block_align 4 for a mono 16-bit track: the reader counts twice the frames.
    write_file(file_, "RIFF" + le32(0) + "WAVE" + fmt_chunk(4, 1, 16) + "data" + le32(0) + std::string(400, '\0'));
    // The repair divides by block_align, 400 / 4 = 100 frames, while one 16-bit channel takes 2
    // bytes, so the reader arrives at 200. The disagreement must come back as an error instead of
    // a frame count.
    auto r = repair_wav(dir_.path(), TrackChannel::Mic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(),
              file_.string() + ": still unreadable after repair: the header now declares 100 frames, but the WAV "
                               "reader sees 200");
}

TEST_F(WavRepairTest, NoLinkIsFollowedToATrack) {
    // The track as a link, and `audio` as a link to a folder of tracks.
    TempDir outside;
    write_file(outside / "mic.wav", track(0, 100));
    struct Case {
        const char* name;
        // link is the path inside the recording that becomes a symbolic link, target is what it
        // points to.
        fs::path link, target;
    };
    const Case cases[] = {{"the file", file_, outside / "mic.wav"}, {"the audio folder", dir_ / "audio", outside.path()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symbolic link itself and not what it points to, so clearing up
        // between cases leaves the outside folder alone.
        fs::remove_all(dir_ / "audio");
        fs::create_directories(dir_ / "audio");
        // The second case needs the name audio for the link, so the empty directory just made has
        // to go first.
        if (c.link == dir_ / "audio") fs::remove(c.link);
        fs::create_symlink(c.target, c.link);
        auto r = repair_wav(dir_.path(), TrackChannel::Mic);
        ASSERT_FALSE(r);
        // The message starts with the track's path but blames the component that is the link,
        // which in the second case is the folder above it.
        EXPECT_EQ(r.error().full_text(), "failed to open " + file_.string() + ": " + c.link.string() +
                                             " is a symbolic link; links inside parlox's own folders are not followed");
        EXPECT_EQ(fs::file_size(outside / "mic.wav"), 144u);
    }
}

TEST(WavLengths, TheInMemoryRepairAgrees) {
    // The same rule for a file and for a streamed answer.
    const std::string bytes = track(0xFFFFFFFF, 1001);  // an open length
    std::vector<std::uint8_t> body(bytes.begin(), bytes.end());
    auto repaired = audio::repair_open_wav_sizes(body);
    ASSERT_TRUE(repaired);
    // 36 is the offset of the data chunk's header, 12 + 24, so the samples start at 44. Of the
    // 1045 bytes 1001 are data, which at 2 per frame are 500 whole frames.
    const audio::WavLengths lengths = audio::wav_lengths_for(36, body.size(), 2);
    EXPECT_EQ(lengths.frames, 500u);
    EXPECT_EQ(audio::le_u32(repaired->data() + 40), lengths.data_size);
    EXPECT_EQ(audio::le_u32(repaired->data() + 4), lengths.riff_size);
    // The RIFF size never passes 32 bits.
    const audio::WavLengths huge = audio::wav_lengths_for(36, 8ull << 30, 2);
    // For 8 GiB the sizes stop at the top of the range. They still differ by the 36 bytes in front
    // of the data, and the data size, 0xFFFFFFDA, is even and so a whole number of 2-byte frames.
    EXPECT_EQ(huge.riff_size, 0xFFFFFFFFu - 1u);
    EXPECT_EQ(huge.data_size, 0xFFFFFFFFu - 37u);
}

}  // namespace
}  // namespace parlox::recording
