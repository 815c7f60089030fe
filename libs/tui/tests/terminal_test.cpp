/*
 * Draws frames through a Terminal into a TestBackend and reads them back as text lines, as cells
 * and through two counters, one for frames and one for whole repaints. The event checks go through
 * the backend itself: poll tells that an event is waiting, and next_event then takes it out.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "tuikit/terminal.hpp"
#include "tuikit/test_backend.hpp"

namespace tuikit {
namespace {

using namespace std::chrono_literals;

TEST(TerminalOnTheTestBackend, FramesCellsAndWholeRepaints) {
    TestBackend backend(Size{6, 2});
    Terminal terminal(backend);
    // The dashes follow the buffer's width, so the same lambda fits both sizes used here. In the
    // 8x1 buffer row 1 does not exist, and the draw must still succeed.
    const auto frame = [](Buffer& b) {
        b.set_string(0, 0, "hi 中", Style{}.with_fg(Color::named(Named::Green)));
        b.set_string(0, 1, std::string(b.area().width, '-'), Style{}.add_modifier(Modifier::Dim));
    };
    ASSERT_TRUE(terminal.draw(frame));
    EXPECT_EQ(backend.lines(), (std::vector<std::string>{"hi 中 ", "------"}));
    EXPECT_EQ(backend.cell(3, 0).fg, Color::named(Named::Green));
    // "hi " fills columns 0 to 2 and the wide character 3 and 4, so column 4 holds only its second
    // half and column 5 stays blank.
    EXPECT_TRUE(backend.cell(4, 0).is_continuation());
    EXPECT_TRUE(has(backend.cell(5, 1).modifiers, Modifier::Dim));
    ASSERT_TRUE(terminal.draw(frame));
    EXPECT_EQ(backend.frames(), 2u);
    // The repeated draw counts as a frame but not as a repaint of the whole screen.
    EXPECT_EQ(backend.whole_frames(), 1u);

    backend.resize(Size{8, 1});
    const auto polled = backend.poll(1h);
    ASSERT_TRUE(polled && polled->event);
    EXPECT_EQ(backend.next_event(), std::optional<Event>(ResizeEvent{8, 1}));
    ASSERT_TRUE(terminal.draw(frame));
    EXPECT_EQ(backend.lines(), (std::vector<std::string>{"hi 中   "}));
    EXPECT_EQ(backend.whole_frames(), 2u);
    // Neither size nor text changes here, so only clear() can account for the third whole frame.
    terminal.clear();
    ASSERT_TRUE(terminal.draw(frame));
    EXPECT_EQ(backend.whole_frames(), 3u);
}

// Each frame draws only its own text: nothing of an earlier frame may show
// through, whichever of the two buffers it was drawn into.
TEST(TerminalOnTheTestBackend, AFrameShowsNothingOfTheFramesBefore) {
    TestBackend backend(Size{8, 2});
    Terminal terminal(backend);
    struct Step {
        std::string top, bottom;
    };
    // Long rows come before short and empty ones: in the third step a leftover top row could be
    // "ab" from the frame before or "longtext" from two before.
    const Step steps[] = {{"longtext", "--------"}, {"ab", ""}, {"", "x"}, {"wxyz", "12345678"}, {"", ""}, {"q", "r"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.top + "|" + step.bottom);
        ASSERT_TRUE(terminal.draw([&](Buffer& b) {
            b.set_string(0, 0, step.top, Style{}.add_modifier(Modifier::Bold));
            b.set_string(0, 1, step.bottom, Style{});
        }));
        // size() counts bytes, which equal columns only because the steps are ASCII; a text over 8
        // bytes would make the unsigned subtraction wrap.
        const auto padded = [](std::string text) { return text + std::string(8 - text.size(), ' '); };
        EXPECT_EQ(backend.lines(), (std::vector<std::string>{padded(step.top), padded(step.bottom)}));
        // A blank that kept its bold would look right in lines(), so the attribute is checked cell
        // by cell.
        for (std::uint16_t x = static_cast<std::uint16_t>(step.top.size()); x < 8; ++x) {
            EXPECT_FALSE(has(backend.cell(x, 0).modifiers, Modifier::Bold)) << "column " << x;
        }
    }
    EXPECT_EQ(backend.whole_frames(), 1u);
}

TEST(TerminalOnTheTestBackend, PollAnswersAtOnceOrWaitsForTheCallersDescriptors) {
    TestBackend backend(Size{4, 1});
    const auto empty = backend.poll(1h);  // no descriptor to wait for: at once
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->event);
    backend.push(FocusEvent{true});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    const int extra[] = {fds[0]};
    const auto both = backend.poll(1h, extra);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->event);
    EXPECT_EQ(both->ready, std::vector<int>{fds[0]});
    // poll left the event in the queue; next_event removes it, so the second call finds none.
    EXPECT_EQ(backend.next_event(), std::optional<Event>(FocusEvent{true}));
    EXPECT_FALSE(backend.next_event());
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tuikit
