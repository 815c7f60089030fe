// Configurations that exercise every kind of value the writers emit, for the
// serialisation and round-trip tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/types.hpp"

namespace parlox::config::fixtures {

// A Config with every section set and values away from their defaults.
inline Config full_config() {
    Config c;
    c.general.backend = "deepgram-streaming";
    c.general.language = "de";
    // Zero is a value of its own: a writer that took it for "not set" would drop the key.
    c.general.silence_timeout_ms = 0;
    c.general.notify = false;
    c.general.remove_filler_words = true;
    // The empty last element has to survive as an element of the array.
    c.general.filler_words = {"um", "uh", ""};
    // 0.3 has no exact binary form. Widened to double it would print as 0.30000001192092896, so
    // the writer has to mind the float's own precision.
    c.general.audio_feedback_volume = 0.3f;
    // A # starts a comment in TOML unless it stands inside quotes.
    c.general.vocabulary = {"Kubernetes", "#hashtag"};
    c.general.prompt = "";
    // Line break, quotes, tab and backslash each need an escape in a basic string.
    c.general.llm_instruction = "line one\nline \"two\"\t\\ end";
    c.audio.device = "alsa_input.usb-0d8c";
    // Spaces and capitals belong to the stored text; tidying is left to whoever reads the value.
    c.audio.vad = " RMS ";
    c.input.backend = InjectorBackend::WaylandVk;
    // This is 2^63 - 1, the largest integer a signed 64-bit TOML value can hold, although the
    // field is unsigned.
    c.input.key_delay_ms = 9223372036854775807ull;
    c.input.terminal_classes = {"kitty", "Alacritty"};
    // A section that is present with nothing changed in it, next to others that are filled.
    c.deepgram = DeepgramConfig{};
    c.groq = GroqConfig{.api_key = "gsk_live_0123456789", .model = "whisper-large-v3"};
    c.openai = OpenAiConfig{.api_key = "", .model = "gpt-4o-transcribe", .languages = {"en", "de"}};
    c.local_whisper = LocalWhisperConfig{.model_path = "/models/ggml-small.bin",
                                         .segmentation = "fixed",
                                         .phrase_silence_ms = 0,
                                         .flash_attn = true};
    c.local_vosk = LocalVoskConfig{};
    c.local_parakeet = LocalParakeetConfig{.model_path = "/m/parakeet"};
    c.asr_sidecar = AsrSidecarConfig{.url = "http://127.0.0.1:9000/asr", .model = "m", .api_key = "side-key"};
    c.openai_compatible_realtime = OpenAiCompatibleRealtimeConfig{};
    c.llm = LlmConfig{.api_key = "sk-proj-abcdef", .model = "llama", .api_url = "http://localhost:1/v1"};
    c.tts = TtsConfig{};
    c.tts->model = "";
    c.tts->url = "http://tts.local";
    c.hotkeys = HotkeyConfig{};
    c.hotkeys->toggle = "Super+D";
    c.hotkeys->speak = "Super+R";
    c.hooks = HooksConfig{.media_auto_pause = true, .on_record_start = "notify-send 'start'", .on_record_stop = {}};
    c.overlay = OverlayConfig{};
    // 2^32 - 1, which would turn negative if it passed through a signed 32-bit integer.
    c.overlay->width = 4294967295u;
    c.overlay->colors = OverlayColors{};
    c.overlay->colors->ring = "#ff000080";
    c.agent_overlay = AgentOverlayConfig{.enabled = false, .style = "face", .corner = "top-left"};
    // The two entries set different hotkey fields, and the second has an empty name, so entries
    // must be kept by position and not by name.
    c.llm_commands = {
        LlmCommandConfig{.name = "fix", .hotkey = "Super+F", .set_hotkey = {}, .instruction = "Fix grammar."},
        LlmCommandConfig{.name = "", .hotkey = "", .set_hotkey = "Super+Shift+F", .instruction = ""},
    };
    AgentConfig agent;
    agent.name = "coder";
    agent.dir = "~/src/parlox";
    agent.args = {"--model", "opus"};
    agent.reply_instruction = "Be brief.";
    // The second agent is left at its defaults, so even an entry with nothing filled in must keep
    // its place in the array.
    c.agents = {agent, AgentConfig{}};
    // These keys test quoting: a space, a dot that would otherwise split the key into two tables,
    // and an empty key. The api_key entry is a plain replacement, so hiding secrets by key name
    // alone would damage it.
    c.replacements = {{"a b", "A B"}, {"Zoo", "zoo"}, {"api_key", "not a secret"}, {"dot.ted", "x"}, {"", "empty"}};
    c.recording = RecordingConfig{};
    c.recording->dir = "/srv/recordings";
    // A negative number, so the field must not pass through an unsigned type.
    c.recording->audio_retention_days = -1;
    c.recording->diarization = DiarizationMode::Off;
    c.recording->summary_instruction = "Summarise.";
    return c;
}

// Named configurations for the identity tests.
inline std::vector<std::pair<std::string, Config>> round_trip_configs() {
    std::vector<std::pair<std::string, Config>> out;
    out.emplace_back("default", Config{});
    out.emplace_back("full", full_config());

    // Sections that exist but hold no settings. If the writer left out their headers, they would
    // read back as absent and the configurations would differ.
    Config empty_sections;
    empty_sections.hotkeys = HotkeyConfig{};
    empty_sections.hooks = HooksConfig{};
    empty_sections.overlay = OverlayConfig{};
    empty_sections.overlay->colors = OverlayColors{};
    empty_sections.agent_overlay = AgentOverlayConfig{};
    empty_sections.recording = RecordingConfig{};
    empty_sections.local_vosk = LocalVoskConfig{};
    out.emplace_back("empty sections", empty_sections);

    Config floats;
    floats.general.audio_feedback_volume = 1.0f;
    // The pair gets a copy, so floats can be changed and added again below without touching
    // earlier entries.
    out.emplace_back("volume 1", floats);
    // Close to the upper end of float; one rounding step too many would read back as infinity.
    floats.general.audio_feedback_volume = 3.4028235e38f;
    out.emplace_back("volume max", floats);
    floats.general.audio_feedback_volume = 1e-7f;
    out.emplace_back("volume tiny", floats);
    // Minus zero equals zero under ==, so a lost sign shows up in the written text and not in a
    // comparison of values.
    floats.general.audio_feedback_volume = -0.0f;
    out.emplace_back("volume minus zero", floats);

    Config strings;
    // Two control characters that TOML wants escaped, then characters of two, three and four bytes
    // in UTF-8.
    strings.general.language = "\x01\x7f\u00e9\u4e2d\U0001F600";
    // Holds both kinds of quote, so switching to a single-quoted literal string is no way around
    // escaping.
    strings.general.prompt = "'single' and \"double\" and \\\\";
    // Bare TOML keys are limited to ASCII letters, digits, - and _, so both of these need quotes.
    strings.replacements = {{"\"quoted\" key", "\n"}, {"caf\u00e9", "tab\there"}};
    out.emplace_back("strings", strings);

    Config commands_only;
    commands_only.llm_commands = {LlmCommandConfig{.name = "n", .hotkey = "h", .set_hotkey = {}, .instruction = "i"}};
    out.emplace_back("one command", commands_only);
    return out;
}

}  // namespace parlox::config::fixtures
