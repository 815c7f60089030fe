#pragma once

#include <chrono>
#include <string>

#include "daemon/context.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"

namespace parlox::daemon {

struct CleanedText {
    std::string text;      // what to type
    bool changed = false;  // true only when `text` is the model's reply
};

inline constexpr std::chrono::seconds kLlmCleanupLimit{30};

struct CleanupOptions {
    // For the whole request.
    std::chrono::nanoseconds limit = kLlmCleanupLimit;
    // Where the key variables are read.
    EnvLookup env = process_env_lookup();
};

// The [general] llm_instruction applied to a finished dictation when
// llm_post_process is on. Never fails: a time-out, an error or an empty reply
// gives the transcript back, with a log line and (notices on) a notice.
runtime::Task<CleanedText> post_process_with_llm(std::string transcript, SharedContext ctx, CleanupOptions options = {});

}  // namespace parlox::daemon
