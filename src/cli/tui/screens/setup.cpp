// Stand-in until the setup wizard is built: opening it fails, and the state
// the core reads answers for a wizard that does nothing.
#include "cli/tui/screens/setup.hpp"

namespace parlox::cli::tui {

std::expected<SetupOpened, std::string> setup_open(const ConfigPaths& /*paths*/) {
    return std::unexpected(std::string("the setup wizard is not built yet"));
}

SetupScreen setup_screen_new(SetupOpened opened) {
    SetupScreen wizard;
    wizard.editor = config_editor_new(std::move(opened.load.loaded));
    return wizard;
}

SetupOutcome setup_first_outcome(SetupScreen& /*wizard*/) { return {}; }

SetupOutcome setup_handle_key(SetupScreen& /*wizard*/, Key /*key*/, bool /*mode0*/) { return {}; }

// The stand-in keeps what it is given: a download that ended is gone, a
// written result marks the answers written on the reloaded documents.
SetupOutcome setup_take_result(SetupScreen& wizard, SetupResult result) {
    if (auto* download = std::get_if<SetupDownloadResult>(&result)) {
        if (download->message.ended && wizard.download && wizard.download->job == download->job) {
            wizard.download.reset();
        }
        return {};
    }
    auto& written = std::get<SetupWriteResult>(result).result;
    wizard.written = true;
    wizard.equals_file = true;
    if (written) config_replace_documents(wizard.editor, std::move(written->written.loaded));
    return {};
}

std::string setup_key_test_result(SetupScreen& wizard, const std::string& key, const KeyTestVerdict& verdict) {
    wizard.key_test_running = false;
    return key + ": " + verdict.text;
}

void setup_take_checks(SetupScreen& wizard, SystemCheckResults results) {
    wizard.checks = std::move(results);
    wizard.checks_received = true;
}

std::size_t setup_check_count(const SetupScreen& wizard) { return wizard.checks ? wizard.checks->rows.size() : 0; }

bool setup_sample_of(const SetupScreen& wizard, std::uint64_t job) {
    return wizard.sample_playing && wizard.sample_job == job;
}

void setup_sample_done(SetupScreen& wizard, std::expected<void, std::string> result) {
    wizard.sample_playing = false;
    wizard.sample_making = false;
    if (!result) wizard.sample_error = std::move(result.error());
}

KeyValues setup_answer_items(const SetupScreen& /*wizard*/) { return {}; }

bool setup_busy(const SetupScreen& wizard) {
    return wizard.download.has_value() || wizard.sample_making || (wizard.step == 12 && !wizard.checks_received) ||
           wizard.key_test_running;
}

bool setup_on_mic_step(const SetupScreen& wizard) { return wizard.step == 4; }

bool setup_picker_open(const SetupScreen& wizard) { return wizard.picker_open; }

bool setup_answers_written(const SetupScreen& wizard) {
    return wizard.equals_file && (wizard.written || (!wizard.has_answers && !wizard.pending_list));
}

bool setup_sample_playing(const SetupScreen& wizard) { return wizard.sample_playing; }

void setup_stop_sample(SetupScreen& wizard) { wizard.sample_playing = false; }

void setup_render(const App& /*app*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                  const DrawContext& /*context*/) {}

std::vector<std::vector<std::string>> uinput_fix_commands(std::string_view rule_file, std::string_view user) {
    const std::string rule(rule_file);
    return {
        {"sudo", "install", "-m", "0644", rule, "/etc/udev/rules.d/99-parlox.rules"},
        {"sudo", "udevadm", "control", "--reload-rules"},
        {"sudo", "udevadm", "trigger"},
        {"sudo", "usermod", "-aG", "input", std::string(user)},
    };
}

}  // namespace parlox::cli::tui
