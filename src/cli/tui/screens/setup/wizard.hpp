// The setup wizard's inner workings, shared by its files: reading and
// setting answers, the steps' keys and blockers, moving between steps, the
// defaults the optional steps fill in and the answers that follow others.
// The public face is screens/setup.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/screens/setup.hpp"

namespace parlox::cli::tui::setup_wizard {

namespace st = setup_step;

// ---- Answers (answers.cpp) ----
// The answer at a dotted key: the answers' value, else the default.
const tomldoc::Value* answer(const SetupScreen& w, std::string_view key);
// Only the answers' own value.
const tomldoc::Value* answered(const SetupScreen& w, std::string_view key);
// The answer as text; empty when absent or not a text.
std::string answer_text(const SetupScreen& w, std::string_view key);
std::string answered_text(const SetupScreen& w, std::string_view key);
// The text without its surrounding white space, owned.
std::string trimmed(std::string_view text);
// Not present, not a text, or only white space.
bool blank(const tomldoc::Value* value);
// A follow-up write; a refusal is dropped (the key's own change stays).
void set_answer(SetupScreen& w, std::string_view key, FormItem value);
const std::string& backend(const SetupScreen& w);
bool is_local_whisper(std::string_view backend);
bool is_sidecar(std::string_view backend);
bool sidecar_on_openrouter(const SetupScreen& w);
bool read_aloud_on_openrouter(const SetupScreen& w);
bool llm_on_openrouter(const SetupScreen& w);
// The section's url if it names a host, else none.
std::optional<std::string> url_host(std::string_view url);
// The answers' current sidecar key, trimmed; none when blank.
std::optional<std::string> sidecar_key(const SetupScreen& w);
std::string home_shortened(const SetupScreen& w, const std::filesystem::path& path);
void sync_sidecar_model(SetupScreen& w, bool url_changed);
// A key for the editor, with the answers that follow it.
SetupOutcome setup_edit_key(SetupScreen& w, Key key);
// Space opens a non-toggle row; then the editor.
SetupOutcome setup_rows_key(SetupScreen& w, Key key);
// Puts the cursor on the row of `key` and opens it; empty when it has none.
SetupOutcome edit_row_by_key(SetupScreen& w, std::string_view key);
SetupOutcome from_config_outcome(ConfigOutcome out);
std::string value_text(const tomldoc::Value* value, bool masked);
std::optional<ReviewChange> review_change(const ConfigDocument& old_doc, const ConfigDocument& answers,
                                          std::string_view key);
std::pair<std::string, Role> key_test_line(std::string_view label, const KeyTestVerdict& verdict);
// "name, name" of an [[agents]]-like array; "none" without entries.
std::string entry_names_text(const tomldoc::Value* item);

// ---- Requirements (requirements.cpp) ----
bool is_optional(SetupStep step);
std::vector<std::string> setup_step_keys(const SetupScreen& w, SetupStep step);
std::vector<std::string> setup_written_keys(const SetupScreen& w);
std::optional<std::string> setup_step_blocker(const SetupScreen& w);
bool setup_llm_ready(const SetupScreen& w);
// A key for `backend` in the answers or the environment, or none needed.
bool backend_has_key(const SetupScreen& w, std::string_view backend);
std::string step_title(const SetupScreen& w, SetupStep step);
std::string step_name(SetupStep step);     // "recording", ...
std::string step_section(SetupStep step);  // "[recording]", ...

// ---- Steps (steps.cpp) ----
void show_subset(ConfigScreen& editor, std::vector<std::string> keys);
SetupOutcome enter_step(SetupScreen& w);
SetupOutcome leave_step(SetupScreen& w);
SetupOutcome goto_step(SetupScreen& w, SetupStep step);
SetupOutcome next_step(SetupScreen& w);
SetupOutcome go_back(SetupScreen& w);
SetupOutcome setup_enter(SetupScreen& w);
SetupOutcome skip_step(SetupScreen& w);
SetupOutcome test_key(SetupScreen& w);
void set_model_path_answer(SetupScreen& w);
bool model_on_disk(const SetupScreen& w, std::string_view name);
bool model_listing_done(const SetupScreen& w);
SetupOutcome start_model_download(SetupScreen& w, std::string_view name, bool go_on);
SetupOutcome model_key(SetupScreen& w, Key key);

// ---- Defaults (defaults.cpp) ----
void carry_keys_over(SetupScreen& w);
void fill_agent_defaults(SetupScreen& w);
void fill_read_aloud_defaults(SetupScreen& w);
void fill_command_mode_defaults(SetupScreen& w);
// The newest agent's dir made absolute and the harness note.
std::optional<Notice> finish_agent(SetupScreen& w);
std::size_t agent_count(const SetupScreen& w);
// The newest agent's field, trimmed; empty when missing or not a text.
std::string agent_field(const SetupScreen& w, std::size_t index, std::string_view field);

}  // namespace parlox::cli::tui::setup_wizard
