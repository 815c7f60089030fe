/*
 * Queues the notices agents speak and builds the texts that refuse a prompt. A push merges a keyed
 * notice with its twin or appends it, then publishes the speakers and stores a wake-up. The
 * consumer takes the front with next_notice and reports it through set_playing, or hands it back
 * with requeue_notice. The overlay's list of speakers is worked out from the queue and the playing
 * notice together, so code that changes either has to publish afterwards, with its own lock
 * released.
 */
#include "daemon/agent/notices.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "notify/notification.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kAgentNoticesLog = "parloxd::agent";
constexpr const char* kStillWorking = "Still working on the last one.";
constexpr const char* kBackgroundTask = "It's still running a background task.";
// The most of a prompt a refusal's notice quotes, in bytes.
constexpr std::size_t kQuotedPromptLimit = 500;

// Notices without a key never match, so two replies with the same text are both queued.
bool same_kind(const Notice& a, const Notice& b) { return a.key && b.key && a.agent == b.agent && *a.key == *b.key; }

// " Not sent: "<prompt>"." for a prompt that is not blank.
std::string not_sent_fragment(std::optional<std::string_view> prompt) {
    if (!prompt) return {};
    const std::string_view trimmed = utf8::trim(*prompt);
    // A blank prompt adds nothing, so the notice does not end in an empty quotation.
    if (trimmed.empty()) return {};
    return " Not sent: \"" + notify::truncate_for_notice(trimmed, kQuotedPromptLimit) + "\".";
}

std::string stop_hint(const std::string& agent) {
    return " `parlox agent " + agent + " --stop` ends that task, then send it again.";
}

}  // namespace

std::string_view interim_kind_name(InterimKind kind) { return kind == InterimKind::Ack ? "Ack" : "Progress"; }

AgentNotices::AgentNotices(NoticeQueueSetup setup)
    : speak_replies_(setup.speak_replies),
      agent_count_(setup.agent_count),
      overlay_(std::move(setup.overlay_events)),
      desktop_(std::move(setup.desktop)),
      clock_(std::move(setup.clock)) {
    // With room for one permit, several pushes may leave a single wake-up. The receiver therefore
    // has to call next_notice until it returns nothing, not once per wake-up.
    auto [tx, rx] = runtime::make_channel<std::monostate>(1);
    wake_ = std::move(tx);
    wake_receiver_.emplace(std::move(rx));
}

SteadyInstant AgentNotices::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void AgentNotices::show(std::string body, std::chrono::milliseconds timeout) const {
    if (desktop_) desktop_(std::move(body), timeout);
}

// A full channel already holds the one permit.
void AgentNotices::wake() { wake_.try_send(std::monostate{}); }

std::optional<runtime::Receiver<std::monostate>> AgentNotices::take_wake() { return std::exchange(wake_receiver_, {}); }

void AgentNotices::push_notice(Notice notice) {
    if (!speak_replies_) return;
    {
        std::lock_guard queue_lock(queue_mutex_);
        if (notice.key) {
            // The twin keeps its place in the queue and takes the newer text. Its agent is already
            // among the speakers and its own push gave the wake-up, so neither is repeated.
            auto twin = std::find_if(queue_.begin(), queue_.end(), [&](const Notice& q) { return same_kind(q, notice); });
            if (twin != queue_.end()) {
                twin->text = std::move(notice.text);
                log::debug(kAgentNoticesLog, "agent '{}': that notice is already queued; it says the newer text", notice.agent);
                return;
            }
            std::lock_guard playing_lock(playing_mutex_);
            // Here the text counts as well: the same words are not said twice in a row, but a
            // changed text is queued to follow the one being said. The queue lock is still held,
            // which keeps the order queue, then playing.
            if (playing_ && same_kind(*playing_, notice) && playing_->text == notice.text) {
                log::debug(kAgentNoticesLog, "agent '{}': that notice is playing", notice.agent);
                return;
            }
        }
        queue_.push_back(std::move(notice));
    }
    // The queue lock has to be free by now: publish_speaking_agents takes the speakers lock first
    // and then the queue lock, and a std::mutex must not be locked twice by one thread.
    publish_speaking_agents();
    wake();
}

void AgentNotices::push_interim(std::string agent, std::string text, InterimKind kind, SteadyInstant reported_at) {
    // The enum's numbers are part of the sum: Ack is 0 and gives 8 + 4 * 0 = 8 s, Progress is 1
    // and gives 12 s. The time runs from the report, not from the push, so an update reported at
    // 100 s and queued at 105 s still expires at 112 s.
    const auto life = std::chrono::seconds(8 + 4 * static_cast<int>(kind));
    push_notice(Notice{.agent = std::move(agent), .text = std::move(text), .expires_at = reported_at + life,
                       .interim_kind = kind});
}

void AgentNotices::push_keyed_notice(const std::string& agent, std::string key, std::string text) {
    // Only the text gets the prefix. The key stays as given, so matching does not depend on the
    // number of agents.
    if (agent_count_ > 1) text = agent + ": " + text;
    push_notice(Notice{.agent = agent, .text = std::move(text), .key = std::move(key)});
}

void AgentNotices::push_plain_notice(std::string agent, std::string text) {
    push_notice(Notice{.agent = std::move(agent), .text = std::move(text)});
}

void AgentNotices::requeue_notice(Notice notice) {
    {
        std::lock_guard queue_lock(queue_mutex_);
        // The text put back is older than a queued one of its kind, so the queued one moves to the
        // front in its stead. Putting back an old K before [reply, new K] gives [new K, reply].
        auto newer = notice.key ? std::find_if(queue_.begin(), queue_.end(),
                                               [&](const Notice& q) { return same_kind(q, notice); })
                                : queue_.end();
        if (newer != queue_.end()) {
            Notice kept = std::move(*newer);
            // Moved out and erased before the push, because push_front invalidates a deque's
            // iterators.
            queue_.erase(newer);
            queue_.push_front(std::move(kept));
            log::debug(kAgentNoticesLog, "agent '{}': a newer notice of that kind replaces the one put back", notice.agent);
        } else {
            queue_.push_front(std::move(notice));
        }
    }
    publish_speaking_agents();
}

// The returned notice is in neither queue_ nor playing_, so the caller must pass it to set_playing
// or requeue_notice. Nothing is returned when the queue is empty or held only expired interims.
std::optional<Notice> AgentNotices::next_notice() {
    const SteadyInstant reading = now();
    std::optional<Notice> taken;
    bool dropped = false;
    {
        std::lock_guard queue_lock(queue_mutex_);
        while (!queue_.empty()) {
            Notice front = std::move(queue_.front());
            queue_.pop_front();
            // A notice whose time is exactly now has expired. Replies and keyed notices pushed by
            // the helpers here carry no time and wait as long as it takes.
            if (front.expires_at && *front.expires_at <= reading) {
                log::info(kAgentNoticesLog, "agent '{}': {} expired before it could be spoken", front.agent, front.text);
                dropped = true;
                continue;
            }
            taken = std::move(front);
            break;
        }
    }
    // A taken notice is about to play (set_playing publishes then); expired
    // ones that leave nothing to say are told at once.
    if (dropped && !taken) publish_speaking_agents();
    return taken;
}

void AgentNotices::set_playing(std::optional<Notice> notice) {
    {
        std::lock_guard playing_lock(playing_mutex_);
        playing_ = std::move(notice);
    }
    publish_speaking_agents();
}

std::optional<std::string> AgentNotices::speaking_agent() const {
    std::lock_guard playing_lock(playing_mutex_);
    if (!playing_) return std::nullopt;
    return playing_->agent;
}

std::optional<Notice> AgentNotices::playing() const {
    std::lock_guard playing_lock(playing_mutex_);
    // Returns a copy, since a reference would be read after the lock is gone.
    return playing_;
}

std::optional<std::string> AgentNotices::current_reply_text() const {
    std::lock_guard playing_lock(playing_mutex_);
    if (!playing_) return std::nullopt;
    return playing_->text;
}

bool AgentNotices::has_queued_notices() const {
    std::lock_guard queue_lock(queue_mutex_);
    return !queue_.empty();
}

std::size_t AgentNotices::drop_interims(const std::optional<std::string>& agent) {
    std::size_t removed = 0;
    {
        std::lock_guard queue_lock(queue_mutex_);
        // An expiry time is what marks an interim, so notices without one stay. The notice being
        // played is not in the queue and is not touched.
        removed = std::erase_if(queue_, [&](const Notice& n) { return n.expires_at && (!agent || n.agent == *agent); });
    }
    if (removed > 0) publish_speaking_agents();
    return removed;
}

void AgentNotices::drop_agent_interims(const std::string& agent) {
    if (const auto n = drop_interims(agent); n > 0)
        log::info(kAgentNoticesLog, "agent '{}': dropped {} queued acknowledgement(s) or update(s)", agent, n);
}

void AgentNotices::drop_timed_notices() {
    if (const auto n = drop_interims(std::nullopt); n > 0)
        log::info(kAgentNoticesLog, "agents: cancel dropped {} queued acknowledgement(s) or update(s)", n);
}

void AgentNotices::drop_queued_notices() {
    std::deque<Notice> dropped;
    {
        std::lock_guard queue_lock(queue_mutex_);
        // Swapped out so that the count, the log line and the freeing of the notices happen
        // without the lock.
        dropped.swap(queue_);
    }
    if (dropped.empty()) return;
    log::info(kAgentNoticesLog, "agents: cancel dropped {} queued reply(s)", dropped.size());
    publish_speaking_agents();
}

void AgentNotices::publish_speaking_agents() {
    if (!overlay_) return;
    // Held until the event is sent, so two publishers cannot send their lists in the wrong order.
    std::lock_guard speakers_lock(speakers_mutex_);
    std::vector<std::string> names;
    {
        std::lock_guard queue_lock(queue_mutex_);
        for (const auto& n : queue_) names.push_back(n.agent);
    }
    {
        std::lock_guard playing_lock(playing_mutex_);
        if (playing_) names.push_back(playing_->agent);
    }
    // std::unique removes neighbours only, hence the sort. A queue of b, a, b with a playing gives
    // [a, b], and an unchanged set compares equal whatever the queue's order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names == speakers_) return;
    // Copied before the list is moved into the event.
    speakers_ = names;
    overlay_->try_send(AgentOverlayEvent::SpeakersChanged{std::move(names), now()});
}

void AgentNotices::send_overlay_event(AgentOverlayEvent event) {
    if (overlay_) overlay_->try_send(std::move(event));
}

std::string AgentNotices::busy_refusal(const std::string& agent, bool background,
                                       std::optional<std::string_view> prompt) {
    if (background) {
        log::info(kAgentNoticesLog, "agent '{}': refused, its session works on its own", agent);
    } else {
        log::info(kAgentNoticesLog, "agent '{}': refused, a turn is running", agent);
    }
    const std::string short_text = background ? kBackgroundTask : kStillWorking;
    // For agent "a" with a turn running and the prompt "fix it", the notice reads: a: Still
    // working on the last one. Not sent: "fix it". The returned text leaves out the name and the
    // prompt.
    std::string body = agent + ": " + short_text + not_sent_fragment(prompt);
    if (background) body += stop_hint(agent);
    show(std::move(body));
    return background ? short_text + stop_hint(agent) : short_text;
}

std::string AgentNotices::refuse_busy(const std::string& agent, bool background,
                                      std::optional<std::string_view> prompt) {
    std::string refusal = busy_refusal(agent, background, prompt);
    const std::string short_text = background ? kBackgroundTask : kStillWorking;
    // The short text is its own key, so repeated refusals of one sort share a queue entry while
    // the two sorts stay apart. The stop hint is returned and shown but not spoken.
    push_keyed_notice(agent, short_text, short_text);
    return refusal;
}

std::string AgentNotices::refuse_fresh_session(const std::string& agent, std::string_view waiting_text,
                                               std::optional<std::string_view> prompt, bool speak) {
    log::info(kAgentNoticesLog, "agent '{}': refused a fresh session, its turn waits for you", agent);
    std::string refusal = std::string(waiting_text) +
                          " A plain press answers it; to start fresh, stop it first: parlox agent " + agent + " --stop";
    show(agent + ": " + refusal + not_sent_fragment(prompt));
    // Only the waiting text is spoken, under a fixed key, so a newer waiting text for this agent
    // replaces it in the queue.
    if (speak) push_keyed_notice(agent, "waiting-for-you", std::string(waiting_text));
    return refusal;
}

}  // namespace parlox::daemon
