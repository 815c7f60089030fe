// The setup wizard's pieces that its drawing and the agent's view share (the
// two choices of an optional step, the changes its answers make), and the
// nodes of its review and its system checks.
#include "cli/tui/tree/setup_view.hpp"

#include "cli/tui/form.hpp"
#include "cli/tui/tree/views.hpp"

namespace parlox::cli::tui {
namespace {

namespace act = agentbridge::action;

// One optional step's captions: what setting it up asks for, and the config.toml section it fills.
// The section is named only when a config was loaded, since there is nothing to keep otherwise.
struct OptionalStep {
    SetupStep step;
    std::string_view asks;
    std::string_view section;
};
constexpr OptionalStep kOptionalSteps[] = {
    {setup_step::Recording, "your name, a backend, a hotkey", "[recording]"},
    {setup_step::CommandMode, "an LLM, its key, a hotkey", "[llm]"},
    {setup_step::ReadAloud, "a voice, its key, a hotkey", "[tts]"},
    {setup_step::Agent, "a name, a coding agent, its folder, hotkeys", "[[agents]]"},
};

// The agents already in the config the wizard loaded. No config and a config without agents both
// give an empty list, so the caller needs one test for both.
std::vector<std::string> loaded_agent_names(const SetupScreen& wizard) {
    std::vector<std::string> names;
    if (!wizard.existing) return names;
    for (const config::AgentConfig& agent : wizard.existing->document.config().agents) names.push_back(agent.name);
    return names;
}

}  // namespace

std::vector<StepChoice> optional_step_choices(const SetupScreen& wizard, SetupStep step) {
    if (step == setup_step::Agent) {
        const std::vector<std::string> names = loaded_agent_names(wizard);
        // With agents present the step adds to them rather than configuring a first one, so the
        // captions name them: for "a" and "b" the choices read "beside a, b" and "a, b". Without
        // names it falls through to the table like the other steps.
        if (!names.empty()) {
            const std::string joined = join_texts(names, ", ");
            return {{"Add one", "beside " + joined}, {"Keep as it is", joined}};
        }
    }
    // Stays null for a step that is not in the table, and the caller then gets an empty list
    // instead of captions that belong to another step.
    const OptionalStep* known = nullptr;
    for (const OptionalStep& s : kOptionalSteps) {
        if (s.step == step) known = &s;
    }
    if (!known) return {};
    const std::string skip = wizard.existing ? std::string(known->section) + " stays as config.toml has it"
                                             : std::string("parlox config sets it later");
    return {{"Set it up", std::string(known->asks)}, {"Keep as it is", skip}};
}

std::optional<std::vector<ReviewChange>> setup_changes(const SetupScreen& wizard) {
    if (!wizard.existing) return std::nullopt;
    return setup_answer_changes(setup_answer_items(wizard), wizard.existing->document);
}

std::vector<ViewNode> view_review_answers(const std::vector<AnswerRow>& answers) {
    std::vector<ViewNode> nodes;
    for (const AnswerRow& row : answers) {
        ViewNode node = ViewNode("answer-" + agentbridge::id_slug(row.label), NodeRole::Text)
                            .with_label(row.label)
                            .with_value(joined_pieces(answer_value(row)));
        // The match is on the row's exact label. If the label of the microphone question changes
        // where the rows are made, the device name loses its relayed mark here.
        node.relayed = row.label == "mic";
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::vector<ViewNode> view_review_changes(const std::vector<ReviewChange>& changes) {
    std::vector<ViewNode> nodes;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const ReviewChange& c = changes[i];
        // A suffix match, so that a label with a section or provider in front of it is masked as
        // well.
        const bool secret = c.label.ends_with("api_key");
        // Keeps only whether a key exists: adding one reads "not set -> set", replacing one reads
        // "set -> set". It depends on the exact text "not set"; with any other wording for an
        // absent key both sides would read "set".
        const auto shown = [&](const std::string& text) { return !secret ? text : text == "not set" ? text : std::string("set"); };
        ViewNode node = ViewNode("change-" + std::to_string(i), NodeRole::Text)
                            .with_label(c.label)
                            .with_value(shown(c.old_text) + " -> " + shown(c.new_text));
        node.relayed = true;
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::vector<ViewNode> view_review_notes(const std::vector<Notice>& notes) {
    std::vector<ViewNode> nodes;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        nodes.push_back(ViewNode("note-" + std::to_string(i), NodeRole::Text)
                            .with_label(std::string(notice_kind_label(notes[i].kind.role())))
                            .with_value(notes[i].text));
    }
    return nodes;
}

std::vector<ViewNode> view_system_checks(const std::vector<CheckRow>& checks, std::size_t cursor, bool active) {
    static constexpr std::string_view states[] = {"done", "to do", "look"};
    std::vector<ViewNode> nodes;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const CheckRow& check = checks[i];
        // The title makes the id, so a row keeps its id when other checks come or go. The state
        // indexes the three words above, and the bound shows a value past 2 as "look" instead of
        // reading beyond the array.
        ViewNode node = ViewNode("check-" + agentbridge::id_slug(check.title), NodeRole::ListItem)
                            .with_label(check.title)
                            .with_value(std::string(states[std::min<std::size_t>(check.state, 2)]));
        // Positions count from 1, so the first row is 1.
        node.pos_in_set = static_cast<std::uint32_t>(i + 1);
        node.selected = i == cursor;
        node.focused = i == cursor && active;
        if (check.runs_sudo) node.description = "space runs sudo, for the person at the keyboard";
        if (active) {
            node.actions.push_back(act::Select);
            // A sudo row can still be selected but gets no Activate, which leaves starting it to
            // the keyboard. A row without a fix gets none either, having nothing to run.
            if (check.fix && !check.runs_sudo) node.actions.push_back(act::Activate);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

}  // namespace parlox::cli::tui
