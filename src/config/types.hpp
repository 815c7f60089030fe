// The configuration tree: one record per section of config.toml, with the
// defaults that an empty section reads as. Field order is declaration order,
// which is also the order the writers emit and the positional array form uses
// (the schema in schema.cpp lists the same order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/defaults.hpp"

namespace parlox::config {

// How dictated text is typed.
enum class InjectorBackend : std::uint8_t { Auto, Uinput, WaylandVk, Xtest };

// How the voices of a meeting recording are told apart.
enum class DiarizationMode : std::uint8_t { Auto, Backend, Sidecar, Off };

struct GeneralConfig {
    std::string backend = default_backend();
    std::string language = default_language();
    std::uint64_t silence_timeout_ms = 2000;
    bool notify = true;
    bool history = true;
    bool remove_filler_words = false;
    std::vector<std::string> filler_words;
    bool audio_feedback = false;
    float audio_feedback_volume = 0.5f;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    bool tray = true;
    bool overlay = false;
    bool llm_post_process = false;
    std::string llm_instruction = default_llm_instruction();
    friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct AudioConfig {
    std::string device = default_audio_device();
    std::string vad = default_vad();  // kept as written; see vad_kind()
    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct InputConfig {
    std::uint64_t key_delay_ms = 2;
    std::uint64_t modifier_wait_ms = 10000;
    InjectorBackend backend = InjectorBackend::Auto;
    bool paste = false;
    bool clipboard_fallback = false;
    bool clipboard_only = false;
    std::vector<std::string> terminal_classes;
    friend bool operator==(const InputConfig&, const InputConfig&) = default;
};

struct HooksConfig {
    bool media_auto_pause = false;
    std::optional<std::string> on_record_start;
    std::optional<std::string> on_record_stop;
    friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

struct DeepgramConfig {
    std::string api_key;
    std::string model = default_deepgram_model();
    bool smart_format = true;
    bool numerals = false;
    bool paragraphs = false;
    friend bool operator==(const DeepgramConfig&, const DeepgramConfig&) = default;
};

struct GroqConfig {
    std::string api_key;
    std::string model = default_groq_model();
    friend bool operator==(const GroqConfig&, const GroqConfig&) = default;
};

struct OpenAiConfig {
    std::string api_key;
    std::string model = default_openai_model();
    std::vector<std::string> languages;
    friend bool operator==(const OpenAiConfig&, const OpenAiConfig&) = default;
};

// Its model path follows the environment (the data directory), so a
// default-constructed record looks the environment up; the decoders build one
// only for a section that is present.
struct LocalWhisperConfig {
    std::string model_path = default_local_whisper_model_path();
    std::string segmentation = default_segmentation();
    std::uint64_t phrase_silence_ms = 400;
    bool flash_attn = false;
    friend bool operator==(const LocalWhisperConfig&, const LocalWhisperConfig&) = default;
};

struct LocalVoskConfig {
    std::string model_path;
    friend bool operator==(const LocalVoskConfig&, const LocalVoskConfig&) = default;
};

struct LocalParakeetConfig {
    std::string model_path;
    friend bool operator==(const LocalParakeetConfig&, const LocalParakeetConfig&) = default;
};

struct AsrSidecarConfig {
    std::string url = default_asr_sidecar_url();
    std::string model = default_asr_sidecar_model();
    std::optional<std::string> api_key;
    friend bool operator==(const AsrSidecarConfig&, const AsrSidecarConfig&) = default;
};

struct OpenAiCompatibleRealtimeConfig {
    std::string url;
    std::string model = default_realtime_model();
    std::string profile = default_realtime_profile();
    std::string turn_detection = default_turn_detection();
    std::optional<std::string> api_key;
    friend bool operator==(const OpenAiCompatibleRealtimeConfig&,
                           const OpenAiCompatibleRealtimeConfig&) = default;
};

struct LlmConfig {
    std::string api_key;
    std::string model = default_llm_model();
    std::string api_url = default_llm_api_url();
    friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct TtsConfig {
    bool enabled = false;
    std::string backend = default_backend();
    std::optional<std::string> model;
    std::optional<std::string> voice;
    std::string response_format = default_response_format();
    std::optional<std::string> api_key;
    std::optional<std::string> url;
    friend bool operator==(const TtsConfig&, const TtsConfig&) = default;
};

struct HotkeyConfig {
    std::optional<std::string> toggle;
    std::optional<std::string> cancel;
    std::optional<std::string> command;
    std::optional<std::string> speak;  // also read under the name `read`
    std::optional<std::string> recording;
    std::optional<std::string> next_profile;
    friend bool operator==(const HotkeyConfig&, const HotkeyConfig&) = default;
};

struct OverlayColors {
    std::optional<std::string> background;
    std::optional<std::string> ring;
    std::optional<std::string> recording;
    std::optional<std::string> transcribing;
    std::optional<std::string> speaking;
    std::optional<std::string> glow;
    friend bool operator==(const OverlayColors&, const OverlayColors&) = default;
};

struct OverlayConfig {
    std::string theme = default_theme();
    std::uint32_t width = 100;
    std::uint32_t height = 40;
    std::string position = default_overlay_position();
    std::optional<OverlayColors> colors;
    friend bool operator==(const OverlayConfig&, const OverlayConfig&) = default;
};

struct AgentOverlayConfig {
    std::optional<bool> enabled;  // unset: follow [general] overlay
    std::string style = default_agent_overlay_style();
    std::string corner = default_agent_overlay_corner();
    friend bool operator==(const AgentOverlayConfig&, const AgentOverlayConfig&) = default;
};

// `name`, `hotkey` and `instruction` are required; a default-constructed
// entry holds empty texts only as a starting point for the readers.
struct LlmCommandConfig {
    std::string name;
    std::string hotkey;
    std::optional<std::string> set_hotkey;
    std::string instruction;
    friend bool operator==(const LlmCommandConfig&, const LlmCommandConfig&) = default;
};

struct AgentConfig {
    std::string name;
    std::optional<std::string> hotkey;
    std::optional<std::string> new_session_hotkey;
    std::string harness = default_harness();
    std::string dir;
    std::string permissions = default_permissions();
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> reply_instruction;
    std::string feedback = default_feedback();
    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct RecordingConfig {
    std::optional<std::string> backend;
    std::optional<std::string> user_name;
    std::optional<std::string> language;
    std::optional<std::string> mic_language;
    std::optional<std::string> system_language;
    std::optional<std::string> mic_device;
    std::optional<std::string> system_device;
    std::uint32_t max_duration_minutes = 180;
    std::int64_t audio_retention_days = 7;
    std::optional<std::string> dir;
    DiarizationMode diarization = DiarizationMode::Auto;
    std::optional<std::string> diarization_url;
    std::uint32_t num_speakers = 0;
    bool shared_mic = false;
    bool name_speakers = false;
    bool summary = false;
    std::optional<std::string> summary_instruction;
    friend bool operator==(const RecordingConfig&, const RecordingConfig&) = default;
};

// Phrase to replacement; std::string orders by unsigned bytes, the order in
// which every reader of the map walks it.
using Replacements = std::map<std::string, std::string>;

// The whole configuration. An unset optional section differs from a present,
// empty one: the latter holds a record of defaults.
struct Config {
    GeneralConfig general;
    AudioConfig audio;
    InputConfig input;
    std::optional<DeepgramConfig> deepgram;
    std::optional<GroqConfig> groq;
    std::optional<OpenAiConfig> openai;
    std::optional<LocalWhisperConfig> local_whisper;
    std::optional<LocalVoskConfig> local_vosk;
    std::optional<LocalParakeetConfig> local_parakeet;
    std::optional<AsrSidecarConfig> asr_sidecar;
    std::optional<OpenAiCompatibleRealtimeConfig> openai_compatible_realtime;
    std::optional<LlmConfig> llm;
    std::optional<TtsConfig> tts;
    std::optional<HotkeyConfig> hotkeys;
    std::optional<HooksConfig> hooks;
    std::optional<OverlayConfig> overlay;
    std::optional<AgentOverlayConfig> agent_overlay;
    std::vector<LlmCommandConfig> llm_commands;
    std::vector<AgentConfig> agents;
    Replacements replacements;
    std::optional<RecordingConfig> recording;
    friend bool operator==(const Config&, const Config&) = default;
};

// Records own all their data, so a copy is already deep and independent.
inline Config clone_config(const Config& config) { return config; }
inline OpenAiCompatibleRealtimeConfig clone_realtime_config(const OpenAiCompatibleRealtimeConfig& c) {
    return c;
}

// The section defaults other subsystems ask for by name.
inline GeneralConfig default_general_config() { return {}; }
inline AudioConfig default_audio_config() { return {}; }
inline LlmConfig default_llm_config() { return {}; }
inline OverlayConfig overlay_config_default() { return {}; }
inline AgentOverlayConfig agent_overlay_config_default() { return {}; }

// [recording] as set, or its defaults when the section is unset.
RecordingConfig recording_config(const Config& config);

// The summary instruction in force: `summary_instruction` trimmed, unless it
// is unset or blank, then the built-in one.
std::string default_summary_instruction(const RecordingConfig& recording);

}  // namespace parlox::config
