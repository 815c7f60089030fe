/*
 * Hands events from the job threads to the interface loop through one locked queue, with an
 * eventfd that makes the loop's poll return. The channel and its senders share ownership of one
 * State, so a sender may outlive the channel and then merely has its sends refused. Sending first
 * tries to merge the event into one that waits and queues it only if that fails; taking the last
 * event also resets the descriptor.
 */
#include "cli/tui/results.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace parlox::cli::tui {

struct ResultsChannel::State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<AppEvent> queue;
    // Counts the Sender objects that hold this state, copies included; a moved-from sender holds
    // none. At 0 with an empty queue, receive_for reports Closed.
    std::size_t senders = 0;
    bool receiver_gone = false;
    int fd = -1;
};

namespace {

// Adds 1 to the eventfd's counter, which keeps the descriptor readable until settle reads it.
// Three sends before a drain leave 3, and one read brings that back to 0.
void wake(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void settle(int fd) {
    if (fd < 0) return;
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

// Folds a meter level into the same job's level still waiting, if any: the
// later level with the louder peak of both, and the earlier analysis window
// when the later has none. True when folded.
bool fold_meter_level(std::deque<AppEvent>& queue, app_event::MeterReadingEvent& incoming) {
    auto* level = std::get_if<meter_reading::Level>(&incoming.reading);
    if (!level) return false;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        auto* queued = std::get_if<app_event::MeterReadingEvent>(&*it);
        if (!queued || queued->job != incoming.job) continue;
        auto* earlier = std::get_if<meter_reading::Level>(&queued->reading);
        // Not past the job's opening or failure: those keep their place.
        if (!earlier) return false;
        // A level without a peak counts as its own peak: -20 waiting with none, then -30 with a
        // peak of -25, leaves -30 with a peak of -20.
        level->peak_dbfs = std::max(earlier->peak_dbfs.value_or(earlier->dbfs), level->peak_dbfs.value_or(level->dbfs));
        if (!level->window) level->window = std::move(earlier->window);
        *earlier = std::move(*level);
        return true;
    }
    return false;
}

// A download's progress takes the place of the same job's progress still
// waiting; its end never does.
bool fold_download_progress(std::deque<AppEvent>& queue, app_event::DownloadProgress& incoming) {
    if (incoming.message.ended) return false;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        auto* queued = std::get_if<app_event::DownloadProgress>(&*it);
        if (!queued || queued->job != incoming.job) continue;
        // Progress that arrives after the end is queued behind it, so the end is not overwritten.
        if (queued->message.ended) return false;
        queued->message = std::move(incoming.message);
        return true;
    }
    return false;
}

bool fold_into_waiting(std::deque<AppEvent>& queue, AppEvent& event) {
    if (queue.size() < kResultsBeforeFolding) return false;
    if (auto* meter = std::get_if<app_event::MeterReadingEvent>(&event)) return fold_meter_level(queue, *meter);
    if (auto* download = std::get_if<app_event::DownloadProgress>(&event)) return fold_download_progress(queue, *download);
    return false;
}

}  // namespace

ResultsChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
    const std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ResultsChannel::Sender::Sender(const Sender& other) : Sender(other.state_) {}

ResultsChannel::Sender& ResultsChannel::Sender::operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
}

ResultsChannel::Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

ResultsChannel::Sender& ResultsChannel::Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        // Takes the old state along, so that its destructor at the end of this block lowers the
        // old channel's sender count and wakes its receiver.
        Sender gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ResultsChannel::Sender::~Sender() {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    --state_->senders;
    state_->arrived.notify_all();
}

bool ResultsChannel::Sender::send(AppEvent event) const {
    if (!state_) return false;
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        // Folding needs no wake: it happens only with events already waiting, so the descriptor is
        // set.
        if (fold_into_waiting(state_->queue, event)) return true;
        state_->queue.push_back(std::move(event));
        wake(state_->fd);
    }
    state_->arrived.notify_one();
    return true;
}

ResultsChannel::ResultsChannel() : state_(std::make_shared<State>()) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ResultsChannel::~ResultsChannel() {
    const std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
    // Closed under the lock and after receiver_gone is set, so no send can write to a descriptor
    // number that has since been reused.
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
}

ResultsChannel::Sender ResultsChannel::sender() const { return Sender(state_); }

int ResultsChannel::fd() const { return state_->fd; }

std::vector<AppEvent> ResultsChannel::drain() {
    const std::lock_guard lock(state_->mutex);
    // The descriptor is set exactly while something waits: with nothing
    // queued there is nothing to read back (a pass a key wakes reads none).
    if (state_->queue.empty()) return {};
    settle(state_->fd);
    std::vector<AppEvent> events(std::make_move_iterator(state_->queue.begin()),
                                 std::make_move_iterator(state_->queue.end()));
    state_->queue.clear();
    return events;
}

ResultsChannel::Wait ResultsChannel::receive_for(std::chrono::milliseconds limit, std::optional<AppEvent>& out) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->arrived.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
        out.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        if (state_->queue.empty()) settle(state_->fd);
        return Wait::Got;
    }
    // With the queue empty, ready can only mean that no sender is left.
    return ready ? Wait::Closed : Wait::TimedOut;
}

}  // namespace parlox::cli::tui
