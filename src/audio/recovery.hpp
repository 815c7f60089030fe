#pragma once

// The audio of dictations whose transcription failed, kept as WAV files for
// `parlox transcribe-recovery`: saved, pruned to the newest few, found by
// name or as the newest, and read back. Every operation blocks on files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/wav.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::audio {

inline constexpr std::size_t kRecoveryKeep = 10;

// The cache directory's parlox/recovery; without one, the private
// /tmp/parlox-<uid>/recovery. Not created here.
std::filesystem::path recovery_dir(const EnvLookup& env = process_env_lookup());

// "recovery_" ... ".wav", valid UTF-8.
bool is_recovery_file_name(std::string_view name);

// "16000 Hz, 1 channel, 16-bit integer"
std::string describe_wav_format(const WavFormat& format);

// Writes the file, then keeps the newest `keep` recovery files.
Result<std::filesystem::path> save_recovery_audio(
    const std::filesystem::path& dir, std::span<const std::int16_t> samples, std::size_t keep,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "recovery_<local time>.wav", or with "-2", "-3" ... when that name is
// taken; never replaces a file and never leaves a partial one.
Result<std::filesystem::path> write_recovery_file(
    const std::filesystem::path& dir, std::span<const std::int16_t> samples,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A recovery file written while its audio comes in, so that a long clip need
// not be held: a hidden temporary file in `dir`, which transcribe-recovery
// never picks, until finish() names it as write_recovery_file does. Dropping
// an unfinished writer removes its file. Every operation blocks on the file.
class RecoveryWriter {
public:
    static Result<RecoveryWriter> open(const std::filesystem::path& dir);
    RecoveryWriter(RecoveryWriter&& other) noexcept;
    RecoveryWriter& operator=(RecoveryWriter&& other) noexcept;
    ~RecoveryWriter();

    Status append(std::span<const std::int16_t> samples);
    std::uint64_t samples() const { return samples_; }
    // `tail` appended, the sizes written into the header, the file synced and
    // named; then the folder is pruned to the newest `keep`.
    Result<std::filesystem::path> finish(std::span<const std::int16_t> tail, std::size_t keep,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    RecoveryWriter(std::filesystem::path dir, std::filesystem::path temp, int fd);
    void discard();

    std::filesystem::path dir_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::uint64_t samples_ = 0;
};

// Regular recovery files, oldest first (modification time, then name, then path).
std::expected<std::vector<std::filesystem::path>, std::error_code> list_recovery_files(const std::filesystem::path& dir);

// Problems are logged, never returned.
void prune_recovery_files(const std::filesystem::path& dir, std::size_t keep);

// The newest file, or the one the user named (a file name in `dir`, or a
// path that leads into it).
Result<std::filesystem::path> find_recovery_audio(const std::filesystem::path& dir, const std::optional<std::string>& name);

Result<std::vector<std::int16_t>> read_recovery_audio(const std::filesystem::path& path);

}  // namespace parlox::audio
