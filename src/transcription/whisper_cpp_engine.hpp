#pragma once

// The parameters the daemon hands whisper.cpp, apart so that they can be
// checked field by field. Built only with whisper.cpp.

#include <whisper.h>

#include "transcription/whisper_engine.hpp"

namespace parlox::transcription {

// CPU only, no token-level timestamps; flash attention as configured.
whisper_context_params whisper_cpp_context_params(bool flash_attn);
// Greedy with one candidate, nothing printed, non-speech tokens suppressed.
// The texts point into `request`, which must outlive the result.
whisper_full_params whisper_cpp_full_params(const DecodeRequest& request);

}  // namespace parlox::transcription
