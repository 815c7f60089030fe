/*
 * Turns daemon replies into text for standard output, without printing anything itself.
 * format_reply selects a branch by the kind of reply and hands the payload to the matching
 * formatter. The formatters share styled_text for colour, local_time for clock times and pad for
 * columns, and none of them keeps state between calls.
 */
#include "cli/reply_printing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "cli/messages.hpp"
#include "config/profile_names.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {
namespace {

// Without `styled` the text comes back bare and `colour` is ignored. An empty colour still gives
// bold text, which is how an idle state appears on a terminal.
std::string styled_text(std::string_view text, std::string_view colour, bool styled) {
    if (!styled) return std::string(text);
    return std::string(style::bold) + std::string(colour) + std::string(text) + std::string(style::reset);
}

// Wall-clock time of the local time zone, whatever offset the daemon wrote.
std::string local_time(const ipc::LocalTime& t, const char* format) {
    // The cast brings the reply's time point to the precision timefmt works with. A time that has
    // no local form prints as "?" instead of failing the whole line.
    const auto tm = timefmt::local_tm(std::chrono::time_point_cast<timefmt::Clock::duration>(t.time));
    return tm ? timefmt::format_tm(*tm, format) : "?";
}

// Filled on the right with blanks to `width` characters.
std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    // Counts characters, so "é" takes one column although it is two bytes in UTF-8; text that is
    // not valid UTF-8 is counted in bytes. Text longer than `width` is kept whole.
    const std::size_t chars = utf8::is_valid(text) ? utf8::char_count(text) : text.size();
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace

std::string format_activity_state(ipc::ActivityState state, bool styled) {
    std::string_view colour;
    switch (state) {
        case ipc::ActivityState::Idle:
            break;
        case ipc::ActivityState::Recording:
        case ipc::ActivityState::Speaking:
            colour = style::green;
            break;
        case ipc::ActivityState::Transcribing:
            colour = style::yellow;
            break;
        case ipc::ActivityState::Synthesizing:
            colour = style::cyan;
            break;
    }
    return styled_text(ipc::wire_name(state), colour, styled);
}

// Builds the line from left to right, adding only the parts that apply. A plain recording started
// at 14:05 with title "Standup", id "r1" and two queued entries gives "Recording since 14:05
// (Standup)  id r1  (2 queued)".
std::string format_recording_status(const ipc::RecordingStatus& s, bool styled) {
    std::string_view label = "Idle";
    std::string_view colour;
    if (s.phase == ipc::RecordingPhase::Recording) {
        label = "Recording";
        colour = style::green;
    } else if (s.phase == ipc::RecordingPhase::Processing) {
        label = s.summarizing ? "Summarizing" : "Processing";
        colour = style::yellow;
    }
    std::string line = styled_text(label, colour, styled);
    if (s.phase == ipc::RecordingPhase::Recording && s.started_at) {
        line += " since " + local_time(*s.started_at, "%H:%M");
    }
    // Title and id are left out when idle, but the queued and waiting parts below do not depend on
    // the phase, so an idle line can still end in "(2 queued)".
    if (s.phase != ipc::RecordingPhase::Idle) {
        if (s.title && !s.title->empty()) line += " (" + *s.title + ")";
        if (s.id) line += "  id " + *s.id;
    }
    if (!s.queued.empty()) line += fmt::format("  ({} queued)", s.queued.size());
    if (!s.waiting.empty()) {
        line += fmt::format("  ({} waiting for the network: {})", s.waiting.size(), fmt::join(s.waiting, ", "));
    }
    return line;
}

std::string format_history_entries(const std::vector<ipc::HistoryEntry>& entries, bool styled) {
    std::string out;
    for (const ipc::HistoryEntry& e : entries) {
        const std::string time = local_time(e.timestamp, "%Y-%m-%d %H:%M:%S");
        const std::string meta = fmt::format("[{} | {} | {:.1f}s]", e.backend, e.language, e.duration_secs);
        if (styled) {
            out += fmt::format("{}{}{}  {}{}{}\n", style::dim, time, style::reset, style::dim, meta, style::reset);
        } else {
            out += time + "  " + meta + "\n";
        }
        out += "  " + e.text + "\n\n";
    }
    return out;
}

std::string format_agents(const std::vector<ipc::AgentInfo>& agents, bool styled) {
    if (agents.empty()) return "No agents configured. Add an [[agents]] entry to config.toml.\n";
    // The widths start at floors of 4 and 7 and grow to the longest byte length. pad counts
    // characters, so a non-ASCII name may widen its column more than needed, but the rows still
    // line up because they share one width.
    std::size_t name_width = 4;
    std::size_t harness_width = 7;
    for (const ipc::AgentInfo& a : agents) {
        name_width = std::max(name_width, a.name.size());
        harness_width = std::max(harness_width, a.harness.size());
    }
    std::string out;
    for (const ipc::AgentInfo& a : agents) {
        std::string_view colour;
        if (a.phase == ipc::AgentPhase::Working) colour = style::yellow;
        if (a.phase == ipc::AgentPhase::NeedsYou) colour = style::red;
        // Padding comes before styling: escape sequences take no room on screen but would be
        // counted as characters, and coloured rows would then fall out of line.
        const std::string phase = styled_text(pad(ipc::wire_name(a.phase), 9), colour, styled);
        // The last column prefers the background id, then the session, then "-".
        const std::string last = a.bg_id ? *a.bg_id : a.session ? *a.session : "-";
        out += pad(a.name, name_width) + "  " + pad(a.harness, harness_width) + "  " + phase + "  " + last + "\n";
    }
    return out;
}

std::string format_reply(const ipc::Response& reply, bool styled) {
    return std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ipc::reply::Ok>) {
                return format_activity_state(r.state, styled) + "\n";
            } else if constexpr (std::is_same_v<T, ipc::reply::Error>) {
                return {};  // goes to standard error as an error line
            } else if constexpr (std::is_same_v<T, ipc::reply::History>) {
                // An empty list with a nonzero `omitted` is not an empty history, so it skips this
                // message and reports the omitted count below.
                if (r.entries.empty() && r.omitted == 0) return "No transcription history.\n";
                std::string out = format_history_entries(r.entries, styled);
                // The reply holds what fits in one frame; the rest is older.
                if (r.omitted > 0) out += fmt::format("… older entries not shown: {}\n", r.omitted);
                return out;
            } else if constexpr (std::is_same_v<T, ipc::reply::Recording>) {
                return format_recording_status(r.recording, styled) + "\n";
            } else if constexpr (std::is_same_v<T, ipc::reply::Agents>) {
                return format_agents(r.agents, styled);
            } else if constexpr (std::is_same_v<T, ipc::reply::Info>) {
                if (!r.info.state) return "unknown\n";
                return format_activity_state(*r.info.state, styled) + "\n";
            } else if constexpr (std::is_same_v<T, ipc::reply::Profile>) {
                if (r.switching) return config::switch_notice(r.active, r.skipped) + "\n";
                return "already on " + r.active + "\n";
            } else {
                // The last branch accepts only Transcript, so adding a reply kind to the variant
                // without a branch here stops the build.
                static_assert(std::is_same_v<T, ipc::reply::Transcript>);
                return r.text + "\n";
            }
        },
        reply);
}

}  // namespace parlox::cli
