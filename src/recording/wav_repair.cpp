/*
 * Makes the sizes in a track's WAV header agree with the bytes the file really holds. repair_wav
 * walks the chunks to the data chunk, computes the right lengths from the file's length, and
 * overwrites only the size fields that differ. It then cuts off bytes past the declared end, syncs
 * the file and parses the header again as a check. The order matters: the format chunk must come
 * before the data chunk, because its block size is needed for the lengths.
 */
#include "recording/wav_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "audio/wav.hpp"
#include "recording/store.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"

namespace parlox::recording {

namespace {

using audio::le_u16;
using audio::le_u32;

// Exactly `size` bytes at `offset`, or the reason there are not.
Status read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    // pread may return fewer bytes than asked for, so the loop goes on from where it stopped; a
    // signal only repeats the call.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error(std::strerror(errno), ErrorKind::Io));
        }
        if (n == 0) return fail("unexpected end of file", ErrorKind::Io);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the value in little-endian order, as WAV sizes are stored, and leaves the bytes around it
// alone.
Status write_u32_at(int fd, std::uint32_t value, std::uint64_t offset, const std::string& path) {
    std::array<std::uint8_t, 4> bytes{};
    audio::put_le32(bytes.data(), value);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("failed to write " + path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

// Changes the file in place and does not roll back: an error from a later step can leave sizes
// already rewritten or the file already cut.
Result<WavRepair> repair_wav(const std::filesystem::path& folder, TrackChannel kind) {
    const std::filesystem::path file = track_file_path(folder, kind);
    const std::string path = file.string();
    // Never through a symbolic link, `audio` or the file: the file is cut to
    // length.
    auto dir = OwnedDir::open(folder);
    if (!dir) return std::unexpected(Error("failed to open " + path, ErrorKind::Io).with_cause(std::move(dir.error())));
    // The path is given relative to the opened folder, and the file is opened for writing even if
    // nothing turns out to need a change.
    auto opened = dir->open_file(track_file_path({}, kind).string(), O_RDWR);
    if (!opened) return std::unexpected(std::move(opened.error()));
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno("failed to read " + path, errno));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

    // Holds the RIFF tag, the 4-byte size and the WAVE tag. It is kept because the stored size is
    // compared further down.
    std::array<std::uint8_t, 12> riff{};
    if (auto r = read_at(fd.get(), riff.data(), riff.size(), 0); !r) {
        return std::unexpected(Error(path + ": too short for a WAV header", ErrorKind::Io).with_cause(std::move(r.error())));
    }
    if (!tag_is(riff.data(), "RIFF") || !tag_is(riff.data() + 8, "WAVE")) {
        return fail(path + ": not a RIFF/WAVE file", ErrorKind::Io);
    }

    // `at` is the offset of the current chunk's header; the first one follows the 12 bytes just
    // read.
    std::uint64_t at = 12;
    bool fmt_seen = false;
    std::uint16_t block_align = 0;
    std::uint32_t stored_data_size = 0;
    for (;;) {
        std::array<std::uint8_t, 8> chunk{};
        // Also what ends the walk when there is no data chunk: `at` grows by at least 8 each
        // round, so a read finally meets the end of the file.
        if (auto r = read_at(fd.get(), chunk.data(), chunk.size(), at); !r) {
            return std::unexpected(
                Error(path + ": truncated before the data chunk header", ErrorKind::Io).with_cause(std::move(r.error())));
        }
        const std::uint32_t size = le_u32(chunk.data() + 4);
        if (tag_is(chunk.data(), "data")) {
            stored_data_size = size;
            break;
        }
        if (tag_is(chunk.data(), "fmt ")) {
            // Reads 16 bytes whatever size the chunk declares; the block size is the 16-bit value
            // at offset 12 of them.
            std::array<std::uint8_t, 16> body{};
            if (auto r = read_at(fd.get(), body.data(), body.size(), at + 8); !r) {
                return std::unexpected(Error(path + ": truncated fmt chunk", ErrorKind::Io).with_cause(std::move(r.error())));
            }
            block_align = le_u16(body.data() + 12);
            fmt_seen = true;
        }
        // Skips the 8-byte header, the body and the pad byte after an odd size. A format chunk of
        // 16 bytes at 12 leads to 36, and a chunk of 5 bytes takes 14. The size is widened first
        // so that the sum cannot wrap at 32 bits.
        at += 8 + std::uint64_t{size} + (size & 1u);
    }
    if (!fmt_seen) return fail(path + ": no fmt chunk before data", ErrorKind::Io);
    // Without a block size the data cannot be divided into frames.
    if (block_align == 0) return fail(path + ": fmt chunk has block_align 0", ErrorKind::Io);

    const audio::WavLengths lengths = audio::wav_lengths_for(at, length, block_align);
    bool rewritten = false;
    // The data size sits 4 bytes into its chunk's header, after the tag; the RIFF size sits at
    // offset 4 of the file.
    if (stored_data_size != lengths.data_size) {
        if (auto r = write_u32_at(fd.get(), lengths.data_size, at + 4, path); !r) return std::unexpected(r.error());
        rewritten = true;
    }
    if (le_u32(riff.data() + 4) != lengths.riff_size) {
        if (auto r = write_u32_at(fd.get(), lengths.riff_size, 4, path); !r) return std::unexpected(r.error());
        rewritten = true;
    }
    // With the data chunk at 36 and 1,000 bytes of data, the end is 1,044, so a file of 1,045
    // bytes loses its last one.
    const std::uint64_t end = at + 8 + lengths.data_size;
    if (length > end) {
        if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) {
            return std::unexpected(Error::from_errno("failed to truncate " + path, errno));
        }
        rewritten = true;
    }
    // Runs even when nothing was rewritten, so success means that the sync went through too.
    if (::fsync(fd.get()) != 0) return std::unexpected(Error::from_errno("failed to sync " + path, errno));

    // The reader needs only the chunks up to the data chunk's header to say
    // how many frames the header now declares.
    auto unreadable = [&path](Error cause) {
        return std::unexpected(Error(path + ": still unreadable after repair", ErrorKind::Io).with_cause(std::move(cause)));
    };
    // Read back from the file and not built from the values above, so the check covers what was
    // written. With `at` at 36 this is 44 bytes.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(at + 8));
    if (auto r = read_at(fd.get(), head.data(), head.size(), 0); !r) return unreadable(std::move(r.error()));
    fd.reset();
    auto header = audio::read_wav_header(head);
    if (!header) return unreadable(std::move(header.error()));
    // sample_count covers all channels together, so 1,000 samples in two channels are 500 frames.
    // A channel count of 0 is taken as 1 to avoid dividing by zero.
    const std::uint16_t channels = header->format.channels == 0 ? 1 : header->format.channels;
    const std::uint64_t seen = header->sample_count / channels;
    if (seen != lengths.frames) {
        return unreadable(Error(fmt::format("the header now declares {} frames, but the WAV reader sees {}",
                                            lengths.frames, seen)));
    }
    return WavRepair{lengths.frames, rewritten};
}

}  // namespace parlox::recording
