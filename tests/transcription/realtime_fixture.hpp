/*
 * Builds realtime transcription events as JSON text for the tests. Both arguments are pasted in
 * without escaping, so they must not contain quotes, backslashes or control characters.
 */
#pragma once

#include <string>

namespace parlox::transcription::testing {

// Server events as a realtime server writes them.
inline std::string delta_event(const std::string& item, const std::string& delta) {
    return R"({"type":"conversation.item.input_audio_transcription.delta","item_id":")" + item + R"(","delta":")" +
           delta + R"("})";
}
inline std::string completed_event(const std::string& item, const std::string& transcript) {
    return R"({"type":"conversation.item.input_audio_transcription.completed","item_id":")" + item +
           R"(","transcript":")" + transcript + R"("})";
}

}  // namespace parlox::transcription::testing
