#pragma once

// The realtime protocol's messages: the three client events the daemon
// writes and the server event it reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/openai_realtime_protocol/profile.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

// The session.update text: keys in ascending byte order at every level.
Result<std::string> serialize_session_update(RealtimeProfile profile, std::string_view model, std::string_view language,
                                             const std::vector<std::string>& languages,
                                             const std::optional<std::string>& prompt, bool manual_commit);

// {"type":"input_audio_buffer.append","audio":"<base64 of 16-bit LE PCM>"}.
std::string audio_append_message(std::span<const std::int16_t> samples);
// {"type":"input_audio_buffer.commit"}.
std::string audio_commit_message();

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

struct ServerError {
    std::string message;
};

struct ServerMessage {
    std::string type;
    std::optional<std::string> item_id;
    std::optional<std::string> delta;
    std::optional<std::string> transcript;
    std::optional<ServerError> error;
};

// Unknown keys are ignored; a missing field and null are the same; a key
// given twice, a missing type or a wrong JSON type fail with the reader's text.
Result<ServerMessage> parse_server_message(std::string_view text);

}  // namespace parlox::transcription
