// The setup wizard as the core sees it: its state, its keys and results as
// outcomes the App applies, its drawing, and the setup work its effects run.
// Until the wizard is built, opening it fails with "the setup wizard is not
// built yet"; the stand-in state keeps what the core reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/tui/dialog.hpp"
#include "cli/tui/effect.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/screens/config.hpp"
#include "cli/tui/screens/machine.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct App;

// A model download the wizard started: its job and its partial file.
struct DownloadEntry {
    std::uint64_t job = 0;
    std::filesystem::path partial;
    friend bool operator==(const DownloadEntry&, const DownloadEntry&) = default;
};

// What a download job reports: progress, or its end with the model's path
// (done), an error (failed), or neither (cancelled).
struct DownloadMessage {
    bool ended = false;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;
    std::optional<std::string> path;
};

// What the system checks found, probe by probe.
struct SystemCheckResults {
    std::vector<std::string> rows;
    service::InitSystem init = service::InitSystem::None;
    UinputAccess uinput;
    std::optional<std::filesystem::path> daemon;  // the parloxd for the service
    std::optional<std::filesystem::path> service_file;
    bool enabled = false;
    bool active = false;
    std::optional<std::filesystem::path> parloxd_on_path;
    std::optional<std::filesystem::path> parlox_on_path;
    window::Compositor compositor;
    std::optional<KeybindingStatus> keybinding;  // none without a compositor
    std::optional<bool> extension_installed;     // none: not looked at
    friend bool operator==(const SystemCheckResults&, const SystemCheckResults&) = default;
};

// What the wizard's write of config.toml gave.
struct SetupWritten {
    BaseWritten written;
    std::vector<std::string> keys;  // the keys written
};

// The wizard's documents as it opened on config.toml.
struct SetupOpened {
    SetupLoad load;
};

struct SetupScreen {
    ConfigScreen editor;        // the embedded form
    bool written = false;       // its answers are in config.toml
    bool equals_file = true;    // its document equals config.toml's
    bool has_answers = false;   // a step holds an answer
    bool pending_list = false;  // pending list entries
    std::uint8_t step = 0;      // the current step's kind, 0 to 12
    bool picker_open = false;   // its own picker
    std::optional<DownloadEntry> download;  // running
    bool meter_running = false;
    bool test_pending = false;     // its test has no result yet
    bool sample_playing = false;   // the read-aloud sample is heard
    bool sample_making = false;    // the sample is being synthesised
    bool key_test_running = false;
    bool checks_received = false;
    std::uint64_t tick = 0;
    std::uint64_t sample_tick = 0;
    bool system_fix_done = false;
    std::optional<std::uint64_t> sample_job;  // the sample being heard
    std::optional<std::string> sample_error;
    std::optional<SystemCheckResults> checks;
    std::size_t checks_cursor = 0;
};

namespace setup_meter {
struct Keep {};
struct Stop {};
struct Start {
    std::string device;
};
}  // namespace setup_meter
using SetupMeter = std::variant<setup_meter::Keep, setup_meter::Stop, setup_meter::Start>;

// What a key or a result did in the wizard, for the App to apply.
struct SetupOutcome {
    std::optional<Notice> notice;
    bool clear_notice = false;
    std::optional<std::string> highlight;
    std::optional<Dialog> dialog;
    std::optional<DownloadEntry> download;
    SetupMeter meter;
    std::vector<Effect> effects;
    bool close = false;
    bool finish = false;
};

// What reaches the wizard from its download job and from its write: the
// write's result, or why reading the file back failed.
struct SetupDownloadResult {
    std::uint64_t job = 0;
    DownloadMessage message;
};
struct SetupWriteResult {
    std::expected<SetupWritten, std::string> result;
};
using SetupResult = std::variant<SetupDownloadResult, SetupWriteResult>;

// Reads config.toml for the wizard.
std::expected<SetupOpened, std::string> setup_open(const ConfigPaths& paths);
SetupScreen setup_screen_new(SetupOpened opened);
SetupOutcome setup_first_outcome(SetupScreen& wizard);
// `mode0`: the key came while nothing was typed or picked.
SetupOutcome setup_handle_key(SetupScreen& wizard, Key key, bool mode0);

SetupOutcome setup_take_result(SetupScreen& wizard, SetupResult result);
// A finished key test of the wizard's, worded for the notice line.
std::string setup_key_test_result(SetupScreen& wizard, const std::string& key, const KeyTestVerdict& verdict);
void setup_take_checks(SetupScreen& wizard, SystemCheckResults results);
// The rows of its system checks (the cursor's range).
std::size_t setup_check_count(const SetupScreen& wizard);
// Its read-aloud sample of job `job` is being heard.
bool setup_sample_of(const SetupScreen& wizard, std::uint64_t job);
// The sample ended, or failed with the error.
void setup_sample_done(SetupScreen& wizard, std::expected<void, std::string> result);

// The keys the wizard would write, with their values (only its answers
// that differ from config.toml).
KeyValues setup_answer_items(const SetupScreen& wizard);

// What the core reads of the wizard.
bool setup_busy(const SetupScreen& wizard);  // something it started still runs
bool setup_on_mic_step(const SetupScreen& wizard);
bool setup_picker_open(const SetupScreen& wizard);
// Its answers are in config.toml, or there are none to lose.
bool setup_answers_written(const SetupScreen& wizard);
bool setup_sample_playing(const SetupScreen& wizard);
void setup_stop_sample(SetupScreen& wizard);

void setup_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

// The commands that give `user` access to /dev/uinput through sudo: the udev
// rule installed, udev reloaded and triggered, the user added to the input
// group. Each is a program and its arguments.
std::vector<std::vector<std::string>> uinput_fix_commands(std::string_view rule_file, std::string_view user);

}  // namespace parlox::cli::tui
