#pragma once

// How each server event of a realtime session becomes text on the session's
// text channel, and which events end the session.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "net/websocket_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transcription/openai_realtime_protocol/profile.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

// One session's record of what was typed and how far the session got; the
// engine and the event handling share it inside one task.
struct RealtimeTranscriptState {
    std::string typed_text;
    std::optional<std::string> last_delta_item;
    std::map<std::string, std::string> pending_deltas;
    std::set<std::string> completed_items;
    std::set<std::string> completed_texts;
    bool input_ended = false;
    bool commit_sent = false;
    bool final_seen = false;
    bool has_output = false;
};

// The piece to send for a delta, if any.
std::optional<std::string> append_realtime_delta(RealtimeTranscriptState& state, RealtimeProfile profile,
                                                 const std::optional<std::string>& item_id, const std::string& delta);

struct Completion {
    std::optional<std::string> text;
    bool final = false;
};
Completion complete_realtime_item(RealtimeTranscriptState& state, RealtimeProfile profile,
                                  const std::optional<std::string>& item_id,
                                  const std::optional<std::string>& transcript);

bool is_empty_commit_error(std::string_view text);

enum class EventAnswer { Continue, Finished };

// Handles one event of the connection; an error ends the session with it.
runtime::Task<Result<EventAnswer>> read_realtime_events(const net::WsEvent& event, std::string_view endpoint,
                                                        runtime::Sender<std::string>& text, RealtimeTranscriptState& state,
                                                        RealtimeProfile profile);

}  // namespace parlox::transcription
