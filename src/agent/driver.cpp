#include "agent/driver.hpp"

namespace parlox::agent {

namespace {

// A session holding an id too long to use is kept as a new one; the turn
// task warns about it when the event arrives.
AgentSession usable_session(const AgentSession& session) {
    return oversized_agent_id(session) ? AgentSession{} : session;
}

}  // namespace

NewTurnSink new_turn_sink() {
    auto [tx, rx] = runtime::make_unbounded_channel<TurnEvent>();
    return NewTurnSink{TurnSink(std::move(tx), std::make_shared<TurnSink::Slot>()), std::move(rx)};
}

void TurnSink::report(TurnEvent event) const {
    if (const auto* s = std::get_if<TurnEvent::Session>(&event.value)) {
        std::lock_guard lk(slot_->mutex);
        slot_->latest = usable_session(s->session);
    }
    (void)events_.try_send(std::move(event));
}

bool TurnSink::report_session(AgentSession session) const {
    bool stopped;
    {
        std::lock_guard lk(slot_->mutex);
        slot_->latest = usable_session(session);
        stopped = slot_->stopped;
    }
    (void)events_.try_send(TurnEvent::Session{std::move(session)});
    return stopped;
}

bool TurnSink::is_stopped() const {
    std::lock_guard lk(slot_->mutex);
    return slot_->stopped;
}

std::optional<AgentSession> TurnSink::stop() const {
    std::lock_guard lk(slot_->mutex);
    slot_->stopped = true;
    return slot_->latest;
}

std::optional<AgentSession> TurnSink::latest_session() const {
    std::lock_guard lk(slot_->mutex);
    return slot_->latest;
}

}  // namespace parlox::agent
