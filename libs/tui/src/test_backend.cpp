/*
 * A backend that needs no terminal: presented frames are copied and counted, and events wait in a
 * queue that resize() adds to and next_event() empties from the front.
 */
#include "tuikit/test_backend.hpp"

#include <poll.h>

namespace tuikit {

void TestBackend::resize(Size size) {
    size_ = size;
    events_.emplace_back(std::in_place_type<ResizeEvent>, size.width, size.height);
}

std::expected<void, Error> TestBackend::present(const Buffer* shown, const Buffer& next) {
    screen_ = next;
    ++frames_;
    if (!shown) ++whole_frames_;
    return {};
}

std::expected<PollResult, Error> TestBackend::poll(std::chrono::milliseconds timeout, std::span<const int> extra_fds) {
    PollResult result;
    result.event = !events_.empty();
    if (extra_fds.empty()) return result;
    std::vector<pollfd> fds;
    for (const int fd : extra_fds) fds.push_back(pollfd{fd, POLLIN, 0});
    // A queued event makes the wait zero, so ready descriptors are still gathered without
    // blocking. The timeout matters only with extra descriptors; without them the call has already
    // returned.
    const int wait = result.event ? 0 : static_cast<int>(timeout.count());
    if (::poll(fds.data(), fds.size(), wait) > 0) {
        for (const pollfd& p : fds) {
            if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) result.ready.push_back(p.fd);
        }
    }
    return result;
}

std::optional<Event> TestBackend::next_event() {
    if (events_.empty()) return std::nullopt;
    std::optional<Event> e(std::in_place, std::move(events_.front()));
    events_.pop_front();
    return e;
}

}  // namespace tuikit
