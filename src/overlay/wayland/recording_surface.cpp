#include "overlay/wayland/recording_surface.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "config/overlay_palette.hpp"
#include "log/log.hpp"
#include "overlay/renderer.hpp"

namespace parlox::overlay::wayland {

namespace {
constexpr const char* kTarget = "parlox::overlay::wayland";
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

bool should_recreate(SurfaceReason reason, const SurfaceFlags& flags, std::size_t outputs) {
    if (outputs == 0) return false;  // waits for an output
    switch (reason) {
        case SurfaceReason::Closed: return !flags.unconfigured || flags.outputs_changed;
        case SurfaceReason::OutputAdded: return flags.unconfigured || flags.closed;
        case SurfaceReason::OutputRemoved: return flags.closed;
        case SurfaceReason::Opened: return outputs > 1;
    }
    return false;
}

namespace {

class RecordingSurface {
public:
    RecordingSurface(std::unique_ptr<Connection> conn, std::unique_ptr<BufferPool> pool, OverlayRenderer renderer,
                     LayerSettings settings, CommitObserver observer)
        : conn_(std::move(conn)),
          pool_(std::move(pool)),
          renderer_(std::move(renderer)),
          settings_(settings),
          observer_(std::move(observer)) {
        conn_->on_output_added = [this] {
            flags_.outputs_changed = true;
            ensure(SurfaceReason::OutputAdded);
        };
        conn_->on_output_removed = [this] {
            flags_.outputs_changed = true;
            ensure(SurfaceReason::OutputRemoved);
        };
        make_surface();
    }
    ~RecordingSurface() {
        conn_->on_output_added = nullptr;
        conn_->on_output_removed = nullptr;
    }

    std::expected<void, OverlayError> run(int wake_fd) {
        for (;;) {
            const auto now = Clock::now();
            tick_overlay(renderer_, now);
            if (renderer_.disconnected) return {};
            if (renderer_.started) {
                renderer_.started = false;
                ensure(SurfaceReason::Opened);
            }
            if (auto d = conn_->dispatch_pending(); !d) return d;
            retired_.clear();
            if (draw_due_ && (!last_commit_ || Clock::now() >= *last_commit_ + kRecordingFramePace)) draw();
            auto woken = conn_->wait(wake_fd, timeout());
            if (!woken) return std::unexpected(woken.error());
            if (auto d = conn_->dispatch_pending(); !d) return d;
            if (woken->wake) {
                auto open = drain_wake(wake_fd);
                if (!open) return std::unexpected(open.error());
                if (!*open) return {};  // the relay has gone: the daemon stops
            }
        }
    }

private:
    // No limit while no frame is due; else until the pace allows it.
    std::optional<std::chrono::milliseconds> timeout() const {
        if (!draw_due_) return std::nullopt;
        if (!last_commit_) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(*last_commit_ + kRecordingFramePace - Clock::now());
    }

    // The old surface is destroyed at the next turn: this may run inside
    // one of its own handlers. Only the current surface's events count.
    void make_surface() {
        if (surface_) {
            surface_->clear_frame();
            retired_.push_back(std::move(surface_));
        }
        draw_due_ = false;
        const std::uint64_t generation = ++generation_;
        surface_ = std::make_unique<LayerSurface>(
            *conn_, settings_,
            LayerEvents{
                .configured =
                    [this, generation] {
                        if (generation != generation_ || !flags_.unconfigured) return;
                        flags_.unconfigured = false;
                        draw_due_ = true;  // starts the frame chain
                    },
                .closed =
                    [this, generation] {
                        if (generation == generation_) on_closed();
                    },
                .entered = [this](wl_output* output) {
                    log::debug(kTarget, "overlay surface on output {}", conn_->output_name(output));
                },
            });
    }

    void on_closed() {
        flags_.closed = true;
        draw_due_ = false;
        surface_->clear_frame();
        if (!ensure(SurfaceReason::Closed))
            log::info(kTarget, "overlay surface closed by the compositor, waiting for an output change");
    }

    bool ensure(SurfaceReason reason) {
        if (!should_recreate(reason, flags_, conn_->output_count())) return false;
        if (flags_.closed)
            log::info(kTarget, "recreating the overlay surface the compositor closed");
        else if (flags_.unconfigured)
            log::info(kTarget, "recreating the unconfigured overlay surface");
        make_surface();
        flags_ = SurfaceFlags{};
        return true;
    }

    // One frame: drawn, copied into a released buffer and committed with a
    // frame callback that makes the next one due.
    void draw() {
        draw_due_ = false;
        if (flags_.closed || flags_.unconfigured) return;
        render_overlay_frame(renderer_, Clock::now());
        BufferPool::Buffer* buffer = pool_->take(settings_.width, settings_.height);
        if (!buffer) {
            log::warn(kTarget, "failed to allocate overlay buffer");
            return;
        }
        copy_canvas(renderer_.pixmap, buffer->data);
        if (observer_) observer_(renderer_.pixmap);
        surface_->present(buffer->buffer, settings_.width, settings_.height, 1, [this] { draw_due_ = true; });
        last_commit_ = Clock::now();
    }

    std::unique_ptr<Connection> conn_;
    std::unique_ptr<BufferPool> pool_;
    OverlayRenderer renderer_;
    LayerSettings settings_;
    CommitObserver observer_;
    std::unique_ptr<LayerSurface> surface_;
    std::vector<std::unique_ptr<LayerSurface>> retired_;
    std::uint64_t generation_ = 0;
    SurfaceFlags flags_;
    bool draw_due_ = false;
    std::optional<Clock::time_point> last_commit_;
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
    log::info(kTarget, "recording overlay started");
    return surface.run(wake.get());
}

}  // namespace parlox::overlay::wayland
