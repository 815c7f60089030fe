/*
 * Polls a modifier check until the keys are released, a limit passes or a flag cancels the wait.
 * Callers learn from the outcome whether keys may be sent. A cancellable wait also marks its start
 * and end in a shared, mutex-guarded state, from which other threads compute deadlines that do not
 * run out while typing is held up.
 */
#include "daemon/injection/modifier_wait.hpp"

#include <algorithm>
#include <thread>

#include "daemon/injection/keyboard_cache.hpp"
#include "log/log.hpp"
#include "util/duration.hpp"

namespace parlox::daemon::injection {
namespace {

constexpr const char* kInjectionModifierWaitLog = "parloxd::injection";

using std::chrono::nanoseconds;

// After a release: the line, then a pause so the release reaches the
// clients before the first key.
ModifierWaitOutcome released(SteadyTime start, const WaitClock& clock) {
    // Measured before the pause, so the reported time leaves out those 25 ms.
    const nanoseconds waited = clock.now() - start;
    log::debug(kInjectionModifierWaitLog, "waited {} for held modifiers to release before injecting", format_duration(waited));
    clock.sleep(kAfterRelease);
    return {ModifierWaitOutcome::Kind::Waited, waited};
}

ModifierWaitOutcome wait_limited(const LimitedWait& how, const WaitSources& sources) {
    const auto& clock = sources.clock;
    const SteadyTime start = clock.now();
    for (;;) {
        const nanoseconds elapsed = clock.now() - start;
        if (elapsed >= how.limit) {
            log::debug(kInjectionModifierWaitLog, "a modifier key is still held after {}; sending no keys", format_duration(how.limit));
            return {ModifierWaitOutcome::Kind::StillHeld};
        }
        // The last sleep is cut to what remains: a 40 ms limit sleeps 15, 15 and 10 ms. The keys
        // are read once more after it, so a release right at the limit still counts. A zero limit
        // gives up without sleeping.
        clock.sleep(std::min<nanoseconds>(kModifierPoll, how.limit - elapsed));
        if (!sources.modifier_held()) return released(start, clock);
    }
}

ModifierWaitOutcome wait_cancellable(const CancellableWait& how, const WaitSources& sources) {
    const auto& clock = sources.clock;
    if (how.state) how.state->begin_wait();
    const SteadyTime start = clock.now();
    ModifierWaitOutcome outcome;
    for (;;) {
        // Checked before each sleep, so a cancel is noticed after about one poll. With no flag,
        // only a release ends the loop.
        if (how.cancel && how.cancel->load()) {
            log::debug(kInjectionModifierWaitLog, "modifier wait cancelled while a modifier key was held; sending no keys");
            outcome = {ModifierWaitOutcome::Kind::Cancelled};
            break;
        }
        clock.sleep(kModifierPoll);
        if (!sources.modifier_held()) {
            outcome = released(start, clock);
            break;
        }
    }
    // Both exits break to reach this line; returning early would leave the state waiting and
    // withhold deadlines for good. After a release, the recorded end includes the pause.
    if (how.state) how.state->end_wait(clock.now());
    return outcome;
}

}  // namespace

WaitClock WaitClock::system() {
    return {
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); },
    };
}

WaitSources process_wait_sources() {
    return {.modifier_held = [] { return any_modifier_held(); }, .clock = WaitClock::system()};
}

std::optional<SteadyTime> ModifierWaitState::next_deadline(SteadyTime base, nanoseconds extra) const {
    std::lock_guard lk(m_);
    if (waiting_) return std::nullopt;
    SteadyTime from = base;
    // With base at 100 ms, a wait that ended at 250 ms and 50 ms extra, the deadline is 300 ms;
    // had the wait ended at 80 ms, it would be 150 ms.
    if (last_wait_end_ && *last_wait_end_ > base) from = *last_wait_end_;
    return from + extra;
}

bool ModifierWaitState::waiting() const {
    std::lock_guard lk(m_);
    return waiting_;
}

std::optional<SteadyTime> ModifierWaitState::last_wait_end() const {
    std::lock_guard lk(m_);
    return last_wait_end_;
}

void ModifierWaitState::begin_wait() {
    std::lock_guard lk(m_);
    waiting_ = true;
}

void ModifierWaitState::end_wait(SteadyTime at) {
    std::lock_guard lk(m_);
    waiting_ = false;
    last_wait_end_ = at;
}

std::optional<SteadyTime> next_deadline(const ModifierWaitState& state, SteadyTime base, nanoseconds extra) {
    return state.next_deadline(base, extra);
}

ModifierWaitOutcome wait_for_modifier_release(const ModifierWait& how, const WaitSources& sources) {
    // Leaves before the shared state is touched, so a check that finds nothing held does not move
    // deadlines.
    if (!sources.modifier_held()) return {ModifierWaitOutcome::Kind::NotHeld};
    if (const auto* limited = std::get_if<LimitedWait>(&how)) return wait_limited(*limited, sources);
    return wait_cancellable(std::get<CancellableWait>(how), sources);
}

bool modifier_stop_check(const ModifierWait& how, const WaitSources& sources) {
    // Each call starts a new wait with the full limit, so a modifier pressed in the middle of
    // typing pauses it rather than ending it at once.
    return wait_for_modifier_release(how, sources).blocked();
}

}  // namespace parlox::daemon::injection
