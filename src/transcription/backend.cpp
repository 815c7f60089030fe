/*
 * Supplies the default live session for back ends: it gathers samples until the channel ends,
 * encodes them as one WAV and makes a single transcribe call.
 */
#include "transcription/backend.hpp"

#include <utility>

namespace parlox::transcription {

TranscriptionBackend::~TranscriptionBackend() = default;

runtime::Task<Status> TranscriptionBackend::transcribe_stream(runtime::Receiver<AudioChunk> chunks,
                                                              runtime::Sender<std::string> text,
                                                              TranscribeOptions options) const {
    std::vector<std::int16_t> samples;
    for (;;) {
        auto next = chunks.recv();
        std::optional<AudioChunk> chunk = co_await std::move(next);
        if (!chunk) break;
        samples.insert(samples.end(), chunk->begin(), chunk->end());
    }
    chunks = {};
    // A session without audio succeeds without a request.
    if (samples.empty()) co_return Status{};
    auto wav = audio::encode_wav(samples);
    if (!wav) co_return std::unexpected(std::move(wav.error()));
    samples = {};
    // The WAV and the options live in this coroutine's frame, so the references lent to transcribe
    // hold until it ends.
    auto request = transcribe(*wav, options);
    Result<std::string> transcript = co_await std::move(request);
    if (!transcript) co_return std::unexpected(std::move(transcript.error()));
    // An empty transcript is not sent, so the receiver sees no piece at all.
    if (!transcript->empty()) {
        // A receiver that went away has no use for the text: not an error.
        auto sent = text.send(std::move(*transcript));
        co_await std::move(sent);
    }
    co_return Status{};
}

}  // namespace parlox::transcription
