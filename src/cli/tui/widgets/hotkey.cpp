/*
 * Turns a HotkeyCapture into a spec such as "Ctrl+A", checks it and draws the popup that edits it.
 * hotkey_spec is the base: the parser's refusal, the clash check, the result and the drawing start
 * from the text it builds, so what the popup shows and what Enter returns agree.
 * hotkey_capture_key changes the capture in place for moves and toggles, and hands other decisions
 * back as an outcome for the caller to carry out. Drawing takes the capture as const and works its
 * messages out afresh each time.
 */
#include "cli/tui/widgets/hotkey.hpp"

#include <algorithm>

#include "cli/tui/widgets/dialog.hpp"
#include "config/hotkey.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Modifier;
using tuikit::Span;
using tuikit::Style;

// Position i here is also the index into capture.modifiers and the HotkeyField value of that check
// box, so the three orders must change together.
constexpr std::array<std::string_view, 4> kModifierNames = {"Super", "Ctrl", "Alt", "Shift"};
constexpr std::size_t kLabelColumn = 12;
constexpr std::size_t kMinMessageWidth = 44;

std::size_t field_index(HotkeyField f) { return static_cast<std::size_t>(f); }
// Fields 0 to 3 are the check boxes, which is why a field that passes this test can index
// capture.modifiers directly.
bool on_modifier(const HotkeyCapture& c) { return field_index(c.field) < 4; }

// An empty result means either that no key is chosen yet or that the parser took the spec. A
// caller that must tell the two apart looks at hotkey_spec first.
std::optional<std::string> parser_refusal(const HotkeyCapture& capture) {
    const auto spec = hotkey_spec(capture);
    if (!spec) return std::nullopt;
    const auto parsed = config::parse_hotkey(*spec);
    if (parsed) return std::nullopt;
    return parsed.error().message();
}

std::string padded(std::string_view label) {
    std::string out(label);
    // The max keeps resize from cutting a label longer than the column; "key" gets nine spaces to
    // reach 12.
    out.resize(std::max(out.size(), kLabelColumn), ' ');
    return out;
}

tuikit::Line field_line(bool has_cursor, std::string_view label, const DrawContext& context) {
    tuikit::Line line;
    if (has_cursor) {
        line.spans.emplace_back(std::string(context.glyphs.selection_bar) + " ", context.theme.accent);
    } else {
        // Two spaces stand in for the bar and its space, so the labels do not shift as the cursor
        // moves between rows, given a bar one column wide.
        line.spans.emplace_back("  ");
    }
    line.spans.emplace_back(padded(label), context.theme.dim);
    return line;
}

}  // namespace

std::string_view hotkey_key_name(std::size_t index) {
    return index < kHotkeyKeyCount ? config::key_name_table()[index].name : std::string_view();
}

std::optional<std::string> hotkey_spec(const HotkeyCapture& capture) {
    // The range check matters because hotkey_key_name gives an empty name past the end, which
    // would leave a spec ending in "+".
    if (!capture.key || *capture.key >= kHotkeyKeyCount) return std::nullopt;
    std::string spec;
    for (std::size_t i = 0; i < kModifierNames.size(); ++i) {
        if (capture.modifiers[i]) spec += std::string(kModifierNames[i]) + "+";
    }
    return spec + std::string(hotkey_key_name(*capture.key));
}

std::expected<std::string, std::string> hotkey_capture_result(const HotkeyCapture& capture) {
    const auto spec = hotkey_spec(capture);
    if (!spec) return std::unexpected("pick a key");
    // The missing key was dealt with above, so an empty refusal here can only mean that the parser
    // accepted the spec.
    if (auto refusal = parser_refusal(capture)) return std::unexpected(std::move(*refusal));
    return *spec;
}

std::optional<std::string> hotkey_capture_clash(const HotkeyCapture& capture) {
    const auto spec = hotkey_spec(capture);
    if (!spec) return std::nullopt;
    // Canonical forms are compared, not the texts, so two spellings of one combination still
    // clash. A spec without a canonical form is reported as no clash.
    const auto mine = config::canonical_hotkey(*spec);
    if (!mine) return std::nullopt;
    for (const auto& [name, other] : capture.others) {
        if (config::canonical_hotkey(other) == mine) return name;
    }
    return std::nullopt;
}

HotkeyOutcome hotkey_capture_key(HotkeyCapture& capture, Key key) {
    const HotkeyOutcome nothing{};
    const std::size_t field = field_index(capture.field);
    if (key == key::Up) {
        // Adding 5 modulo 6 is one step back without going below zero in unsigned arithmetic: from
        // Super (0) it wraps to Result (5), and Down wraps the other way.
        capture.field = static_cast<HotkeyField>((field + 5) % 6);
    } else if (key == key::Down) {
        capture.field = static_cast<HotkeyField>((field + 1) % 6);
    } else if (key == key::Left || key == key::Right || key == key::Space) {
        // On a check box Left, Right and Space all toggle. On the key row Space does nothing, and
        // on the result row none of the three does.
        if (on_modifier(capture)) {
            capture.modifiers[field] = !capture.modifiers[field];
        } else if (capture.field == HotkeyField::Key && key != key::Space) {
            const std::size_t n = kHotkeyKeyCount;
            if (key == key::Left) {
                // Adding n before taking 1 avoids unsigned wrap-around: with 77 keys, index 0 goes
                // to 76. With no key chosen, Left starts at the last key and Right at the first.
                capture.key = capture.key ? (*capture.key + n - 1) % n : n - 1;
            } else {
                capture.key = capture.key ? (*capture.key + 1) % n : 0;
            }
        }
    } else if (key == key::Enter) {
        // This comes before the check of the result, so the picker can be opened while no key is
        // chosen.
        if (capture.field == HotkeyField::Key) return {HotkeyOutcomeKind::PickKey, {}};
        auto result = hotkey_capture_result(capture);
        if (!result) return {HotkeyOutcomeKind::Refused, std::move(result.error())};
        // An unchanged combination keeps the text as the person wrote it.
        if (capture.previous) {
            const auto before = config::canonical_hotkey(*capture.previous);
            // A previous text without a canonical form fails the first test, and the newly built
            // spec is returned instead.
            if (before && before == config::canonical_hotkey(*result)) return {HotkeyOutcomeKind::Done, *capture.previous};
        }
        return {HotkeyOutcomeKind::Done, std::move(*result)};
    } else if (key == key::Esc) {
        return {HotkeyOutcomeKind::Cancelled, {}};
    } else if (key == key::ResetValue) {
        return {HotkeyOutcomeKind::Reset, {}};
    } else if (key == key::ch(U't')) {
        // The spec is passed on without asking the parser, so a refused combination can still be
        // edited as text. Without a key the previous spec is used, and without that an empty text.
        return {HotkeyOutcomeKind::TypeIt, hotkey_spec(capture).value_or(capture.previous.value_or(""))};
    }
    return nothing;
}

void draw_hotkey_capture(const HotkeyCapture& capture, tuikit::Buffer& buffer, const tuikit::Rect& area,
                         const DrawContext& context) {
    const Theme& theme = context.theme;
    const Style bold_accent = theme.accent.add_modifier(Modifier::Bold);
    std::vector<tuikit::Line> lines;

    tuikit::Line modifiers = field_line(on_modifier(capture), "modifiers", context);
    for (std::size_t i = 0; i < kModifierNames.size(); ++i) {
        if (i > 0) modifiers.spans.emplace_back(" ");
        const std::string text = std::string(capture.modifiers[i] ? "[x] " : "[ ] ") + std::string(kModifierNames[i]);
        // At most one box matches the field; on the key and result rows (4 and 5) none does.
        modifiers.spans.emplace_back(text, field_index(capture.field) == i ? bold_accent : Style{});
    }
    lines.push_back(std::move(modifiers));

    const bool on_key = capture.field == HotkeyField::Key;
    tuikit::Line key_line = field_line(on_key, "key", context);
    const std::string name = capture.key ? std::string(hotkey_key_name(*capture.key)) : std::string("none");
    if (on_key) {
        key_line.spans.emplace_back(std::string(context.glyphs.arrow_left) + " ", theme.accent);
        key_line.spans.emplace_back(name, bold_accent);
        key_line.spans.emplace_back(" " + std::string(context.glyphs.arrow_right), theme.accent);
    } else {
        key_line.spans.emplace_back(name);
    }
    lines.push_back(std::move(key_line));

    const bool on_result = capture.field == HotkeyField::Result;
    tuikit::Line result = field_line(on_result, "result", context);
    const auto spec = hotkey_spec(capture);
    const auto refusal = parser_refusal(capture);
    if (!spec) {
        result.spans.emplace_back("pick a key", theme.dim);
    } else if (refusal) {
        result.spans.emplace_back(*spec, theme.error);
    } else {
        result.spans.emplace_back(*spec, on_result ? bold_accent : theme.accent);
    }
    lines.push_back(std::move(result));

    std::optional<std::pair<std::string, Style>> message;
    // A refusal takes precedence over a clash. Both need a spec to exist, so reading *spec below
    // is valid.
    if (refusal) {
        message.emplace(*refusal, theme.error);
    } else if (const auto clash = hotkey_capture_clash(capture)) {
        message.emplace(*spec + " is already " + *clash, theme.warning);
    }
    if (message) {
        std::size_t widest = 0;
        for (const tuikit::Line& line : lines) widest = std::max(widest, line.width());
        // Four columns go to the two-space indent and the two-column lead. The modifiers row is 2
        // + 12 + 36 = 50 columns wide, so a message wraps at 46 and does not widen the popup.
        const std::size_t width = std::max(widest, kMinMessageWidth) - 4;
        bool first = true;
        for (const std::string& text : wrap_text(message->first, width)) {
            const std::string lead = first ? std::string(context.glyphs.warning) + " " : std::string("  ");
            lines.push_back(tuikit::Line({Span("  "), Span(lead + text, message->second)}));
            first = false;
        }
    }
    draw_popup(buffer, area, context, capture.title, lines);
}

}  // namespace parlox::cli::tui
