// The setup wizard: thirteen steps from no configuration (or the one
// config.toml holds) to a working one. Its answers live in an embedded
// Config screen editor, each step showing only its own rows there; keys and
// job results come back as outcomes the App applies. Nothing is written
// before the review.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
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
#include "service/unit_check.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

struct App;

// A model download the wizard started: its job and its partial file.
struct DownloadEntry {
    std::uint64_t job = 0;
    std::filesystem::path partial;
    friend bool operator==(const DownloadEntry&, const DownloadEntry&) = default;
};

// The download the wizard runs: what to put back when it is cancelled, how
// far it is, and whether the wizard goes on once it is done.
struct RunningDownload : DownloadEntry {
    RunningDownload() = default;
    RunningDownload(DownloadEntry entry) : DownloadEntry(std::move(entry)) {}
    std::string name;
    FormItem kept_path;  // local-whisper.model_path before it; none: unset
    std::size_t kept_model = 2;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    bool go_on = false;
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
    service::UnitExecCheck unit;                 // what the installed unit starts
    friend bool operator==(const SystemCheckResults&, const SystemCheckResults&) = default;
};

// What the wizard's write of config.toml gave.
struct SetupWritten {
    BaseWritten written;
    std::vector<std::string> keys;  // the keys written
};

// The wizard's documents as it opened on config.toml: the file as it loaded
// (or the defaults when it does not parse) and the fresh answers.
struct SetupOpened {
    SetupLoad load;
    std::optional<LoadedConfig> fresh;  // none: the answers start from `load`
    std::filesystem::path config_path;
    bool nixos = false;  // the machine runs NixOS
};

// The steps, in their numbers; 1 to 12 is the forward order, 7 to 10 the
// optional steps.
namespace setup_step {
inline constexpr std::uint8_t Start = 0, Backend = 1, BackendDetails = 2, Language = 3, Microphone = 4, Extras = 5,
                              Typing = 6, Recording = 7, CommandMode = 8, ReadAloud = 9, Agent = 10, Review = 11,
                              Checks = 12;
}  // namespace setup_step
using SetupStep = std::uint8_t;

// config.toml as the wizard found it (or as its write left it).
struct ExistingConfig {
    std::string backend;
    ConfigDocument document;
};

// A system-check row and what space does on it.
struct CheckFix {
    enum class Kind : std::uint8_t { InstallUdevRule, RunSetupJob, AppendKeybinding } kind = Kind::RunSetupJob;
    SetupActionRequest action;
    std::vector<std::string> lines;  // AppendKeybinding
    std::filesystem::path file;
    friend bool operator==(const CheckFix&, const CheckFix&) = default;
};
struct CheckRow {
    std::string title;       // the short label: "uinput", "service", "keybinding", "GNOME ext."
    std::uint8_t state = 0;  // 0 done, 1 to do, 2 by hand
    std::optional<CheckFix> fix;
    bool runs_sudo = false;
    std::string text;  // what the check found and what space does
    friend bool operator==(const CheckRow&, const CheckRow&) = default;
};

struct SetupScreen {
    ConfigScreen editor;  // its document holds the answers
    std::optional<RunningDownload> download;
    bool key_test_running = false;
    std::optional<KeyTestVerdict> key_verdict;  // the last test's, on this step
    std::vector<SetupStep> visited;             // the way back, oldest first
    std::filesystem::path models_dir;
    std::filesystem::path config_path;
    std::optional<ExistingConfig> existing;
    std::optional<std::string> load_error;
    std::optional<Picker> picker;  // the whisper model list
    // The read-aloud sample: playing (with its job), stopped, played, failed.
    bool sample_playing = false;
    bool sample_stopped = false;
    bool sample_played = false;
    std::optional<std::uint64_t> sample_job;
    std::optional<std::string> sample_error;
    std::uint64_t sample_count = 0;
    EnvSnapshot environment;
    std::size_t cursor = 0;  // the choice rows, the check rows
    // The optional steps switched on, each with what its keys held before.
    std::map<SetupStep, KeyValues> saved_answers;
    std::uint64_t tick = 0;
    std::size_t model = 2;  // into the model catalogue
    std::optional<SystemCheckResults> checks;
    bool checks_received = false;
    std::size_t checks_cursor = 0;
    bool meter_running = false;
    bool system_fix_done = false;  // written by the App
    bool written = false;
    bool started = false;   // the answers are this run's configuration
    bool carried = false;   // Start fresh copied the keys already
    bool opted_in = false;  // the current optional step shows its rows
    bool udev_rule_installed = false;
    bool nixos = false;
    SetupStep step = setup_step::Start;
    // The review's first shown line; its largest useful value and its page,
    // written by every draw of the review.
    std::size_t review_scroll = 0;
    mutable std::size_t review_max_scroll = std::numeric_limits<std::size_t>::max();
    mutable std::size_t review_page = 10;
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
// `second`'s notice, highlight, dialog, download and meter replace the
// first's; effects are appended, flags OR-ed.
SetupOutcome merge_outcomes(SetupOutcome first, SetupOutcome second);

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

// Reads config.toml for the wizard and builds the fresh answers beside it;
// `nixos` asks once whether the machine runs NixOS.
std::expected<SetupOpened, std::string> setup_open(const ConfigPaths& paths,
                                                   const std::function<bool()>& nixos = is_nixos);
SetupScreen setup_screen_new(SetupOpened opened);
// Shows the first step's rows; what it asks for at once.
SetupOutcome setup_first_outcome(SetupScreen& wizard);
// `mode0`: the key came while nothing was typed or picked.
SetupOutcome setup_handle_key(SetupScreen& wizard, Key key, bool mode0);

SetupOutcome setup_take_result(SetupScreen& wizard, SetupResult result);
// A download's report; one of another download is ignored.
SetupOutcome setup_download_answer(SetupScreen& wizard, std::uint64_t job, const DownloadMessage& message);
// The notice text of a download's report; none for a stale job.
std::optional<std::string> setup_job_message(const SetupScreen& wizard, std::uint64_t job,
                                             const DownloadMessage& message);
// A finished key test of the wizard's, worded for the notice line; the
// verdict is kept for the step's test row.
std::string setup_key_test_result(SetupScreen& wizard, const std::string& key, const KeyTestVerdict& verdict);
Notice setup_key_test_notice(SetupScreen& wizard, const KeyTestVerdict& verdict);
// What the system checks' probe looks at: the folders of the wizard's
// environment, and the overlay's extension while the answers keep it on.
SystemCheckRequest setup_check_request(const SetupScreen& wizard);
// A new probe's record replaces the old one; the cursor stays on a row.
void setup_take_checks(SetupScreen& wizard, SystemCheckResults results);
// The rows of its system checks (the cursor's range).
std::size_t setup_check_count(const SetupScreen& wizard);
// `manual_daemon`: a parloxd answers on the socket (so one was started by
// hand when the service is not running).
std::vector<CheckRow> setup_system_checks(const SetupScreen& wizard, bool manual_daemon = false);
// The program a keybinding line names: the full path when it is made of
// plain path characters only (compositors hand the line to a shell), else
// "parlox".
std::string keybinding_program(const std::optional<std::filesystem::path>& parlox);
// Its read-aloud sample of job `job` is being heard.
bool setup_sample_of(const SetupScreen& wizard, std::uint64_t job);
// The sample ended, or failed with the error.
void setup_sample_done(SetupScreen& wizard, std::expected<void, std::string> result);

// The keys the wizard writes, each with its answer (none removes the key).
KeyValues setup_answer_items(const SetupScreen& wizard);
// The review's lines: each written key whose answer differs from config.toml.
struct ReviewChange {
    std::string label;
    std::string old_text;
    std::string new_text;
    friend bool operator==(const ReviewChange&, const ReviewChange&) = default;
};
// The items applied to a copy of `loaded`: one change per item whose value
// differs from the file's; none when they do not form a configuration.
std::optional<std::vector<ReviewChange>> setup_answer_changes(const KeyValues& items, const ConfigDocument& loaded);
// The items applied to a copy of `loaded`, all at once; none when they do
// not form a configuration.
std::optional<ConfigDocument> setup_answers_over(const KeyValues& items, const ConfigDocument& loaded);
// config.toml as the wizard's write leaves it: the file as the wizard found
// it (an empty one when there was none or it did not load) with the answers
// laid over it as the write lays them; none when they do not form a
// configuration.
std::optional<ConfigDocument> setup_written_document(const SetupScreen& wizard);

// What the core and the agent view read of the wizard.
bool setup_busy(const SetupScreen& wizard);  // something it started still runs
bool setup_on_mic_step(const SetupScreen& wizard);
bool setup_picker_open(const SetupScreen& wizard);
// Its answers are in config.toml, or there are none to lose.
bool setup_answers_written(const SetupScreen& wizard);
bool setup_sample_playing(const SetupScreen& wizard);
void setup_stop_sample(SetupScreen& wizard);

// The current step's title and help text.
struct StepHelp {
    std::string title;
    std::string text;
    friend bool operator==(const StepHelp&, const StepHelp&) = default;
};
StepHelp setup_step_help(const SetupScreen& wizard);
// The steps of this run: the forward order, with the start choice first
// when config.toml was there.
std::vector<SetupStep> setup_step_kinds(const SetupScreen& wizard);
// The keys the current step edits: 0 for the start, review and checks, the
// local model step and an optional step not switched on.
std::size_t setup_step_key_count(const SetupScreen& wizard);
// What t does on the current step.
std::string setup_test_hint(const SetupScreen& wizard);
// The listing of the models folder finished and holds the file.
bool model_file_downloaded(const SetupScreen& wizard, std::string_view file_name);
std::string key_test_verdict_text(const KeyTestVerdict& verdict);

// The Answers panel: a label and styled spans per row. `show_key`: the
// screen shows a kept key masked, the agent view only as set.
struct AnswerRow {
    std::string label;
    std::vector<StyledPiece> value;
    friend bool operator==(const AnswerRow&, const AnswerRow&) = default;
};
std::vector<AnswerRow> setup_answer_rows(const SetupScreen& wizard, std::string_view separator, bool show_key);
// The row's value as it is shown: a span after the first stands a space
// after the one before.
std::vector<StyledPiece> answer_value(const AnswerRow& row);
// The options of the whisper model picker, in catalogue order.
OptionList model_picker_rows(const SetupScreen& wizard);
// A running download's progress: 20 cells, the percentage and the sizes.
std::vector<StyledPiece> download_progress_spans(std::uint64_t bytes, std::optional<std::uint64_t> total,
                                                 const GlyphSet& glyphs);
// The detail text of the selected row, with the hotkey sentence on the
// optional steps.
std::string setup_row_detail(const SetupScreen& wizard);

// ---- Drawing ----

// The wizard's frame: the box, its lines, the footer and the pickers over it.
void draw_setup_screen(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
void setup_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
// The step's own lines (choices, model rows, the test and sample rows, the
// microphone, the review, the checks) for a content `width`.
std::vector<tuikit::Line> setup_render(const SetupScreen& wizard, const App& app, std::size_t width,
                                       const DrawContext& context);
// The key hints under the box, unless the editor has an input open.
std::vector<std::pair<std::string, std::string>> setup_footer_hints(const SetupScreen& wizard, const GlyphSet& glyphs);
// One label/value row drawn exactly as the editor's rows are, as spans.
struct RowLineContext {
    std::size_t width = 0;
    std::size_t label_width = 12;
    const DrawContext& context;
};
tuikit::Line row_line(const RowLineContext& context, std::string_view label, const StyledText& value, bool selected,
                      bool adjustable, bool marked);
// "1.6 GB", "142 MB", "75 kB".
std::string format_size(std::uint64_t bytes);

// The review's notes: the model not downloaded, the validation's warnings
// or error, and what happens to the file there.
std::vector<Notice> setup_review(const SetupScreen& wizard);

}  // namespace parlox::cli::tui
