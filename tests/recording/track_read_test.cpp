// Reading recorded tracks (format check, the 32-bit read limit, chunk cuts),
// the chunk cache with its fingerprint, and the settings of a processing run.
#include "recording/track_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "recording/chunk_cache.hpp"
#include "recording/pipeline.hpp"
#include "recording/store.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;
using parlox::testing::TempDir;
using transcription::Segment;

// Low byte first, as WAV headers need it whatever the machine: 0x1234 is written as 34 12. put32
// builds on this by writing the low half first.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A PCM header of any format followed by `data_bytes` zero bytes.
std::string wav_of(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes, std::uint32_t declared) {
    // The declared length is separate from the bytes really appended, so a test can write a header
    // that claims more audio than the file holds.
    std::string s = "RIFF";
    put32(s, 36 + declared);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, channels);
    put32(s, rate);
    put32(s, rate * channels * 2);
    put16(s, static_cast<std::uint16_t>(channels * 2));
    put16(s, 16);
    s += "data";
    put32(s, declared);
    s.append(data_bytes, '\0');
    return s;
}

fs::path write_track(const fs::path& path, const std::vector<std::int16_t>& samples) {
    auto wav = audio::encode_wav(samples);
    EXPECT_TRUE(wav);
    fs::create_directories(path.parent_path());
    parlox::testing::write_file(path, std::string(wav->begin(), wav->end()));
    return path;
}

// Values run from 1 to 1000 and repeat, so sample i can be told by its value and none is 0, which
// lets a test tell audio from filled-in silence.
std::vector<std::int16_t> counting_samples(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(1 + i % 1000);
    return v;
}

TEST(TrackRead, OnlyMono16kHz16BitTracksOpen) {
    TempDir tmp;
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate;
        std::string want;
    };
    for (const Case& c : {Case{2, 16000, " is 2 ch / 16000 Hz / 16 bit, expected mono 16 kHz 16-bit"},
                          Case{1, 44100, " is 1 ch / 44100 Hz / 16 bit, expected mono 16 kHz 16-bit"}}) {
        const fs::path p = tmp / ("t" + std::to_string(c.rate) + ".wav");
        parlox::testing::write_file(p, wav_of(c.channels, c.rate, 64, 64));
        auto r = open_wav(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_text(), p.string() + c.want);
    }
    auto missing = open_wav(tmp / "none.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to open " + (tmp / "none.wav").string());
}

TEST(TrackRead, ReadsFromSample2To32AreRefused) {
    TempDir tmp;
    const fs::path p = tmp / "long.wav";
    parlox::testing::write_file(p, wav_of(1, 16000, 0, 0xFFFFFFF0u));
    // Sparse: the file claims more than 2^32 samples' worth of bytes.
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole that reads as zeros, so more than 8 GB of length
    // takes up next to no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(44 + 2 * 4'294'967'300ULL)), 0);
    ::close(fd);
    // The limit is on where a read starts. 2^32 - 1 is the last start that fits in 32 bits and is
    // accepted although the read ends beyond it; one sample later is refused even though the file
    // is long enough.
    auto at_limit = read_track_samples(p, 4'294'967'295ULL, 4'294'967'297ULL);
    ASSERT_TRUE(at_limit) << at_limit.error().full_text();
    auto past = read_track_samples(p, 4'294'967'296ULL, 4'294'967'297ULL);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().full_text(), "track too long");
}

TEST(TrackRead, ChunksStartWithSilenceAndFailAtTheTracksEnd) {
    TempDir tmp;
    const fs::path p = write_track(tmp / "mic.wav", counting_samples(40000));
    // Each piece gives its place in the chunk, its first sample in the track and its length. The
    // second ends at 24500 + 7500 = 32000, which is the chunk's size; places no piece covers are
    // silence.
    const std::vector<ChunkPiece> lead = {{8000, 100, 500}, {24500, 20000, 7500}};
    auto samples = chunk_samples(p, lead);
    ASSERT_TRUE(samples) << samples.error().full_text();
    ASSERT_EQ(samples->size(), 32000u);
    EXPECT_TRUE(std::all_of(samples->begin(), samples->begin() + 8000, [](std::int16_t s) { return s == 0; }));
    // Track sample 100 has the value 1 + 100 = 101.
    EXPECT_EQ((*samples)[8000], 101);
    EXPECT_EQ((*samples)[24500], 1 + 20000 % 1000);

    auto wav = chunk_wav_bytes(p, lead);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->size(), 44u + 64000u);

    // The piece needs samples up to 39000 + 2000 = 41000 of a track with 40000. The chunk fails as
    // a whole instead of being padded, and the error names the sample that was needed.
    const std::vector<ChunkPiece> past_end = {{0, 39000, 2000}};
    auto short_read = chunk_samples(p, past_end);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().full_text(), p.string() + " ended before sample 41000");
}

TEST(TrackRead, SpeechMarksHaveOneLevelAndFlagPerBlock) {
    TempDir tmp;
    // One sample more than ten blocks of 1600, so the last block holds a single sample and must
    // still get its own level and flag.
    std::vector<std::int16_t> samples(16001, 0);
    std::fill(samples.begin(), samples.begin() + 1600, std::int16_t{16384});
    const fs::path p = write_track(tmp / "mic.wav", samples);
    auto marks = track_speech_marks(p, track_detector_settings(TrackChannel::Mic, config::VadKind::Rms));
    ASSERT_TRUE(marks) << marks.error().full_text();
    EXPECT_EQ(marks->samples, 16001u);
    ASSERT_EQ(marks->block_levels.size(), 11u);
    EXPECT_EQ(marks->speech.size(), 11u);
    EXPECT_NEAR(marks->block_levels[0], 16384.0 / 32767.0, 1e-9);
    EXPECT_EQ(marks->block_levels[10], 0.0);

    std::stop_source stop;
    // Stopped before the work begins: the result is an error and not a set of half-finished marks.
    stop.request_stop();
    EXPECT_FALSE(track_speech_marks(p, track_detector_settings(TrackChannel::Mic, config::VadKind::Rms),
                                    stop.get_token()));
}

TEST(TrackRead, ANearEndMaskOfAnotherLengthIsWarnedAboutAndLeftOut) {
    parlox::testing::LogCapture log;
    const std::vector<std::uint8_t> flags = {1, 1, 0, 1};
    // A frame counts as speech only if both masks say so: 1011 and 1101 give 1001.
    EXPECT_EQ(combine_speech_masks(std::vector<std::uint8_t>{1, 0, 1, 1}, flags, "mic"),
              (std::vector<std::uint8_t>{1, 0, 0, 1}));
    // Masks of different lengths cannot be lined up frame by frame, so the speech mask is used as
    // it is.
    EXPECT_EQ(combine_speech_masks(std::vector<std::uint8_t>{1, 0, 1}, flags, "mic"), flags);
    EXPECT_EQ(log.count("mic near-end mask has 3 frames for a track of 4; finding speech by the speech mask alone"), 1u);
}

config::Config deepgram_config() {
    config::Config c;
    c.general.backend = "deepgram";
    return c;
}

TEST(ChunkFingerprint, ChangesWithTheSettingsThatShapeTheAnswer) {
    const fs::path folder = "/r/x";
    // Changes only the config or the track kind between calls, so a different fingerprint can come
    // from nothing else.
    const auto fp = [&](const config::Config& c, TrackChannel kind = TrackChannel::Mic) {
        return chunk_context(folder, c.general.backend, c, "en", false, kind).fingerprint;
    };
    config::Config plain = deepgram_config();
    config::Config defaults = plain;
    defaults.deepgram.emplace();
    config::Config numerals = defaults;
    numerals.deepgram->numerals = true;
    EXPECT_EQ(fp(plain).size(), 16u);
    EXPECT_EQ(fp(plain), fp(defaults)) << "default Deepgram settings add nothing";
    EXPECT_NE(fp(plain), fp(numerals));

    config::Config earshot = plain;
    config::Config rms = plain;
    rms.audio.vad = "rms";
    // With the default detector the two track kinds are told apart, while under rms they share a
    // fingerprint.
    EXPECT_NE(fp(earshot, TrackChannel::Mic), fp(earshot, TrackChannel::System));
    EXPECT_EQ(fp(rms, TrackChannel::Mic), fp(rms, TrackChannel::System));
    // Chunks of the echo-cancelled microphone need a fingerprint of their own, or answers made
    // from the raw track would be reused for different audio.
    EXPECT_NE(echo_cancelled_fingerprint(fp(plain)), fp(plain));
}

TEST(ChunkCache, HitsOnlyTheSameChunkUnderTheSameFingerprint) {
    TempDir tmp;
    const config::Config c = deepgram_config();
    ChunkContext context = chunk_context(tmp.path(), "deepgram", c, "en", false, TrackChannel::System);
    const std::vector<ChunkPiece> chunk = {{0, 16000, 32000}};
    const std::vector<Segment> said = {Segment{0, 900, "hello", std::string("1"), std::nullopt}};
    ASSERT_TRUE(save_cached_chunk(context, chunk, said));
    EXPECT_EQ(chunk_cache_path(context, chunk).parent_path(), tmp.path() / ".cache");
    EXPECT_EQ(chunk_cache_path(context, chunk).filename().string().substr(0, 7), "system-");
    EXPECT_EQ(fs::status(tmp.path() / ".cache").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(load_cached_chunk(context, chunk), said);

    // One sample longer than the saved chunk. Even so small a change in the cut must miss, since
    // the stored text belongs to other audio.
    const std::vector<ChunkPiece> other_plan = {{0, 16000, 32001}};
    EXPECT_FALSE(load_cached_chunk(context, other_plan));
    ChunkContext stale = context;
    stale.fingerprint = "0000000000000000";
    EXPECT_FALSE(load_cached_chunk(stale, chunk));
    // A file cut off in the middle of writing counts as a miss, so the chunk can be transcribed
    // again instead of failing the run.
    parlox::testing::write_file(chunk_cache_path(context, chunk), "{\"fingerprint\":");
    EXPECT_FALSE(load_cached_chunk(context, chunk));
}

TEST(ChunkCache, ClearingKeepsOnlyTheDiarizationTurns) {
    TempDir tmp;
    const fs::path cache = tmp / ".cache";
    // A folder inside the cache is included to show that clearing removes whole trees and not just
    // files.
    fs::create_directories(cache / "folder");
    parlox::testing::write_file(cache / "folder" / "x", "x");
    parlox::testing::write_file(cache / "mic-0123.json", "{}");
    parlox::testing::write_file(cache / "mic-echo-cancelled.wav", "");
    parlox::testing::write_file(cache / "diarization-system.json", "{}");
    clear_chunk_cache(cache);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"diarization-system.json"});

    fs::remove(cache / "diarization-system.json");
    // With no diarization file left to keep, the cache folder itself goes too.
    parlox::testing::write_file(cache / "system-1.json", "{}");
    clear_chunk_cache(cache);
    EXPECT_FALSE(fs::exists(cache));
    clear_chunk_cache(cache);  // a missing folder is nothing to do
}

TEST(ChunkCache, SpeakerLabelsNameTheirChunk) {
    // The index counts from 0 and the label from 1. The prefix keeps speaker "1" of one chunk
    // apart from speaker "1" of another.
    EXPECT_EQ(chunk_speaker_label(2, "1"), "c3:1");
    EXPECT_EQ(chunk_speaker_label(0, "A"), "c1:A");
}

TEST(ProcessingSettings, TheUsersDisplayNameComesFromTheFirstSourceThatHasOne) {
    struct Case {
        std::optional<std::string> user_name;
        std::optional<std::string> comment;
        std::optional<std::string> user;
        std::string want;
    };
    // The order is the configured name, the account comment up to its first comma, USER, then
    // "Me". Each is trimmed, and a blank one counts as missing: in the third case both the name
    // and the comment are blank, so " ann " gives "ann".
    const std::vector<Case> cases = {
        {"  Ana  ", "Ann Lee,Room 4", "ann", "Ana"},
        {std::nullopt, "Ann Lee,Room 4,,", "ann", "Ann Lee"},
        {"   ", " ,Room 4", " ann ", "ann"},
        {std::nullopt, "", std::nullopt, "Me"},
        {std::nullopt, std::nullopt, std::nullopt, "Me"},
    };
    for (const Case& c : cases) {
        config::RecordingConfig r;
        r.user_name = c.user_name;
        std::map<std::string, std::string> vars;
        if (c.user) vars["USER"] = *c.user;
        const auto env = parlox::testing::env_of(vars);
        EXPECT_EQ(user_display_name(r, env, [&] { return c.comment; }), c.want) << c.want;
    }
}

TEST(ProcessingSettings, MissingOptionsAreFilledAndGivenOnesKept) {
    config::Config c;
    c.general.language = "fr";
    c.recording.emplace();
    c.recording->system_language = "de";
    c.recording->shared_mic = true;
    c.recording->num_speakers = 3;
    RecordingMeta meta;
    meta.mic_language = "en";
    // Zero is a value that was given, not a missing one, so the 3 from the config must not replace
    // it.
    meta.num_speakers = 0;
    fill_recording_defaults(meta, c);
    EXPECT_EQ(meta.mic_language, std::optional<std::string>("en"));
    EXPECT_EQ(meta.system_language, std::optional<std::string>("de"));
    EXPECT_EQ(meta.shared_mic, std::optional<bool>(true));
    EXPECT_EQ(meta.num_speakers, std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace parlox::recording
