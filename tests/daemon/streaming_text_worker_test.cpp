/*
 * Runs streaming_text_worker on a real runtime against a fake keyboard, clipboard and window
 * tracker. A feeder coroutine sends text pieces at timed intervals or raises the stop flag, the
 * worker groups them into batches and types them, and the tests compare the journal of typed text,
 * the returned string, the clipboard and the log. The steps use real delays, so the gaps between
 * them decide which pieces share a batch.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/dictation/streaming_text_worker.hpp"
#include "daemon/injection/fakes.hpp"
#include "fillerremove/filler_remove.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace parlox::daemon::injection::testing;
using namespace std::chrono_literals;
using parlox::testing::FakeWindowTracker;
using parlox::testing::LogCapture;

namespace {

// One step of what the back end does: after `after`, send `piece`, or set
// the session's stop flag.
struct Step {
    std::chrono::milliseconds after;
    std::string piece;
    // When set, the step raises the stop flag and its piece is not sent.
    bool stop = false;
};

struct WorkerRig {
    // The members used here are declared further down, but their default initialisers have run by
    // the time this body starts, so journal and clipboard are already valid.
    explicit WorkerRig(InjectorScript script = {}) {
        injection::InjectionFrontOptions options;
        options.openers = fake_openers(journal, script);
        options.probe = std::make_shared<FakeProbe>(std::vector<bool>{false});
        // Hands out the same fake that the test holds, so what the worker copies can be read back
        // through rig.clipboard.
        options.clipboard = [c = clipboard] { return c; };
        front = std::make_shared<injection::InjectionFront>(std::move(options));
        front->init_virtual_keyboard(2ms, config::InjectorBackend::Xtest);
    }

    // The worker's result; what it typed is in `journal`.
    std::string run(std::vector<Step> steps, TextWorkerInputs in) {
        // Fills in the inputs that belong to the rig, overwriting what the caller put there; the
        // test sets just the options it is about, such as server_turns or source_window.
        runtime::Runtime rt;
        // 256 places are far more than the three pieces the longest case sends, so the feeder does
        // not look at the result of try_send.
        auto [tx, rx] = runtime::make_channel<std::string>(256);
        in.pieces = std::move(rx);
        in.injection = front;
        in.pool = &rt.blocking();
        in.window_tracker = tracker;
        in.stop = stop;
        in.modifier_state = std::make_shared<injection::ModifierWaitState>();
        in.settings.key_delay = 0ms;
        // Takes its data as parameters and captures nothing: a coroutine's frame holds its own
        // parameters, but not the captures of the lambda it was made from.
        auto feed = [](std::vector<Step> steps, runtime::Sender<std::string> tx,
                       std::shared_ptr<std::atomic<bool>> stop) -> runtime::Task<void> {
            for (auto& s : steps) {
                co_await runtime::sleep_for(s.after);
                if (s.stop) {
                    stop->store(true);
                } else {
                    tx.try_send(std::move(s.piece));
                }
            }
        };
        // The sender moves into the feeder, which lets the channel close after the last step. A
        // sender still held here would keep it open while block_on waits for the worker.
        auto feeder = runtime::spawn_task(rt.executor(), "feed", feed(std::move(steps), std::move(tx), stop));
        return rt.block_on(streaming_text_worker(std::move(in)));
    }

    std::vector<std::string> typed() { return journal->snapshot(); }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // Starts with a known text, so "earlier" at the end of a test means that nothing was copied.
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>("earlier");
    std::shared_ptr<injection::InjectionFront> front;
    std::shared_ptr<FakeWindowTracker> tracker = std::make_shared<FakeWindowTracker>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<const fillerremove::FillerPatterns> default_fillers() {
    // The custom word list is empty, yet "um" is removed in the "fillers only" case, so the
    // built-in words are part of the compiled patterns.
    return std::make_shared<const fillerremove::FillerPatterns>(*fillerremove::compile_filler_words({}));
}

TEST(StreamingTextWorker, BatchesAndSpacing) {
    struct Case {
        const char* name;
        bool server_turns;
        bool fillers;
        std::vector<Step> steps;
        std::vector<std::string> typed;
        std::string result;
    };
    // The worker's wait for more text lies between the two gaps used: 50 ms joins pieces, 300 ms
    // starts a new batch. In "type  world" the first space belongs to the journal entry and the
    // second was typed, as the joint to "Hello"; "." gets no such space. With server turns, "Hel"
    // and "lo" are joined as they come. A batch of fillers alone leaves no journal entry. In the
    // cancel case the flag rises at 300 ms, so "world" at 310 ms is dropped.
    const std::vector<Case> cases = {
        {"close pieces form one batch", false, false,
         {{0ms, "Hello world"}, {50ms, "How are you"}, {300ms, "."}},
         {"type Hello world How are you", "type ."},
         "Hello world How are you."},
        {"a space between batches", false, false, {{0ms, "Hello"}, {300ms, "world"}}, {"type Hello", "type  world"},
         "Hello world"},
        {"server turns keep their joints", true, false, {{0ms, "Hel"}, {300ms, "lo"}, {300ms, " world"}},
         {"type Hel", "type lo", "type  world"}, "Hello world"},
        {"fillers only", true, true, {{0ms, "Hello"}, {300ms, "um "}, {300ms, "world"}},
         {"type Hello", "type  world"}, "Hello world"},
        {"a cancel drops the rest", false, false, {{0ms, "Hello"}, {300ms, "", true}, {10ms, "world"}}, {"type Hello"},
         "Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRig rig;
        TextWorkerInputs in;
        in.server_turns = c.server_turns;
        if (c.fillers) in.fillers = default_fillers();
        in.clipboard_fallback = true;
        const std::string result = rig.run(c.steps, std::move(in));
        EXPECT_EQ(rig.typed(), c.typed);
        EXPECT_EQ(result, c.result);
        // The copy at the end holds everything, unless the session was cancelled.
        EXPECT_EQ(rig.clipboard->text(), rig.stop->load() ? "earlier" : c.result);
    }
}

TEST(StreamingTextWorker, ClipboardOnlyTypesNothingAndRefocusesNothing) {
    WorkerRig rig;
    TextWorkerInputs in;
    in.clipboard_only = true;
    // A source window is set so that a refocus would show in the tracker's calls if clipboard-only
    // mode did not suppress it.
    in.source_window = "42";
    EXPECT_EQ(rig.run({{0ms, "Hello"}, {300ms, "world"}}, std::move(in)), "Hello world");
    EXPECT_TRUE(rig.typed().empty());
    EXPECT_TRUE(rig.tracker->calls().empty());
    EXPECT_EQ(rig.clipboard->text(), "Hello world");
}

// Text that could not be typed goes to the clipboard as a whole at the end,
// and the user is told once; a cancelled session is told nothing.
TEST(StreamingTextWorker, TextThatCouldNotBeTypedEndsOnTheClipboard) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool clipboard_fails;
        std::string clipboard;
        // One entry for each call of not_typed, telling whether the text reached the clipboard.
        std::vector<bool> told;
    };
    // Two failed batches still give one copy, "Hello world", and one notice. In the last case the
    // first batch has failed before the stop flag rises at 300 ms, so the warning is logged but
    // neither copy nor notice follows.
    const std::vector<Case> cases = {
        {"two batches fail", {{0ms, "Hello"}, {300ms, "world"}}, false, "Hello world", {true}},
        {"the clipboard fails too", {{0ms, "Hello"}}, true, "earlier", {false}},
        {"a cancel after the failure", {{0ms, "Hello"}, {300ms, "", true}}, false, "earlier", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs("info");
        WorkerRig rig({.typing_fails = true});
        rig.clipboard->set_fails = c.clipboard_fails;
        std::vector<bool> told;
        TextWorkerInputs in;
        in.not_typed = [&told](bool on_clipboard) { told.push_back(on_clipboard); };
        rig.run(c.steps, std::move(in));
        EXPECT_TRUE(rig.typed().empty());
        EXPECT_EQ(rig.clipboard->text(), c.clipboard);
        EXPECT_EQ(told, c.told);
        EXPECT_TRUE(logs.contains("WARN parloxd::dictation::stream: failed to type text: failed to type text: the device went away"));
    }
}

TEST(StreamingTextWorker, TerminalTestAndRefocusHappenOnce) {
    struct Case {
        const char* name;
        Status focus;
        std::size_t warnings;
    };
    for (const auto& c : {Case{"refocus fails", fail("no such window"), 1}, Case{"refocus works", Status{}, 0}}) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        WorkerRig rig;
        rig.tracker->set_class("kitty");
        rig.tracker->set_focus_result(c.focus);
        TextWorkerInputs in;
        in.source_window = "42";
        const std::string result = rig.run({{0ms, "one\ntwo"}, {300ms, "three\n\nfour"}}, std::move(in));
        // Each run of line breaks becomes one space, so "three\n\nfour" is typed as "three four",
        // and a failed refocus does not stop the typing.
        EXPECT_EQ(rig.typed(), (std::vector<std::string>{"type one two", "type  three four"}));
        EXPECT_EQ(result, "one two three four");
        std::vector<std::string> ops;
        for (const auto& call : rig.tracker->calls()) ops.push_back(call.op);
        // Two batches were typed, but each window call appears once: focus is settled and the
        // window class read for the first batch and then reused. The folding message below is
        // logged per batch, hence 2.
        EXPECT_EQ(ops, (std::vector<std::string>{"focused_window", "focus_window 42", "focused_window_class"}));
        EXPECT_EQ(logs.count("failed to refocus window 42 before typing: no such window"), c.warnings);
        EXPECT_EQ(logs.count("folded line breaks in dictation: the focused window is a terminal"), 2u);
    }
}

}  // namespace
