/*
 * Turns an overlay error into one line of text and reads the on-screen flag. An error carries
 * either a cause or, for a failed pixmap, a size, and its kind decides which of them the text
 * uses.
 */
#include "overlay/error.hpp"

#include <fmt/format.h>

namespace parlox::overlay {

OverlayError OverlayError::pixmap(std::uint32_t width, std::uint32_t height) {
    return {OverlayErrorKind::PixmapAllocation, {}, width, height};
}

std::string OverlayError::text() const {
    switch (kind) {
        case OverlayErrorKind::WaylandConnect: return "Wayland connection error: " + cause;
        case OverlayErrorKind::WaylandGlobals: return "Wayland globals error: " + cause;
        case OverlayErrorKind::WaylandBind: return "failed to bind a Wayland global: " + cause;
        case OverlayErrorKind::SharedMemory: return "failed to create the shared-memory pool: " + cause;
        case OverlayErrorKind::WaylandDispatch: return "Wayland dispatch error: " + cause;
        // Same wording as WaylandConnect, so only the kind tells the two apart.
        case OverlayErrorKind::WaylandConnection: return "Wayland connection error: " + cause;
        case OverlayErrorKind::Io: return "I/O error: " + cause;
        case OverlayErrorKind::X11Connect: return "X11 display connect error: " + cause;
        case OverlayErrorKind::X11Connection: return "X11 protocol/IO error: " + cause;
        case OverlayErrorKind::X11Reply: return "X11 reply error: " + cause;
        case OverlayErrorKind::X11ReplyOrId: return "X11 reply/id error: " + cause;
        case OverlayErrorKind::X11NoArgbVisual: return "X11 ARGB visual not available";
        case OverlayErrorKind::DBus: return "D-Bus error: " + cause;
        case OverlayErrorKind::DBusSignal: return "D-Bus signal error: " + cause;
        case OverlayErrorKind::PixmapAllocation:
            return fmt::format("failed to allocate a pixmap of {}x{}", width, height);
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about a kind left out above.
    return cause;
}

// The result is a copy, so the flag may already have changed when the caller looks at it.
bool read_overlay_flag(const OverlayHandle& handle) { return handle.receiver().get(); }

}  // namespace parlox::overlay
