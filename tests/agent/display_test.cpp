// The agents' overlay model on synthetic times: events and highlights in,
// rows and the next fade deadline out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/display.hpp"

namespace parlox::agent {
namespace {

using namespace std::chrono_literals;
using E = AgentOverlayEvent;

// Every instant in these tests is an offset from this one, so no result depends on the real clock.
const OverlayInstant t0 = OverlayInstant{} + 1000h;

AgentOverlayModel model_of(std::vector<std::string> names) { return new_overlay_model(names); }

// Flattens the rows into one string of name:phase:label parts joined by " | ", with "-" for a row
// without a label. A working coder with no text gives "coder:working:-", and no rows give "",
// which is how a case says the overlay must be empty.
std::string labels(const std::vector<AgentOverlayRow>& rows) {
    std::string out;
    for (const auto& r : rows) {
        if (!out.empty()) out += " | ";
        out += r.name + ":" + std::string(row_phase_label(r.kind)) + ":" + r.label.value_or("-");
    }
    return out;
}

// Checks each row at the edges of its life: 1 ms before the fade, then 599 ms and 600 ms after the
// fade began. The fade begins 2.5 s after the turn ended or after speaking stopped, whichever came
// later.
TEST(AgentOverlayModel, FinishedAndFailedRowsStayThenFade) {
    struct Case {
        const char* name;
        std::vector<AgentOverlayEvent> events;
        OverlayInstant fade_at;      // when the row begins to fade
        std::string label;
        RowKind kind;
        OverlayInstant started = t0;  // the row's timer
    };
    // The label counts to the end of the turn, and speech moves the fade alone. In the third case
    // the turn ends at 102 s and speaking stops at 110 s, so the label is still 1:42 while the
    // fade begins at 112.5 s. For the hour form, 3725 s is 3600 + 2 * 60 + 5, hence 1:02:05.
    const std::vector<Case> cases = {
        {"a reply after 102 s",
         {E::BackgroundWork{"coder", t0}, E::TurnEnded{"coder", t0 + 102s, true}},
         t0 + 102s + 2500ms, "Finished in 1:42", RowKind::Finished},
        {"no reply after 3725 s",
         {E::BackgroundWork{"coder", t0}, E::TurnEnded{"coder", t0 + 3725s, false}},
         t0 + 3725s + 2500ms, "Failed after 1:02:05", RowKind::Failed},
        {"the reply spoken after the end: the row stays 2.5 s after speaking stops",
         {E::BackgroundWork{"coder", t0}, E::SpeakersChanged{{"coder"}, t0 + 50s},
          E::TurnEnded{"coder", t0 + 102s, true}, E::SpeakersChanged{{}, t0 + 110s}},
         t0 + 110s + 2500ms, "Finished in 1:42", RowKind::Finished},
        {"speaking stopped before the end: the end counts",
         {E::BackgroundWork{"coder", t0}, E::SpeakersChanged{{"coder"}, t0 + 10s}, E::SpeakersChanged{{}, t0 + 20s},
          E::TurnEnded{"coder", t0 + 42s, true}},
         t0 + 42s + 2500ms, "Finished in 0:42", RowKind::Finished},
        {"a turn that only waited runs from its wait",
         {E::WaitingForYou{"coder", t0 + 5s}, E::TurnEnded{"coder", t0 + 65s, true}},
         t0 + 65s + 2500ms, "Finished in 1:00", RowKind::Finished, t0 + 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentOverlayModel m = model_of({"coder"});
        for (const auto& e : c.events) apply_overlay_event(m, e);
        // The fade time must be known before the fade starts, so the row is read 1 ms ahead of it.
        const auto rows = overlay_rows(m, c.fade_at - 1ms);
        // Ends the test here on a wrong count, since the checks below index rows[0].
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].label, c.label);
        EXPECT_EQ(rows[0].kind, c.kind);
        EXPECT_EQ(rows[0].fade_at, c.fade_at);
        EXPECT_EQ(rows[0].timer_start, c.started);
        // The deadline is the end of the fade, not its start. In the first case, asked at t0 +
        // 104.499 s, it is 102 + 2.5 + 0.6, that is t0 + 105.1 s.
        EXPECT_EQ(next_overlay_deadline(m, c.fade_at - 1ms), c.fade_at + 600ms);
        // Fading, still there; gone 600 ms after the fade began.
        EXPECT_EQ(overlay_rows(m, c.fade_at + 599ms).size(), 1u);
        // The end is exclusive: at exactly 600 ms the row is gone, and with it the deadline, so
        // nothing is left to wait for.
        EXPECT_TRUE(overlay_rows(m, c.fade_at + 600ms).empty());
        EXPECT_EQ(next_overlay_deadline(m, c.fade_at + 600ms), std::nullopt);
    }
}

// Speaking starts 1 s after the end, within the 2.5 s stay, and no event stops it. Even an hour
// later the row is there, with neither a fade time nor a deadline.
TEST(AgentOverlayModel, AFinishedRowDoesNotFadeWhileItsReplyIsSpoken) {
    AgentOverlayModel m = model_of({"coder"});
    apply_overlay_event(m, E::BackgroundWork{"coder", t0});
    apply_overlay_event(m, E::TurnEnded{"coder", t0 + 10s, true});
    apply_overlay_event(m, E::SpeakersChanged{{"coder"}, t0 + 11s});
    const auto rows = overlay_rows(m, t0 + 1h);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fade_at, std::nullopt);
    EXPECT_EQ(next_overlay_deadline(m, t0 + 1h), std::nullopt);
}

// All cases are read at t0 + 200 s with two agents configured, so a row that should not be there
// shows up in the joined string too.
TEST(AgentOverlayModel, EventsChangeRowsAsTheAgentWorksWaitsAndStops) {
    struct Case {
        const char* name;
        std::vector<AgentOverlayEvent> events;
        std::string rows;  // at t0 + 200 s
        // Compared with the first row's timer. A case leaves it empty when it expects no row or is
        // about something else, such as the order.
        std::optional<OverlayInstant> timer = std::nullopt;
    };
    // The ends at t0 + 199 s are chosen to be recent: a finished row would stay until t0 + 202.1
    // s. So at t0 + 200 s a missing row means it was never made or was replaced, not that it had
    // already faded.
    const std::vector<Case> cases = {
        {"nothing happened", {}, ""},
        {"activity text while not working does nothing",
         {E::ActivityText{"coder", "Running tests"}}, ""},
        {"a later start has no text",
         {E::ActivityText{"coder", "Running tests"}, E::BackgroundWork{"coder", t0}}, "coder:working:-", t0},
        {"working with a text",
         {E::BackgroundWork{"coder", t0}, E::ActivityText{"coder", "Running tests"},
          E::ActivityText{"coder", "Editing main.cpp"}},
         "coder:working:Editing main.cpp", t0},
        {"a second wait keeps the first time",
         {E::WaitingForYou{"coder", t0 + 3s}, E::WaitingForYou{"coder", t0 + 9s}},
         "coder:needs-you:Waiting for your approval", t0 + 3s},
        {"working and waiting counts on the working timer",
         {E::BackgroundWork{"coder", t0}, E::ActivityText{"coder", "Running tests"},
          E::WaitingForYou{"coder", t0 + 30s}},
         "coder:needs-you:Waiting for your approval", t0},
        {"working again after the wait",
         {E::BackgroundWork{"coder", t0}, E::WaitingForYou{"coder", t0 + 30s}, E::WorkingAgain{"coder"}},
         "coder:working:-", t0},
        {"background work ended: no row",
         {E::BackgroundWork{"coder", t0}, E::WaitingForYou{"coder", t0 + 1s}, E::BackgroundEnded{"coder"}}, ""},
        {"a new stretch forgets the last run",
         {E::BackgroundWork{"coder", t0}, E::TurnEnded{"coder", t0 + 199s, true}, E::BackgroundWork{"coder", t0 + 199s}},
         "coder:working:-", t0 + 199s},
        {"a turn end with neither work nor wait leaves no row", {E::TurnEnded{"coder", t0 + 199s, true}}, ""},
        {"unknown names change nothing",
         {E::BackgroundWork{"ghost", t0}, E::WaitingForYou{"ghost", t0}, E::TurnEnded{"ghost", t0 + 1s, true},
          E::ActivityText{"ghost", "x"}, E::SpeakersChanged{{"ghost"}, t0}},
         ""},
        {"rows keep the configuration order",
         {E::BackgroundWork{"notes", t0}, E::BackgroundWork{"coder", t0 + 1s}}, "coder:working:- | notes:working:-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentOverlayModel m = model_of({"coder", "notes"});
        for (const auto& e : c.events) apply_overlay_event(m, e);
        const auto rows = overlay_rows(m, t0 + 200s);
        EXPECT_EQ(labels(rows), c.rows);
        if (c.timer) {
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0].timer_start, *c.timer);
            // A row that works or waits has no fade time; that comes with the end of a turn.
            EXPECT_EQ(rows[0].fade_at, std::nullopt);
        }
    }
}

// The steps share one model, so each depends on the highlight and the entries that the steps
// before it left. The highlight lies over an agent's entry: it sets the phase shown, while the
// text still comes from the entry.
TEST(AgentOverlayModel, TheHighlightShowsRecordingTranscribingAndSpeaking) {
    AgentOverlayModel m = model_of({"coder", "notes"});
    // Recording for an idle agent: its own row, no label, timed from the press.
    set_overlay_highlight(m, std::pair{std::string("coder"), RowKind::Recording}, t0 + 1s);
    auto rows = overlay_rows(m, t0 + 5s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, RowKind::Recording);
    EXPECT_EQ(rows[0].label, std::nullopt);
    EXPECT_EQ(rows[0].timer_start, t0 + 1s);
    // The same highlight again keeps its time.
    set_overlay_highlight(m, std::pair{std::string("coder"), RowKind::Recording}, t0 + 3s);
    EXPECT_EQ(overlay_rows(m, t0 + 5s)[0].timer_start, t0 + 1s);
    // Another kind for the same agent is a new highlight, so the timer restarts at t0 + 4 s.
    set_overlay_highlight(m, std::pair{std::string("coder"), RowKind::Transcribing}, t0 + 4s);
    EXPECT_EQ(labels(overlay_rows(m, t0 + 5s)), "coder:transcribing:-");
    EXPECT_EQ(overlay_rows(m, t0 + 5s)[0].timer_start, t0 + 4s);

    // Speaking for a working agent keeps its working timer and text.
    apply_overlay_event(m, E::BackgroundWork{"notes", t0});
    apply_overlay_event(m, E::ActivityText{"notes", "Reading files"});
    set_overlay_highlight(m, std::pair{std::string("notes"), RowKind::Speaking}, t0 + 9s);
    rows = overlay_rows(m, t0 + 10s);
    // The coder is no longer listed: its row came from the highlight alone, which has moved to
    // notes.
    EXPECT_EQ(labels(rows), "notes:speaking:Reading files");
    // Speaking was highlighted at t0 + 9 s, yet the timer still counts from the start of the work,
    // unlike recording below.
    EXPECT_EQ(rows[0].timer_start, t0);
    // Recording for a working agent shows its text, timed from the press.
    set_overlay_highlight(m, std::pair{std::string("notes"), RowKind::Recording}, t0 + 11s);
    rows = overlay_rows(m, t0 + 12s);
    EXPECT_EQ(labels(rows), "notes:listening:Reading files");
    EXPECT_EQ(rows[0].timer_start, t0 + 11s);
    // Cleared, the row follows the entry again; a name of no agent shows nothing.
    set_overlay_highlight(m, std::nullopt, t0 + 13s);
    EXPECT_EQ(labels(overlay_rows(m, t0 + 14s)), "notes:working:Reading files");
    set_overlay_highlight(m, std::pair{std::string("ghost"), RowKind::Recording}, t0 + 15s);
    EXPECT_EQ(labels(overlay_rows(m, t0 + 16s)), "notes:working:Reading files");
}

TEST(AgentOverlayModel, RunTimesAndTheLogLine) {
    // Hours appear from 3600 s on, and below that the minutes are not padded: 3599 gives 59:59 and
    // 3600 gives 1:00:00. A negative time counts as zero.
    const std::vector<std::pair<std::int64_t, std::string>> times = {
        {0, "0:00"}, {42, "0:42"}, {102, "1:42"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"},
        {36000 + 61, "10:01:01"}, {-5, "0:00"}};
    for (const auto& [s, text] : times) EXPECT_EQ(format_run_time(s), text) << s;

    std::vector<AgentOverlayRow> rows;
    // The kinds are made from the numbers 0 to 6, so this also fixes the order of the enumerators:
    // moving one changes the expected line below.
    for (int k = 0; k <= 6; ++k)
        rows.push_back(AgentOverlayRow{"a" + std::to_string(k), std::nullopt, t0, std::nullopt, RowKind(k)});
    // The log line holds the name and the phase of each row; the label and the times stay out of
    // it.
    EXPECT_EQ(describe_overlay_rows(rows),
              R"([("a0", "listening"), ("a1", "transcribing"), ("a2", "working"), ("a3", "speaking"), )"
              R"(("a4", "needs-you"), ("a5", "done"), ("a6", "error")])");
    EXPECT_EQ(describe_overlay_rows({}), "[]");
}

}  // namespace
}  // namespace parlox::agent
