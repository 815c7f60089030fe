/*
 * Draws the agent panel into memory at chosen instants and checks pixels and host fields. Lists
 * and levels travel through Watch channels: poll_agent_changes copies a new list into the host,
 * and render_agent_frame then draws the host's state for the time it is given, so a list has to be
 * polled before a frame can show it. HostPanel wraps these steps. Animations advance by passing a
 * later time, without sleeping. The last tests cover the activity log, the on-screen flag and the
 * error texts.
 */
#include <gtest/gtest.h>

#include "overlay/agent_host.hpp"
#include "overlay/agent_render.hpp"
#include "overlay/text.hpp"
#include "overlay_test_support.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;
using agent::AgentOverlayRow;
using agent::RowKind;
using Corner = config::AgentOverlayCorner;
using Style = config::AgentOverlayStyle;

namespace {

// A fixed instant well after the clock's epoch, so that times before it, such as T - 65s, stay
// positive.
const AgentClock::time_point T = AgentClock::time_point{} + 10000s;

AgentOverlayRow item(std::string name, RowKind kind, std::optional<std::string> label = std::nullopt,
                     std::optional<AgentClock::time_point> fade_at = std::nullopt) {
    return {std::move(name), std::move(label), T - 65s, fade_at, kind};
}

// The two channels are declared before the host because members are initialised in that order, and
// the host subscribes to both in its constructor.
struct HostPanel {
    runtime::Watch<AgentList> list{{}};
    runtime::Watch<float> level{0.0f};
    AgentOverlayHost host;

    explicit HostPanel(Corner corner = Corner::BottomRight, Style style = Style::Orb)
        : host(*new_agent_overlay_host(list.subscribe(), level.subscribe(), style, corner)) {}
    void show(AgentList items) {
        list.send(std::move(items));
        // Without this poll the next frame would still draw the previous list.
        poll_agent_changes(host);
    }
    // True means the panel is idle: no row is left to draw.
    bool frame(AgentClock::duration at) { return render_agent_frame(host, T + at); }
    // Shown from T and drawn again at T + 1 s, when every row has slid in.
    void settle(AgentList items) {
        show(std::move(items));
        // The first frame stamps the time at which the rows appeared. A lone frame at 1 s would
        // catch them at the start of their slide, still invisible.
        frame(0s);
        frame(1s);
    }
    Pixel px(std::uint32_t x, std::uint32_t y) const { return host.canvas.rgba_at(x, y); }
    // Pixels of a box where one colour channel outweighs another by `by`.
    int tinted(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, int more, int less,
               int by) const {
        int n = 0;
        for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                const Pixel p = px(x, y);
                // The arguments more and less are indexes into this array, 0 to 2 for red, green
                // and blue.
                const int c[] = {p.r, p.g, p.b};
                n += c[more] - c[less] >= by ? 1 : 0;
            }
        }
        return n;
    }
    bool empty(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
        for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                if (px(x, y).a) return false;
            }
        }
        return true;
    }
    // Pixels of a box that differ from the plain card.
    int inked(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Pixel card) const {
        int n = 0;
        for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) n += px(x, y) == card ? 0 : 1;
        }
        return n;
    }
};

constexpr int R = 0, G = 1, B = 2;
const FontSpec kFirst{13, 1, false};

}  // namespace

TEST(AgentPanel, AnEmptyListIsIdleAndTransparent) {
    HostPanel p;
    EXPECT_TRUE(p.frame(0s));
    EXPECT_TRUE(p.host.canvas.is_transparent());
    EXPECT_EQ(p.host.frames_drawn, 1u);
    EXPECT_EQ(p.host.canvas.width(), 300u);
    // Room for four rows of 44 with gaps and margins of 12: 12 + 4 × 44 + 3 × 12 + 12 = 236. In a
    // bottom corner the first row takes y 180 to 224 and each further one sits 56 higher.
    EXPECT_EQ(p.host.canvas.height(), 236u);
}

TEST(AgentPanel, FourAgentsGetRowsAFifthFoldsTwoIntoAPill) {
    HostPanel p;
    AgentList four{item("a", RowKind::Working), item("b", RowKind::Working), item("c", RowKind::Working),
                   item("d", RowKind::Working)};
    p.show(four);
    EXPECT_FALSE(p.frame(0s));
    EXPECT_EQ(p.host.rows.size(), 4u);

    AgentList five = four;
    five.push_back(item("e", RowKind::Working));
    p.show(five);
    EXPECT_FALSE(p.frame(1s));
    // The pill takes the place of the fourth row, so five agents leave three rows and "+2 more"
    // stands for d and e.
    ASSERT_EQ(p.host.rows.size(), 3u);
    EXPECT_EQ(p.host.rows[2].name, "c");
    // The pill sits above the third row, its right edge on the cards' edge.
    const double w = std::ceil(text_width("+2 more", FontSpec{12, 0, false}) + 20);
    // The cards end at x 228. The samples lie just inside the pill's right edge, then 2 pixels
    // inside and 2 outside its left edge, which pins its width to the text plus 20.
    EXPECT_GT(p.px(226, 44).a, 200);
    EXPECT_GT(p.px(static_cast<std::uint32_t>(228 - w + 2), 44).a, 200);
    EXPECT_EQ(p.px(static_cast<std::uint32_t>(228 - w - 2), 44).a, 0);
    EXPECT_TRUE(p.empty(0, 0, 300, 30));

    // d comes back as a new row, sliding in from nothing.
    p.show(four);
    p.frame(2s);
    ASSERT_EQ(p.host.rows.size(), 4u);
    EXPECT_EQ(p.host.rows[3].name, "d");
    // While folded into the pill, d had lost its row, so its appearance is stamped afresh with the
    // time of this frame.
    EXPECT_EQ(p.host.rows[3].appeared_at, T + 2s);
    EXPECT_TRUE(p.empty(0, 12, 300, 56)) << "the fourth row's first frame is invisible";
    p.frame(2s + 90ms);
    EXPECT_FALSE(p.empty(0, 12, 300, 56));
    // Halfway in, the card is still short of its place: it slides in from the right.
    EXPECT_EQ(p.px(16, 34).a, 0);
    // At rest the card's border lies at x 16, so an empty 16 next to a drawn 17 shows a card still
    // slightly to the right.
    EXPECT_GT(p.px(17, 34).a, 0);
}

TEST(AgentPanel, AFadedRowLeavesItsSlotEmpty) {
    HostPanel p;
    // The last argument is when the fade starts. A fade takes 600 ms, so one that began 610 ms
    // before T is just over at the first frame.
    p.show({item("gone", RowKind::Finished, "Finished in 1:42", T - 610ms), item("busy", RowKind::Working)});
    EXPECT_FALSE(p.frame(0s));
    p.frame(1s);
    EXPECT_TRUE(p.empty(0, 180, 300, 236)) << "slot 0";
    EXPECT_FALSE(p.empty(0, 124, 300, 168)) << "slot 1 keeps its place";

    HostPanel alone;
    alone.show({item("gone", RowKind::Finished, "Finished in 1:42", T - 610ms)});
    // A list can hold a row and still be idle, once that row has faded out.
    EXPECT_TRUE(alone.frame(0s));
    EXPECT_TRUE(alone.host.canvas.is_transparent());

    // Halfway through the fade the row is drawn at half strength.
    HostPanel half;
    half.show({item("gone", RowKind::Finished, "Finished in 1:42", T + 1s)});
    half.frame(0s);
    EXPECT_FALSE(half.frame(1s));
    // Sampled exactly when the fade starts, so this is the undimmed alpha. The frame 300 ms later
    // is halfway through and should show about half of it.
    const int full = half.px(100, 202).a;
    half.frame(1s + 300ms);
    EXPECT_NEAR(half.px(100, 202).a, full / 2.0, 8);
}

TEST(AgentPanel, AStateChangeCrossFadesIconsLabelsAndTimer) {
    HostPanel p;
    p.show({item("coder", RowKind::Working)});
    p.frame(0s);
    p.show({item("coder", RowKind::Finished, "Finished in 1:05")});
    p.frame(1s);
    ASSERT_EQ(p.host.rows.size(), 1u);
    // The old state is kept so that it can fade out. The fade starts at the frame that first draws
    // the change, here T + 1 s, and not when the list was sent.
    EXPECT_EQ(p.host.rows[0].previous_state, RowKind::Working);

    // The label area starts after "coder · "; the timer sits at the right of
    // the second line; the icon box is at x 240.
    const auto label_x = static_cast<std::uint32_t>(28 + text_width("coder", kFirst) + text_width(" \u00B7 ", kFirst));
    // States are told apart by hue: working is amber, with red above green, and finished is green,
    // with green above red. The box ends at x 216, where the text area ends.
    const auto label = [&](int more, int less, int by) { return p.tinted(label_x, 184, 216, 204, more, less, by); };
    const auto icon = [&](int more, int less, int by) { return p.tinted(240, 180, 284, 224, more, less, by); };
    const Pixel card = p.px(150, 220);
    const auto timer_ink = [&] { return p.inked(180, 204, 216, 218, card); };

    // At the change only the old state shows, the timer with it.
    EXPECT_GT(label(R, G, 3), 5);
    EXPECT_EQ(label(G, R, 12), 0);
    EXPECT_GT(timer_ink(), 5);
    // 90 ms in, both states are drawn.
    p.frame(1s + 90ms);
    // The cross-fade lasts 180 ms. The old state fades out over the first 60 %, up to 108 ms, and
    // the new one comes in from 40 %, at 72 ms, so 90 ms lies in the overlap.
    EXPECT_GT(label(R, G, 3), 5) << "working";
    EXPECT_GT(label(G, R, 12), 5) << "done";
    EXPECT_GT(icon(R, B, 10), 5) << "working";
    EXPECT_GT(icon(G, R, 12), 5) << "done";
    EXPECT_GT(timer_ink(), 0) << "the timer fades with the old, active state";
    // After 108 ms the old state is gone; the timer with it, as a done row has none.
    p.frame(1s + 110ms);
    EXPECT_EQ(label(R, G, 3), 0);
    EXPECT_GT(label(G, R, 12), 5);
    EXPECT_EQ(icon(R, B, 10), 0);
    EXPECT_EQ(timer_ink(), 0);
    p.frame(2s);
    EXPECT_EQ(timer_ink(), 0);
    EXPECT_EQ(p.px(16, 202), (Pixel{0x26, 0x2B, 0x35, 255}));
}

TEST(AgentPanel, TheBorderFollowsTheNewStateAtOnce) {
    HostPanel p;
    p.settle({item("coder", RowKind::Working)});
    EXPECT_EQ(p.px(16, 202), (Pixel{0x26, 0x2B, 0x35, 255}));
    p.show({item("coder", RowKind::Waiting)});
    p.frame(1s + 1ms);
    // This is the first frame with the new state. A border that took part in the cross-fade would
    // still show the old grey here.
    EXPECT_EQ(p.px(16, 202), (Pixel{0xFF, 0x8A, 0x3D, 255}));
}

TEST(AgentPanel, ANewDetailFadesInFromFortyPercent) {
    HostPanel p;
    p.settle({item("coder", RowKind::Working)});
    const Pixel card = p.px(150, 220);
    // The box stops at x 140, well short of the timer, whose changing digits would otherwise be
    // counted as ink.
    const auto detail_ink = [&] { return p.inked(28, 204, 140, 218, card); };
    EXPECT_EQ(detail_ink(), 0);
    p.show({item("coder", RowKind::Working, "reading main.cpp")});
    p.frame(2s);
    EXPECT_EQ(detail_ink(), 0);
    p.frame(2s + 54ms);  // 30 % of the cross-fade
    EXPECT_EQ(detail_ink(), 0) << "no old line is drawn for an absent one";
    p.frame(2s + 100ms);
    // 100 ms is about 56 % of the fade, past the 40 % at which new text starts to show.
    EXPECT_GT(detail_ink(), 10);
    const int faint = p.px(150, 220).a;
    EXPECT_EQ(faint, card.a);

    // Text to text: the old line fades out while the new one fades in.
    p.show({item("coder", RowKind::Working, "...............")});
    p.frame(3s);
    // The fade has only just begun, so this counts the old line alone. At 200 ms it is over and
    // just the dots remain.
    const int old_only = detail_ink();
    EXPECT_GT(old_only, 10);
    p.frame(3s + 200ms);
    EXPECT_LT(detail_ink(), old_only) << "dots ink less than the words";
}

TEST(AgentPanel, ALongNameIsShortenedToLeaveRoomForTheState) {
    HostPanel p;
    const std::string name(80, 'W');
    p.settle({item(name, RowKind::Working, std::string(300, 'x'))});
    const Pixel card = p.px(150, 222);
    // Right of the text area, clear of the card's rounded corners.
    EXPECT_EQ(p.inked(216, 190, 226, 214, card), 0) << "nothing beyond the text area";
    EXPECT_GT(p.tinted(150, 184, 216, 204, R, G, 20), 5) << "the label still shows";
    // The text area is 188 wide. The separator and the whole word "working" are taken off first,
    // and the name gets what is left.
    const std::string shown = ellipsize(name, kFirst, 188 - text_width(" \u00B7 ", kFirst) - text_width("working", kFirst));
    // The ellipsis is one character but three bytes in UTF-8, hence the substring of length 3.
    EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
    EXPECT_NE(shown[shown.size() - 4], ' ');
}

TEST(AgentPanel, CornersDecideWhereTheFirstRowGoes) {
    // The samples are icon centres. On the right that is 240 + 22 = 262, mirrored on the left to
    // 300 - 262 = 38. Bottom corners stack upwards from 202 to 146, top corners downwards from 34
    // to 90.
    struct Case {
        Corner corner;
        std::uint32_t icon_x;
        std::uint32_t first_y;
        std::uint32_t second_y;
    };
    // Working cores are amber (red over blue); transcribing cores blue.
    for (const Case c : {Case{Corner::BottomRight, 262, 202, 146}, Case{Corner::BottomLeft, 38, 202, 146},
                         Case{Corner::TopRight, 262, 34, 90}, Case{Corner::TopLeft, 38, 34, 90}}) {
        HostPanel p(c.corner);
        p.settle({item("one", RowKind::Working), item("two", RowKind::Transcribing)});
        const Pixel first = p.px(c.icon_x, c.first_y);
        const Pixel second = p.px(c.icon_x, c.second_y);
        EXPECT_GT(first.r, first.b + 100) << int(c.corner);
        EXPECT_GT(second.b, second.r + 60) << int(c.corner);
    }
}

TEST(AgentPanel, TheLevelJumpsAfterAnIdleFrameOrAGap) {
    HostPanel p;
    p.show({item("coder", RowKind::Recording)});
    p.level.send(1.0f);
    p.frame(0s);
    EXPECT_FLOAT_EQ(p.host.shown_level, 1.0f) << "first frame";
    p.level.send(0.0f);
    p.frame(16ms);
    // The shown level approaches its target exponentially with a time constant of 80 ms: 16 ms
    // after the drop from 1 to 0 it is exp(-16/80), about 0.82.
    EXPECT_NEAR(p.host.shown_level, std::exp(-0.2f), 1e-4f);
    p.frame(16ms + 260ms);
    // After 260 ms without a frame the level is taken over at once; smoothing would have left a
    // small remainder.
    EXPECT_FLOAT_EQ(p.host.shown_level, 0.0f) << "after a gap";
    p.level.send(2.0f);
    p.frame(16ms + 270ms);
    // The target 2 is cut to 1 before smoothing, and 10 ms give 1 - exp(-10/80), about 0.12.
    EXPECT_NEAR(p.host.shown_level, 1 - std::exp(-0.125f), 1e-4f) << "clamped to 1";

    p.show({});
    // An empty list makes this frame idle, so the level jumps to 0.5 at the next one although only
    // 10 ms have passed.
    EXPECT_TRUE(p.frame(300ms));
    p.show({item("coder", RowKind::Recording)});
    p.level.send(0.5f);
    p.frame(310ms);
    EXPECT_FLOAT_EQ(p.host.shown_level, 0.5f) << "after an idle frame";
}

TEST(AgentPanel, ScaleTwoDoublesTheCanvas) {
    HostPanel p;
    ASSERT_TRUE(set_agent_overlay_scale(p.host, 2.0f));
    EXPECT_EQ(p.host.canvas.width(), 600u);
    EXPECT_EQ(p.host.canvas.height(), 472u);
    ASSERT_TRUE(set_agent_overlay_scale(p.host, 1.25f));
    EXPECT_EQ(p.host.canvas.width(), 375u);
    EXPECT_EQ(p.host.canvas.height(), 295u);
    const auto bad = set_agent_overlay_scale(p.host, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, OverlayErrorKind::PixmapAllocation);
    // The failed call leaves the scale as it was, and the panel can still be drawn with it.
    EXPECT_FLOAT_EQ(p.host.scale, 1.25f);
    p.settle({item("coder", RowKind::Working)});
    // The row 202 × 1.25 = 252.5 is rounded down to 252.
    EXPECT_EQ(p.px(20, 252), (Pixel{0x26, 0x2B, 0x35, 255})) << "the border at 16 × 1.25";
}

TEST(AgentPanel, PollingCopiesNewListsAndNoticesTheEnd) {
    runtime::Watch<AgentList> list{{item("early", RowKind::Working)}};
    runtime::Watch<float> level{0.0f};
    auto host = new_agent_overlay_host(list.subscribe(), level.subscribe(), Style::Face, Corner::TopLeft);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->agent_list.size(), 1u) << "the list as it stood";
    // The list present at creation has already been copied, so it does not count as a change.
    EXPECT_FALSE(poll_agent_changes(*host));
    list.send({item("a", RowKind::Working), item("b", RowKind::Finished)});
    EXPECT_TRUE(poll_agent_changes(*host));
    EXPECT_EQ(host->agent_list.size(), 2u);
    EXPECT_FALSE(poll_agent_changes(*host));
    list.close();
    // Closing the channel brings no new list, so the poll returns false and the end shows only in
    // agents_closed.
    EXPECT_FALSE(poll_agent_changes(*host));
    EXPECT_TRUE(host->agents_closed);
}

TEST(AgentOverlayLog, ActivityIsLoggedOnlyWhenIdlenessChanges) {
    parlox::testing::LogCapture log("debug");
    // The first two arguments are the idleness before and now. Just the second and fourth calls
    // differ in them, so they alone write a line.
    log_agent_overlay_activity(true, true, 1, 0);
    log_agent_overlay_activity(true, false, 3, 2);
    log_agent_overlay_activity(false, false, 4, 3);
    log_agent_overlay_activity(false, true, 5, 4);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "DEBUG parlox::overlay::agent_host: agent overlay drawing: 3 frames drawn, 2 sent",
                                  "DEBUG parlox::overlay::agent_host: agent overlay idle: 5 frames drawn, 4 sent",
                              }));
}

TEST(OverlayFlag, StaysFalseWithoutAThreadAndNotifiesOnlyOnChange) {
    runtime::Watch<bool> unused(false);
    OverlayHandle none(unused);
    // With its channel closed and never set, the handle still reads as false, and the receiver
    // tells that no update can follow.
    unused.close();
    EXPECT_FALSE(read_overlay_flag(none));
    EXPECT_TRUE(none.receiver().is_closed());

    runtime::Watch<bool> flag(false);
    OverlayHandle handle(flag);
    set_agent_overlay_on_screen(flag);
    EXPECT_TRUE(read_overlay_flag(handle));
    EXPECT_EQ(flag.version(), 1u);
    set_agent_overlay_on_screen(flag);
    EXPECT_EQ(flag.version(), 1u) << "an unchanged flag wakes nobody";
}

TEST(OverlayErrors, EachCauseHasItsText) {
    struct Case {
        OverlayErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {OverlayErrorKind::WaylandConnect, "Wayland connection error: boom"},
        {OverlayErrorKind::WaylandGlobals, "Wayland globals error: boom"},
        {OverlayErrorKind::WaylandBind, "failed to bind a Wayland global: boom"},
        {OverlayErrorKind::SharedMemory, "failed to create the shared-memory pool: boom"},
        {OverlayErrorKind::WaylandDispatch, "Wayland dispatch error: boom"},
        {OverlayErrorKind::WaylandConnection, "Wayland connection error: boom"},
        {OverlayErrorKind::Io, "I/O error: boom"},
        {OverlayErrorKind::X11Connect, "X11 display connect error: boom"},
        {OverlayErrorKind::X11Connection, "X11 protocol/IO error: boom"},
        {OverlayErrorKind::X11Reply, "X11 reply error: boom"},
        {OverlayErrorKind::X11ReplyOrId, "X11 reply/id error: boom"},
        {OverlayErrorKind::X11NoArgbVisual, "X11 ARGB visual not available"},
        {OverlayErrorKind::DBus, "D-Bus error: boom"},
        {OverlayErrorKind::DBusSignal, "D-Bus signal error: boom"},
    };
    // Most texts append the detail "boom"; the missing ARGB visual ignores it. WaylandConnect and
    // WaylandConnection read the same, so code that must tell them apart has to look at the kind.
    for (const auto& c : cases) EXPECT_EQ((OverlayError{c.kind, "boom"}.text()), c.text);
    EXPECT_EQ(OverlayError::pixmap(300, 236).text(), "failed to allocate a pixmap of 300x236");
}
