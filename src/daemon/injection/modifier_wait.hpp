// Waiting for held modifier keys to be released before keys are sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace parlox::daemon::injection {

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock and the sleeps of the waits; tests hand in their own.
struct WaitClock {
    std::function<SteadyTime()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    static WaitClock system();
};

// What a wait reads: whether a modifier is down now, and the clock.
struct WaitSources {
    std::function<bool()> modifier_held;
    WaitClock clock;
};
// The daemon's keyboard cache and the system clock.
WaitSources process_wait_sources();

inline constexpr std::chrono::milliseconds kModifierPoll{15};
inline constexpr std::chrono::milliseconds kAfterRelease{25};

// Shared by the parts of one dictation pipeline, so that its deadlines are
// held back while a cancellable wait runs.
class ModifierWaitState {
public:
    // Absent while a cancellable wait runs; else the later of `base` and the
    // end of the last such wait that waited, plus `extra`.
    std::optional<SteadyTime> next_deadline(SteadyTime base, std::chrono::nanoseconds extra) const;

    bool waiting() const;
    std::optional<SteadyTime> last_wait_end() const;
    void begin_wait();
    void end_wait(SteadyTime at);

private:
    mutable std::mutex m_;
    std::optional<SteadyTime> last_wait_end_;
    bool waiting_ = false;
};

std::optional<SteadyTime> next_deadline(const ModifierWaitState& state, SteadyTime base,
                                        std::chrono::nanoseconds extra);

// Gives up after `limit`.
struct LimitedWait {
    std::chrono::nanoseconds limit;
};
// No limit: until the modifiers are released or `cancel` is set.
struct CancellableWait {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<ModifierWaitState> state;
};
using ModifierWait = std::variant<LimitedWait, CancellableWait>;

struct ModifierWaitOutcome {
    enum class Kind { NotHeld, Waited, StillHeld, Cancelled };
    Kind kind = Kind::NotHeld;
    std::chrono::nanoseconds waited{0};  // Waited only

    // No key may be sent.
    bool blocked() const { return kind == Kind::StillHeld || kind == Kind::Cancelled; }
    bool operator==(const ModifierWaitOutcome&) const = default;
};

// Blocking; it does not refresh the keyboards itself.
ModifierWaitOutcome wait_for_modifier_release(const ModifierWait& how,
                                              const WaitSources& sources = process_wait_sources());

// The stop check typing calls before every piece: true when the wait is
// blocked. The byte offset it is handed does not matter.
bool modifier_stop_check(const ModifierWait& how, const WaitSources& sources = process_wait_sources());

}  // namespace parlox::daemon::injection
