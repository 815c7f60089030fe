#include "cli/tui/agent/plan.hpp"

#include <charconv>

#include <unitext/utf8.hpp>

#include "cli/tui/agent.hpp"
#include "cli/tui/screens/config_rows.hpp"
#include "cli/tui/screens/history_keys.hpp"
#include "cli/tui/tree.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "config/hotkey.hpp"
#include "config/setup/model.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

using agentbridge::NodeAction;
using AK = NodeAction::Kind;

// Schema kinds by their place in the row kind.
namespace kind {
inline constexpr std::size_t Toggle = 0, OptionalToggle = 1, Choice = 2, OptionalChoice = 3, SuggestedText = 7,
                             Path = 8, Hotkey = 10, ApiKey = 11, WordList = 12;
}


// The value as it may be planned: none when it holds a control character.
std::optional<std::string> clean(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    for (std::size_t i = 0; i < text.size();) {
        const unitext::Step step = unitext::step_at(text, i);
        if (!step.valid || step.value < 0x20 || (step.value >= 0x7F && step.value <= 0x9F)) return std::nullopt;
        i += step.size;
    }
    return *value;
}

std::optional<std::size_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t n = 0;
    const auto done = std::from_chars(text.data(), text.data() + text.size(), n);
    if (done.ec != std::errc() || done.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

std::vector<Key> enter_if(bool flag) { return flag ? std::vector<Key>{key::Enter} : std::vector<Key>{}; }

// A list row's keys: Enter to open it, nothing for the other standard
// actions, a custom action's own key. None for a custom action without one.
std::optional<std::vector<Key>> list_row_keys(const NodeAction& action) {
    if (action.kind == AK::Custom) {
        const auto k = custom_action_key(action.name);
        if (!k) return std::nullopt;
        return std::vector<Key>{*k};
    }
    return enter_if(action.kind == AK::Activate);
}

const Picker* open_picker(const App& app) {
    if (top_screen_mode(app) != InputMode::PickerOpen) return nullptr;
    if (app.top() == Screen::Recordings && app.recordings.naming) {
        if (const auto* pick = std::get_if<NamingPick>(&*app.recordings.naming)) return &pick->picker;
        return nullptr;
    }
    // The wizard's own list (the whisper models) comes before its editor's.
    if (app.top() == Screen::Setup && app.setup && app.setup->picker) return &*app.setup->picker;
    const ConfigScreen* editor = top_config_editor(app);
    return editor ? config_open_picker(*editor) : nullptr;
}

// Where the wizard shows its system checks.
bool setup_on_checks(const SetupScreen& wizard) { return wizard.step == setup_step::Checks; }

std::size_t non_heading_before(const std::vector<ConfigRowView>& rows, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < end && i < rows.size(); ++i) {
        if (rows[i].kind != ConfigRowView::Kind::Heading) ++n;
    }
    return n;
}

std::size_t current_position(const App& app) {
    if (top_screen_mode(app) == InputMode::PickerOpen) {
        if (const Picker* picker = open_picker(app)) return picker->cursor;
        return 0;
    }
    switch (app.top()) {
    case Screen::Home: return app.home_cursor;
    case Screen::Setup:
        if (app.setup && setup_on_checks(*app.setup)) return app.setup->checks_cursor;
        break;
    case Screen::Recordings: return app.recordings.cursor;
    case Screen::Profiles: return app.profiles.cursor;
    case Screen::History: return app.history.cursor;
    default: break;
    }
    const ConfigScreen* editor = top_config_editor(app);
    if (!editor) return 0;
    if (config_rows_focused(*editor)) {
        return non_heading_before(config_current_rows(*editor), config_row_cursor(*editor));
    }
    const std::vector<std::size_t> pages = config_matching_pages(*editor);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] == config_current_page(*editor)) return i;
    }
    return 0;
}

void press(App& app, Key k, std::vector<Effect>& effects, const PlanKeyPress& with) {
    Effect effect = with(app, k);
    if (!effect.is_none()) effects.push_back(std::move(effect));
}

void press_all(App& app, const std::vector<Key>& keys, std::vector<Effect>& effects, const PlanKeyPress& with) {
    for (const Key k : keys) press(app, k, effects, with);
}

void press_text(App& app, std::string_view text, std::vector<Effect>& effects, const PlanKeyPress& with,
                InputMode while_in) {
    for (std::size_t i = 0; i < text.size();) {
        const unitext::Step step = unitext::step_at(text, i);
        i += step.size;
        if (top_screen_mode(app) != while_in) return;
        press(app, key::ch(step.value), effects, with);
    }
}

// The place among the open picker's shown entries of the one `text` names.
std::optional<std::size_t> shown_option(const App& app, std::string_view text) {
    const Picker* picker = open_picker(app);
    if (!picker) return std::nullopt;
    const std::vector<PickerEntry> shown = picker_filtered(*picker);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const PickerEntry& entry = shown[i];
        if (entry.kind == PickerEntry::Kind::Unset && text == "unset") return i;
        if (entry.kind == PickerEntry::Kind::Item) {
            const OptionItem& item = picker->options.items[entry.item];
            if (item.value == text || item.label == text) return i;
        }
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].kind == PickerEntry::Kind::Typed && shown[i].typed == text) return i;
    }
    return std::nullopt;
}

void pick_at(App& app, std::size_t position, std::vector<Effect>& effects, const PlanKeyPress& with) {
    select_position(app, position, effects, with);
    press(app, key::Enter, effects, with);
    if (top_screen_mode(app) == InputMode::PickerOpen) press(app, key::Esc, effects, with);
}

std::optional<ActionPlan> whole_id_plan(const App& app, std::string_view id, const NodeAction& action,
                                        const std::optional<std::string>& value) {
    const AK a = action.kind;
    const auto keys = [](Key k) -> std::optional<ActionPlan> { return plan::PressKeys{{k}}; };
    if (id == "add") return keys(key::Add);
    if (id == "new") return keys(key::New);
    if (id == "quit" && a == AK::Activate) return keys(key::Quit);
    if ((id == "back" || id == "dialog" || id == "picker" || id == "download") && (a == AK::Activate || a == AK::Dismiss)) {
        return keys(key::Esc);
    }
    if (id == "save") return keys(key::Write);
    if (id == "next") return keys(key::Enter);
    if (id == "skip") return keys(key::Skip);
    if (id == "test") return keys(key::Test);
    if (id == "clear") return keys(key::Clear);
    if (id == "restart") return keys(key::Restart);
    if (id == "previous") return keys(key::Previous);

    if (a == AK::Activate && (id == "input" || id == "filter")) return keys(key::Enter);
    if (a == AK::Activate && id == "model") return keys(key::Space);
    if (a == AK::Focus && id == "filter") return keys(key::Filter);
    if (a == AK::Scroll && (id == "text" || id == "transcript" || id == "recordings" || id == "dictations")) {
        if (value == "down") return keys(key::PageDown);
        if (value == "up") return keys(key::PageUp);
        return std::nullopt;
    }
    if (a == AK::SetValue) {
        const std::optional<std::string> text = clean(value);
        if (id == "input") return text ? std::optional<ActionPlan>(plan::TypeText{{}, *text}) : std::nullopt;
        if (id == "filter") {
            if (!text) return std::nullopt;
            std::vector<Key> open;
            if (top_screen_mode(app) != InputMode::Typing) open.push_back(key::Filter);
            return plan::TypeText{std::move(open), *text};
        }
        if (id == "hotkey") {
            if (!text || !config::parse_hotkey(utf8::trim(*text))) return std::nullopt;
            return plan::TypeText{{key::ch(U't')}, *text};
        }
        if (id == "picker-filter") return text ? std::optional<ActionPlan>(plan::PickerFilter{*text}) : std::nullopt;
        if (id == "model") {
            if (!text || !config::setup::model_index(*text)) return std::nullopt;
            return plan::ChooseOption{{key::Space}, *text};
        }
    }
    if (a == AK::Dismiss && (id == "input" || id == "filter" || id == "hotkey")) return keys(key::Esc);
    if (a == AK::Custom && (id == "hotkey" || id == "recording")) {
        const auto k = custom_action_key(action.name);
        if (!k) return std::nullopt;
        return keys(*k);
    }
    return std::nullopt;
}

// The value a whole-id table gives no plan for, though the id is one of its
// own: those ids never reach the kind tables.
bool whole_id(std::string_view id) {
    static constexpr std::string_view ids[] = {"add",  "new",    "quit",    "back",     "dialog", "picker",
                                               "download", "save", "next",  "skip",     "test",   "clear",
                                               "restart", "previous", "input", "filter", "model",  "text",
                                               "transcript", "recordings", "dictations", "hotkey", "picker-filter",
                                               "recording"};
    for (const std::string_view known : ids) {
        if (id == known) return true;
    }
    return false;
}

}  // namespace

const ConfigScreen* top_config_editor(const App& app) {
    switch (app.top()) {
    case Screen::Config:
    case Screen::Mic: return &app.config;
    case Screen::Setup: return app.setup ? &app.setup->editor : nullptr;
    case Screen::ProfileConfig: return app.profile_config ? &*app.profile_config : nullptr;
    default: return nullptr;
    }
}

std::optional<Key> custom_action_key(std::string_view name) {
    if (name == "test") return key::Test;
    if (name == "copy") return key::Copy;
    if (name == "name") return key::Name;
    if (name == "open") return key::Right;
    if (name == "reset" || name == "unset") return key::ResetValue;
    if (name == "retry") return key::Retry;
    if (name == "delete") return key::Delete;
    if (name == "summarize") return key::Summarize;
    return std::nullopt;
}

std::optional<ActionPlan> plan_action(const App& app, std::string_view id, const NodeAction& action,
                                      const std::optional<std::string>& value) {
    if (whole_id(id)) return whole_id_plan(app, id, action, value);
    const std::size_t hyphen = id.find('-');
    if (hyphen == std::string_view::npos) return row_action_plan(app, id, action, value);
    const std::string_view kind = id.substr(0, hyphen);
    const std::string_view rest = id.substr(hyphen + 1);
    const AK a = action.kind;

    if (kind == "dialog") {
        if (rest.empty()) return std::nullopt;
        const unitext::Step step = unitext::step_at(rest, 0);
        if (!step.valid || step.size != rest.size()) return std::nullopt;
        return plan::PressKeys{{key::ch(step.value)}};
    }
    if (kind == "home") {
        static constexpr std::string_view words[] = {"setup", "config", "mic", "recordings", "profiles", "history"};
        for (std::size_t i = 0; i < std::size(words); ++i) {
            if (rest == words[i]) return plan::SelectAt{i, enter_if(a == AK::Activate)};
        }
        return std::nullopt;
    }
    if (kind == "section") {
        const ConfigScreen* editor = top_config_editor(app);
        if (!editor) return std::nullopt;
        const std::vector<std::size_t> pages = config_matching_pages(*editor);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (agentbridge::id_slug(settings_pages()[pages[i]].title) == rest) {
                return plan::SectionAt{i, a == AK::Activate};
            }
        }
        return std::nullopt;
    }
    if (kind == "rec") {
        const auto n = decimal(rest);
        if (!n) return std::nullopt;
        const auto position = entry_position_for_node(app.recordings, *n);
        if (!position) return std::nullopt;
        auto keys = list_row_keys(action);
        if (!keys) return std::nullopt;
        return plan::SelectAt{*position, std::move(*keys)};
    }
    if (kind == "check") {
        if (app.top() != Screen::Setup || !app.setup) return std::nullopt;
        const std::vector<CheckRow> checks = setup_system_checks(*app.setup);
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (agentbridge::id_slug(checks[i].title) != rest) continue;
            std::vector<Key> keys;
            if (a == AK::Activate) keys.push_back(key::Space);
            return plan::SelectAt{i, std::move(keys)};
        }
        return std::nullopt;
    }
    if (kind == "choice") {
        const auto n = decimal(rest);
        if (!n) return std::nullopt;
        std::vector<Key> keys{*n == 0 ? key::Up : key::Down};
        if (a == AK::Activate) keys.push_back(key::Enter);
        return plan::PressKeys{std::move(keys)};
    }
    if (kind == "profile") {
        const std::vector<std::string> names = profile_names(app.profiles);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != rest) continue;
            auto keys = list_row_keys(action);
            if (!keys) return std::nullopt;
            return plan::SelectAt{i, std::move(*keys)};
        }
        return std::nullopt;
    }
    if (kind == "dict") {
        const std::vector<std::size_t> shown = history_visible_entries(app.history);
        const std::vector<std::string> keys = history_entry_keys(app.history.entries);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (keys[shown[i]] == rest) return plan::SelectAt{i, enter_if(a == AK::Activate)};
        }
        return std::nullopt;
    }
    if (kind == "modifier") {
        static constexpr std::string_view names[] = {"super", "ctrl", "alt", "shift"};
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (rest != names[i]) continue;
            std::vector<Key> keys;
            if (a == AK::Toggle) keys.push_back(key::Space);
            return plan::CaptureField{i, std::move(keys)};
        }
        return row_action_plan(app, id, action, value);
    }
    if (kind == "hotkey") {
        if (rest == "key") return plan::CaptureField{4, enter_if(a == AK::Activate)};
        if (rest == "result") return plan::CaptureField{5, enter_if(a == AK::Activate)};
        return std::nullopt;
    }
    if (kind == "opt") {
        const Picker* picker = open_picker(app);
        if (!picker) return std::nullopt;
        const std::vector<PickerEntry> shown = picker_filtered(*picker);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const PickerEntry& entry = shown[i];
            const bool named = (entry.kind == PickerEntry::Kind::Unset && rest == "unset") ||
                               (entry.kind == PickerEntry::Kind::Typed && rest == "use") ||
                               (entry.kind == PickerEntry::Kind::Item && rest == std::to_string(entry.item));
            if (named) return plan::PickOption{i, a == AK::Activate};
        }
        return std::nullopt;
    }
    return row_action_plan(app, id, action, value);
}

std::optional<ActionPlan> row_action_plan(const App& app, std::string_view id, const NodeAction& action,
                                          const std::optional<std::string>& value) {
    const ConfigScreen* editor = top_config_editor(app);
    if (!editor) return std::nullopt;
    const std::size_t hyphen = id.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string_view kind = id.substr(0, hyphen);
    const std::string_view rest = id.substr(hyphen + 1);
    const std::vector<ConfigRowView> rows = config_current_rows(*editor);
    const ConfigRowView* row = nullptr;
    std::size_t position = 0;
    for (const ConfigRowView& r : rows) {
        if (r.kind == ConfigRowView::Kind::Heading) continue;
        const bool match = (kind == "row" && r.kind == ConfigRowView::Kind::Setting && r.key == rest) ||
                           (kind == "entry" && r.kind == ConfigRowView::Kind::Entry && std::to_string(r.index) == rest) ||
                           (kind == "pair" && r.kind == ConfigRowView::Kind::Pair && std::to_string(r.index) == rest) ||
                           (kind == "item" && r.kind == ConfigRowView::Kind::Item && std::to_string(r.index) == rest);
        if (match) {
            row = &r;
            break;
        }
        ++position;
    }
    if (!row) return std::nullopt;
    const bool setup = app.top() == Screen::Setup;
    const Key open = setup ? key::Space : key::Enter;
    const auto at = [&](plan::RowStep step) -> std::optional<ActionPlan> { return plan::RowPlan{position, std::move(step)}; };
    const AK a = action.kind;
    const bool setting = row->kind == ConfigRowView::Kind::Setting;
    const bool entry = row->kind == ConfigRowView::Kind::Entry;
    switch (a) {
    case AK::Activate: return at(plan::row_step::Keys{{setting || entry ? open : key::Enter}});
    case AK::Select: return at(plan::row_step::Nothing{});
    case AK::Toggle:
        if (!setting) return std::nullopt;
        return at(plan::row_step::Keys{{row->setting->kind.index() == kind::OptionalToggle ? key::Right : key::Space}});
    case AK::Custom: {
        const auto k = custom_action_key(action.name);
        if (!k) return std::nullopt;
        return at(plan::row_step::Keys{{*k}});
    }
    case AK::SetValue: break;
    default: return std::nullopt;
    }
    // Decision: every check of the value comes before the first key, so a
    // refused value never leaves an editor or a picker half open.
    const std::optional<std::string> text = clean(value);
    if (!text) return std::nullopt;
    switch (row->kind) {
    case ConfigRowView::Kind::Entry:
    case ConfigRowView::Kind::Heading: return std::nullopt;
    case ConfigRowView::Kind::Pair: return at(plan::row_step::KeysThenType{{key::Enter}, *text});
    case ConfigRowView::Kind::Item:
        if (!accepts_list_item(*editor, *text)) return std::nullopt;
        if (list_items_from_source(*editor)) return at(plan::row_step::KeysThenChoose{{key::Enter}, *text});
        return at(plan::row_step::KeysThenType{{key::Enter}, *text});
    case ConfigRowView::Kind::Setting: break;
    }
    const SettingRow& s = *row->setting;
    const std::size_t k = s.kind.index();
    if (k == kind::Toggle || k == kind::OptionalToggle || k == kind::ApiKey || k == kind::WordList) return std::nullopt;
    if (!accepts_typed_value(*editor, s, row->key, *text)) return std::nullopt;
    const auto* path = std::get_if<row_kind::Path>(&s.kind);
    if (k == kind::Choice || k == kind::OptionalChoice || k == kind::SuggestedText || (path && !path->folder)) {
        return at(plan::row_step::KeysThenChoose{{open}, *text});
    }
    if (k == kind::Hotkey) return at(plan::row_step::OpenThenType{*text});
    return at(plan::row_step::KeysThenType{{open}, *text});
}

void select_position(App& app, std::size_t target, std::vector<Effect>& effects, const PlanKeyPress& with) {
    const std::size_t current = current_position(app);
    const Key step = target >= current ? key::Down : key::Up;
    const std::size_t count = target >= current ? target - current : current - target;
    for (std::size_t i = 0; i < count; ++i) press(app, step, effects, with);
}

void type_into_input(App& app, std::string_view text, std::vector<Effect>& effects, const PlanKeyPress& with) {
    if (top_screen_mode(app) != InputMode::Typing || secret_entry_active(app)) return;
    press(app, key::ClearLine, effects, with);
    for (std::size_t i = 0; i < text.size();) {
        const unitext::Step step = unitext::step_at(text, i);
        i += step.size;
        if (top_screen_mode(app) != InputMode::Typing || secret_entry_active(app)) return;
        press(app, key::ch(step.value), effects, with);
    }
    if (top_screen_mode(app) == InputMode::Typing) press(app, key::Enter, effects, with);
}

void choose_option(App& app, std::string_view text, std::vector<Effect>& effects, const PlanKeyPress& with) {
    if (top_screen_mode(app) != InputMode::PickerOpen) return;
    press(app, key::ClearLine, effects, with);
    if (const auto at = shown_option(app, text)) {
        pick_at(app, *at, effects, with);
        return;
    }
    press_text(app, text, effects, with, InputMode::PickerOpen);
    if (top_screen_mode(app) != InputMode::PickerOpen) return;
    if (const auto at = shown_option(app, text)) {
        pick_at(app, *at, effects, with);
        return;
    }
    press(app, key::Esc, effects, with);
}

void run_action_plan(App& app, const ActionPlan& plan, std::vector<Effect>& effects, const PlanKeyPress& with) {
    namespace p = plan;
    std::visit(
        [&](const auto& step) {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, p::PressKeys>) {
                press_all(app, step.keys, effects, with);
            } else if constexpr (std::is_same_v<T, p::SelectAt>) {
                select_position(app, step.position, effects, with);
                press_all(app, step.keys, effects, with);
            } else if constexpr (std::is_same_v<T, p::SectionAt>) {
                const ConfigScreen* editor = top_config_editor(app);
                if (editor && config_rows_focused(*editor)) press(app, key::NextField, effects, with);
                select_position(app, step.position, effects, with);
                if (step.activate) press(app, key::Enter, effects, with);
            } else if constexpr (std::is_same_v<T, p::CaptureField>) {
                const ConfigScreen* editor = top_config_editor(app);
                const HotkeyCapture* capture = editor ? config_open_capture(*editor) : nullptr;
                const std::size_t current = capture ? static_cast<std::size_t>(capture->field) : step.field;
                const std::size_t downs = (step.field + 6 - current % 6) % 6;
                for (std::size_t i = 0; i < downs; ++i) press(app, key::Down, effects, with);
                press_all(app, step.keys, effects, with);
            } else if constexpr (std::is_same_v<T, p::PickOption>) {
                select_position(app, step.position, effects, with);
                if (step.activate) press(app, key::Enter, effects, with);
            } else if constexpr (std::is_same_v<T, p::TypeText>) {
                press_all(app, step.keys, effects, with);
                type_into_input(app, step.text, effects, with);
            } else if constexpr (std::is_same_v<T, p::PickerFilter>) {
                if (top_screen_mode(app) != InputMode::PickerOpen) return;
                press(app, key::ClearLine, effects, with);
                press_text(app, step.text, effects, with, InputMode::PickerOpen);
            } else if constexpr (std::is_same_v<T, p::ChooseOption>) {
                press_all(app, step.keys, effects, with);
                choose_option(app, step.text, effects, with);
            } else if constexpr (std::is_same_v<T, p::RowPlan>) {
                const ConfigScreen* editor = top_config_editor(app);
                if (editor && !config_rows_focused(*editor)) press(app, key::Right, effects, with);
                select_position(app, step.position, effects, with);
                const bool setup = app.top() == Screen::Setup;
                std::visit(
                    [&](const auto& what) {
                        using S = std::decay_t<decltype(what)>;
                        if constexpr (std::is_same_v<S, p::row_step::Keys>) {
                            press_all(app, what.keys, effects, with);
                        } else if constexpr (std::is_same_v<S, p::row_step::KeysThenType>) {
                            press_all(app, what.keys, effects, with);
                            type_into_input(app, what.text, effects, with);
                        } else if constexpr (std::is_same_v<S, p::row_step::KeysThenChoose>) {
                            press_all(app, what.keys, effects, with);
                            choose_option(app, what.text, effects, with);
                        } else if constexpr (std::is_same_v<S, p::row_step::OpenThenType>) {
                            press(app, setup ? key::Space : key::Enter, effects, with);
                            if (top_screen_mode(app) == InputMode::CaptureOpen) press(app, key::ch(U't'), effects, with);
                            type_into_input(app, what.text, effects, with);
                        }
                    },
                    step.step);
            }
        },
        plan);
}

}  // namespace parlox::cli::tui
