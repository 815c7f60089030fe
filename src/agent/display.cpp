/*
 * Keeps what the overlay knows about each agent and derives the visible rows from it.
 * apply_overlay_event and set_overlay_highlight change the model; overlay_rows computes the rows
 * afresh from the model and a given time, without changing either. No clock is read here: instants
 * come in with events or as `now`. After drawing, next_overlay_deadline tells when the next
 * finished row will be gone, so a caller can wait until then or until another event.
 */
#include "agent/display.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace parlox::agent {
namespace {

// Merges several lambdas into one callable, so std::visit picks the handler by the event's type
// and a type that no handler accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Null for an unknown name, which the event handlers ignore. The pointer is into model.entries, so
// it must not be kept across a change to that vector.
AgentOverlayEntry* find_entry(AgentOverlayModel& model, std::string_view name) {
    for (auto& e : model.entries)
        if (e.name == name) return &e;
    return nullptr;
}

// At most one row per agent, by precedence: highlight, waiting for approval, working, then the
// last run until it has faded. An agent with none of these has no row.
std::optional<AgentOverlayRow> row_of(const AgentOverlayEntry& e, const std::optional<OverlayHighlight>& highlight,
                                      OverlayInstant now) {
    const std::optional<std::string> text = e.working ? e.activity_text : std::nullopt;
    if (highlight && highlight->agent == e.name) {
        // Speaking in the middle of work keeps the work's timer running; other highlights count
        // from the moment they began.
        const bool working_timer = highlight->kind == RowKind::Speaking && e.working;
        return AgentOverlayRow{e.name, text, working_timer ? e.since : highlight->since, std::nullopt,
                               highlight->kind};
    }
    if (e.waiting_since) {
        return AgentOverlayRow{e.name, std::string("Waiting for your approval"),
                               e.working ? e.since : *e.waiting_since, std::nullopt, RowKind::Waiting};
    }
    if (e.working) return AgentOverlayRow{e.name, text, e.since, std::nullopt, RowKind::Working};
    if (!e.last_run) return std::nullopt;
    const AgentOverlayEntry::LastRun& run = *e.last_run;
    std::optional<OverlayInstant> fade_at;
    // While the agent speaks, its finished row has no fade time. Afterwards the stay counts from
    // the later instant: a run that ended at 100 s with speech until 130 s stays from 130 s.
    if (!e.speaking) {
        const OverlayInstant from = e.last_spoken ? std::max(run.ended, *e.last_spoken) : run.ended;
        fade_at = from + kFinishedRowStay;
        if (now >= *fade_at + kRowFade) return std::nullopt;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.ended - run.started).count();
    std::string label = (run.replied ? "Finished in " : "Failed after ") + format_run_time(seconds);
    return AgentOverlayRow{e.name, std::move(label), run.started, fade_at,
                           run.replied ? RowKind::Finished : RowKind::Failed};
}

}  // namespace

std::string_view row_phase_label(RowKind kind) {
    switch (kind) {
    case RowKind::Recording: return "listening";
    case RowKind::Transcribing: return "transcribing";
    case RowKind::Working: return "working";
    case RowKind::Speaking: return "speaking";
    case RowKind::Waiting: return "needs-you";
    case RowKind::Finished: return "done";
    case RowKind::Failed: return "error";
    }
    return "error";
}

AgentOverlayModel new_overlay_model(std::span<const std::string> names) {
    AgentOverlayModel model;
    for (const auto& n : names) model.entries.push_back(AgentOverlayEntry{.name = n});
    return model;
}

void apply_overlay_event(AgentOverlayModel& model, const AgentOverlayEvent& event) {
    using E = AgentOverlayEvent;
    std::visit(Overloaded{
                   [&](const E::BackgroundWork& ev) {
                       // New work starts a new timer and removes an earlier result or approval
                       // wait, even if the agent was already working.
                       if (auto* e = find_entry(model, ev.agent)) {
                           e->working = true;
                           e->activity_text.reset();
                           e->since = ev.at;
                           e->waiting_since.reset();
                           e->last_run.reset();
                       }
                   },
                   [&](const E::ActivityText& ev) {
                       auto* e = find_entry(model, ev.agent);
                       if (e && e->working) e->activity_text = ev.text;
                   },
                   [&](const E::WaitingForYou& ev) {
                       auto* e = find_entry(model, ev.agent);
                       // The first instant is kept, so a repeated event does not restart the
                       // timer.
                       if (e && !e->waiting_since) e->waiting_since = ev.at;
                   },
                   [&](const E::WorkingAgain& ev) {
                       // `since` is untouched, so the work timer goes on as if there had been no
                       // wait.
                       if (auto* e = find_entry(model, ev.agent)) e->waiting_since.reset();
                   },
                   [&](const E::TurnEnded& ev) {
                       auto* e = find_entry(model, ev.agent);
                       if (!e) return;
                       const bool was_working = e->working;
                       e->working = false;
                       e->activity_text.reset();
                       std::optional<OverlayInstant> start;
                       if (was_working) {
                           start = e->since;
                       } else {
                           // A turn that waited for approval without being marked as working is
                           // timed from the start of the wait. With neither instant there is
                           // nothing to time, and an earlier last_run stays.
                           start = e->waiting_since;
                       }
                       if (!start) return;
                       e->last_run = AgentOverlayEntry::LastRun{*start, ev.at, ev.replied};
                       e->waiting_since.reset();
                   },
                   [&](const E::SpeakersChanged& ev) {
                       // The event carries the full list of speakers, so an agent missing from it
                       // has stopped. last_spoken is set only on that change; otherwise each event
                       // would prolong the finished rows of silent agents.
                       for (auto& e : model.entries) {
                           const bool listed = std::find(ev.agents.begin(), ev.agents.end(), e.name) != ev.agents.end();
                           if (listed) {
                               e.speaking = true;
                           } else if (e.speaking) {
                               e.speaking = false;
                               e.last_spoken = ev.at;
                           }
                       }
                   },
                   [&](const E::BackgroundEnded& ev) {
                       // Unlike TurnEnded, this leaves no result behind, so without a highlight
                       // the row disappears at once.
                       if (auto* e = find_entry(model, ev.agent)) {
                           e->working = false;
                           e->activity_text.reset();
                           e->waiting_since.reset();
                           e->last_run.reset();
                       }
                   },
               },
               event.value);
}

void set_overlay_highlight(AgentOverlayModel& model, std::optional<std::pair<std::string, RowKind>> highlight,
                           OverlayInstant now) {
    if (!highlight) {
        model.highlight.reset();
        return;
    }
    // Setting the same agent and kind again keeps the old `since`, so repeated calls do not reset
    // the row's timer.
    if (model.highlight && model.highlight->agent == highlight->first && model.highlight->kind == highlight->second)
        return;
    model.highlight = OverlayHighlight{std::move(highlight->first), highlight->second, now};
}

std::vector<AgentOverlayRow> overlay_rows(const AgentOverlayModel& model, OverlayInstant now) {
    std::vector<AgentOverlayRow> rows;
    for (const auto& e : model.entries)
        if (auto row = row_of(e, model.highlight, now)) rows.push_back(std::move(*row));
    return rows;
}

std::optional<OverlayInstant> next_overlay_deadline(const AgentOverlayModel& model, OverlayInstant now) {
    std::optional<OverlayInstant> next;
    for (const auto& row : overlay_rows(model, now)) {
        if (!row.fade_at) continue;
        // overlay_rows has already left out rows whose end is reached, so the result is later than
        // `now`. None means that no row is due to fade.
        const OverlayInstant gone = *row.fade_at + kRowFade;
        if (!next || gone < *next) next = gone;
    }
    return next;
}

std::string format_run_time(std::int64_t seconds) {
    // Negative durations count as zero. 65 gives "1:05" and 3725 gives "1:02:05".
    const std::int64_t s = std::max<std::int64_t>(0, seconds);
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string describe_overlay_rows(std::span<const AgentOverlayRow> rows) {
    std::string out = "[";
    for (const auto& row : rows) {
        // The opening bracket alone has size 1, so the comma is put before every row but the
        // first.
        if (out.size() > 1) out += ", ";
        out += fmt::format("(\"{}\", \"{}\")", row.name, row_phase_label(row.kind));
    }
    out += "]";
    return out;
}

}  // namespace parlox::agent
