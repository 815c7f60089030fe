// A wrapper around the overlay windows' real X requests that notes each one,
// so that a test can check their order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/x11/common.hpp"

namespace parlox::overlay::testing {

class RecordedRequests final : public x11::Requests {
public:
    // `put_targets`, when given, gets the drawable of every PutImage.
    RecordedRequests(std::unique_ptr<x11::Requests> real, std::shared_ptr<std::vector<std::string>> log,
                     std::optional<std::size_t> max_request_bytes,
                     std::shared_ptr<std::vector<std::uint32_t>> put_targets = nullptr)
        : real_(std::move(real)), log_(std::move(log)), max_(max_request_bytes), targets_(std::move(put_targets)) {}

    // Replaces the real requests of a window by a recording wrapper.
    static x11::WrapRequests wrap(std::shared_ptr<std::vector<std::string>> log,
                                  std::optional<std::size_t> max_request_bytes = std::nullopt,
                                  std::shared_ptr<std::vector<std::uint32_t>> put_targets = nullptr) {
        return [log, max_request_bytes,
                put_targets](std::unique_ptr<x11::Requests> real) -> std::unique_ptr<x11::Requests> {
            return std::make_unique<RecordedRequests>(std::move(real), log, max_request_bytes, put_targets);
        };
    }

    void shape_rectangles(x11::ShapeOp op, x11::ShapeKind kind, bool y_sorted, std::uint32_t window,
                          std::span<const x11::ShapeRect> rects) override {
        log_->push_back(std::string("shape ") + (op == x11::ShapeOp::Set ? "set " : "union ") +
                        (kind == x11::ShapeKind::Input ? "input" : "bounding"));
        real_->shape_rectangles(op, kind, y_sorted, window, rects);
    }
    void put_image(std::uint32_t window, std::uint32_t gc, std::uint16_t width, std::uint16_t rows,
                   std::int16_t dst_y, std::span<const std::uint8_t> bytes) override {
        log_->push_back("put " + std::to_string(rows) + "@" + std::to_string(dst_y));
        if (targets_) targets_->push_back(window);
        real_->put_image(window, gc, width, rows, dst_y, bytes);
    }
    void copy_area(std::uint32_t source, std::uint32_t target, std::uint32_t gc, std::uint16_t width,
                   std::uint16_t height) override {
        log_->push_back("copy");
        real_->copy_area(source, target, gc, width, height);
    }
    void configure(std::uint32_t window, std::int32_t x, std::int32_t y, bool raise) override {
        log_->push_back(raise ? "configure above" : "configure");
        real_->configure(window, x, y, raise);
    }
    void map(std::uint32_t window) override {
        log_->push_back("map");
        real_->map(window);
    }
    void unmap(std::uint32_t window) override {
        log_->push_back("unmap");
        real_->unmap(window);
    }
    std::expected<void, OverlayError> flush() override {
        log_->push_back("flush");
        return real_->flush();
    }
    std::size_t max_request_bytes() override { return max_ ? *max_ : real_->max_request_bytes(); }

private:
    std::unique_ptr<x11::Requests> real_;
    std::shared_ptr<std::vector<std::string>> log_;
    std::optional<std::size_t> max_;
    std::shared_ptr<std::vector<std::uint32_t>> targets_;
};

// Only the entries that start with `prefix`.
inline std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log) {
        if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
}

}  // namespace parlox::overlay::testing
