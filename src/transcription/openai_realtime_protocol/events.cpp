/*
 * Turns each event of a realtime WebSocket into text on the session's channel and an answer that
 * says whether the session goes on. read_realtime_events sorts receive errors, closes and frames,
 * parses text frames and passes them to on_message, which picks the action by message type. Deltas
 * go through append_realtime_delta and completions through complete_realtime_item, and both record
 * what they did in the shared RealtimeTranscriptState. input_ended and commit_sent are only read
 * here, so the owner of the state has to set them before an event can count as the final one.
 */
#include "transcription/openai_realtime_protocol/events.hpp"

#include <variant>

#include "config/vocabulary.hpp"
#include "log/log.hpp"
#include "transcription/openai_realtime_protocol/messages.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kOpenaiRealtimeProtocolEventsLog = "parloxd::transcription::realtime";

// True from the commit until the final result is recorded. Setting final_seen makes it false
// again, so a later completion or close is not taken for the final one a second time.
bool awaiting_final(const RealtimeTranscriptState& s) { return s.input_ended && s.commit_sent && !s.final_seen; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change. The bytes of multi-byte UTF-8 characters lie outside that range and
        // pass through as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Takes the piece by value so that the coroutine frame owns the text while the send is suspended.
// A false result is what the callers treat as a closed channel.
runtime::Task<bool> send_piece(runtime::Sender<std::string>& text, std::string piece) {
    auto send = text.send(std::move(piece));
    co_return co_await std::move(send);
}

runtime::Task<Result<EventAnswer>> on_message(const std::string& raw, const ServerMessage& m, std::string_view endpoint,
                                              runtime::Sender<std::string>& text, RealtimeTranscriptState& state,
                                              RealtimeProfile profile) {
    const std::string& type = m.type;
    // Session acknowledgements change no state; they are only logged.
    if (type == "session.created" || type == "session.updated" || type == "transcription_session.created" ||
        type == "transcription_session.updated") {
        log::debug(kOpenaiRealtimeProtocolEventsLog, "session event: {}", type);
        co_return EventAnswer::Continue;
    }
    if (type == "input_audio_buffer.committed" || type == "input_audio_buffer.speech_started" ||
        type == "input_audio_buffer.speech_stopped") {
        log::debug(kOpenaiRealtimeProtocolEventsLog, "audio buffer event: {}", type);
        co_return EventAnswer::Continue;
    }
    if (type == "input_audio_buffer.cleared") {
        log::debug(kOpenaiRealtimeProtocolEventsLog, "audio buffer event: {}", type);
        // For Lemonade, a cleared buffer after the commit ends the session even when no completion
        // arrives. Before the commit, or under another profile, the same event is only logged.
        if (profile == RealtimeProfile::Lemonade && awaiting_final(state)) {
            log::debug(kOpenaiRealtimeProtocolEventsLog, "post-commit buffer cleared observed; finalizing stream");
            state.final_seen = true;
            co_return EventAnswer::Finished;
        }
        co_return EventAnswer::Continue;
    }
    if (type == "conversation.item.input_audio_transcription.delta") {
        if (!m.delta) co_return EventAnswer::Continue;
        // An empty result means there is nothing to send yet, which is how Lemonade deltas come
        // back. Otherwise the piece may differ from the delta by a leading space.
        if (auto piece = append_realtime_delta(state, profile, m.item_id, *m.delta)) {
            log::debug(kOpenaiRealtimeProtocolEventsLog, "realtime delta: {}", *piece);
            auto send = send_piece(text, std::move(*piece));
            // A closed channel drops this piece but does not end the session, so the events that
            // decide the final state are still read.
            if (!co_await std::move(send)) {
                log::debug(kOpenaiRealtimeProtocolEventsLog, "dropping append-only realtime delta because text channel is unavailable: {}",
                           "channel closed");
            }
        } else if (!m.item_id) {
            log::debug(kOpenaiRealtimeProtocolEventsLog, "replaceable realtime delta buffered without item_id: {}", *m.delta);
        } else {
            log::debug(kOpenaiRealtimeProtocolEventsLog, "replaceable realtime delta buffered");
        }
        co_return EventAnswer::Continue;
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
        if (m.transcript) log::debug(kOpenaiRealtimeProtocolEventsLog, "realtime completed: {}", *m.transcript);
        // The state is updated before the send below, so a closed channel does not change whether
        // this completion counts as final.
        Completion c = complete_realtime_item(state, profile, m.item_id, m.transcript);
        if (c.text) {
            auto send = send_piece(text, std::move(*c.text));
            if (!co_await std::move(send)) {
                log::warn(kOpenaiRealtimeProtocolEventsLog, "dropping completed realtime transcript because text channel is unavailable: {}",
                          "channel closed");
            }
        }
        // Checked after the text went out, so the last transcript reaches the channel before the
        // session is reported finished.
        if (c.final) {
            log::debug(kOpenaiRealtimeProtocolEventsLog, "final post-commit completion observed");
            co_return EventAnswer::Finished;
        }
        co_return EventAnswer::Continue;
    }
    if (type == "conversation.item.input_audio_transcription.failed" || type == "error") {
        // Masked once here, because this same string is matched, logged and returned in the
        // failure.
        const std::string message = mask_peer_text(m.error ? m.error->message : "unknown error");
        // An empty commit is harmless only when input has ended and some text was already
        // produced: the last commit then had nothing left to add. The same error during input, or
        // with no output at all, fails the session below.
        if (is_empty_commit_error(message) && state.input_ended && state.has_output) {
            log::warn(kOpenaiRealtimeProtocolEventsLog,
                      "realtime endpoint {} reported an empty-commit after input ended ({}); finalizing with "
                      "already-typed transcript",
                      endpoint, message);
            state.final_seen = true;
            co_return EventAnswer::Finished;
        }
        log::error(kOpenaiRealtimeProtocolEventsLog, "realtime transcription error: {}", message);
        log::debug(kOpenaiRealtimeProtocolEventsLog, "raw error message: {}", mask_peer_text(std::string(raw)));
        co_return fail(fmt::format("realtime transcription failed for {}: {}", endpoint, message));
    }
    // Unknown types are passed over, so a server that sends further events does not break the
    // session.
    log::debug(kOpenaiRealtimeProtocolEventsLog, "unhandled server message type: {}", type);
    co_return EventAnswer::Continue;
}

}  // namespace

std::optional<std::string> append_realtime_delta(RealtimeTranscriptState& state, RealtimeProfile profile,
                                                 const std::optional<std::string>& item_id, const std::string& delta) {
    if (profile == RealtimeProfile::Lemonade) {
        // A Lemonade delta replaces the earlier one of its item instead of extending it: "he"
        // followed by "hello" leaves "hello". Nothing is sent until the item completes.
        if (item_id) state.pending_deltas[*item_id] = delta;
        return std::nullopt;
    }
    // Needs both an earlier id and a current one, so the first delta, or one without an id, does
    // not count as a change of item.
    const bool changed = state.last_delta_item && item_id && *state.last_delta_item != *item_id;
    if (item_id) state.last_delta_item = item_id;
    std::string piece = delta;
    // Separate items may arrive without a space between them. If typed_text ends in "Hello." and a
    // new item starts with "Next", a boundary reported by punctuation_boundary makes the piece "
    // Next".
    if (changed && config::punctuation_boundary(state.typed_text, delta)) piece = " " + delta;
    // Records the piece with its added space, so typed_text matches what is handed out for sending
    // and the next boundary test sees the true ending.
    state.typed_text += piece;
    state.has_output = true;
    return piece;
}

// Decides two things independently: whether the transcript still has to be sent, and whether this
// completion ends the session. Only Lemonade gets text here, since the other profiles already
// handed theirs out as deltas.
Completion complete_realtime_item(RealtimeTranscriptState& state, RealtimeProfile profile,
                                  const std::optional<std::string>& item_id,
                                  const std::optional<std::string>& transcript) {
    Completion c;
    if (item_id) state.pending_deltas.erase(*item_id);
    if (profile == RealtimeProfile::Lemonade && transcript) {
        // The trimmed form serves only for comparison; the text sent is the transcript with its
        // own spacing.
        const std::string key(utf8::trim(*transcript));
        // A transcript is a repeat if its item already completed, if typed_text contains it, or if
        // the same trimmed text completed before. After "Hello", a completion of " Hello " under a
        // new id is therefore withheld.
        const bool repeat = (item_id && state.completed_items.contains(*item_id)) ||
                            state.typed_text.find(key) != std::string::npos || state.completed_texts.contains(key);
        if (!key.empty() && !repeat) {
            if (item_id) state.completed_items.insert(*item_id);
            state.completed_texts.insert(key);
            state.has_output = true;
            c.text = *transcript;
        }
    }
    // Holds for each profile, and also when the transcript is missing or a repeat: the first
    // completion after the commit is the final one.
    if (awaiting_final(state)) {
        state.final_seen = true;
        c.final = true;
    }
    return c;
}

bool is_empty_commit_error(std::string_view text) {
    const std::string lower = ascii_lower(text);
    // The text is lowered before the search, so a phrase added here must be in lower case or it
    // cannot match.
    for (std::string_view needle : {"commit_empty", "buffer is empty", "buffer too small", "empty audio buffer"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

runtime::Task<Result<EventAnswer>> read_realtime_events(const net::WsEvent& event, std::string_view endpoint,
                                                        runtime::Sender<std::string>& text, RealtimeTranscriptState& state,
                                                        RealtimeProfile profile) {
    if (const auto* e = std::get_if<Error>(&event)) {
        co_return fail(fmt::format("WebSocket receive error from {}: {}", endpoint, e->full_text()));
    }
    if (std::holds_alternative<net::WsClose>(event)) {
        // A close while the final completion is owed fails if nothing was produced, since the
        // whole transcript would be lost. With output it finishes with what there is.
        if (awaiting_final(state)) {
            if (!state.has_output) {
                co_return fail(fmt::format("realtime transcription endpoint {} closed before final completion after commit",
                                           endpoint));
            }
            log::warn(kOpenaiRealtimeProtocolEventsLog,
                      "realtime endpoint {} sent close before post-commit completion; finalizing with already-typed "
                      "transcript",
                      endpoint);
            state.final_seen = true;
            co_return EventAnswer::Finished;
        }
        log::info(kOpenaiRealtimeProtocolEventsLog, "WebSocket closed by server");
        co_return EventAnswer::Finished;
    }
    const auto* t = std::get_if<net::WsText>(&event);
    // Frames other than text carry no server message and leave the state alone.
    if (!t) co_return EventAnswer::Continue;
    auto m = parse_server_message(t->text);
    // A message that cannot be parsed is skipped and the session continues; only its masked error
    // is logged.
    if (!m) {
        log::debug(kOpenaiRealtimeProtocolEventsLog, "failed to parse server message: {}", mask_peer_text(m.error().message()));
        co_return EventAnswer::Continue;
    }
    // on_message takes references to the event's text and the parsed message. Awaiting it here
    // keeps m, which lives in this frame, alive until it is done.
    auto handle = on_message(t->text, *m, endpoint, text, state, profile);
    co_return co_await std::move(handle);
}

}  // namespace parlox::transcription
