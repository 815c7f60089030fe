// What an agent's action on a node turns into: a short plan of the keys the
// person would press (a cursor moved to a place, a row opened, a value typed
// or picked), run through the person's own key path. A plan whose target has
// gone presses what it still can and stops quietly.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <agentbridge/node.hpp>

#include "cli/tui/app.hpp"

namespace parlox::cli::tui {

namespace plan {
struct PressKeys {
    std::vector<Key> keys;
};
// The top screen's cursor to `position`, then the keys.
struct SelectAt {
    std::size_t position = 0;
    std::vector<Key> keys;
};
// The editor's section list to `position`, then Enter when `activate`.
struct SectionAt {
    std::size_t position = 0;
    bool activate = false;
};
// The hotkey capture's field (0 to 5), then the keys.
struct CaptureField {
    std::size_t field = 0;
    std::vector<Key> keys;
};
// The open picker's cursor to `position`, then Enter when `activate`.
struct PickOption {
    std::size_t position = 0;
    bool activate = false;
};
// The keys, then the text typed into the input they opened.
struct TypeText {
    std::vector<Key> keys;
    std::string text;
};
// The text into the open picker's query.
struct PickerFilter {
    std::string text;
};
// The keys, then the text chosen in the picker they opened.
struct ChooseOption {
    std::vector<Key> keys;
    std::string text;
};

namespace row_step {
struct Nothing {};
struct Keys {
    std::vector<Key> keys;
};
struct KeysThenType {
    std::vector<Key> keys;
    std::string text;
};
struct KeysThenChoose {
    std::vector<Key> keys;
    std::string text;
};
// A hotkey row opened, and the capture's typed form used.
struct OpenThenType {
    std::string text;
};
}  // namespace row_step
using RowStep = std::variant<row_step::Nothing, row_step::Keys, row_step::KeysThenType, row_step::KeysThenChoose,
                             row_step::OpenThenType>;

// A row of the configuration editor on top, by its place among the rows
// that are not headings.
struct RowPlan {
    std::size_t position = 0;
    RowStep step;
};
}  // namespace plan

using ActionPlan = std::variant<plan::PressKeys, plan::SelectAt, plan::SectionAt, plan::CaptureField,
                                plan::PickOption, plan::TypeText, plan::PickerFilter, plan::ChooseOption,
                                plan::RowPlan>;

// One key pressed for the agent; tests put a recorder in front of agent_key.
using PlanKeyPress = std::function<Effect(App&, Key)>;

// The configuration editor of the top screen: config.toml's on Config and
// Mic, the wizard's form, a profile's editor; none elsewhere.
const ConfigScreen* top_config_editor(const App& app);

// The key a custom action presses: test, copy, name, open, reset, unset,
// retry, delete, summarize; none for any other name.
std::optional<Key> custom_action_key(std::string_view name);

// The plan for an action on the node `id`; none when the action does nothing
// there (or a value it would set is refused before any key is pressed).
std::optional<ActionPlan> plan_action(const App& app, std::string_view id, const agentbridge::NodeAction& action,
                                      const std::optional<std::string>& value);
// The part of the plans for the rows of the configuration editor on top.
std::optional<ActionPlan> row_action_plan(const App& app, std::string_view id, const agentbridge::NodeAction& action,
                                          const std::optional<std::string>& value);

// Every key through `press`, its effect appended at once.
void run_action_plan(App& app, const ActionPlan& plan, std::vector<Effect>& effects,
                     const PlanKeyPress& press = agent_key);
// Up or Down until the top screen's current cursor is at `target`.
void select_position(App& app, std::size_t target, std::vector<Effect>& effects, const PlanKeyPress& press = agent_key);
// Into the input being typed (never a secret): cleared, typed, Enter.
void type_into_input(App& app, std::string_view text, std::vector<Effect>& effects,
                     const PlanKeyPress& press = agent_key);
// In the open picker: the entry whose value or label is `text`, or the
// typed value the query offers; Esc when nothing matches.
void choose_option(App& app, std::string_view text, std::vector<Effect>& effects,
                   const PlanKeyPress& press = agent_key);

}  // namespace parlox::cli::tui
