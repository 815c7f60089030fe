#pragma once

// The tasks of command-mode and named-command sessions: each runs from the
// end of its recording to its typed reply, and the shutdown ends those still
// running.

#include <string_view>

#include "runtime/subsystem.hpp"
#include "runtime/task_group.hpp"

namespace parlox::daemon {

class VoiceSessions final : public runtime::Subsystem {
public:
    explicit VoiceSessions(runtime::Executor executor) : tasks_(executor, "voice sessions") {}

    std::string_view subsystem_name() const override { return "voice sessions"; }
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    runtime::TaskGroup& tasks() { return tasks_; }

private:
    runtime::TaskGroup tasks_;
};

}  // namespace parlox::daemon
