// The transcription back-end names that [general] backend and
// [recording] backend accept, and the questions other parts ask about a name.
// Names are matched exactly: letter case counts and nothing is trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::config {

enum class BackendNameKind : std::uint8_t {
    Supported,
    Alias,           // local stands for local-whisper; asr and vibevoice for asr-sidecar
    NotImplemented,  // accepted as a name, fails when something is transcribed
};

struct BackendName {
    std::string_view name;
    BackendNameKind kind;
};

// The 13 names in their fixed order (the order the error texts list them in).
std::span<const BackendName> backend_names();
std::optional<BackendNameKind> backend_name_kind(std::string_view name);

// "asr" and "vibevoice" give "asr-sidecar", "local" gives "local-whisper";
// every other text comes back unchanged.
std::string canonical_backend_name(std::string_view name);

// Whether dictation with this back end types text while the user speaks.
bool is_streaming_backend(const Config& config, std::string_view name);

// [deepgram] model as written when the section is set, else "nova-3".
std::string deepgram_model(const Config& config);

// The back end that transcribes meeting recordings: [recording] backend
// trimmed when set and not blank, else [general] backend as written.
// Realtime back ends and unknown names are refused with a sentence.
Result<std::string> recording_backend_name(const Config& config);

// True for "gpt-transcribe" and "gpt-live-transcribe", ASCII case ignored.
bool openai_model_takes_languages(std::string_view model);

}  // namespace parlox::config
