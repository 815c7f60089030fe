/*
 * Shows the agents' panel on a Wayland surface from one thread. The thread entry builds the host,
 * then a connection and buffer pool are opened and a loop dispatches display events, takes in
 * agent changes, draws when something changed or is still animating, and sleeps until the display,
 * the wake socket or the next frame's time. Surface events reach the same state through hooks,
 * which draw the first frame, adjust the scale and keep the on-screen flag. An error ends the loop
 * and is logged once by the thread entry.
 */
#include "overlay/wayland/agents_surface.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "log/log.hpp"

namespace parlox::overlay::wayland {

namespace {
constexpr const char* kWaylandAgentsSurfaceLog = "parlox::overlay::agent_wayland";

void set_off_screen(const runtime::Watch<bool>& flag) {
    // The callback reports a change just when the flag was true, so closing a panel already marked
    // off screen counts as no modification.
    flag.send_if_modified([](bool& on) {
        if (!on) return false;
        on = false;
        return true;
    });
}
}  // namespace

std::uint32_t agent_anchor(config::AgentOverlayCorner corner) {
    switch (corner) {
        case config::AgentOverlayCorner::BottomRight: return kAnchorBottom | kAnchorRight;
        case config::AgentOverlayCorner::BottomLeft: return kAnchorBottom | kAnchorLeft;
        case config::AgentOverlayCorner::TopRight: return kAnchorTop | kAnchorRight;
        case config::AgentOverlayCorner::TopLeft: return kAnchorTop | kAnchorLeft;
    }
    // Reached when the value matches no enumerator, for instance after a cast; the panel then
    // takes the bottom-right corner.
    return kAnchorBottom | kAnchorRight;
}

// host.scale is what the canvas is drawn at and buffer_scale is what the surface is told, so the
// two must agree. The canvas is rescaled first and buffer_scale follows only on success: going
// from 1 to 2 either changes both or leaves both at 1. A factor below 1 counts as 1.
void apply_preferred_buffer_scale(AgentOverlayHost& host, std::int32_t& buffer_scale, std::int32_t factor) {
    const std::int32_t f = std::max(1, factor);
    if (f == buffer_scale) return;
    if (host.scale != static_cast<float>(f)) {
        if (auto scaled = set_agent_overlay_scale(host, static_cast<float>(f)); !scaled) {
            log::warn(kWaylandAgentsSurfaceLog, "agent overlay stays at scale {}: {}", buffer_scale, scaled.error().text());
            return;
        }
    }
    log::debug(kWaylandAgentsSurfaceLog, "agent overlay buffer scale {}", f);
    buffer_scale = f;
}

// A new Wayland surface starts at buffer scale 1, so the old surface's factor must not carry over.
// If the canvas cannot be rescaled, buffer_scale keeps its value too and still describes the
// buffer.
void reset_buffer_scale(AgentOverlayHost& host, std::int32_t& buffer_scale) {
    if (host.scale != 1) {
        if (auto scaled = set_agent_overlay_scale(host, 1); !scaled) {
            log::warn(kWaylandAgentsSurfaceLog, "agent overlay stays at scale {} for a new surface: {}", host.scale,
                      scaled.error().text());
            return;
        }
    }
    buffer_scale = 1;
}

namespace {

// The hooks capture this, so an instance must stay where it was built and not be moved. life_ is
// destroyed first, while the connection, pool and host it relies on still exist.
class AgentsSurface {
public:
    AgentsSurface(std::unique_ptr<Connection> conn, std::unique_ptr<BufferPool> pool, AgentOverlayHost host,
                  const runtime::Watch<bool>& on_screen)
        : conn_(std::move(conn)),
          pool_(std::move(pool)),
          host_(std::move(host)),
          on_screen_(on_screen),
          life_(*conn_,
                LayerSettings{.name_space = "parlox-agents",
                              .anchor = agent_anchor(host_.corner),
                              .width = kAgentSurfaceWidth,
                              .height = kAgentSurfaceHeight},
                SurfaceLife::Hooks{
                    .target = kWaylandAgentsSurfaceLog,
                    .what = "agent overlay",
                    .first_configure =
                        [this] {
                            // The first frame is drawn straight from the configure hook, without
                            // waiting for the loop's pacing test, and the flag is raised after
                            // that.
                            draw(AgentClock::now());
                            set_agent_overlay_on_screen(on_screen_);
                        },
                    .closed = [this] { set_off_screen(on_screen_); },
                    .recreated =
                        [this] {
                            // A recreated surface has no content, so even an idle panel must be
                            // drawn again.
                            needs_redraw_ = true;
                            reset_buffer_scale(host_, buffer_scale_);
                        },
                    .preferred_scale =
                        [this](std::int32_t factor) { apply_preferred_buffer_scale(host_, buffer_scale_, factor); },
                }) {}

    // Ends without error when the agents' channel closes or the wake socket reports its end; a
    // failing display or socket returns the error.
    std::expected<void, OverlayError> run(int wake_fd) {
        for (;;) {
            // Events are dispatched before the drawing test so that configure, close and frame
            // callbacks have already updated the state can_draw() reads.
            if (auto d = conn_->dispatch_pending(); !d) return d;
            life_.turn();
            if (poll_agent_changes(host_)) {
                // active_ makes this fire once per burst of activity: the surface is requested
                // when a non-empty list arrives after idleness, and not again until draw() has
                // sent an idle frame.
                if (!active_ && !host_.agent_list.empty()) {
                    active_ = true;
                    life_.ensure(SurfaceReason::Opened);
                }
                // An emptied list needs a redraw as well, or the last agents would stay on screen.
                needs_redraw_ = true;
            }
            const auto now = AgentClock::now();
            if (can_draw() && (needs_redraw_ || !host_.idle) && (!last_frame_ || now >= *last_frame_ + kAgentFramePace))
                draw(now);
            // Tested after drawing, so a final change that arrived with the close can still be
            // shown if the surface is ready.
            if (host_.agents_closed) break;
            auto woken = conn_->wait(wake_fd, timeout());
            if (!woken) return std::unexpected(woken.error());
            if (woken->wake) {
                auto open = drain_wake(wake_fd);
                if (!open) return std::unexpected(open.error());
                if (!*open) break;
            }
        }
        log::info(kWaylandAgentsSurfaceLog, "agent overlay stopped");
        return {};
    }

private:
    bool can_draw() { return !life_.flags().closed && !life_.flags().unconfigured && !life_.surface().frame_pending(); }

    std::optional<std::chrono::milliseconds> timeout() {
        // No timeout means sleeping until a descriptor is ready. That suffices while drawing is
        // blocked, since the configure or frame callback that unblocks it arrives as a display
        // event.
        if (!can_draw() || (!needs_redraw_ && host_.idle)) return std::nullopt;
        if (!last_frame_) return std::chrono::milliseconds(0);
        // Rounded up so the loop does not wake just before the frame is due and spin: 0.4 ms left
        // becomes 1 ms, not 0.
        return std::chrono::ceil<std::chrono::milliseconds>(*last_frame_ + kAgentFramePace - AgentClock::now());
    }

    void draw(AgentClock::time_point now) {
        // Set before a buffer is taken, so a failed attempt is paced like a drawn frame.
        // needs_redraw_ is cleared only after presenting, so a needed redraw is tried again.
        last_frame_ = now;
        // Read before rendering, which can change host_.idle; the log calls need the state on both
        // sides of the frame.
        const bool was_idle = host_.idle;
        const bool idle = render_agent_frame(host_, now);
        const Canvas& canvas = host_.canvas;
        BufferPool::Buffer* buffer = pool_->take(canvas.width(), canvas.height());
        if (!buffer) {
            log::warn(kWaylandAgentsSurfaceLog, "failed to allocate agent overlay buffer");
            return;
        }
        copy_canvas(canvas, buffer->data);
        if (!idle) log_agent_overlay_activity(was_idle, false, host_.frames_drawn, frames_sent_ + 1);
        // An idle frame asks for no callback: the loop then sleeps until
        // the wake socket or the display wakes it.
        life_.surface().present(buffer->buffer, canvas.width(), canvas.height(), buffer_scale_,
                                idle ? std::function<void()>() : [] {});
        ++frames_sent_;
        if (idle) {
            active_ = false;
            log_agent_overlay_activity(was_idle, true, host_.frames_drawn, frames_sent_);
        }
        needs_redraw_ = false;
    }

    std::unique_ptr<Connection> conn_;
    std::unique_ptr<BufferPool> pool_;
    AgentOverlayHost host_;
    const runtime::Watch<bool>& on_screen_;
    std::int32_t buffer_scale_ = 1;
    bool needs_redraw_ = true;
    bool active_ = false;
    std::optional<AgentClock::time_point> last_frame_;
    std::uint64_t frames_sent_ = 0;
    SurfaceLife life_;  // last: its hooks reach the members above
};

}  // namespace

std::expected<void, OverlayError> run_agent_wayland_overlay(AgentOverlayHost host, int wake,
                                                            const runtime::Watch<bool>& on_screen,
                                                            const SurfaceOptions& options) {
    // The existing flags are read first so that adding O_NONBLOCK keeps them. Without it, draining
    // an empty wake socket could block the loop.
    const int flags = ::fcntl(wake, F_GETFL);
    if (flags < 0 || ::fcntl(wake, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(OverlayError{OverlayErrorKind::Io, std::strerror(errno)});
    auto conn = Connection::open(options);
    if (!conn) return std::unexpected(conn.error());
    // Four bytes per pixel, so a 300 by 100 canvas asks for 120000 bytes. The host is read here,
    // before the next statement moves it away.
    auto pool = BufferPool::create((*conn)->shm(), std::size_t{host.canvas.width()} * host.canvas.height() * 4);
    if (!pool) return std::unexpected(pool.error());
    AgentsSurface surface(std::move(*conn), std::move(*pool), std::move(host), on_screen);
    log::info(kWaylandAgentsSurfaceLog, "agent overlay started");
    return surface.run(wake);
}

void agent_overlay_thread_wayland(runtime::Watch<bool> on_screen, UniqueFd wake,
                                  runtime::Watch<AgentList>::Receiver agents, runtime::Watch<float>::Receiver level,
                                  config::AgentOverlayStyle style, config::AgentOverlayCorner corner,
                                  const SurfaceOptions& options) {
    auto host = new_agent_overlay_host(std::move(agents), std::move(level), style, corner);
    if (!host) {
        wake.reset();
        log::warn(kWaylandAgentsSurfaceLog, "agent overlay unavailable: {}", host.error().text());
        return;
    }
    // The loop borrows the raw descriptor, so wake stays open until it returns and is closed
    // before the outcome is logged.
    auto ran = run_agent_wayland_overlay(std::move(*host), wake.get(), on_screen, options);
    wake.reset();
    if (!ran) log::warn(kWaylandAgentsSurfaceLog, "agent overlay unavailable: {}", ran.error().text());
}

}  // namespace parlox::overlay::wayland
