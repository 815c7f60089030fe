/*
 * Draws one frame of the agents' overlay. render_agents clears the canvas, matches the host's rows
 * to the visible list by name, and gives each agent an icon, a card and two lines of text, with a
 * pill for those left over. The rows remember when an agent appeared and when its state and detail
 * last changed; slide-in, cross-fades and icon motion are computed from those times and now, so
 * the motion does not depend on how many frames are drawn. Positions are in layout units, and the
 * scale is handed on to the drawing helpers.
 */
#include "overlay/agent_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "overlay/text.hpp"

namespace parlox::overlay {

namespace {

using agent::RowKind;
constexpr double kPi = std::numbers::pi;

double seconds(AgentClock::duration d) { return std::chrono::duration<double>(d).count(); }

// 0 → 1 → 0 once every `period` seconds.
double pulse(double period, double t) { return 0.5 - 0.5 * std::cos(2 * kPi * t / period); }

// Floor for animated radii, so that the path builders get a positive one.
double at_least_hundredth(double r) { return std::max(r, 0.01); }

// Drawing in one icon's 44 × 44 box.
struct Icon {
    Canvas& canvas;
    // Places the box on the canvas. Coordinates passed to the methods are relative to the box,
    // whose centre is (22, 22).
    Transform transform;
    Rgb colour;
    // Opacity of the whole icon. bar applies it by itself; ring, disc, arc and line take an alpha
    // into which the caller has already multiplied it.
    double alpha;

    void ring(double r, double width, double a, const std::optional<Dash>& dash = std::nullopt) const {
        if (auto p = circle_path(22, 22, at_least_hundredth(r))) stroke_path(canvas, *p, colour, transform, a, width, dash);
    }
    void disc(double cx, double cy, double r, double a) const {
        if (auto p = circle_path(cx, cy, at_least_hundredth(r))) fill_path(canvas, *p, colour, transform, a);
    }
    void arc(double cx, double cy, double r, double start, double sweep, double width, double a) const {
        stroke_path(canvas, arc_path(cx, cy, at_least_hundredth(r), start, sweep), colour, transform, a, width);
    }
    void line(double x0, double y0, double x1, double y1, double width, double a) const {
        stroke_path(canvas, line_path(x0, y0, x1, y1), colour, transform, a, width);
    }
    void bar(double x, double y, double w, double h, double r) const {
        if (auto p = rounded_rect_path(x, y, w, h, r)) fill_path(canvas, *p, colour, transform, alpha);
    }
};

// Decides whether a row shows its elapsed time: a finished or failed one does not.
bool is_active(RowKind s) { return s != RowKind::Finished && s != RowKind::Failed; }

constexpr Rgb kNameColour = Rgb::hex(0xE8EAED);
constexpr Rgb kDimText = Rgb::hex(0x9AA0A6);
constexpr Rgb kBorder = Rgb::hex(0x262B35);
constexpr Rgb kBorderNeedsYou = Rgb::hex(0xFF8A3D);
constexpr const char* kSeparator = " \xC2\xB7 ";

const FontSpec kFirstLine{13, 1, false};
const FontSpec kSecondLine{12, 0, false};
const FontSpec kTimer{12, 0, true};

}  // namespace

std::optional<Rgb> agent_state_colour(RowKind state) {
    switch (state) {
        case RowKind::Recording: return Rgb::hex(0x4FC3F7);
        case RowKind::Transcribing: return Rgb::hex(0x8EA6FF);
        case RowKind::Working: return Rgb::hex(0xF2B34B);
        case RowKind::Speaking: return Rgb::hex(0x4DD9A7);
        case RowKind::Waiting: return Rgb::hex(0xFF8A3D);
        case RowKind::Finished: return Rgb::hex(0x4DD9A7);
        case RowKind::Failed: return Rgb::hex(0xF26B6B);
    }
    // Reached by a value that matches no case; the orb and the face then draw nothing, and texts
    // fall back to the dim colour.
    return std::nullopt;
}

std::string_view agent_card_label(RowKind state) {
    switch (state) {
        case RowKind::Recording: return "listening";
        case RowKind::Transcribing: return "transcribing";
        case RowKind::Working: return "working";
        case RowKind::Speaking: return "speaking";
        case RowKind::Waiting: return "needs you";
        case RowKind::Finished: return "done";
        case RowKind::Failed: return "error";
    }
    return "";
}

std::string format_elapsed(std::int64_t seconds) { return agent::format_run_time(seconds); }

void draw_agent_orb(Canvas& canvas, RowKind state, const IconParams& p) {
    const auto colour = agent_state_colour(state);
    if (!colour) return;
    const double A = p.alpha, t = p.time, L = p.level;
    const Icon icon{canvas, Transform::placed(p.x, p.y, p.scale), *colour, A};
    switch (state) {
        case RowKind::Recording: {
            // A louder input widens the swing: b is 0.06 in silence and 0.2 at full level, so the
            // outer radius runs from 18.4 up to 19.6 or 22.4.
            const double b = 0.06 + 0.14 * L;
            const double p1 = pulse(1.6, t);
            icon.ring(20 * (0.92 + b * p1), 1.8, A * (0.5 + 0.5 * p1));
            // The inner ring follows the outer one 0.35 s later.
            const double p2 = pulse(1.6, t - 0.35);
            icon.ring(15 * (0.92 + b * p2), 1.8, 0.6 * A * (0.5 + 0.5 * p2));
            icon.disc(22, 22, 6 + 1.5 * L, A);
            break;
        }
        case RowKind::Transcribing: {
            // Circumference of the ring of radius 20. Dash and gap below add up to a fourteenth of
            // it, so 14 dashes close the circle without a seam.
            constexpr double kCircumference = 125.66371;
            const double turn = t / 1.2 - std::floor(t / 1.2);
            // fmod keeps the sign of its dividend, so the offset comes out zero or negative and is
            // lifted into range. At t = 0.3 a quarter turn is done: -31.42 becomes 94.25.
            double offset = std::fmod(-turn * kCircumference, kCircumference);
            if (offset < 0) offset += kCircumference;
            icon.ring(20, 2.4, A, Dash{4.9367890, 4.0391908, offset});
            icon.disc(22, 22, 5.5, 0.9 * A);
            break;
        }
        case RowKind::Working:
            // Two arcs of 153 degrees turn against each other, the outer once in 2.4 s and the
            // inner once in 3.4 s.
            icon.arc(22, 22, 20, 2 * kPi * t / 2.4 - 3 * kPi / 4, 0.85 * kPi, 2.4, A);
            icon.arc(22, 22, 14.5, -2 * kPi * t / 3.4 + kPi / 4, 0.85 * kPi, 2.4, 0.7 * A);
            icon.disc(22, 22, 5, A);
            break;
        case RowKind::Speaking: {
            const double a = 0.45 + 0.3 * L;
            const double g = 0.55 + 0.45 * L;
            for (int k = 0; k < 3; ++k) {
                const double x = (t - 0.6 * k) / 1.8;
                // Three rings share a 1.8 s cycle, a third of it apart. Subtracting the floor also
                // brings the negative x of the first moments into range: at t = 0 the second ring
                // has x = -0.33 and phase 0.67.
                const double ph = x - std::floor(x);
                // A ring fades as it grows and reaches zero opacity where the phase wraps, which
                // hides its jump back to the small radius.
                icon.ring(19.5 * (0.55 + a * ph), 1.8, 0.95 * A * (1 - ph) * g);
            }
            icon.disc(22, 22, 6.5 + 1.5 * L, A);
            break;
        }
        case RowKind::Waiting:
            icon.ring(20, 2.2, A * (1 - 0.7 * pulse(1, t)));
            draw_centred_glyph(canvas, U'!', FontSpec{22, 1, false}, *colour, p.x + 22, p.y + 22, A, p.scale);
            break;
        case RowKind::Finished: {
            icon.ring(20, 2.2, A);
            // Length of the tick's two strokes, 3.6√2 + 7.6√2. The tick is drawn as one dash that
            // grows to this length in 0.3 s.
            constexpr double kLength = 15.839191;
            Path check;
            check.move_to(16.4, 22.4).line_to(20, 26).line_to(27.6, 18.4);
            const double pr = std::clamp(t / 0.3, 0.0, 1.0);
            // Fast at first, then slowing: at 0.15 s pr is 0.5 and e is 0.875.
            const double e = 1 - std::pow(1 - pr, 3);
            if (e >= 1) {
                stroke_path(canvas, check, *colour, icon.transform, A, 2.4);
            } else if (e * kLength > 0.1) {
                // A gap of twice the length keeps a second dash from showing on the path.
                stroke_path(canvas, check, *colour, icon.transform, A, 2.4, Dash{e * kLength, 2 * kLength, 0});
            }
            break;
        }
        case RowKind::Failed:
            icon.ring(20, 2.2, A);
            icon.line(16.5, 16.5, 27.5, 27.5, 2.4, A);
            icon.line(27.5, 16.5, 16.5, 27.5, 2.4, A);
            break;
    }
}

void draw_agent_face(Canvas& canvas, RowKind state, const IconParams& p) {
    const auto colour = agent_state_colour(state);
    // Written as a negation so that a NaN alpha draws nothing either.
    if (!colour || !(p.alpha > 0)) return;
    const double A = p.alpha, t = p.time, L = p.level;
    // Lifts the waiting face by up to 1.3 units every 1.6 s. The badge's glyph below has to add
    // bob itself, because it is not drawn through icon.transform.
    const double bob = state == RowKind::Waiting ? -1.3 * pulse(1.6, t) : 0;
    const Icon icon{canvas, Transform::placed(p.x, p.y + bob, p.scale), *colour, A};

    if (state == RowKind::Recording) {
        const double k = pulse(1.6, t);
        // g runs from 0.92 up to 1.02 in silence and 1.10 at full level. At 0.92 the outline
        // starts at 2.312 and is 39.376 wide, still centred on 22.
        const double g = 0.92 + k * (0.1 + 0.08 * L);
        // The halo's outline scaled by g about the box centre.
        const double o = 22 + (0.6 - 22) * g;
        if (auto halo = rounded_rect_path(o, o, 42.8 * g, 42.8 * g, 14 * g)) {
            stroke_path(canvas, *halo, *colour, icon.transform, A * (0.35 + 0.55 * k), 1.2);
        }
    }
    // The plate has to be painted before eyes and mouth, or its fill would cover them.
    if (auto plate = rounded_rect_path(3, 3, 38, 38, 12)) {
        fill_path(canvas, *plate, Rgb::hex(0x1E222B), icon.transform, A);
        stroke_path(canvas, *plate, *colour, icon.transform, A, 1.6);
    }
    const auto eyes = [&](double lx, double rx, double y, double r) {
        icon.disc(lx, y, r, A);
        icon.disc(rx, y, r, A);
    };
    switch (state) {
        case RowKind::Recording:
            eyes(15.17, 28.83, 18.90, 3.10);
            if (auto mouth = circle_path(22.31, 29.76, std::max(0.01, 2.1 + 0.8 * L))) {
                stroke_path(canvas, *mouth, *colour, icon.transform, A, 1.4);
            }
            break;
        case RowKind::Transcribing: {
            // The eyes sweep sideways: the bracket runs from -9 to 9, and 9/29 reduces that to
            // about 2.79 units each way.
            const double w = (18 * pulse(2.2, t) - 9) * 9 / 29;
            eyes(15.48 + w, 28.52 + w, 19.21, 2.17);
            icon.bar(16.41, 29.94, 11.17, 1.5, 0.75);
            break;
        }
        case RowKind::Working:
            eyes(16.72, 31.00, 16.10, 2.17);
            icon.bar(18.28, 29.94, 7.45, 1.5, 0.75);
            for (int i = 0; i < 3; ++i) {
                // The dots rise and brighten in turn, each 0.2 s after the one to its left.
                const double k = pulse(1.2, t - 0.2 * i);
                icon.disc(24.8 + 4 * i, 9.4 - 1.6 * k, 1.4, A * (0.25 + 0.75 * k));
            }
            break;
        case RowKind::Speaking:
            eyes(15.17, 28.83, 18.28, 2.48);
            for (int i = 0; i < 4; ++i) {
                const double k = pulse(0.5, t - 0.12 * i);
                // In silence the bars rest at a height of 1.9; at full level they swing between
                // 4.15 and 6.9. Half the height is taken off y below, so they grow both ways from
                // 30.07.
                const double h = 5 * L * (0.45 + 0.55 * k) + 1.9;
                icon.bar(16.3 + 3.2 * i, 30.07 - h / 2, 1.8, h, 0.9);
            }
            break;
        case RowKind::Waiting:
            stroke_line(canvas, 11.55, 13.36, 18.17, 11.71, *colour, icon.transform, A);
            eyes(15.17, 28.83, 18.90, 2.48);
            stroke_line(canvas, 17.68, 31.14, 26.32, 30.24, *colour, icon.transform, A);
            icon.disc(38, 6, 6, A);
            draw_centred_glyph(canvas, U'?', FontSpec{10, 1, false}, Rgb::hex(0x0E1014), p.x + 38, p.y + bob + 6, A,
                               p.scale);
            break;
        case RowKind::Finished:
            icon.arc(16.10, 20.14, 3.6, kPi, kPi, 1.4, A);
            icon.arc(27.90, 20.14, 3.6, kPi, kPi, 1.4, A);
            icon.arc(22.31, 27.59, 5.8, 0, kPi, 1.4, A);
            break;
        case RowKind::Failed:
            stroke_line(canvas, 12.77, 16.50, 17.57, 21.30, *colour, icon.transform, A);
            stroke_line(canvas, 17.57, 16.50, 12.77, 21.30, *colour, icon.transform, A);
            stroke_line(canvas, 26.43, 16.50, 31.23, 21.30, *colour, icon.transform, A);
            stroke_line(canvas, 31.23, 16.50, 26.43, 21.30, *colour, icon.transform, A);
            icon.arc(22, 33.79, 4.5, 1.2 * kPi, 0.6 * kPi, 1.4, A);
            break;
    }
}

void draw_agent_icon(config::AgentOverlayStyle style, Canvas& canvas, RowKind state, const IconParams& icon) {
    // Covers the orb too, which has no alpha check of its own. In a cross-fade the new icon has
    // alpha 0 for the first 40 % of the time.
    if (!(icon.alpha > 0)) return;
    if (style == config::AgentOverlayStyle::Face) {
        draw_agent_face(canvas, state, icon);
    } else {
        draw_agent_orb(canvas, state, icon);
    }
}

namespace {

// Brings the kept rows in line with the visible list. A row whose name has left is erased, so an
// agent that comes back slides in anew. Names must be unique within the list, since items of the
// same name would share one row.
void sync_rows(std::vector<AgentRow>& rows, std::span<const agent::AgentOverlayRow> visible,
               AgentClock::time_point now) {
    std::erase_if(rows, [&](const AgentRow& row) {
        return std::none_of(visible.begin(), visible.end(), [&](const auto& item) { return item.name == row.name; });
    });
    for (const auto& item : visible) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const AgentRow& r) { return r.name == item.name; });
        if (it == rows.end()) {
            // previous_state and detail_changed keep their defaults, so a new row slides in
            // without a cross-fade.
            rows.push_back(AgentRow{
                .name = item.name,
                .detail = item.label,
                .appeared_at = now,
                .state_changed_at = now,
                .detail_changed_at = now,
                .state = item.kind,
            });
            continue;
        }
        if (item.kind != it->state) {
            // The old state is saved before it is overwritten. A change during a running
            // cross-fade restarts it from the state just left.
            it->previous_state = it->state;
            it->state = item.kind;
            it->state_changed_at = now;
        }
        // Both sides may be absent, so a detail that disappears counts as a change and its old
        // text fades out.
        if (item.label != it->detail) {
            it->detail_changed = true;
            it->previous_detail = std::move(it->detail);
            it->detail = item.label;
            it->detail_changed_at = now;
        }
    }
}

}  // namespace

bool render_agents(AgentOverlayHost& host, std::span<const agent::AgentOverlayRow> visible, std::size_t overflow,
                   AgentClock::time_point now, float level, float scale) {
    Canvas& canvas = host.canvas;
    canvas.clear();
    sync_rows(host.rows, visible, now);
    const double lvl = std::isnan(level) ? 0.0 : std::clamp(static_cast<double>(level), 0.0, 1.0);
    // The corner's number is read as bits: odd means left, 2 and above means top. The enum's
    // values have to keep to this.
    const bool left = (static_cast<int>(host.corner) & 1) != 0;
    const bool top = static_cast<int>(host.corner) >= 2;
    bool idle = true;

    for (std::size_t i = 0; i < visible.size(); ++i) {
        const auto& item = visible[i];
        auto row = std::find_if(host.rows.begin(), host.rows.end(), [&](const AgentRow& r) { return r.name == item.name; });
        if (row == host.rows.end()) continue;
        double f = 1;
        // Fades the row out over 0.6 s from fade_at: 0.15 s later f is 0.75.
        if (item.fade_at && now >= *item.fade_at) f = std::clamp(1 - seconds(now - *item.fade_at) / 0.6, 0.0, 1.0);
        if (f <= 0) continue;
        // Cleared before the alpha check below: a row in its very first frame is still fully
        // transparent, but the overlay must not count as idle while it is about to slide in.
        idle = false;

        const double a = std::min(1.0, seconds(now - row->appeared_at) / 0.18);
        // Cubic ease-out over 0.18 s: halfway, a is 0.5 and ease 0.875, which leaves the row 1.25
        // units from its final place.
        const double ease = 1 - std::pow(1 - a, 3);
        const double row_alpha = f * ease;
        if (row_alpha <= 0) continue;
        // The row comes in from its own side of the screen, starting 10 units further out.
        const double dx = (1 - ease) * 10 * (left ? -1 : 1);
        // Rows are stacked away from the corner, 56 units apart: 12, 68, 124 at the top and 180,
        // 124, 68 at the bottom.
        const double y = top ? 12 + 56.0 * i : 180 - 56.0 * i;
        const double icon_x = left ? 16 : 240;
        const double card_x = left ? 72 : 16;

        const double s = std::min(1.0, seconds(now - row->state_changed_at) / 0.18);
        const bool has_old = s < 1 && row->previous_state != kNoAgentState;
        // The new state starts to show at s = 0.4 and the old one is gone at 0.6. In between they
        // overlap weakly: at s = 0.5 each has a weight of 1/6.
        const double wn = has_old ? std::clamp((s - 0.4) / 0.6, 0.0, 1.0) : 1.0;
        const double wo = has_old ? std::clamp(1 - s / 0.6, 0.0, 1.0) : 0.0;
        const double t = seconds(now - row->state_changed_at);

        if (has_old) {
            // The extra 10 s put one-off motion past its end, so a departing tick is drawn whole
            // instead of growing again.
            draw_agent_icon(host.style, canvas, row->previous_state,
                            {icon_x + dx, y, scale, row_alpha * wo, t + 10, lvl});
        }
        draw_agent_icon(host.style, canvas, row->state, {icon_x + dx, y, scale, row_alpha * wn, t, lvl});

        const CardPlacement card{card_x + dx, y, scale, row_alpha};
        draw_card(canvas, card, row->state == agent::RowKind::Waiting ? kBorderNeedsYou : kBorder, 212, 44, 10);

        // First line: name · state.
        const std::string_view label = agent_card_label(row->state);
        double label_w = std::max(0.0, text_width(label, kFirstLine));
        // Room is kept for the wider of both labels while they cross-fade, so that neither runs
        // beyond the space left by the name.
        if (has_old) label_w = std::max(label_w, text_width(agent_card_label(row->previous_state), kFirstLine));
        const double sep_w = text_width(kSeparator, kFirstLine);
        // The name gets what separator and label leave of the 188 units, and is shortened to fit.
        const double name_limit = std::max(0.0, 188 - sep_w - label_w);
        const std::string name = ellipsize(row->name, kFirstLine, name_limit);
        // The returned widths place the next runs: the separator starts at n and the label at n +
        // d.
        const double n = draw_text_run(canvas, card, name, kFirstLine, kNameColour, 0, 19, 1);
        const double d = draw_text_run(canvas, card, kSeparator, kFirstLine, kDimText, n, 19, 1);
        if (has_old) {
            draw_text_run(canvas, card, agent_card_label(row->previous_state), kFirstLine,
                          agent_state_colour(row->previous_state).value_or(kDimText), n + d, 19, wo);
        }
        draw_text_run(canvas, card, label, kFirstLine, agent_state_colour(row->state).value_or(kDimText), n + d, 19, wn);

        // Second line: the detail, and the elapsed time on the right.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - item.timer_start).count();
        const std::string timer = format_elapsed(elapsed);
        double timer_alpha = 0;
        if (has_old) {
            // The timer takes the weights of the active states: from working to done it fades out
            // with wo, and between two active states both add up, giving 1/3 at s = 0.5.
            timer_alpha = std::min(1.0, wn * (is_active(row->state) ? 1 : 0) + wo * (is_active(row->previous_state) ? 1 : 0));
        } else if (is_active(row->state)) {
            timer_alpha = 1;
        }
        double detail_limit = 188;
        if (timer_alpha > 0) {
            const double timer_w = text_width(timer, kTimer);
            draw_text_run(canvas, card, timer, kTimer, kDimText, 188 - timer_w, 34, timer_alpha);
            // The detail stops 8 units short of the timer: a timer 30 wide leaves it 150.
            detail_limit = 188 - timer_w - 8;
        }
        detail_limit = std::max(0.0, detail_limit);

        double detail_alpha = 1;
        const double c = seconds(now - row->detail_changed_at) / 0.18;
        // The detail cross-fades on its own clock, apart from the state. detail_changed keeps the
        // first detail of a new row from fading in separately.
        if (row->detail_changed && c < 1) {
            detail_alpha = std::clamp((c - 0.4) / 0.6, 0.0, 1.0);
            const double old_alpha = std::clamp(1 - c / 0.6, 0.0, 1.0);
            if (row->previous_detail && !row->previous_detail->empty()) {
                draw_text_run(canvas, card, ellipsize(*row->previous_detail, kSecondLine, detail_limit), kSecondLine,
                              kDimText, 0, 34, old_alpha);
            }
        }
        if (row->detail && !row->detail->empty()) {
            draw_text_run(canvas, card, ellipsize(*row->detail, kSecondLine, detail_limit), kSecondLine, kDimText, 0,
                          34, detail_alpha);
        }
    }

    if (overflow > 0) {
        idle = false;
        const std::string text = fmt::format("+{} more", overflow);
        const double w = std::ceil(text_width(text, kSecondLine) + 20);
        const double n = static_cast<double>(visible.size());
        // Aligned with the cards, whose right edge is at 16 + 212 = 228 when they are on the
        // right.
        const double x = left ? 72 : 228 - w;
        // The pill takes the slot after the last row. With three rows that is y = 180 at the top;
        // at the bottom it is 12 + 20 = 32, so that the 24-high pill ends at 56 like a 44-high
        // card would.
        const double y = top ? 12 + 56 * n : 180 - 56 * n + 20;
        const CardPlacement pill{x, y, scale, 1};
        draw_card(canvas, pill, kBorder, w, 24, 12);
        draw_text_run(canvas, pill, text, kSecondLine, kDimText, -2, 16.5, 1);
    }
    return idle;
}

}  // namespace parlox::overlay
