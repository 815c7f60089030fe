// The error every overlay back end returns, and the flag through which the
// daemon learns whether the agents' overlay is on screen.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/watch.hpp"

namespace parlox::overlay {

enum class OverlayErrorKind : std::uint8_t {
    WaylandConnect = 0,
    WaylandGlobals = 1,
    WaylandBind = 2,
    SharedMemory = 3,
    WaylandDispatch = 4,
    WaylandConnection = 5,
    Io = 6,
    X11Connect = 7,
    X11Connection = 8,
    X11Reply = 9,
    X11ReplyOrId = 10,
    X11NoArgbVisual = 11,
    DBus = 12,
    DBusSignal = 13,
    PixmapAllocation = 14,
};

struct OverlayError {
    OverlayErrorKind kind = OverlayErrorKind::Io;
    std::string cause;        // the underlying error's own text
    std::uint32_t width = 0;  // PixmapAllocation only
    std::uint32_t height = 0;

    static OverlayError pixmap(std::uint32_t width, std::uint32_t height);
    // The fixed prefix of the kind followed by the cause.
    std::string text() const;
    friend bool operator==(const OverlayError&, const OverlayError&) = default;
};

// The receiving end of the on-screen flag. The agents' overlay thread holds
// the sending end; when no such thread starts, the channel is closed and the
// flag stays false.
class OverlayHandle {
public:
    explicit OverlayHandle(const runtime::Watch<bool>& flag) : flag_(flag.subscribe()) {}
    const runtime::Watch<bool>::Receiver& receiver() const { return flag_; }

private:
    runtime::Watch<bool>::Receiver flag_;
};

// The flag as it stands, read under the channel's lock.
bool read_overlay_flag(const OverlayHandle& handle);

}  // namespace parlox::overlay
