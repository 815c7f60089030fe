#include "overlay/wayland/recording_surface.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "config/overlay_palette.hpp"
#include "log/log.hpp"
#include "overlay/renderer.hpp"

namespace parlox::overlay::wayland {

namespace {
constexpr const char* kWaylandRecordingSurfaceLog = "parlox::overlay::wayland";
}  // namespace

std::uint32_t recording_anchor(config::OverlayPosition position) {
    std::uint32_t anchor = is_top_position(position) ? kAnchorTop : kAnchorBottom;
    switch (position) {
        case config::OverlayPosition::BottomLeft:
        case config::OverlayPosition::TopLeft: anchor |= kAnchorLeft; break;
        case config::OverlayPosition::BottomRight:
        case config::OverlayPosition::TopRight: anchor |= kAnchorRight; break;
        default: break;
    }
    return anchor;
}

namespace {

class RecordingSurface {
public:
    RecordingSurface(std::unique_ptr<Connection> conn, std::unique_ptr<BufferPool> pool, OverlayRenderer renderer,
                     const LayerSettings& settings, CommitObserver observer)
        : conn_(std::move(conn)),
          pool_(std::move(pool)),
          renderer_(std::move(renderer)),
          width_(settings.width),
          height_(settings.height),
          observer_(std::move(observer)),
          life_(*conn_, settings,
                SurfaceLife::Hooks{
                    .target = kWaylandRecordingSurfaceLog,
                    .what = "overlay",
                    .first_configure = [this] { draw_due_ = true; },  // starts the frame chain
                    .closed = [this] { draw_due_ = false; },
                    .recreated = [this] { draw_due_ = false; },
                }) {}

    std::expected<void, OverlayError> run(int wake_fd) {
        for (;;) {
            tick_overlay(renderer_, Clock::now());
            if (renderer_.disconnected) return {};
            if (resting_ && !overlay_at_rest(renderer_)) {
                resting_ = false;
                draw_due_ = true;
            }
            if (renderer_.started) {
                renderer_.started = false;
                life_.ensure(SurfaceReason::Opened);
            }
            if (auto d = conn_->dispatch_pending(); !d) return d;
            life_.turn();
            if (draw_due_ && (!last_commit_ || Clock::now() >= *last_commit_ + kRecordingFramePace)) draw();
            // Not only the compositor's events: the relay's wake socket too,
            // so that a state change, a recreation for it or the daemon's
            // stop is seen while no frame callback comes (a closed or not
            // yet configured surface). Frames still follow the callbacks.
            auto woken = conn_->wait(wake_fd, timeout());
            if (!woken) return std::unexpected(woken.error());
            if (woken->wake) {
                auto open = drain_wake(wake_fd);
                if (!open) return std::unexpected(open.error());
                if (!*open) return {};  // the relay has gone: the daemon stops
            }
        }
    }

private:
    // No limit while no frame is due; else until the pace allows it (the
    // wait stands for a sleep after each commit).
    std::optional<std::chrono::milliseconds> timeout() const {
        if (!draw_due_) return std::nullopt;
        if (!last_commit_) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(*last_commit_ + kRecordingFramePace - Clock::now());
    }

    // One frame: drawn, copied into a buffer the compositor has released,
    // and committed with a frame callback that makes the next one due.
    void draw() {
        draw_due_ = false;
        if (life_.flags().closed || life_.flags().unconfigured) return;
        render_overlay_frame(renderer_, Clock::now());
        BufferPool::Buffer* buffer = pool_->take(width_, height_);
        if (!buffer) {
            log::warn(kWaylandRecordingSurfaceLog, "failed to allocate overlay buffer");
            return;
        }
        copy_canvas(renderer_.pixmap, buffer->data);
        if (observer_) observer_(renderer_.pixmap);
        // The pill closed: this empty frame is the last until the next state
        // byte. It asks for no callback, so the loop waits on the compositor
        // and the wake socket alone rather than committing transparent frames
        // 60 times a second, which kept an idle laptop's core awake.
        resting_ = overlay_at_rest(renderer_);
        std::function<void()> next;
        if (!resting_) next = [this] { draw_due_ = true; };
        life_.surface().present(buffer->buffer, width_, height_, 1, std::move(next));
        last_commit_ = Clock::now();
    }

    std::unique_ptr<Connection> conn_;
    std::unique_ptr<BufferPool> pool_;
    OverlayRenderer renderer_;
    std::uint32_t width_;
    std::uint32_t height_;
    CommitObserver observer_;
    bool draw_due_ = false;
    bool resting_ = false;  // the last commit was the closed pill's empty frame
    std::optional<Clock::time_point> last_commit_;
    SurfaceLife life_;  // last: its hooks reach the members above
};

}  // namespace

std::expected<void, OverlayError> run_wayland_overlay(runtime::Receiver<std::uint8_t> state_rx,
                                                      runtime::Receiver<float> level_rx,
                                                      const config::OverlayConfig& config,
                                                      const SurfaceOptions& options, UniqueFd wake,
                                                      CommitObserver observer) {
    const config::Palette palette = config::palette_for_theme(config);
    const config::OverlayPosition position =
        config::parse_overlay_position(config.position).value_or(config::OverlayPosition::BottomCenter);
    const std::uint32_t width = recording_width(config.width);
    const std::uint32_t height = recording_height(config.height);
    auto conn = Connection::open(options);
    if (!conn) return std::unexpected(conn.error());
    const LayerSettings settings{
        .name_space = "parlox", .anchor = recording_anchor(position), .width = width, .height = height};
    auto pool = BufferPool::create((*conn)->shm(), std::size_t{width} * height * 4);
    if (!pool) return std::unexpected(pool.error());
    auto renderer = new_overlay_renderer(std::move(state_rx), std::move(level_rx), width, height, palette,
                                         is_top_position(position), Clock::now());
    if (!renderer) return std::unexpected(renderer.error());
    RecordingSurface surface(std::move(*conn), std::move(*pool), std::move(*renderer), settings, std::move(observer));
    log::info(kWaylandRecordingSurfaceLog, "recording overlay started");
    return surface.run(wake.get());
}

}  // namespace parlox::overlay::wayland
