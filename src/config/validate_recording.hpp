// Meeting-recording settings: the language codes, which back end tells the
// voices of a recording apart, and the note a recording keeps when it could not.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"

namespace parlox::config {

// A back end that tells voices apart, named as the recording records it.
struct SpeakerSource {
    std::string name;  // "asr-sidecar" or "deepgram:latest"
    bool deepgram = false;
    friend bool operator==(const SpeakerSource&, const SpeakerSource&) = default;
};

// Names are matched exactly; Deepgram's Whisper models do not separate voices.
std::optional<SpeakerSource> backend_separates_speakers(std::string_view backend, const Config& config);

// The rest of the first note that begins "speakers were not separated: ".
std::optional<std::string> speakers_not_separated_note(const std::vector<std::string>& errors);

// A language code in its normal form ("EN_us" gives "en-US"; "Auto" gives
// "auto"), or the sentence that refuses the text.
std::expected<std::string, std::string> parse_language_code(std::string_view text);

enum class RecordingTrack : std::uint8_t { Mic, System };

// The language a recording's track is transcribed in by the settings: the
// track's own `mic_language` / `system_language`, else `language`, each only
// when not blank; trimmed and in its normal form (a code that check refuses
// stays as trimmed). With neither, `fallback` as given.
std::string recording_track_language(const RecordingConfig& recording, RecordingTrack track,
                                     std::string_view fallback);

}  // namespace parlox::config
