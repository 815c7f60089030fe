#pragma once

// Mending a track whose writer died before it finished the WAV header: the
// sizes the header declares are made to agree with the bytes the file holds.

#include <cstdint>
#include <filesystem>

#include "recording/record.hpp"
#include "util/error.hpp"

namespace parlox::recording {

struct WavRepair {
    std::uint64_t frames = 0;
    bool rewritten = false;  // a size field was written or the file was cut

    bool operator==(const WavRepair&) const = default;
};

// Walks the chunks to the data chunk; writes its size and the RIFF size when
// they differ from the whole frames that follow, cuts a partial frame off the
// end, syncs, and reads the header back with the WAV reader. Nothing is
// written before the header and the chunk list are found sound. The track is
// the folder's own file for `kind`, reached without following a link. Every
// error text begins with the path ("failed to open <path>" with the cause
// when it cannot be opened).
Result<WavRepair> repair_wav(const std::filesystem::path& folder, TrackChannel kind);

}  // namespace parlox::recording
