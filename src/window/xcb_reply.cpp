/*
 * Waits for a single X reply up to a deadline by asking xcb for it and sleeping on the
 * connection's descriptor in between. A broken connection ends the wait early with readable text.
 * Queued events can be freed unread.
 */
#include "window/xcb_reply.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "window/tracker.hpp"

namespace parlox::window {

std::string xcb_connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "the X connection broke (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension the connection needs is missing";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was longer than the server accepts";
        case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "the server has no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a descriptor failed";
        default: return "X connection error " + std::to_string(code);
    }
}

Status xcb_connection_ok(xcb_connection_t* c) {
    if (const int code = xcb_connection_has_error(c)) {
        return std::unexpected(Error("X11 connection error: " + xcb_connection_error_text(code), ErrorKind::Io));
    }
    return {};
}

Result<XcbReply<void>> await_xcb_reply(xcb_connection_t* c, unsigned sequence,
                                      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
    // The request may still sit in xcb's output buffer; unsent, it would get no reply before the
    // deadline.
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
            if (error) {
                const int code = error->error_code;
                std::free(error);
                return fail("X error " + std::to_string(code));
            }
            if (reply) return XcbReply<void>(reply);
        }
        if (auto ok = xcb_connection_ok(c); !ok) return std::unexpected(std::move(ok.error()));
        // Rounded up, so 0.4 ms left sleeps for 1 ms; rounded down it would be 0 and end the wait
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // Lets xcb free the reply if it still comes, since nobody will fetch it.
            xcb_discard_reply(c, sequence);
            return std::unexpected(Error(timed_out_text(limit), ErrorKind::Timeout));
        }
        // Other traffic or a signal can end the sleep too, so the loop asks for the reply again
        // and works out the time left anew.
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

void drop_queued_xcb_events(xcb_connection_t* c) {
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) std::free(ev);
}

}  // namespace parlox::window
