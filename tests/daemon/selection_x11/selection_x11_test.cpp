// Selection capture on a private X server: the primary selection and the
// clipboard are X selections owned by xclip; the copy device is a stand-in
// that, on Ctrl+C, puts the "selected" text on the clipboard as a window would.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "daemon/context.hpp"
#include "daemon/selection.hpp"
#include "desktop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/xvfb.hpp"
#include "xkbtype/clipboard.hpp"

namespace parlox::daemon {
namespace {

using namespace std::chrono_literals;
using parlox::testing::desktop_host;
using parlox::testing::have_program;
using parlox::testing::run_tool;
using parlox::testing::xclip_copy;
using parlox::testing::Xvfb;

using Env = std::map<std::string, std::string>;

// Answers Ctrl+C by copying `copies` (none: nothing selected), counts the devices.
class AnsweringSink final : public xkbtype::UinputSink {
public:
    AnsweringSink(Env env, std::optional<std::string> copies, std::shared_ptr<std::atomic<int>> made)
        : env_(std::move(env)), copies_(std::move(copies)), made_(std::move(made)) {}
    xkbtype::Status open(const std::string&) override { return {}; }
    xkbtype::Status enable_keys(std::uint16_t, std::uint16_t) override { return {}; }
    xkbtype::Status setup(const std::string&) override { return {}; }
    // The count lives outside the sink because the capture builds and owns each sink; a test can
    // still read it once the sink is gone.
    xkbtype::Status create() override {
        ++*made_;
        return {};
    }
    xkbtype::Status write(std::span<const xkbtype::InputEvent> events) override {
        // Only the press of key 46, the C key, counts: its release has value 0 and the Ctrl events
        // carry another code, so one chord copies once. Ctrl itself is not checked. With no text
        // to copy the write still succeeds and the clipboard stays as it was.
        for (const auto& e : events)
            if (e.type == xkbtype::ev_key && e.code == 46 && e.value == 1 && copies_) xclip_copy(env_, "clipboard", *copies_);
        return {};
    }
    void destroy() override {}

private:
    Env env_;
    std::optional<std::string> copies_;
    std::shared_ptr<std::atomic<int>> made_;
};

// Each test gets its own X server, and both the capture and the checking xclip calls reach it
// through the DISPLAY in env_, so the desktop of the person running the tests is not touched. A
// skip in SetUp leaves xvfb_ and ctx_ null, and the test body does not run.
class X11Selection : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "xclip"})
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        xvfb_ = std::make_unique<Xvfb>();
        env_ = {{"DISPLAY", xvfb_->display()}};
        ctx_ = std::make_shared<DaemonContext>(config::Config{}, std::nullopt, std::nullopt, 1, rt_.executor(),
                                               rt_.blocking());
    }

    // Runs one whole capture against the private server and blocks until it ends. The text in
    // copies is what the pretend window would put on the clipboard; nullopt stands for a window
    // with nothing selected.
    SelectionResult capture(std::optional<std::string> copies) {
        SelectionSources sources;
        sources.clipboard = [host = desktop_host(env_)] { return xkbtype::x11_clipboard(host); };
        // The factory holds copies of the environment and text, and shares the counter, so each
        // device it builds adds to the same made_.
        sources.uinput = [env = env_, copies, made = made_] { return std::make_unique<AnsweringSink>(env, copies, made); };
        sources.modifiers = {.modifier_held = [] { return false; }, .clock = injection::WaitClock::system()};
        sources.timings = {.before_copy = 0ms, .device_settle = 0ms, .after_event = 0ms, .before_read = 100ms};
        // There are two layers of result: the outer one is empty on timeout, which throws here,
        // while a refusal by the capture itself is returned to the test.
        auto r = rt_.block_on(runtime::with_timeout(10s, capture_selected_text(*ctx_, std::move(sources))));
        if (!r) throw std::runtime_error("capture timed out");
        return *r;
    }
    std::string clipboard() { return run_tool({"xclip", "-selection", "clipboard", "-o"}, env_); }

    std::unique_ptr<Xvfb> xvfb_;
    Env env_;
    // Declared before ctx_, which uses its executor and blocking pool, so the runtime is destroyed
    // after the fixture's reference to the context.
    runtime::Runtime rt_{{.blocking_threads = 2, .own_thread = true}};
    SharedContext ctx_;
    std::shared_ptr<std::atomic<int>> made_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(X11Selection, ThePrimarySelectionComesBackWithoutACopy) {
    xclip_copy(env_, "primary", "picked text");
    xclip_copy(env_, "clipboard", "old");
    // The sink would answer with "new", so getting "picked text" with a device count of 0 shows
    // that no Ctrl+C was sent.
    SelectionResult got = capture(std::string("new"));
    ASSERT_TRUE(got) << selection_refusal_message(got.error());
    EXPECT_EQ(*got, "picked text");
    EXPECT_EQ(made_->load(), 0);
    EXPECT_EQ(clipboard(), "old");
}

TEST_F(X11Selection, TheCopiedTextComesBackAndTheClipboardIsRestored) {
    xclip_copy(env_, "clipboard", "old");
    // No primary selection is set, so the capture has to go through the copy: "old" is saved,
    // "new" arrives and is returned, then "old" is put back.
    SelectionResult got = capture(std::string("new"));
    ASSERT_TRUE(got) << selection_refusal_message(got.error());
    EXPECT_EQ(*got, "new");
    EXPECT_EQ(made_->load(), 1);
    EXPECT_EQ(clipboard(), "old");
}

TEST_F(X11Selection, NothingSelectedIsRefused) {
    xclip_copy(env_, "clipboard", "old");
    // The key press changes nothing, and the capture must not pass off the earlier "old" as the
    // selected text.
    SelectionResult got = capture(std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(selection_refusal_message(got.error()), "no text selected \u2014 select some text first");
    EXPECT_EQ(clipboard(), "old");
}

}  // namespace
}  // namespace parlox::daemon
