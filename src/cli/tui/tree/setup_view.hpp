// The setup wizard's pieces that its drawing and the agent's view share: the
// two choices of an optional step and the changes its answers make; and the
// nodes of its review and of its system checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/screens/setup.hpp"
#include "cli/tui/tree.hpp"

namespace parlox::cli::tui {

// A caption and its explanation.
using StepChoice = std::pair<std::string, std::string>;
// The two choices of an optional step (recording, command mode, read aloud,
// a coding agent); none for another step.
std::vector<StepChoice> optional_step_choices(const SetupScreen& wizard, SetupStep step);
// What the answers change in the config.toml the wizard loaded; none when it
// loaded none (nothing to compare with) or the answers do not form one.
std::optional<std::vector<ReviewChange>> setup_changes(const SetupScreen& wizard);

// `answer-<question>`: the answers, the microphone's device name relayed.
std::vector<ViewNode> view_review_answers(const std::vector<AnswerRow>& answers);
// `change-<i>`: "old -> new"; an API key only as "set" or "not set".
std::vector<ViewNode> view_review_changes(const std::vector<ReviewChange>& changes);
// `note-<i>`, labelled by the note's kind.
std::vector<ViewNode> view_review_notes(const std::vector<Notice>& notes);
// `check-<title>`: a fix that runs sudo is only the person's to start.
std::vector<ViewNode> view_system_checks(const std::vector<CheckRow>& checks, std::size_t cursor, bool active);

}  // namespace parlox::cli::tui
