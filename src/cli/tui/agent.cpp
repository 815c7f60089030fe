/*
 * Carries out an outside agent's requests in the terminal UI: a key, a piece of text or an action
 * on a node of the view tree. A line is decoded into a request, agent_handle_input picks the
 * handler, and the handler checks the live App, presses keys through an AgentKeyPath and collects
 * the effects. Keys into a masked field, keys that open the editor and fixes run through sudo are
 * refused, and those tests have to come before the press. The remaining functions start the bridge
 * and word its counters and its off message.
 */
#include "cli/tui/agent.hpp"

#include <unitext/utf8.hpp>

#include "cli/tui/agent/plan.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/screens/config_rows.hpp"
#include "cli/tui/tree.hpp"
#include "tuikit/event.hpp"
#include "util/json_reader.hpp"

namespace parlox::cli::tui {
namespace {

using agentbridge::KeySpec;

// The one scalar a text holds, when it holds exactly one.
std::optional<char32_t> single_char(std::string_view text) {
    // Empty text, a malformed start or more than one character gives none, so a value returned
    // stands for the whole text.
    if (text.empty()) return std::nullopt;
    const unitext::Step step = unitext::step_at(text, 0);
    if (!step.valid || step.size != text.size()) return std::nullopt;
    return step.value;
}

// None when the letter has no other upper case or when that takes several characters, since a key
// event holds one.
std::optional<char32_t> one_char_upper(char32_t c) {
    auto upper = single_char(unitext::to_upper(c));
    if (!upper || *upper == c) return std::nullopt;
    return upper;
}

// Doubles as the test for an upper-case letter: 'A' gives 'a', while 'a' and '1' give none.
std::optional<char32_t> one_char_lower(char32_t c) {
    std::string text;
    unitext::append_utf8(text, c);
    auto lower = single_char(unitext::to_lower(text));
    if (!lower || *lower == c) return std::nullopt;
    return lower;
}

// Counts decoding steps, so a two-byte 'é' is one character towards kAgentTextLimit, and malformed
// bytes count as well.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += unitext::step_at(text, i).size) ++n;
    return n;
}

bool typing_mode(InputMode mode) { return mode == InputMode::Typing || mode == InputMode::PickerOpen; }

// Whether the wizard's check under its cursor, or the one of `slug`, is
// fixed through sudo.
bool setup_cursor_fix_runs_sudo(const SetupScreen& wizard) {
    const std::vector<CheckRow> checks = setup_system_checks(wizard);
    // The list is built afresh, so the cursor is tested against its size; a cursor past the end
    // means no sudo.
    return wizard.checks_cursor < checks.size() && checks[wizard.checks_cursor].runs_sudo;
}
bool setup_check_runs_sudo(const SetupScreen& wizard, std::string_view slug) {
    for (const CheckRow& check : setup_system_checks(wizard)) {
        // The title is slugged in order to compare it with the part of a node id after "check-".
        // An unknown slug gives false and is left to the node lookup in apply_act.
        if (agentbridge::id_slug(check.title) == slug) return check.runs_sudo;
    }
    return false;
}

// The editor's current rows show an API key row of `key`.
bool api_key_row(const ConfigScreen& editor, std::string_view key) {
    // Goes by the rows now on display; a key that has no row among them gives false.
    for (const ConfigRowView& row : config_current_rows(editor)) {
        if (row.kind == ConfigRowView::Kind::Setting && row.key == key) {
            return std::holds_alternative<row_kind::ApiKey>(row.setting->kind);
        }
    }
    return false;
}

void refuse(App& app, std::string_view text) { app.notice = warning_notice(std::string(text)); }

void append(std::vector<Effect>& effects, Effect effect) {
    // Keeps empty effects out, so a press that leads to nothing adds no entry.
    if (!effect.is_none()) effects.push_back(std::move(effect));
}

tuikit::KeyEvent with_modifiers(tuikit::KeyEvent event, bool shift, bool ctrl, bool alt) {
    event.modifiers = tuikit::KeyModifiers{shift, ctrl, alt};
    return event;
}

// The terminal's form: a letter typed with Shift comes as its upper case with
// Shift, and an upper-case letter always carries Shift.
void normalise_shift(tuikit::KeyEvent& event) {
    if (event.code != tuikit::KeyCode::Char || event.modifiers.ctrl || event.modifiers.alt) return;
    if (event.modifiers.shift) {
        // 'a' with Shift becomes 'A' with Shift; a character without a single upper case, such as
        // '1', falls through.
        if (auto upper = one_char_upper(event.ch)) {
            event.ch = *upper;
            return;
        }
    }
    // An 'A' sent without Shift gains it here, so both spellings end as the same event.
    if (one_char_lower(event.ch)) event.modifiers.shift = true;
}

// The same key without the modifiers that could mean nothing.
tuikit::KeyEvent plain_alternative(const tuikit::KeyEvent& event) {
    static constexpr std::u32string_view shifted_symbols = U"~!@#$%^&*()_+{}|:\"<>?";
    // BackTab is Shift+Tab in itself, so Shift stays and just Ctrl and Alt are dropped.
    if (event.code == tuikit::KeyCode::BackTab) return with_modifiers(event, true, false, false);
    if (event.code == tuikit::KeyCode::Char && event.modifiers.shift) {
        // 'A' with Shift is set against a plain 'a', so the pair counts as two keys wherever the
        // mode tells them apart.
        if (auto lower = one_char_lower(event.ch)) {
            tuikit::KeyEvent plain = with_modifiers(event, false, false, false);
            plain.ch = *lower;
            return plain;
        }
        // On a US layout these symbols cannot be typed without Shift, so it says nothing extra
        // about them and is kept.
        if (shifted_symbols.find(event.ch) != std::u32string_view::npos) return with_modifiers(event, true, false, false);
    }
    return with_modifiers(event, false, false, false);
}

Outcome apply_key(App& app, const agentbridge::request::Key& request, std::vector<Effect>& effects,
                  const AgentKeyPath& path) {
    const auto spec = agentbridge::parse_key_spec(request.spec);
    if (!spec) return Outcome::Ignored;
    tuikit::KeyEvent event = key_event_of(*spec);
    normalise_shift(event);
    const InputMode mode = top_screen_mode(app);
    if (const tuikit::KeyEvent plain = plain_alternative(event); !(plain == event)) {
        // Translates the key with and without its modifiers. If Ctrl+Enter means the same as Enter
        // in this mode, or neither means anything, the modifiers add nothing and the request is
        // ignored instead of passing for the plain key.
        const Key with = translate_key(event, mode);
        const Key without = translate_key(plain, mode);
        if (with == key::None && without == key::None) return Outcome::Ignored;
        if (with != key::None && without != key::None && with == without) return Outcome::Ignored;
    }
    // A key without a translation has no meaning to refuse and still goes to the terminal path
    // below.
    if (const Key key = translate_key(event, mode); key != key::None) {
        if (auto refusal = agent_key_refusal(app, key)) {
            refuse(app, *refusal);
            return Outcome::Ignored;
        }
    }
    append(effects, path.terminal(app, event));
    return Outcome::Delivered;
}

Outcome apply_text(App& app, const agentbridge::request::Text& request, std::vector<Effect>& effects,
                   const AgentKeyPath& path) {
    const std::string_view text = request.text;
    // Over the limit nothing is typed at all, rather than a cut text.
    if (char_count(text) > kAgentTextLimit) return Outcome::Ignored;
    if (secret_entry_active(app)) {
        refuse(app, kAgentRefusalSecret);
        return Outcome::Ignored;
    }
    if (!typing_mode(top_screen_mode(app))) return Outcome::Ignored;
    std::size_t pressed = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unitext::Step step = unitext::step_at(text, i);
        i += step.size;
        const char32_t c = step.value;
        if (c == U'\r') continue;
        // Tested again for each character, since the press before it may have closed the field or
        // opened a masked one; the rest of the text is then dropped.
        if (!typing_mode(top_screen_mode(app)) || secret_entry_active(app)) break;
        // A newline presses Enter and ends the request: "ab\ncd" presses a, b and Enter, and cd is
        // dropped. "\r\n" does the same, as the return was skipped above.
        if (c == U'\n') {
            append(effects, path.key(app, key::Enter));
            ++pressed;
            break;
        }
        // Malformed bytes and control characters, a tab among them, stop the typing; what was
        // pressed before them stays.
        if (!step.valid || c < 0x20 || (c >= 0x7F && c <= 0x9F)) break;
        append(effects, path.key(app, key::ch(c)));
        ++pressed;
    }
    return pressed > 0 ? Outcome::Delivered : Outcome::Ignored;
}

// Standard actions match by kind, while a custom one also needs the same name.
bool offers(const ViewNode& node, const NodeAction& wanted) {
    for (const NodeAction& a : node.actions) {
        if (a.kind != wanted.kind) continue;
        if (a.kind != NodeAction::Kind::Custom || a.name == wanted.name) return true;
    }
    return false;
}

Outcome apply_act(App& app, const agentbridge::request::Act& request, std::vector<Effect>& effects,
                  const AgentKeyPath& path) {
    if (request.value && char_count(*request.value) > kAgentTextLimit) return Outcome::Ignored;
    // Built from the app as it is now, so an id the agent took from an older tree is looked up
    // among the present nodes.
    ViewNode root("app", NodeRole::App);
    root.children = agent_view_tree(app);
    const std::string_view id = request.node;
    const bool set_value = request.action.kind == NodeAction::Kind::SetValue;
    if (id.starts_with("dialog-")) {
        // A single character after "dialog-" is treated as the key it stands for, so what is
        // refused as a key press is refused as a node action too.
        if (auto c = single_char(id.substr(7))) {
            if (auto refusal = agent_key_refusal(app, key::ch(*c))) {
                refuse(app, *refusal);
                return Outcome::Ignored;
            }
        }
    }
    if (set_value && id == "input" && secret_entry_active(app)) {
        refuse(app, kAgentRefusalSecret);
        return Outcome::Ignored;
    }
    // An API key row is refused by its kind: its masked field need not be open yet, and
    // secret_entry_active would then miss it.
    if (const ConfigScreen* editor = top_config_editor(app);
        set_value && id.starts_with("row-") && editor && api_key_row(*editor, id.substr(4))) {
        refuse(app, kAgentRefusalSecret);
        return Outcome::Ignored;
    }
    // agent_key_refusal judges the check under the cursor, but an action names its check by id, so
    // the sudo test is made here on the named one.
    if (!set_value && id.starts_with("check-") && request.action.kind == NodeAction::Kind::Activate &&
        app.top() == Screen::Setup && app.setup && setup_check_runs_sudo(*app.setup, id.substr(6))) {
        refuse(app, kAgentRefusalSudo);
        return Outcome::Ignored;
    }
    const ViewNode* node = agentbridge::find_node(root, id);
    // The refusals above leave a notice; a node that is gone, disabled or without the wanted
    // action is ignored silently.
    if (!node || node->disabled || node->actions.empty() || !offers(*node, request.action)) return Outcome::Ignored;
    if (set_value && !request.value) return Outcome::Ignored;
    const std::optional<ActionPlan> plan = plan_action(app, id, request.action, request.value);
    if (!plan) return Outcome::Ignored;
    // A pending setup outcome takes the place of the plan, which is then not run, and the request
    // still counts as Delivered. An action without a plan has returned before this point.
    if (std::optional<Effect> pending = setup_pending_outcome(app)) {
        append(effects, std::move(*pending));
        return Outcome::Delivered;
    }
    // Decision: plans press through the agent's key path, never through the
    // terminal's translation, so a "?" or "q" in a value is a character.
    run_action_plan(app, *plan, effects, path.key);
    return Outcome::Delivered;
}

}  // namespace

bool secret_entry_active(const App& app) {
    if (top_screen_mode(app) != InputMode::Typing) return false;
    const ConfigScreen* editor = top_config_editor(app);
    return editor && editor->input && editor->input->masked;
}

std::optional<std::string_view> agent_key_refusal(const App& app, Key key) {
    // Esc and Quit stay open, so an agent can leave a masked field without typing into it.
    if (secret_entry_active(app) && key != key::Esc && key != key::Quit) return kAgentRefusalSecret;
    // While a dialog is up its own rules decide, and the screen rules further down are not
    // reached.
    if (app.dialog) {
        if (!key.is_char()) return std::nullopt;
        const auto to_editor = [](const AfterWrite& then) { return std::holds_alternative<after::EditFile>(then); };
        const Dialog& d = *app.dialog;
        // d and w are refused when the step waiting behind the unsaved changes is EditFile, as the
        // answer would lead on to the editor. With another step waiting the same keys pass.
        if (key == key::ch(U'd') || key == key::ch(U'w')) {
            if (const auto* u = std::get_if<dialog::UnsavedConfig>(&d); u && to_editor(u->then)) return kAgentRefusalEditor;
            if (const auto* u = std::get_if<dialog::UnsavedProfile>(&d); u && to_editor(u->then)) return kAgentRefusalEditor;
        }
        if (key == key::ch(U'o') && std::holds_alternative<dialog::ConfigChangedOnDisk>(d) && app.after_write &&
            to_editor(*app.after_write)) {
            return kAgentRefusalEditor;
        }
        return std::nullopt;
    }
    const InputMode mode = top_screen_mode(app);
    if (key == key::OpenEditor &&
        (mode == InputMode::ProfileListKeys || (mode == InputMode::Normal && app.top() != Screen::Setup))) {
        return kAgentRefusalEditor;
    }
    // Space acts on the check under the cursor, so the refusal depends on where the cursor stands;
    // on a check without sudo the key passes.
    if (key == key::Space && mode == InputMode::Normal && app.top() == Screen::Setup && app.setup &&
        app.setup->step == setup_step::Checks && setup_cursor_fix_runs_sudo(*app.setup)) {
        return kAgentRefusalSudo;
    }
    return std::nullopt;
}

Outcome agent_handle_input(App& app, const AgentRequest& request, std::vector<Effect>& effects,
                           const AgentKeyPath& path) {
    if (const auto* key = std::get_if<agentbridge::request::Key>(&request)) return apply_key(app, *key, effects, path);
    if (const auto* text = std::get_if<agentbridge::request::Text>(&request)) return apply_text(app, *text, effects, path);
    if (const auto* act = std::get_if<agentbridge::request::Act>(&request)) return apply_act(app, *act, effects, path);
    // Another kind of request, such as one decoded as Other, is ignored without a notice.
    return Outcome::Ignored;
}

tuikit::KeyEvent key_event_of(const KeySpec& spec) {
    using C = KeySpec::Code;
    using T = tuikit::KeyCode;
    tuikit::KeyEvent event;
    switch (spec.code) {
    case C::Char: event.code = T::Char; break;
    case C::Enter: event.code = T::Enter; break;
    case C::Esc: event.code = T::Esc; break;
    case C::Tab: event.code = T::Tab; break;
    case C::BackTab: event.code = T::BackTab; break;
    case C::Backspace: event.code = T::Backspace; break;
    case C::Delete: event.code = T::Delete; break;
    case C::Up: event.code = T::Up; break;
    case C::Down: event.code = T::Down; break;
    case C::Left: event.code = T::Left; break;
    case C::Right: event.code = T::Right; break;
    case C::Home: event.code = T::Home; break;
    case C::End: event.code = T::End; break;
    case C::PageUp: event.code = T::PageUp; break;
    case C::PageDown: event.code = T::PageDown; break;
    case C::Function: event.code = T::Function; break;
    }
    // Both fields are copied whatever the code is; the code tells which of them counts.
    event.ch = spec.ch;
    event.function = spec.function;
    event.modifiers = tuikit::KeyModifiers{spec.shift, spec.ctrl, spec.alt};
    return event;
}

agentbridge::Decoded decode_agent_line(std::string_view line) {
    namespace ab = agentbridge;
    json::Reader reader(line);
    json::Value value;
    json::Error error;
    // There are two grades of failure. A line without a usable type, id and input is Unreadable,
    // while a bad input under a good id becomes Other and keeps that id. Text after the JSON value
    // also makes the line Unreadable.
    if (!reader.parse_value(value, error) || !reader.end(error) || !value.is_object()) return ab::Unreadable{};
    const json::Value* type = value.find("type");
    const json::Value* id = value.find("id");
    const json::Value* input = value.find("input");
    // The U64 test rules out negative, fractional and quoted ids.
    if (!type || !type->is_string() || type->as_string() != "input" || !id || id->kind() != json::Kind::U64 || !input) {
        return ab::Unreadable{};
    }
    ab::DecodedInput decoded{id->as_u64(), ab::request::Other{}};
    if (!input->is_object()) return decoded;
    const json::Value* kind = input->find("kind");
    if (!kind || !kind->is_string()) return decoded;
    const std::string& k = kind->as_string();
    // Stands unless a branch below finds its members with the right types, so a "key" request
    // without its text stays Other and still carries its kind.
    decoded.request = ab::request::Other{k};
    const auto text_member = [&](std::string_view name) -> const std::string* {
        const json::Value* v = input->find(name);
        return v && v->is_string() ? &v->as_string() : nullptr;
    };
    if (k == "key") {
        if (const std::string* spec = text_member("key")) decoded.request = ab::request::Key{*spec};
    } else if (k == "text") {
        if (const std::string* text = text_member("text")) decoded.request = ab::request::Text{*text};
    } else if (k == "act") {
        const std::string* node = text_member("node");
        const json::Value* action = input->find("action");
        const json::Value* val = input->find("value");
        std::optional<NodeAction> parsed;
        // An action is a standard name or an object whose one member is custom, as in
        // {"custom":"retry"}; a second member leaves parsed empty and the request Other.
        if (action && action->is_string()) {
            parsed = ab::standard_action(action->as_string());
        } else if (action && action->is_object() && action->size() == 1 && action->key(0) == "custom" &&
                   action->item(0).is_string()) {
            parsed = NodeAction::custom(action->item(0).as_string());
        }
        // A null value counts as absent, while a number or a list makes the request Other, so no
        // action runs with its value lost.
        const bool value_ok = !val || val->is_null() || val->is_string();
        if (node && parsed && value_ok) {
            std::optional<std::string> v;
            if (val && val->is_string()) v = val->as_string();
            decoded.request = ab::request::Act{*node, *parsed, std::move(v)};
        }
    }
    return decoded;
}

std::vector<std::string> bridge_counter_lines(const agentbridge::Counters& c) {
    std::vector<std::string> lines;
    const auto line = [&](std::uint64_t n, std::string text, const std::string& last = {}) {
        // A counter at zero adds no line, so a run without trouble gives an empty list. Two
        // trimmed trees, the last named x, give "parlox: 2 agent tree(s) trimmed to fit one line;
        // the last: x".
        if (n == 0) return;
        if (!last.empty()) text += "; the last: " + last;
        lines.push_back("parlox: " + std::to_string(n) + " " + text);
    };
    line(c.dropped, "agent input(s) dropped, sent faster than the TUI took them");
    line(c.discarded, "agent input(s) discarded, their bridge connection gone first");
    // This project ships no companion MCP program of its own: the newer
    // program would be whatever client speaks to the bridge.
    line(c.unreadable, "agent input(s) of a kind this build cannot read: a newer agent bridge client");
    line(c.answers_lost, "answer(s) to agent inputs lost, the bridge reading too slowly");
    line(c.depth_cut, "agent tree(s) cut to the depth limit", c.last_depth_cut);
    line(c.trimmed, "agent tree(s) trimmed to fit one line", c.last_trimmed);
    line(c.refused, "agent bridge connection(s) refused: another user's, who may not read or drive this screen",
         c.last_refused);
    return lines;
}

std::expected<std::unique_ptr<agentbridge::Bridge>, std::string> start_agent_bridge(const EnvSnapshot& env) {
    agentbridge::Options options;
    options.placement.label = "parlox";
    options.placement.path_variable = std::string(kAgentSocketVariable);
    // The snapshot is captured by copy, because the lookup moves into the bridge with the options
    // and must not depend on the caller's object staying alive.
    options.placement.env = [env](std::string_view name) -> std::optional<std::string> {
        if (const std::string* v = env_value(env, name)) return *v;
        return std::nullopt;
    };
    options.decode = decode_agent_line;
    return agentbridge::Bridge::start(std::move(options));
}

std::string agent_bridge_off_line(std::string_view reason) {
    return "parlox: agent access (agent bridge) is off: " + std::string(reason);
}

}  // namespace parlox::cli::tui
