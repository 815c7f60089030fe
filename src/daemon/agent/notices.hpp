#pragma once

// The one queue of what agents say aloud: acknowledgements and progress of
// a running turn (which expire when they could not be said in time), replies,
// waiting prompts and the refusals of a busy agent. Producers push from any
// task; the speech task takes one notice at a time. Every operation holds a
// std::mutex for a few steps only, never across a suspension; the three are
// taken in the order speakers, queue, playing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/agent/overlay_event.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "runtime/channel.hpp"

namespace parlox::daemon {

using SteadyInstant = std::chrono::steady_clock::time_point;
// The monotonic clock of the agent side; tests give their own.
using SteadyClock = std::function<SteadyInstant()>;

// A desktop notice titled "parlox", shown for `timeout`; empty while
// [general] notify is off.
using DesktopNotice = std::function<void(std::string body, std::chrono::milliseconds timeout)>;

// How long the agent side's notices stay on screen.
inline constexpr std::chrono::milliseconds kAgentNoticeTime{10'000};

enum class InterimKind : std::uint8_t { Ack = 0, Progress = 1 };
// "Ack", "Progress".
std::string_view interim_kind_name(InterimKind kind);

struct Notice {
    std::string agent;
    std::string text;
    // Present on interims only: a notice without it is a reply or a keyed notice.
    std::optional<SteadyInstant> expires_at;
    InterimKind interim_kind = InterimKind::Ack;
    // Said once per agent at a time ("waiting-for-you", the refusal texts).
    std::optional<std::string> key;

    bool operator==(const Notice&) const = default;
};

struct NoticeQueueSetup {
    // [tts] present and enabled: without it nothing is ever queued.
    bool speak_replies = false;
    // More than one puts "<agent>: " in front of keyed notices.
    std::size_t agent_count = 0;
    std::optional<runtime::Sender<AgentOverlayEvent>> overlay_events;
    DesktopNotice desktop;
    SteadyClock clock;  // empty: steady_clock::now
};

class AgentNotices final : public AgentNoticeQueue {
public:
    explicit AgentNotices(NoticeQueueSetup setup);

    void push_notice(Notice notice);
    // Lives 8 s (Ack) or 12 s (Progress) from `reported_at`.
    void push_interim(std::string agent, std::string text, InterimKind kind, SteadyInstant reported_at);
    void push_keyed_notice(const std::string& agent, std::string key, std::string text);
    void push_plain_notice(std::string agent, std::string text);
    // A notice the speech task could not say goes back to the front.
    void requeue_notice(Notice notice);
    // The next notice to say; interims past their time are dropped on the way.
    std::optional<Notice> next_notice();
    void set_playing(std::optional<Notice> notice);
    std::optional<std::string> speaking_agent() const;
    // A copy of the notice being said, if any.
    std::optional<Notice> playing() const;
    // A copy of the text being said, if any.
    std::optional<std::string> current_reply_text() const;
    bool has_queued_notices() const;

    // The interims of `agent` (none: of all agents); the number removed.
    std::size_t drop_interims(const std::optional<std::string>& agent);
    // drop_interims of one agent, with a log line when any went.
    void drop_agent_interims(const std::string& agent);
    // The cancel command's drops: while an agent's reply plays, the whole
    // queue; otherwise only the interims, so queued replies stay.
    void drop_queued_notices() override;
    void drop_timed_notices() override;

    // Tells the overlay which agents have something to say, when that changed.
    void publish_speaking_agents();
    // Dropped without an overlay feed.
    void send_overlay_event(AgentOverlayEvent event);
    bool has_overlay() const { return overlay_.has_value(); }

    // The refusal of an agent that cannot take `prompt` now: a turn runs
    // (`background` false) or its session works on its own. Logs, shows the
    // notice, and returns the command's refusal text.
    std::string busy_refusal(const std::string& agent, bool background, std::optional<std::string_view> prompt);
    // busy_refusal, also said aloud (once per agent at a time).
    std::string refuse_busy(const std::string& agent, bool background, std::optional<std::string_view> prompt);
    // A fresh session asked for while the agent's turn waits for the user.
    std::string refuse_fresh_session(const std::string& agent, std::string_view waiting_text,
                                     std::optional<std::string_view> prompt, bool speak);

    // A notice for the user while [general] notify is on.
    void show(std::string body, std::chrono::milliseconds timeout = kAgentNoticeTime) const;
    SteadyInstant now() const;
    std::size_t agent_count() const { return agent_count_; }
    bool speak_replies() const { return speak_replies_; }

    // The speech task's wake-up: one stored permit. The receiving end is
    // taken once by the task that says the notices.
    void wake();
    std::optional<runtime::Receiver<std::monostate>> take_wake();

private:
    const bool speak_replies_;
    const std::size_t agent_count_;
    std::optional<runtime::Sender<AgentOverlayEvent>> overlay_;  // set once
    const DesktopNotice desktop_;
    const SteadyClock clock_;
    runtime::Sender<std::monostate> wake_;
    std::optional<runtime::Receiver<std::monostate>> wake_receiver_;

    mutable std::mutex speakers_mutex_;
    std::vector<std::string> speakers_;  // guarded by speakers_mutex_
    mutable std::mutex queue_mutex_;
    std::deque<Notice> queue_;  // guarded by queue_mutex_
    mutable std::mutex playing_mutex_;
    std::optional<Notice> playing_;  // guarded by playing_mutex_
};

}  // namespace parlox::daemon
