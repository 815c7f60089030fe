#include "cli/tui/results.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace parlox::cli::tui {

struct ResultsChannel::State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<AppEvent> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
    int fd = -1;
};

namespace {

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
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
}

ResultsChannel::Sender ResultsChannel::sender() const { return Sender(state_); }

int ResultsChannel::fd() const { return state_->fd; }

std::vector<AppEvent> ResultsChannel::drain() {
    const std::lock_guard lock(state_->mutex);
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
    return ready ? Wait::Closed : Wait::TimedOut;
}

}  // namespace parlox::cli::tui
