// Default values of the configuration keys. Each producer returns a new
// string; only the local whisper model path looks at the environment.
#pragma once

#include <string>
#include <string_view>

#include "util/env.hpp"

namespace parlox::config {

std::string default_backend();            // "groq": [general] and [tts] backend
std::string default_language();           // "en"
std::string default_llm_instruction();    // the built-in clean-up instruction (199 bytes)
std::string default_audio_device();       // "default"
std::string default_vad();                // "earshot"
std::string default_deepgram_model();     // "nova-3"
std::string default_groq_model();         // "whisper-large-v3-turbo"
std::string default_openai_model();       // "gpt-4o-mini-transcribe"
std::string default_segmentation();       // "silence"
std::string default_asr_sidecar_url();    // "http://127.0.0.1:8765/transcribe"
std::string default_asr_sidecar_model();  // "microsoft/VibeVoice-ASR-HF"
std::string default_realtime_model();     // "Whisper-Tiny"
std::string default_realtime_profile();   // "lemonade"
std::string default_turn_detection();     // "server-vad"
std::string default_llm_model();          // "gpt-4o-mini"
std::string default_llm_api_url();        // the OpenAI chat-completions endpoint
std::string default_response_format();    // "wav"
std::string default_harness();            // "claude"
std::string default_permissions();        // "auto"
std::string default_feedback();           // "brief"
std::string default_theme();              // "carbon"
std::string default_overlay_position();   // "bottom-center"
std::string default_agent_overlay_style();   // "orb"
std::string default_agent_overlay_corner();  // "bottom-right"

// The data directory (else the unexpanded "~/.local/share") joined with
// "parlox/models/ggml-base.en.bin", ill-formed bytes replaced by U+FFFD.
// Worked out anew at each call.
std::string default_local_whisper_model_path(const EnvLookup& env = process_env_lookup());

// The built-in recording summary instruction (six lines, 720 bytes).
std::string_view builtin_summary_instruction();

}  // namespace parlox::config
