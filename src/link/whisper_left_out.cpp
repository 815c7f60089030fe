// parlox never runs whisper.cpp: the daemon transcribes. Defined here, in the
// program itself, the engine's function keeps the link from taking the
// engine's object out of the transcription library, and whisper.cpp with it,
// whose start-up code builds its tables at every start of every command.
#include "transcription/whisper_engine.hpp"

namespace parlox::transcription {

std::shared_ptr<const WhisperEngine> built_in_whisper_engine() { return unavailable_whisper_engine(); }

}  // namespace parlox::transcription
