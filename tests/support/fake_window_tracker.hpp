#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/tracker.hpp"

namespace parlox::testing {

// A tracker with set answers that records each call and the thread it came
// on. A focus_window that succeeds makes that window the focused one.
class FakeWindowTracker final : public window::WindowTracker {
public:
    struct Call {
        std::string op;  // "focused_window", "focus_window <id>", "focused_window_class"
        std::thread::id thread;
    };

    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;

    void set_focused(Result<std::string> answer);
    void set_focus_result(Status answer);
    void set_class(std::optional<std::string> answer);
    std::vector<Call> calls() const;

private:
    void record(std::string op);

    mutable std::mutex m_;
    Result<std::string> focused_ = std::string("1");
    Status focus_;
    std::optional<std::string> class_;
    std::vector<Call> calls_;
};

}  // namespace parlox::testing
