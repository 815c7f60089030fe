/*
 * Supplies the built-in values for configuration keys and the two instruction texts, and settles
 * which summary instruction applies. Most producers just return a literal as a fresh string. The
 * model path depends on the environment, and the summary instruction on the recording section,
 * where the user's text wins unless it is blank.
 */
#include "config/defaults.hpp"

#include <filesystem>

#include "config/types.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::config {
namespace {

// The adjacent literals join into a single line, so each piece but the last needs its trailing
// space to keep the words apart.
constexpr std::string_view kLlmInstruction =
    "Fix punctuation, capitalization and obvious transcription errors in the following text. "
    "Keep the wording and the meaning unchanged. Return only the corrected text, with no "
    "explanations and no quotes.";

// Only a "\n" ends a line of this text; pieces without one run on into the next, and the last line
// has no newline.
constexpr std::string_view kSummaryInstruction =
    "- Start with a TL;DR of one or two sentences.\n"
    "- Then short sections by topic, in the order the topics came up, each under a \"### \" "
    "heading.\n"
    "- Add a \"### Decisions\" section only when decisions were made, and a \"### Next steps\" "
    "section only when someone committed to do something. Start each next step with a verb and "
    "write it as a \"- [ ] \" item, grouped by owner under a line \"Name:\" (\"Everyone:\" for the "
    "whole group). Give a step an unknown owner only when another step has a known one. Leave out "
    "vague intentions nobody took on.\n"
    "- Leave out every section that would be empty.\n"
    "- Write in the language most of the transcript is in.\n"
    "- Keep names as the transcript spells them, and mark a name you are unsure of with \"(?)\".";

}  // namespace

std::string default_backend() { return "groq"; }
std::string default_language() { return "en"; }
std::string default_llm_instruction() { return std::string(kLlmInstruction); }
std::string default_audio_device() { return "default"; }
// Agrees with vad_kind, which also reads any text other than rms as Earshot.
std::string default_vad() { return "earshot"; }
std::string default_deepgram_model() { return "nova-3"; }
std::string default_groq_model() { return "whisper-large-v3-turbo"; }
std::string default_openai_model() { return "gpt-4o-mini-transcribe"; }
std::string default_segmentation() { return "silence"; }
// A loopback address: by default the sidecar is looked for on the same machine.
std::string default_asr_sidecar_url() { return "http://127.0.0.1:8765/transcribe"; }
std::string default_asr_sidecar_model() { return "microsoft/VibeVoice-ASR-HF"; }
std::string default_realtime_model() { return "Whisper-Tiny"; }
std::string default_realtime_profile() { return "lemonade"; }
std::string default_turn_detection() { return "server-vad"; }
std::string default_llm_model() { return "gpt-4o-mini"; }
std::string default_llm_api_url() { return "https://api.openai.com/v1/chat/completions"; }
std::string default_response_format() { return "wav"; }
std::string default_harness() { return "claude"; }
std::string default_permissions() { return "auto"; }
std::string default_feedback() { return "brief"; }
std::string default_theme() { return "carbon"; }
// This and the two defaults below are texts that the overlay readers in choices.hpp interpret, so
// a new value must be one of the spellings they accept.
std::string default_overlay_position() { return "bottom-center"; }
std::string default_agent_overlay_style() { return "orb"; }
std::string default_agent_overlay_corner() { return "bottom-right"; }

std::string default_local_whisper_model_path(const EnvLookup& env) {
    // With a data home of /home/u/.local/share the result is
    // /home/u/.local/share/parlox/models/ggml-base.en.bin. The fallback keeps its "~" as a plain
    // character, which the file system does not expand.
    const std::filesystem::path dir = xdg::data_home(env).value_or("~/.local/share");
    // operator/ puts one "/" between the parts unless the first is empty or
    // already ends with one.
    return utf8::decode_lossy((dir / "parlox/models/ggml-base.en.bin").native());
}

// The view refers to static storage and stays valid for the whole run.
std::string_view builtin_summary_instruction() { return kSummaryInstruction; }

// Returns a copy. A configuration without a recording section gives a default-constructed one, so
// callers need not test for its presence.
RecordingConfig recording_config(const Config& config) {
    return config.recording.value_or(RecordingConfig{});
}

// A text of white space alone counts as unset and falls through to the built-in one. The trimmed
// view points into `recording`, so it is copied into the returned string.
std::string default_summary_instruction(const RecordingConfig& recording) {
    if (recording.summary_instruction) {
        const std::string_view trimmed = utf8::trim(*recording.summary_instruction);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(kSummaryInstruction);
}

}  // namespace parlox::config
