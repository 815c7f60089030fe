#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"

namespace xkbtype {

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

struct XcbOpened {
    XcbConnection connection;
    int screen = 0;
};

// The display named by the caller's DISPLAY (never the process's own).
Result<XcbOpened> connect_x11(const Host& host);

xcb_screen_t* screen_of(xcb_connection_t* c, int screen);

// The atom of `name`; 0 when the server did not answer.
xcb_atom_t intern_atom(xcb_connection_t* c, const std::string& name);

}  // namespace xkbtype
