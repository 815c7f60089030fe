#include "config/backend_names.hpp"

#include <array>

#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// The size is written out, so raising it without adding an entry would leave one with an empty
// name and kind Supported, and "" would then count as a known back end.
constexpr std::array<BackendName, 13> kNames = {{
    {"deepgram", BackendNameKind::Supported},
    {"deepgram-streaming", BackendNameKind::Supported},
    {"groq", BackendNameKind::Supported},
    {"openai", BackendNameKind::Supported},
    {"openai-realtime", BackendNameKind::Supported},
    {"openai-compatible-realtime", BackendNameKind::Supported},
    {"local-whisper", BackendNameKind::Supported},
    {"asr-sidecar", BackendNameKind::Supported},
    {"local", BackendNameKind::Alias},
    {"asr", BackendNameKind::Alias},
    {"vibevoice", BackendNameKind::Alias},
    {"local-vosk", BackendNameKind::NotImplemented},
    {"local-parakeet", BackendNameKind::NotImplemented},
}};

}  // namespace

std::span<const BackendName> backend_names() { return kNames; }

std::optional<BackendNameKind> backend_name_kind(std::string_view name) {
    for (const BackendName& entry : kNames) {
        if (entry.name == name) return entry.kind;
    }
    return std::nullopt;
}

std::string canonical_backend_name(std::string_view name) {
    if (name == "asr" || name == "vibevoice") return "asr-sidecar";
    if (name == "local") return "local-whisper";
    return std::string(name);
}

// Accepts "local" as well as "local-whisper", so the name need not be made canonical first.
// Without a [local-whisper] section the local back end counts as streaming.
bool is_streaming_backend(const Config& config, std::string_view name) {
    if (name == "deepgram-streaming" || name == "openai-realtime" || name == "openai-compatible-realtime") {
        return true;
    }
    if (name == "local" || name == "local-whisper") {
        // Segmentation "none" transcribes the whole recording once it stops.
        return !(config.local_whisper &&
                 utf8::equals_ascii_nocase(utf8::trim(config.local_whisper->segmentation), "none"));
    }
    return false;
}

std::string deepgram_model(const Config& config) {
    return config.deepgram ? config.deepgram->model : default_deepgram_model();
}

// With [general] backend "deepgram-streaming" and a blank [recording] backend, the general name
// stays and is then swapped for the batch form "deepgram". Aliases come back as written: "asr"
// stays "asr".
Result<std::string> recording_backend_name(const Config& config) {
    std::string name = config.general.backend;
    const RecordingConfig recording = recording_config(config);
    if (recording.backend) {
        const std::string_view trimmed = utf8::trim(*recording.backend);
        if (!trimmed.empty()) name = std::string(trimmed);
    }
    if (name == "deepgram-streaming") return std::string("deepgram");
    if (name == "openai-realtime" || name == "openai-compatible-realtime") {
        return fail("the " + name +
                    " backend only transcribes live audio and cannot transcribe a recording. Set [recording] "
                    "backend to a batch backend: groq, openai, deepgram, local-whisper or asr-sidecar");
    }
    // Any name in the table passes, including the NotImplemented ones, which fail only later, at
    // transcription.
    if (backend_name_kind(name)) return name;
    return fail("unknown recording backend '" + name +
                "'. Use one of: groq, openai, deepgram, local-whisper, asr-sidecar");
}

bool openai_model_takes_languages(std::string_view model) {
    return utf8::equals_ascii_nocase(model, "gpt-transcribe") || utf8::equals_ascii_nocase(model, "gpt-live-transcribe");
}

}  // namespace parlox::config
