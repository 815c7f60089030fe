/*
 * Answers plain and timed transcription requests with an error that carries the engine's name,
 * without looking at the audio or the options.
 */
#include "transcription/local_vosk.hpp"

#include <fmt/format.h>

namespace parlox::transcription {

runtime::Task<Result<std::string>> PlaceholderBackend::transcribe(audio::ByteView, const TranscribeOptions&) const {
    co_return fail(fmt::format(
        "{} backend is not yet implemented. Use the `local-whisper` backend instead, or check back in a future release.",
        engine_));
}

runtime::Task<Result<std::vector<Segment>>> PlaceholderBackend::transcribe_timed(audio::ByteView,
                                                                                 const TranscribeOptions&) const {
    // With engine_ set to "Vosk" the text reads "Vosk backend is not yet implemented".
    co_return fail(fmt::format("{} backend is not yet implemented", engine_));
}

}  // namespace parlox::transcription
