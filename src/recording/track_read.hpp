#pragma once

// Reading a recorded track: the format check, stretches of samples, the
// speech marks and levels of every 100-ms block, the track's quality measured
// again from its file, and one planned chunk cut out as samples or as a WAV
// upload. Blocking; long reads stop between blocks when `stop` is requested.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "audio/quality.hpp"
#include "audio/wav.hpp"
#include "config/choices.hpp"
#include "recording/record.hpp"
#include "recording/speech_plan.hpp"
#include "silencegate/vad.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox::recording {

// An open 16 kHz mono 16-bit track.
class TrackReader {
public:
    // "failed to open <path>", or "<path> is <c> ch / <r> Hz / <b> bit,
    // expected mono 16 kHz 16-bit".
    static Result<TrackReader> open(const std::filesystem::path& path);

    // Samples the file holds (the declared length, cut to the bytes there).
    std::uint64_t samples() const { return samples_; }
    const std::filesystem::path& path() const { return path_; }
    // Samples from `first` into `out`, fewer at the end of the file.
    Result<std::size_t> read(std::uint64_t first, std::span<std::int16_t> out) const;

private:
    TrackReader(std::filesystem::path path, UniqueFd fd, std::uint64_t data_offset, std::uint64_t samples)
        : path_(std::move(path)), fd_(std::move(fd)), data_offset_(data_offset), samples_(samples) {}
    std::filesystem::path path_;
    UniqueFd fd_;
    std::uint64_t data_offset_ = 0;
    std::uint64_t samples_ = 0;
};

Result<TrackReader> open_wav(const std::filesystem::path& path);

// Samples `first` up to `end`, fewer at the end of the file; "track too long"
// from sample 2^32 on.
Result<std::vector<std::int16_t>> read_track_samples(const std::filesystem::path& path, std::uint64_t first,
                                                     std::uint64_t end);

struct TrackSpeechMarks {
    std::vector<double> block_levels;  // RMS / 32,767 per block
    std::vector<std::uint8_t> speech;  // 1: the block holds speech
    std::uint64_t samples = 0;
};

// The detector settings of a track kind, as the track writers use them.
silencegate::GateConfig track_detector_settings(TrackChannel kind, config::VadKind vad);

Result<TrackSpeechMarks> track_speech_marks(const std::filesystem::path& path, const silencegate::GateConfig& settings,
                                            std::stop_token stop = {});

// The track's measures as a writer's finish gives them for a system track:
// every block counted as heard while the far end was quiet.
Result<audio::TrackMeasures> measure_track_file(const std::filesystem::path& path, TrackChannel kind,
                                                config::VadKind vad, std::stop_token stop = {});

// The chunk's audio: silence up to each piece's offset, then the piece.
Result<std::vector<std::int16_t>> chunk_samples(const std::filesystem::path& path, std::span<const ChunkPiece> pieces,
                                                std::stop_token stop = {});
Result<audio::Bytes> chunk_wav_bytes(const std::filesystem::path& path, std::span<const ChunkPiece> pieces,
                                     std::stop_token stop = {});

// The flags to find speech with: with a near-end mask of the same length a
// block is speech only when both say so; a mask of another length is warned
// about and left out.
std::vector<std::uint8_t> combine_speech_masks(const std::optional<std::vector<std::uint8_t>>& near_end,
                                               std::vector<std::uint8_t> flags, std::string_view track_name);

}  // namespace parlox::recording
