#pragma once

// Types a streaming dictation's text while the user speaks: pieces that come
// close together form one batch, which is cleaned, spaced against what came
// before and typed into the remembered window.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/injection/injection_front.hpp"
#include "daemon/injection/modifier_wait.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace fillerremove {
struct FillerPatterns;
}
namespace parlox::replacements {
struct ReplacementRules;
}
namespace parlox::window {
class WindowTracker;
}

namespace parlox::daemon {

struct TextWorkerTimings {
    std::chrono::milliseconds batch_window{150};  // quiet time that ends a batch
    std::chrono::milliseconds refocus_settle{50};  // after the window came to the front
};

struct TextWorkerInputs {
    runtime::Receiver<std::string> pieces;
    std::shared_ptr<const fillerremove::FillerPatterns> fillers;  // [general] remove_filler_words
    std::shared_ptr<const replacements::ReplacementRules> rules;
    bool server_turns = false;  // the back end's uses_server_turn_detection
    bool clipboard_only = false;
    bool clipboard_fallback = false;
    injection::InjectionSettings settings;
    std::vector<std::string> terminal_classes;
    std::shared_ptr<window::WindowTracker> window_tracker;
    std::optional<std::string> source_window;
    std::shared_ptr<std::atomic<bool>> stop;  // set by a cancel after the stop
    std::shared_ptr<injection::ModifierWaitState> modifier_state;
    std::shared_ptr<injection::InjectionFront> injection;
    runtime::BlockingPool* pool = nullptr;
    TextWorkerTimings timings;
    // Told once, at the end, when some text could not be typed: the whole
    // text then went to the clipboard (`on_clipboard`) or could not.
    std::function<void(bool on_clipboard)> not_typed;
};

// Runs until the pieces end or `stop` is seen; the text produced (typed, or
// kept for the clipboard), in order.
runtime::Task<std::string> streaming_text_worker(TextWorkerInputs inputs);

}  // namespace parlox::daemon
