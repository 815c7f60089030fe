/*
 * Starts two tasks as separate chains and suspends the awaiting coroutine until both have ended.
 * Each end callback records its side in the shared state, and the first may cancel the other,
 * depending on the mode. The second posts the parent's resumption, so the outcome is complete when
 * await_resume moves it out.
 */
#include "runtime/pair.hpp"

#include <memory>

#include "runtime/chain.hpp"

namespace parlox::runtime::detail {

namespace {

// Shared by the waiting frame and both sides; the way back to the frame is
// held by the sides alone (see AsioOpState).
struct PairState {
    PairMode mode;
    std::array<std::weak_ptr<Chain>, 2> children;
    std::size_t ended = 0;
    PairOutcome outcome;

    void cancel(std::size_t i) {
        if (auto c = children[i].lock()) c->cancel();
    }

    // On the loop, as side `i` ends; true once both have.
    bool side_ended(std::size_t i, std::exception_ptr e) {
        const bool failed = static_cast<bool>(e);
        outcome.errors[i] = std::move(e);
        outcome.order[ended++] = i;
        if (ended == 2) return true;
        // With FirstError, side 1 throwing first gives order[0] = 1 and cancels side 0; the end of
        // side 0 then sets order[1] = 0 and returns true above.
        const bool settles = mode == PairMode::FirstEnd || (mode == PairMode::FirstSuccess && !failed) ||
                             (mode == PairMode::FirstError && failed);
        if (settles) cancel(1 - i);
        return false;
    }
};

struct Pair : Suspension<Pair> {
    std::array<Task<void>, 2>& tasks;
    PairMode mode;
    std::shared_ptr<PairState> state;

    bool start(Chain& chain, Resumption r) {
        state = std::make_shared<PairState>();
        state->mode = mode;
        auto parent = std::make_shared<Resumption>(std::move(r));
        for (std::size_t i = 0; i < 2; ++i) {
            state->children[i] =
                start_chain(chain.ex, std::move(tasks[i]), [st = state, parent, i](std::exception_ptr e) {
                    if (st->side_ended(i, std::move(e))) parent->post();
                });
        }
        // Weak, so a cancel after the state is gone does nothing. It reaches only the children;
        // the parent still resumes through side_ended.
        chain.on_cancel = [weak = std::weak_ptr(state)] {
            if (auto st = weak.lock()) {
                st->cancel(0);
                st->cancel(1);
            }
        };
        return true;
    }
    PairOutcome await_resume() {
        check();
        return std::move(state->outcome);
    }
};

}  // namespace

Task<PairOutcome> run_pair(Task<void> a, Task<void> b, PairMode mode) {
    std::array<Task<void>, 2> tasks{std::move(a), std::move(b)};
    Pair pair{{}, tasks, mode, nullptr};
    PairOutcome outcome = co_await pair;
    co_return outcome;
}

}  // namespace parlox::runtime::detail
