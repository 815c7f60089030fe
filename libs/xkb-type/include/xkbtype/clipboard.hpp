#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"

namespace xkbtype {

// The desktop clipboard and the primary selection, as text. An empty
// clipboard reads as "", never as an error.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<std::string> get_text() = 0;
    virtual Status set_text(const std::string& text) = 0;
    virtual Result<std::string> get_primary_text() = 0;
    // After set_text: waits up to `limit` until another client has read that
    // text, or it is no longer ours; false on time-out, and at once from a
    // clipboard that cannot tell.
    virtual bool wait_until_read(std::chrono::milliseconds limit) {
        (void)limit;
        return false;
    }
};

// Wayland when WAYLAND_DISPLAY is present, else X11. Never fails: a missing
// tool or X server shows at the first operation.
std::shared_ptr<Clipboard> system_clipboard(const Host& host);
// wl-copy and wl-paste, one short run each.
std::shared_ptr<Clipboard> wayland_clipboard(const Host& host);
// A client of the X server named by DISPLAY; every such clipboard of the
// process shares one connection and one selection owner.
std::shared_ptr<Clipboard> x11_clipboard(const Host& host);

}  // namespace xkbtype
