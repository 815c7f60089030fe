// A configuration form as the agent sees it: which nodes it shows and which
// actions each offers while the person is not in the middle of something.
#include <cmath>
#include <cstdio>

#include "cli/tui/form.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/tree/views.hpp"
#include "cli/tui/widgets/hotkey.hpp"
#include "util/text_mask.hpp"

namespace parlox::cli::tui {
namespace {

namespace act = agentbridge::action;
using Kind = ConfigRowView::Kind;

// Schema kinds by their place in the row kind.
namespace kind {
// These numbers must match the order of the alternatives in SettingRow::kind, since setting_node
// switches on its index(). Reordering the variant without changing them gives rows the wrong role
// and actions, and the std::get calls for Number and Fraction would throw.
inline constexpr std::size_t Toggle = 0, OptionalToggle = 1, Choice = 2, OptionalChoice = 3, Number = 4,
                             Fraction = 5, Text = 6, SuggestedText = 7, Path = 8, Colour = 9, Hotkey = 10,
                             ApiKey = 11, WordList = 12;
}

// Custom actions beside agentbridge's own: setting_node hands out reset and test, rows_node hands
// out delete.
const NodeAction kReset = NodeAction::custom("reset");
const NodeAction kDelete = NodeAction::custom("delete");
const NodeAction kTest = NodeAction::custom("test");

// Empty both when the key has no value and when its value is not a boolean. The caller decides
// what that means: a Toggle row reads it as false, an OptionalToggle row as "unset".
std::optional<bool> boolean_at(const ConfigScreen& form, std::string_view key) {
    const tomldoc::Value* v = effective_value_at(form.document, key);
    if (!v || !v->as_boolean()) return std::nullopt;
    return *v->as_boolean();
}

// Takes integers as well as floats, so a setting written as 1 reads as 1.0. Any other type counts
// as no number.
std::optional<double> number_at(const ConfigScreen& form, std::string_view key) {
    const tomldoc::Value* v = effective_value_at(form.document, key);
    if (!v) return std::nullopt;
    if (v->as_float()) return *v->as_float();
    if (v->as_integer()) return static_cast<double>(*v->as_integer());
    return std::nullopt;
}

// TOML allows inf and nan as floats. A value or bound that is not finite leaves its field as it
// was, while the others are still set.
void set_range(ViewNode& node, double now, double min, double max) {
    if (std::isfinite(now)) node.value_now = now;
    if (std::isfinite(min)) node.value_min = min;
    if (std::isfinite(max)) node.value_max = max;
}

// Role, state and actions of a setting row by its value kind.
void setting_node(ViewNode& node, const ConfigScreen& form, const ConfigRowView& row, std::uint8_t mode, bool active) {
    // row.setting is dereferenced unchecked, so this may be called only for rows of Kind::Setting,
    // as rows_node does.
    const SettingRow& setting = *row.setting;
    std::vector<NodeAction> actions;
    switch (setting.kind.index()) {
    case kind::Toggle:
        node.role = NodeRole::Checkbox;
        node.checked = boolean_at(form, row.key).value_or(false) ? CheckState::True : CheckState::False;
        actions = {act::Toggle, kReset};
        break;
    case kind::OptionalToggle:
        node.role = NodeRole::Checkbox;
        if (const auto b = boolean_at(form, row.key)) {
            node.checked = *b ? CheckState::True : CheckState::False;
        } else {
            // Replaces the text rows_node put in node.value and leaves checked alone, so an unset
            // toggle is told apart from one that is off.
            node.value = "unset";
        }
        actions = {act::Toggle, kReset};
        break;
    case kind::Choice:
    case kind::OptionalChoice:
        node.role = NodeRole::Select;
        actions = {act::Activate, act::SetValue, kReset};
        break;
    case kind::Number: {
        const auto& n = std::get<row_kind::Number>(setting.kind);
        const tomldoc::Value* v = effective_value_at(form.document, row.key);
        // Only an integer counts here, unlike number_at: a missing value or a float such as 2.5 is
        // shown as the minimum.
        const double now = v && v->as_integer() ? static_cast<double>(*v->as_integer()) : static_cast<double>(n.min);
        set_range(node, now, static_cast<double>(n.min), static_cast<double>(n.max));
        actions = {act::Activate, act::SetValue, kReset};
        break;
    }
    case kind::Fraction: {
        const auto& f = std::get<row_kind::Fraction>(setting.kind);
        // The value is not clamped, so value_now can lie outside value_min and value_max when the
        // document holds such a number.
        set_range(node, number_at(form, row.key).value_or(f.min), f.min, f.max);
        actions = {act::Activate, act::SetValue, kReset};
        break;
    }
    case kind::Hotkey:
        node.role = NodeRole::Button;
        actions = {act::Activate, act::SetValue, kReset};
        break;
    // An API key row offers neither set_value nor reset; activating it is the only way in.
    case kind::ApiKey: actions = {act::Activate}; break;
    case kind::WordList: actions = {act::Activate, kReset}; break;
    default: actions = {act::Activate, act::SetValue, kReset}; break;
    }
    if (mode != form_mode::Setup && api_key_row_section(row.key)) actions.push_back(kTest);
    // This has to come after the test action is added and before Select is put in front: a
    // base-only row in a profile loses everything that would change or test it, yet can still be
    // selected.
    if (mode == form_mode::Profile && base_only_note(form, row.key)) actions.clear();
    actions.insert(actions.begin(), act::Select);
    // When inactive the row keeps its role, state and range but offers nothing.
    if (active) node.actions = std::move(actions);
    // Added whether or not the form is active, so a running test stays visible while the rows
    // offer no actions.
    if (config_key_test_running(form, row.key)) {
        node.children.push_back(ViewNode("testing-" + row.key, NodeRole::Status).with_value("testing"));
    }
}

// A setting's id follows its key, but entries, pairs and items are known only by their index, so
// such an id does not name the content behind it. The switch has no default; the empty id at the
// end is reached only by a kind with no case here.
std::string row_id(const ConfigRowView& row) {
    switch (row.kind) {
    case Kind::Setting: return "row-" + row.key;
    case Kind::Entry: return "entry-" + std::to_string(row.index);
    case Kind::Pair: return "pair-" + std::to_string(row.index);
    case Kind::Item: return "item-" + std::to_string(row.index);
    case Kind::Heading: return "heading-" + agentbridge::id_slug(row.key);
    }
    return {};
}

ViewNode sections_node(const ConfigScreen& form, bool active) {
    const std::vector<std::size_t> pages = config_matching_pages(form);
    const bool sections_focus = !config_rows_focused(form);
    const std::size_t page = config_current_page(form);
    // Positions in the filtered list are compared here, not page numbers. With pages {0, 3, 5} and
    // page 3 open, current becomes 1; with page 2 open it stays 3, which no row has, so no section
    // is marked as current.
    std::size_t current = pages.size();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] == page) current = i;
    }
    ViewNode list = ViewNode("sections", NodeRole::List).with_label("Sections");
    list.set_size = static_cast<std::uint32_t>(pages.size());
    // With no section row left to hold the focus, the list itself takes it.
    list.focused = active && sections_focus && pages.empty();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ViewNode row = section_row_node(settings_pages()[pages[i]].title, i, current, active,
                                        page_item_count(form, pages[i]));
        // section_row_node is not told which side of the form has the focus, so its answer is
        // narrowed here; otherwise a section and a setting row could both claim it.
        row.focused = row.focused && sections_focus;
        list.children.push_back(std::move(row));
    }
    return list;
}

ViewNode rows_node(const ConfigScreen& form, std::uint8_t mode, bool active, const GlyphSet& glyphs) {
    const std::vector<ConfigRowView> rows = config_current_rows(form);
    const std::size_t cursor = config_row_cursor(form);
    const bool rows_focus = config_rows_focused(form);
    // Asked once for the whole level: it decides here whether entries and items can be deleted,
    // and in view_config_nodes whether the add button appears.
    const bool changeable = current_row_allowed(form);
    ViewNode list =
        ViewNode("rows", NodeRole::List).with_label(form.fixed_rows ? std::string("Rows") : current_level_title(form));
    // Counts only the rows that are not headings, while the cursor is compared with i, which
    // counts them too. For a heading followed by two settings the positions are 1 and 2, set_size
    // is 2, and a cursor of 1 selects the first setting.
    std::uint32_t place = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ConfigRowView& row = rows[i];
        auto [label, value] = row_label_value(form, row, glyphs);
        if (row.kind == Kind::Heading) {
            list.children.push_back(ViewNode(row_id(row), NodeRole::Text).with_label(std::move(label)));
            continue;
        }
        ViewNode node = ViewNode(row_id(row), NodeRole::ListItem).with_label(std::move(label));
        node.value = std::move(value);
        node.pos_in_set = ++place;
        node.selected = i == cursor;
        node.focused = i == cursor && rows_focus && active;
        switch (row.kind) {
        case Kind::Setting: {
            std::string help(row.setting->help);
            // The origin goes in front of the help text, as "origin: help".
            if (auto origin = value_origin_label(form, row)) help = *origin + ": " + help;
            node.description = std::move(help);
            setting_node(node, form, row, mode, active);
            break;
        }
        case Kind::Entry:
            node.actions = actions_if(active, {act::Select, act::Activate});
            if (active && changeable) node.actions.push_back(kDelete);
            break;
        default:
            // Pairs and items land here, as headings were dealt with above. Without permission to
            // change the level they can still be selected.
            if (!active) break;
            if (changeable) {
                node.actions = {act::Select, act::Activate, act::SetValue, kDelete};
            } else {
                node.actions = {act::Select};
            }
            break;
        }
        list.children.push_back(std::move(node));
    }
    list.set_size = place;
    // A level that is empty or holds only headings has no row to focus, so the list takes the
    // focus.
    list.focused = rows_focus && active && place == 0;
    return list;
}

// Yields a node only while a text input is open. Its id is "filter" or "input", and
// view_config_nodes relies on that to avoid publishing a second filter node.
std::optional<ViewNode> input_node(const ConfigScreen& form, bool no_dialog) {
    const std::optional<InputTitle> open = input_title(form);
    if (!open) return std::nullopt;
    ViewNode node = ViewNode(open->filter ? "filter" : "input", NodeRole::TextInput).with_label(open->title);
    // Depends on no_dialog and not on live, because live is off while the person is typing, which
    // is just when this node exists.
    node.focused = no_dialog;
    if (open->input->masked) {
        // Only the length is published: 40 typed characters read "40 characters". set_value and
        // activate are withheld too, so an agent can dismiss the input but not fill it.
        node.value = std::to_string(open->input->chars.size()) + " characters";
        node.description = "a key: typed by the person at the keyboard; esc cancels";
        node.actions = actions_if(no_dialog, {act::Dismiss});
    } else {
        // What the person types stays theirs: an agent reads no URL's password.
        node.value = mask_url_credentials(text_input_value(*open->input));
        node.description = "enter keeps it, esc cancels";
        node.actions = actions_if(no_dialog, {act::SetValue, act::Activate, act::Dismiss});
    }
    return node;
}

ViewNode capture_node(const HotkeyCapture& capture, bool capturing) {
    ViewNode node = ViewNode("hotkey", NodeRole::Dialog)
                        .with_label(capture.title)
                        .with_description("set_value takes a spec such as Super+Alt+D; unset clears it")
                        .with_actions(actions_if(capturing, {act::SetValue, act::Dismiss, NodeAction::custom("unset")}));
    // Fields 0 to 3 are the modifiers in the order of names, 4 is the key and 5 the result; the
    // focus tests below depend on this numbering.
    const auto field = static_cast<std::size_t>(capture.field);
    static constexpr std::string_view names[] = {"Super", "Ctrl", "Alt", "Shift"};
    for (std::size_t i = 0; i < 4; ++i) {
        std::string id = "modifier-" + std::string(names[i]);
        // Lowers ASCII letters only, without regard to the locale: "modifier-Super" becomes
        // "modifier-super".
        for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        ViewNode modifier = ViewNode(std::move(id), NodeRole::Checkbox)
                                .with_label(std::string(names[i]))
                                .with_actions(actions_if(capturing, {act::Select, act::Toggle}));
        modifier.checked = capture.modifiers[i] ? CheckState::True : CheckState::False;
        modifier.focused = capturing && field == i;
        node.children.push_back(std::move(modifier));
    }
    ViewNode key = ViewNode("hotkey-key", NodeRole::Select)
                       .with_label("key")
                       .with_value(capture.key ? std::string(hotkey_key_name(*capture.key)) : std::string("none"))
                       .with_description("enter lists the keys")
                       .with_actions(actions_if(capturing, {act::Select, act::Activate}));
    key.focused = capturing && field == 4;
    node.children.push_back(std::move(key));
    ViewNode result = ViewNode("hotkey-result", NodeRole::Button)
                          .with_label("result")
                          .with_actions(actions_if(capturing, {act::Select, act::Activate}));
    const auto spec = hotkey_capture_result(capture);
    if (spec) {
        result.value = *spec;
        result.description = "enter sets the row to it";
    } else {
        // While the capture does not parse, the value is the spec as far as it can be written, or
        // else the parse error's own text.
        result.value = hotkey_spec(capture).value_or(spec.error());
        result.description = "it does not parse yet";
    }
    result.focused = capturing && field == 5;
    // Both branches above set result.value, so it can be dereferenced. The copy must be taken
    // before result is moved into the children, because the clash text still needs it.
    const std::string shown = *result.value;
    node.children.push_back(std::move(result));
    if (const auto other = hotkey_capture_clash(capture)) {
        node.children.push_back(ViewNode("hotkey-clash", NodeRole::Text).with_label("clash").with_value(shown + " is also " + *other));
    }
    return node;
}

}  // namespace

// The label and value come from the same row_texts the screen draws from, with some setting kinds
// worded differently. Rows that are not settings may have no value at all; a setting row gets one
// on every path.
std::pair<std::string, std::optional<std::string>> row_label_value(const ConfigScreen& form, const ConfigRowView& row,
                                                                   const GlyphSet& glyphs) {
    RowTexts texts = row_texts(form, row, view_draw_context(glyphs));
    std::optional<std::string> value;
    if (row.kind != Kind::Setting) {
        if (!texts.value.empty()) value = joined_pieces(texts.value);
        return {std::move(texts.label), std::move(value)};
    }
    const SettingRow& setting = *row.setting;
    const auto* fraction = std::get_if<row_kind::Fraction>(&setting.kind);
    if (fraction && fraction->flag) {
        if (const auto x = number_at(form, row.key)) {
            // NaN is caught first because every comparison with it is false, so clamp would not
            // bring it into range. 0.256 then prints as "26%" and 1.7 as "100%".
            const double clamped = std::isnan(*x) ? 0.0 : std::clamp(*x, 0.0, 1.0);
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "%.0f%%", clamped * 100);
            value = buffer;
        } else {
            value = joined_pieces(texts.value);
        }
    } else if (std::holds_alternative<row_kind::ApiKey>(setting.kind)) {
        // The row's drawn value is passed over in favour of the words for the key's source.
        value = api_key_source_words(form, row.key);
    } else {
        value = joined_pieces(texts.value);
    }
    // The test's words are appended to value, which every branch above must therefore have filled.
    if (const auto test = config_key_test_words(form, row.key)) {
        *value += " " + std::string(glyphs.separator) + " " + *test;
    }
    return {std::move(texts.label), std::move(value)};
}

// Puts the form's nodes in a fixed order: sections, rows, then whatever is open (input, hotkey
// capture, picker), then the buttons. Rows and buttons act only while active holds; the open
// inputs go by no_dialog, since an open one means the form is not idle.
std::vector<ViewNode> view_config_nodes(const ViewContext& context, const ConfigScreen& form, std::uint8_t mode) {
    const App& app = context.app;
    bool active = context.live;
    // While a setup download is present the form is still shown but offers no actions on its rows.
    if (mode == form_mode::Setup && app.setup && app.setup->download) active = false;
    std::vector<ViewNode> nodes;
    if (!form.fixed_rows) nodes.push_back(sections_node(form, active));
    nodes.push_back(rows_node(form, mode, active, context.glyphs));
    std::optional<ViewNode> input = input_node(form, context.no_dialog);
    // Read before input is moved into nodes on the next line, since its id is gone after that.
    const bool filter_typed = input && input->id == "filter";
    if (input) nodes.push_back(std::move(*input));
    if (const HotkeyCapture* capture = config_open_capture(form)) {
        // A picker open over the capture takes over: the capture stays in the tree, but without
        // actions or focus.
        nodes.push_back(capture_node(*capture, !config_open_picker(form) && context.no_dialog));
    }
    if (const Picker* picker = config_open_picker(form)) {
        nodes.push_back(picker_view_node(*picker, context.no_dialog, config_picker_free_text(form)));
    }
    if (mode == form_mode::Config || mode == form_mode::Profile) {
        // The idle filter node stands in only when the person is not typing in the filter, so the
        // tree never holds two nodes with the id "filter" from this form.
        if (!filter_typed) {
            nodes.push_back(ViewNode("filter", NodeRole::TextInput)
                                .with_label("filter")
                                .with_value(form.filter)
                                .with_description("/: the rows whose label or key holds it")
                                .with_actions(actions_if(active, {act::Focus, act::SetValue})));
        }
        nodes.push_back(view_save_button(form, mode, active));
        nodes.push_back(ViewNode("restart", NodeRole::Button)
                            .with_label("Restart")
                            .with_description("r: restart the daemon, if it is idle")
                            .with_actions(actions_if(active, {act::Activate})));
        if (current_row_allowed(form)) {
            nodes.push_back(ViewNode("add", NodeRole::Button)
                                .with_label("Add")
                                .with_description("a: add one here")
                                .with_actions(actions_if(active, {act::Activate})));
        }
    }
    return nodes;
}

}  // namespace parlox::cli::tui
