/*
 * Reads recorded tracks from disk and derives samples, speech marks, quality measures and upload
 * chunks from them. Each of these jobs opens its own TrackReader, which accepts just one format
 * and works out how many samples the file really holds, and then reads by sample position. The
 * long jobs go block by block or piece by piece and check the stop token before each, giving up
 * with an error instead of a partial result.
 */
#include "recording/track_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"
#include "recording/live_monitor.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

// The header is looked for in at most this many bytes from the start of the file.
constexpr std::size_t kHeaderProbe = 64 * 1024;
constexpr std::uint64_t kMaxSeekSample = 4'294'967'295ULL;
// Samples per read when measuring: one second at the 16 kHz that open insists on.
constexpr std::size_t kMeasureBlock = 16000;

Error stopped_error() { return Error("the track read was stopped"); }

Error read_error(const fs::path& path, int err) { return Error::from_errno("failed to read " + path.string(), err); }

}  // namespace

Result<TrackReader> TrackReader::open(const fs::path& path) {
    // Failures of the system and of the header parser are wrapped with the path; a wrong format
    // gets its own message below.
    const auto failed = [&](Error cause) {
        Error e("failed to open " + path.string());
        e.with_cause(std::move(cause));
        return std::unexpected(std::move(e));
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed(Error(os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(Error(os_error_text(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    audio::Bytes head(std::min<std::uint64_t>(size, kHeaderProbe));
    std::size_t got = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so it repeats until
    // the buffer is full or the file ends.
    while (got < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(Error(os_error_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    auto header = audio::read_wav_header(head);
    if (!header) return failed(std::move(header.error()));
    const audio::WavFormat& f = header->format;
    if (f.channels != 1 || f.sample_rate != 16000 || f.bits_per_sample != 16 || f.kind != audio::SampleKind::Int) {
        return fail(fmt::format("{} is {} ch / {} Hz / {} bit, expected mono 16 kHz 16-bit", path.string(), f.channels,
                                f.sample_rate, f.bits_per_sample));
    }
    // The header may claim more than is there, so the smaller count wins: 32000 bytes claimed but
    // 10000 present give 5000 samples. The size test keeps the subtraction from wrapping, and an
    // odd last byte is dropped.
    const std::uint64_t held = size > header->data_offset ? (size - header->data_offset) / 2 : 0;
    const std::uint64_t samples = std::min<std::uint64_t>(header->data_size / 2, held);
    return TrackReader(path, std::move(fd), header->data_offset, samples);
}

Result<std::size_t> TrackReader::read(std::uint64_t first, std::span<std::int16_t> out) const {
    // A position at or past the end is no error but gives 0 samples; it also keeps the subtraction
    // below from wrapping.
    if (first >= samples_) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), samples_ - first));
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    const std::size_t total = want * 2;
    std::size_t got = 0;
    while (got < total) {
        // Reads at an absolute offset and leaves the descriptor's position alone, so calls do not
        // affect each other. With data at byte 44, sample 100 starts at byte 244.
        const ssize_t n = ::pread(fd_.get(), bytes + got, total - got, static_cast<off_t>(data_offset_ + first * 2 + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(read_error(path_, errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Should the file end in the middle of a sample, the odd byte is not counted.
    const std::size_t samples = got / 2;
    // Little-endian on disk; in place for a big-endian host.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < samples; ++i) {
            out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
    return samples;
}

Result<TrackReader> open_wav(const fs::path& path) { return TrackReader::open(path); }

Result<std::vector<std::int16_t>> read_track_samples(const fs::path& path, std::uint64_t first, std::uint64_t end) {
    auto reader = open_wav(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    // The reader seeks by a 32-bit sample position.
    if (first > kMaxSeekSample) return fail("track too long");
    if (end <= first) return std::vector<std::int16_t>{};
    // An end past the track is shortened, not refused: from 900 to 1200 in a track of 1000 gives
    // 100 samples.
    const std::uint64_t avail = reader->samples() > first ? reader->samples() - first : 0;
    std::vector<std::int16_t> out(static_cast<std::size_t>(std::min(end - first, avail)));
    auto got = reader->read(first, out);
    if (!got) return std::unexpected(std::move(got.error()));
    // The file may have become shorter since it was opened, so the list is cut to what was read.
    out.resize(*got);
    return out;
}

silencegate::GateConfig track_detector_settings(TrackChannel kind, config::VadKind vad) {
    const bool rms = vad == config::VadKind::Rms;
    return kind == TrackChannel::Mic ? silencegate::microphone_track_gate_config(rms)
                                     : silencegate::system_track_gate_config(rms);
}

Result<TrackSpeechMarks> track_speech_marks(const fs::path& path, const silencegate::GateConfig& settings,
                                            std::stop_token stop) {
    auto reader = open_wav(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    silencegate::StreamingVad vad(settings, kBlockSamples);
    TrackSpeechMarks marks;
    const std::uint64_t total = reader->samples();
    // One more than the whole blocks, for a last block that is not full.
    marks.block_levels.reserve(static_cast<std::size_t>(total / kBlockSamples + 1));
    std::vector<std::int16_t> block(kBlockSamples);
    std::uint64_t at = 0;
    while (at < total) {
        if (stop.stop_requested()) return std::unexpected(stopped_error());
        auto got = reader->read(at, block);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        const std::span<const std::int16_t> samples(block.data(), *got);
        double squares = 0.0;
        for (const std::int16_t s : samples) squares += static_cast<double>(s) * s;
        // The root mean square as a share of full scale, so a constant 32767 gives 1.0. It divides
        // by the samples actually read, so a short last block is not made quieter.
        marks.block_levels.push_back(std::sqrt(squares / static_cast<double>(samples.size())) / 32767.0);
        silencegate::push_vad_samples(vad, samples);
        at += *got;
    }
    marks.samples = at;
    // Takes the detector over, so all samples must have been pushed by now.
    const std::vector<bool> frames = silencegate::vad_speech_frames(std::move(vad));
    // A block begun counts as a block, as it does for the levels.
    const std::uint64_t blocks = at / kBlockSamples + (at % kBlockSamples ? 1 : 0);
    marks.speech.assign(static_cast<std::size_t>(blocks), 0);
    // The mask keeps one entry per block whatever the detector returns: surplus frames are dropped
    // and missing ones stay 0, no speech.
    for (std::size_t i = 0; i < frames.size() && i < marks.speech.size(); ++i) marks.speech[i] = frames[i] ? 1 : 0;
    return marks;
}

Result<audio::TrackMeasures> measure_track_file(const fs::path& path, TrackChannel kind, config::VadKind vad,
                                                std::stop_token stop) {
    auto reader = open_wav(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    audio::QualityMeter meter = kind == TrackChannel::Mic ? mic_quality_meter(vad) : system_quality_meter(vad);
    std::vector<std::int16_t> block(kMeasureBlock);
    for (std::uint64_t at = 0; at < reader->samples();) {
        if (stop.stop_requested()) return std::unexpected(stopped_error());
        auto got = reader->read(at, block);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        meter.push(std::span<const std::int16_t>(block.data(), *got), true);
        at += *got;
    }
    audio::TrackMeasures measures = track_measures(meter);
    // Only one track was read here, so no echo path level is passed on.
    measures.echo_path_db.reset();
    return measures;
}

Result<std::vector<std::int16_t>> chunk_samples(const fs::path& path, std::span<const ChunkPiece> pieces,
                                                std::stop_token stop) {
    auto reader = open_wav(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(chunk_length(pieces)));
    for (const ChunkPiece& p : pieces) {
        if (stop.stop_requested()) return std::unexpected(stopped_error());
        // Fills the gap before a piece with silence: after 16000 samples, a piece at offset 20000
        // gets 4000 zeros first. A piece at or before the current end follows directly.
        if (out.size() < p.offset) out.resize(static_cast<std::size_t>(p.offset), 0);
        if (p.start > kMaxSeekSample) return fail("track too long");
        // Kept as an index because the resize may move the storage.
        const std::size_t from = out.size();
        out.resize(from + static_cast<std::size_t>(p.len));
        auto got = reader->read(p.start, std::span<std::int16_t>(out.data() + from, static_cast<std::size_t>(p.len)));
        if (!got) return std::unexpected(std::move(got.error()));
        // Stricter than read_track_samples: the part not read would stay zero and pass as silence.
        if (*got < p.len) return fail(fmt::format("{} ended before sample {}", path.string(), p.start + p.len));
    }
    return out;
}

Result<audio::Bytes> chunk_wav_bytes(const fs::path& path, std::span<const ChunkPiece> pieces, std::stop_token stop) {
    auto samples = chunk_samples(path, pieces, std::move(stop));
    if (!samples) return std::unexpected(std::move(samples.error()));
    return audio::encode_wav(*samples);
}

std::vector<std::uint8_t> combine_speech_masks(const std::optional<std::vector<std::uint8_t>>& near_end,
                                               std::vector<std::uint8_t> flags, std::string_view track_name) {
    if (!near_end) return flags;
    // Masks of different lengths cannot be matched frame by frame, so the near-end mask is ignored
    // with a warning rather than failing the track.
    if (near_end->size() != flags.size()) {
        log::warn("parlox::recording::process",
                  "{} near-end mask has {} frames for a track of {}; finding speech by the speech mask alone",
                  track_name, near_end->size(), flags.size());
        return flags;
    }
    // Speech stays only where both masks have it, so the near-end mask can remove frames but never
    // add any.
    for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = (flags[i] && (*near_end)[i]) ? 1 : 0;
    return flags;
}

}  // namespace parlox::recording
