#pragma once

// Engines accepted by name that cannot transcribe yet: every transcription
// fails with a sentence that names the working alternative.

#include <string>
#include <string_view>
#include <vector>

#include "transcription/backend.hpp"

namespace parlox::transcription {

class PlaceholderBackend : public TranscriptionBackend {
public:
    // `engine` as the messages name it: "Vosk", "Parakeet".
    explicit PlaceholderBackend(std::string_view engine) : engine_(engine) {}

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;
    bool is_streaming() const override { return false; }
    bool supports_prompt(const TranscribeOptions&) const override { return false; }
    bool uses_server_turn_detection() const override { return false; }
    std::optional<std::uint32_t> max_request_secs() const override { return std::nullopt; }

private:
    std::string engine_;
};

class LocalVoskBackend final : public PlaceholderBackend {
public:
    LocalVoskBackend() : PlaceholderBackend("Vosk") {}
};

}  // namespace parlox::transcription
