// Waiting for an X reply with a time limit: xcb's own wait has none, and a
// stopped server would hold the caller for good. Shared by every X client of
// the daemon (the window tracker, the overlay windows).
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "util/error.hpp"

struct xcb_connection_t;

namespace parlox::window {

// A reply as xcb hands it out: freed with free().
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename R>
using XcbReply = std::unique_ptr<R, XcbFree>;

// What xcb_connection_has_error's code means.
std::string xcb_connection_error_text(int code);

// Whether the connection still works; an error of kind Io when it broke.
Status xcb_connection_ok(xcb_connection_t* c);

// The reply to `sequence`, polled on the connection's descriptor until
// `deadline`; `limit` is what the time-out error names. Errors: the server's
// error reply ("X error N", kind Generic), a broken connection (kind Io), the
// deadline (kind Timeout; the reply is then discarded).
Result<XcbReply<void>> await_xcb_reply(xcb_connection_t* c, unsigned sequence,
                                      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);

template <typename R>
Result<XcbReply<R>> await_reply(xcb_connection_t* c, unsigned sequence, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds limit) {
    auto reply = await_xcb_reply(c, sequence, deadline, limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return XcbReply<R>(static_cast<R*>(reply->release()));
}

// Errors of requests nobody waits for land in the event queue; a client that
// reads no events drops them.
void drop_queued_xcb_events(xcb_connection_t* c);

}  // namespace parlox::window
