// The setup wizard on screen and its parts: the system checks' rows, the
// review's notes and changes, whole frames of every step against goldens,
// the footers, the picker's dimming, small terminals; the microphone body
// and its analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "build_paths.hpp"
#include "app_fixture.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/mic/analysis.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "draw_context.hpp"
#include "screen_text.hpp"
#include "unitext/width.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
namespace st = setup_step;
using testing::AppTest;
using testing::screen_lines;
using tuikit::Buffer;
using tuikit::Rect;
using CKind = window::Compositor::Kind;
using service::UnitExecCheck;
using XKind = UnitExecCheck::Kind;

// Joins the spans of one line and drops the spaces at its end, so expected strings need no padding
// up to the frame's width. Leading spaces stay, which lets the tests below check in which column a
// label or value starts.
std::string text_of(const tuikit::Line& line) {
    std::string text;
    for (const tuikit::Span& span : line.spans) text += span.content;
    return testing::trimmed(text);
}

std::vector<std::string> texts(const std::vector<tuikit::Line>& lines) {
    std::vector<std::string> out;
    for (const tuikit::Line& line : lines) out.push_back(text_of(line));
    return out;
}

// Looks for the needle within a single line. Text that wraps onto a second row is not found, so a
// needle has to fit on one row at the width the frame was drawn with.
bool has(const std::vector<std::string>& lines, std::string_view needle) {
    for (const std::string& line : lines) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Builds an App with the wizard open on files under the test's own folder and draws it into a
// buffer in memory, so no terminal takes part. Tests set wizard fields by hand or send keys
// through setup_handle_key, then draw again; the buffer is new for every draw, so nothing is left
// over from an earlier frame.
class SetupDrawTest : public AppTest {
protected:
    // The wizard open on config.toml (none when `text` is none).
    App with_wizard(std::optional<std::string> text = std::nullopt) {
        // Written before anything is loaded, because the Config editor and the wizard each read
        // config.toml for themselves further down.
        if (text) write_config(*text);
        auto loaded = load_config_document(paths);
        // A document that does not load gives the editor an empty LoadedConfig, so a test can pass
        // broken TOML and still get an App; what the wizard makes of such a file comes from
        // setup_open.
        App app(true, config_editor_new(loaded ? std::move(*loaded) : LoadedConfig{}), tui(), snapshot,
                service::InitSystem::Systemd);
        auto opened = setup_open(paths);
        // EXPECT and not ASSERT: a fatal assertion returns void, which does not compile in a
        // function that returns an App.
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        (void)show_setup(app, std::move(*opened));
        // The wizard and the editor inside it each hold an environment, so both are set to the
        // fixture's snapshot; with one left out, the two could resolve different folders. The
        // models folder is moved below the test's folder too, so a model on the developer's disk
        // cannot change a frame.
        app.setup->environment = snapshot;
        app.setup->editor.environment = snapshot;
        app.setup->models_dir = dir / "models";
        return app;
    }
    // Gives the frame as text with trailing spaces removed. 100x34 is the size the golden frames
    // are drawn at, so changing the defaults changes the goldens as well.
    static std::vector<std::string> draw(const App& app, std::uint16_t w = 100, std::uint16_t h = 34) {
        Buffer buffer(Rect{0, 0, w, h});
        draw_app(app, buffer, unicode_context());
        return screen_lines(buffer);
    }
    // For checks on style: the cells keep their modifiers, which the text from draw loses.
    static Buffer draw_buffer(const App& app, std::uint16_t w = 100, std::uint16_t h = 34) {
        Buffer buffer(Rect{0, 0, w, h});
        draw_app(app, buffer, unicode_context());
        return buffer;
    }
    // The baseline the check tests start from: Sway under systemd, uinput writable, the service
    // not installed and the keybinding missing. The extension field is left unset, so this machine
    // gives three rows, uinput, service and keybinding, in that order. A change here moves the
    // expectations of every test that lists only its differences from it.
    SystemCheckResults machine() const {
        SystemCheckResults c;
        c.init = service::InitSystem::Systemd;
        c.uinput = UinputAccess{UinputAccess::Kind::Writable, {}};
        c.unit = UnitExecCheck{XKind::NotInstalled, {}, {}};
        c.service_file = dir / ".config/systemd/user/parlox.service";
        c.daemon = dir / ".local/bin/parloxd";
        c.parloxd_on_path = c.daemon;
        c.parlox_on_path = fs::path("/usr/bin/parlox");
        c.compositor = window::Compositor{CKind::Sway, {}};
        c.keybinding = KeybindingStatus{KeybindingStatus::Kind::Missing, dir / ".config/sway/config"};
        return c;
    }
};

// ---- System checks ----

TEST_F(SetupDrawTest, EveryCheckRowSaysWhatItFoundAndWhatSpaceDoes) {
    // Shared by two cases. On NixOS a denied and a failed open of uinput both get this advice with
    // state 1 and no fix, while elsewhere a denied open offers the udev rule and a failed one
    // shows its own error with state 2.
    const std::string nixos =
        "In your NixOS configuration, set hardware.uinput.enable = true; and users.users.<name>.extraGroups = "
        "[ \"uinput\" ]; (replace <name> with your user). Run sudo nixos-rebuild switch, then log out and back in.";
    // One row's expectation. `change` edits the probe's results, the wizard's flags or both, and
    // `label` picks the row to look at. In the table every row with a fix has state 1; states 0
    // and 2 come without one, 0 where nothing is left to do and 2 where setup has nothing to run.
    struct Case {
        const char* name;
        std::function<void(SystemCheckResults&, SetupScreen&)> change;
        bool manual_daemon;
        std::string label;
        std::string text;
        std::uint8_t state;
        std::optional<CheckFix::Kind> fix;
        // Compared only when the fix is RunSetupJob, so the other cases leave it at 0. In the
        // table 0 installs the service, 1 starts it, 2 repoints it and 4 installs the extension.
        std::uint8_t job = 0;
    };
    using F = CheckFix::Kind;
    // Replaces the whole uinput answer, so no error text from another state stays behind.
    const auto denied = [](SystemCheckResults& c) { c.uinput = {UinputAccess::Kind::PermissionDenied, {}}; };
    const auto failed = [](SystemCheckResults& c) {
        c.uinput = {UinputAccess::Kind::Failed, "cannot open /dev/uinput: No such file or directory"};
    };
    // Each case states just its difference from machine(). An empty lambda therefore means the
    // baseline itself shows that row, as with "not installed" and "Sway unbound", and a closing {}
    // means no fix is expected.
    const std::vector<Case> cases = {
        {"writable", [](auto&, auto&) {}, false, "uinput", "/dev/uinput can be written: parlox can type", 0, {}},
        {"denied", [&](auto& c, auto&) { denied(c); }, false, "uinput",
         "permission denied: space installs the udev rule and joins the input group (sudo asks for your password)", 1,
         F::InstallUdevRule},
        {"denied on NixOS", [&](auto& c, auto& w) { denied(c); w.nixos = true; }, false, "uinput", nixos, 1, {}},
        {"denied after the rule", [&](auto& c, auto& w) { denied(c); w.udev_rule_installed = true; }, false, "uinput",
         "the rule is in: log out and back in for the input group", 1, {}},
        {"failed", [&](auto& c, auto&) { failed(c); }, false, "uinput",
         "cannot open /dev/uinput: No such file or directory", 2, {}},
        {"failed on NixOS", [&](auto& c, auto& w) { failed(c); w.nixos = true; }, false, "uinput", nixos, 1, {}},
        {"no init system", [](auto& c, auto&) { c.init = service::InitSystem::None; }, false, "service",
         "neither systemd nor OpenRC: start parloxd & from your session", 2, {}},
        {"not installed", [](auto&, auto&) {}, false, "service",
         "not installed: space installs the systemd service and starts it", 1, F::RunSetupJob, 0},
        {"not installed, OpenRC", [](auto& c, auto&) { c.init = service::InitSystem::OpenRc; }, false, "service",
         "not installed: space installs the OpenRC service and starts it", 1, F::RunSetupJob, 0},
        {"runs another", [&](auto& c, auto&) { c.unit = {XKind::RunsOther, "/opt/old/parloxd", (dir / "bin/parloxd").string()}; },
         false, "service", "runs /opt/old/parloxd, not ~/bin/parloxd: space repoints it", 1, F::RunSetupJob, 2},
        {"running", [](auto& c, auto&) { c.unit.kind = XKind::Fine; c.active = true; }, false, "service",
         "running ~/.local/bin/parloxd", 0, {}},
        {"unreadable and running", [](auto& c, auto&) { c.unit.kind = XKind::CannotTell; c.active = true; }, false,
         "service", "running; setup cannot read what its unit runs, so it leaves the unit as it is", 0, {}},
        {"enabled, stopped", [](auto& c, auto&) { c.unit.kind = XKind::Fine; c.enabled = true; }, false, "service",
         "installed, not running: space starts it", 1, F::RunSetupJob, 1},
        {"unreadable, not enabled, a manual daemon",
         [](auto& c, auto&) { c.unit.kind = XKind::CannotTell; }, true, "service",
         "installed, not enabled: space enables and starts it (its ExecStart is left as it is); a parloxd started by "
         "hand runs now, so stop it first (pkill parloxd)",
         1, F::RunSetupJob, 1},
        {"Sway unbound", [](auto&, auto&) {}, false, "keybinding",
         "~/.config/sway/config binds no parlox toggle: space adds Mod+W", 1, F::AppendKeybinding},
        {"Hyprland unbound", [&](auto& c, auto&) {
             // Compositor and keybinding change together, as a Hyprland session goes with
             // Hyprland's own file; changing one alone would describe a machine that mixes the
             // two.
             c.compositor = {CKind::Hyprland, {}};
             c.keybinding = KeybindingStatus{KeybindingStatus::Kind::Missing, dir / ".config/hypr/hyprland.conf"};
         }, false, "keybinding", "~/.config/hypr/hyprland.conf binds no parlox toggle: space adds Super+W", 1,
         F::AppendKeybinding},
        {"bound", [](auto& c, auto&) { c.keybinding->kind = KeybindingStatus::Kind::Present; }, false, "keybinding",
         "~/.config/sway/config binds parlox toggle", 0, {}},
        {"no file", [](auto& c, auto&) { c.keybinding->kind = KeybindingStatus::Kind::NoFile; }, false, "keybinding",
         "no ~/.config/sway/config: add bindsym $mod+w exec parlox toggle", 2, {}},
        {"GNOME", [](auto& c, auto&) {
             // GNOME gets a default status that names no file, and the next case clears the status
             // altogether. Both still have to produce a keybinding row, one that tells the user to
             // bind the key themselves.
             c.compositor = {CKind::Gnome, {}};
             c.keybinding = KeybindingStatus{};
         }, false, "keybinding", "bind parlox toggle in GNOME's keyboard shortcuts", 2, {}},
        {"no compositor", [](auto& c, auto&) { c.compositor = {}; c.keybinding.reset(); }, false, "keybinding",
         "no compositor found: bind parlox toggle in yours", 2, {}},
        {"extension missing", [](auto& c, auto&) { c.extension_installed = false; }, false, "GNOME ext.",
         "GNOME draws the overlay with an extension: space installs it", 1, F::RunSetupJob, 4},
        {"extension there", [](auto& c, auto&) { c.extension_installed = true; }, false, "GNOME ext.",
         "the overlay's GNOME Shell extension is installed", 0, {}},
    };
    // The wizard and the results are made anew for each case, so a flag such as nixos or
    // udev_rule_installed cannot leak into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupScreen w = wizard();
        w.environment = snapshot;
        SystemCheckResults results = machine();
        c.change(results, w);
        // Assigned after `change` has run, since `change` edits the local results and not the ones
        // held by the wizard.
        w.checks = results;
        const std::vector<CheckRow> rows = setup_system_checks(w, c.manual_daemon);
        // Found by title and not by index, because the GNOME ext. row is there only when the probe
        // has an answer about the extension.
        const CheckRow* row = nullptr;
        for (const CheckRow& r : rows) {
            if (r.title == c.label) row = &r;
        }
        // Fatal, as the row is dereferenced next. It ends the whole test, so later cases do not
        // run; the trace above names the case that stopped it.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text, c.text);
        EXPECT_EQ(row->state, c.state);
        ASSERT_EQ(row->fix.has_value(), c.fix.has_value());
        // With no fix on either side there is nothing more to compare, and reading its kind would
        // dereference an empty optional.
        if (!c.fix) continue;
        EXPECT_EQ(row->fix->kind, *c.fix);
        // Installing the udev rule is the one fix expected to call sudo; a service or extension
        // job that set this flag would fail here.
        EXPECT_EQ(row->runs_sudo, *c.fix == F::InstallUdevRule);
        if (*c.fix == F::RunSetupJob) {
            EXPECT_EQ(row->fix->action.kind, c.job);
        }
    }
}

// The program is written into a compositor's config as part of a command line, so a full path is
// used only when its characters are plain. A space or a $( in the path falls back to the bare
// name, as does finding no program at all.
TEST_F(SetupDrawTest, TheKeybindingNamesAPlainFullPathOnly) {
    SetupScreen w = wizard();
    w.environment = snapshot;
    SystemCheckResults c = machine();
    w.checks = c;
    // Index 2 is the keybinding row: machine() leaves the extension unset, so the rows are uinput,
    // service, keybinding.
    const CheckRow row = setup_system_checks(w)[2];
    ASSERT_TRUE(row.fix);
    // The path is the one machine() puts in parlox_on_path, and it is plain enough to be written
    // in full.
    EXPECT_EQ(row.fix->lines, std::vector<std::string>{"bindsym $mod+w exec /usr/bin/parlox toggle"});
    EXPECT_EQ(row.fix->file, dir / ".config/sway/config");
    EXPECT_EQ(keybinding_program(fs::path("/home/a b/bin/parlox")), "parlox");
    EXPECT_EQ(keybinding_program(fs::path("/opt/$(reboot)/parlox")), "parlox");
    // Digits, dots, dashes, underscores and plus signs count as plain, so this path is kept whole.
    EXPECT_EQ(keybinding_program(fs::path("/opt/p-1.2_x+y/parlox")), "/opt/p-1.2_x+y/parlox");
    EXPECT_EQ(keybinding_program(std::nullopt), "parlox");
    // Space asks first, showing the line and the file.
    w.step = st::Checks;
    // Puts the cursor on the same keybinding row, since space acts on the row under the cursor.
    w.checks_cursor = 2;
    const SetupOutcome out = setup_handle_key(w, key::Space, true);
    // The key hands back a dialog for the caller to show. It carries the same line and file as the
    // row's fix, so what the user confirms is what the fix holds.
    ASSERT_TRUE(out.dialog);
    EXPECT_EQ(*out.dialog, Dialog(dialog::AppendToFile{"bindsym $mod+w exec /usr/bin/parlox toggle",
                                                       (dir / ".config/sway/config").string()}));
}

// The number of rows depends on the probe's answers, so setup_take_checks has to pull back a
// cursor that would point past the end.
TEST_F(SetupDrawTest, ANewProbeKeepsTheCursorOnARow) {
    SetupScreen w = wizard();
    w.checks_cursor = 3;
    SystemCheckResults c = machine();
    c.extension_installed = true;
    setup_take_checks(w, c);
    EXPECT_EQ(w.checks_cursor, 3u);  // four rows
    // Without an answer about the extension the fourth row goes away, leaving indexes 0 to 2, so a
    // cursor at 3 is moved to 2.
    c.extension_installed.reset();
    setup_take_checks(w, c);
    EXPECT_EQ(w.checks_cursor, 2u);
    // A wizard that has no results yet lists no rows, rather than rows with made-up states.
    EXPECT_TRUE(setup_system_checks(SetupScreen{}).empty());

    // The probe looks under the wizard's folders, and at the extension only
    // while the answers keep the overlay on.
    w.environment = snapshot;
    // The environment is the same for both requests; only general.overlay differs, so it alone
    // decides whether the extension is asked about.
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.overlay", tomldoc::Value(false)));
    SystemCheckRequest request = setup_check_request(w);
    EXPECT_EQ(request.config_dir, dir / ".config");
    EXPECT_EQ(request.data_dir, dir / ".local/share");
    EXPECT_FALSE(request.extension);
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.overlay", tomldoc::Value(true)));
    EXPECT_TRUE(setup_check_request(w).extension);
}

// ---- The review ----

TEST_F(SetupDrawTest, TheReviewNotesWarnAndSayWhatHappensToTheFile) {
    // No config.toml: the validation's warning, no backup note.
    App none = with_wizard();
    std::vector<Notice> notes = setup_review(*none.setup);
    ASSERT_FALSE(notes.empty());
    // With no file on disk there is nothing to keep, so a note that names the backup would be
    // false.
    for (const Notice& n : notes) EXPECT_EQ(n.text.find("config.toml.bak"), std::string::npos) << n.text;
    EXPECT_EQ(notes.front().kind, Role::Warning);
    EXPECT_EQ(notes.front().text.find('\n'), std::string::npos);

    // The local model not on disk comes first.
    auto set = [](SetupScreen& w, std::string_view key, tomldoc::Value value) {
        // ASSERT_TRUE works here because the lambda returns void. A failure leaves the lambda
        // only, not the test around it.
        ASSERT_TRUE(toml_set_path(w.editor.document, key, std::move(value)));
    };
    set(*none.setup, "general.backend", tomldoc::Value("local-whisper"));
    notes = setup_review(*none.setup);
    EXPECT_EQ(notes.front(),
              warning_notice("ggml-base.en.bin is not downloaded, and the daemon cannot start without it: backspace "
                             "back to the model step, where enter downloads it"));

    // An answer that does not validate: its first line only.
    set(*none.setup, "general.backend", tomldoc::Value("groq"));
    set(*none.setup, "general.backend", tomldoc::Value("no-such-backend"));
    notes = setup_review(*none.setup);
    // Records that the refusal was seen; without it the loop would pass when no note starts with
    // those words.
    bool refused = false;
    for (const Notice& n : notes) {
        if (n.text.starts_with("not written yet: ")) {
            refused = true;
            EXPECT_EQ(n.kind, Role::Error);
            EXPECT_EQ(n.text.find('\n'), std::string::npos);
        }
    }
    EXPECT_TRUE(refused);

    App there = with_wizard("[general]\nbackend = \"deepgram\"\n");
    // The note on the kept file comes last, after whatever the validation has to say, so back()
    // finds it however many notes precede it.
    EXPECT_EQ(setup_review(*there.setup).back(),
              info_notice("the file is kept as ~/config.toml.bak first; only the keys above change, and the rest of "
                          "it, comments too, stays as it is"));
    // The section header lacks its closing bracket, so the file does not parse. The wizard opens
    // all the same, and the last note says the file is written anew instead of edited in place.
    App bad = with_wizard("[general\nbackend = 1\n");
    EXPECT_EQ(setup_review(*bad.setup).back(),
              warning_notice("the file there does not load: it is kept as ~/config.toml.bak and written anew from "
                             "these answers"));
}

TEST_F(SetupDrawTest, ChangesWrapUnderTheValueColumnAndTheKeyColumnTakesAtMostHalf) {
    App app = with_wizard("[general]\nbackend = \"groq\"\nlanguage = \"de\"\n");
    SetupScreen& w = *app.setup;
    (void)setup_handle_key(w, key::Enter, true);  // Start fresh
    // One key that had a value and one that had none, to get both forms of a change: "de → fr" and
    // "not set → ...".
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.language", tomldoc::Value("fr")));
    ASSERT_TRUE(toml_set_path(w.editor.document, "recording.user_name",
                              tomldoc::Value("a rather long name that will not fit on one line of the box")));
    w.saved_answers[st::Recording] = {};
    w.step = st::Review;
    const std::vector<std::string> lines = texts(setup_render(w, app, 40, unicode_context()));
    // Starts at the line count, meaning not found, which the assertion below turns into a failure
    // before the index is used.
    std::size_t at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "  What changes in config.toml:") at = i;
    }
    ASSERT_LT(at, lines.size()) << ::testing::PrintToString(lines);
    // 40 columns: the key column is 20 wide, the value wraps at 18.
    bool language = false;
    // The sums at 40 columns: an indent of 2, a label of 18 with a gap of 2 (the key column of
    // 20), then 18 for the value. "[general] language" is exactly 18 wide and stays whole;
    // "[recording] user_name" would be 21, so it is cut to "[recording] user_…", again 18.
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("  [general] language")) {
            language = true;
            EXPECT_EQ(lines[i], "  [general] language  de → fr") << "cut to fit, at least two spaces";
        }
        if (lines[i].starts_with("  [recording] user_…  not set → a rather")) {
            // The long value goes on under the value column, never under the label.
            ASSERT_LT(i + 1, lines.size());
            // The first line of the value, "not set → a rather", fills its 18 columns exactly.
            // "long name that" takes 14, and adding " will" would make 19, so the wrap falls
            // there. The 22 spaces are the indent plus the key column.
            EXPECT_EQ(lines[i + 1], std::string(22, ' ') + "long name that");
        }
    }
    EXPECT_TRUE(language) << ::testing::PrintToString(lines);
}

// ---- Frames ----

// Every frame of the run, one after another, against one golden file.
void expect_frames(const std::string& name, const std::string& rendered) {
    const fs::path path = fs::path(PARLOX_TUI_TEST_DATA) / "setup" / (name + ".txt");
    std::stringstream golden;
    // A golden that does not exist reads as an empty string: it shows up as a difference in a
    // normal run and is created in an updating one.
    golden << std::ifstream(path).rdbuf();
    // Tests just that the variable exists, so even a value of 0 turns updating on. A golden that
    // already matches is not written again.
    if (rendered != golden.str() && std::getenv("PARLOX_UPDATE_GOLDENS")) {
        std::ofstream(path) << rendered;
        return;
    }
    EXPECT_EQ(rendered, golden.str()) << "set PARLOX_UPDATE_GOLDENS=1 to rewrite " << path;
}

// Ends every line with a newline, the last one too, so the header of the next frame starts on a
// line of its own.
std::string frame_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Walks the wizard once and gathers all frames in one string, so a single golden shows every step.
// State carries over from one step to the next, which makes the order of the calls part of what
// the golden records.
TEST_F(SetupDrawTest, EveryStepAtAHundredByThirtyFour) {
    App app = with_wizard("[general]\nbackend = \"groq\"\n");
    SetupScreen& w = *app.setup;
    std::string all = "== start\n" + frame_text(draw(app));
    w.cursor = 0;
    (void)setup_handle_key(w, key::Enter, true);  // Start fresh
    // Steps are counted as plain numbers, and the number is printed in the frame's header. Adding
    // a step in the middle therefore renumbers the headers after it and changes the golden.
    for (SetupStep step = st::Backend; step <= st::Checks; ++step) {
        (void)setup_wizard::goto_step(w, step);
        // Clears a notice left by an earlier key, so each frame shows the step by itself.
        app.notice.reset();
        all += "== step " + std::to_string(step) + "\n" + frame_text(draw(app));
        w.editor.input.reset();  // the key step opens its key row for typing
        // An optional step is drawn twice: first as it asks whether to set it up, then after enter
        // on its first choice, with its own rows open.
        if (setup_wizard::is_optional(step)) {
            w.cursor = 0;
            (void)setup_handle_key(w, key::Enter, true);
            app.notice.reset();
            all += "== step " + std::to_string(step) + " set up\n" + frame_text(draw(app));
        }
    }
    // The loop ended on the checks step, drawn there before any answer had come. The same step is
    // now drawn with fixed results, so the golden does not depend on the machine the test runs on.
    SystemCheckResults c = machine();
    setup_take_checks(w, c);
    all += "== checks answered\n" + frame_text(draw(app));
    expect_frames("steps", all);
}

// The start shows a mark instead of a step number and no backspace, as there is no step before it.
// Later steps show their place among twelve and the way back.
TEST_F(SetupDrawTest, HeaderAndFooterOnTheStartAndOtherSteps) {
    App app = with_wizard("[general]\nbackend = \"groq\"\n");
    SetupScreen& w = *app.setup;
    std::vector<std::string> lines = draw(app);
    EXPECT_TRUE(has(lines, "setup · ○"));
    EXPECT_TRUE(has(lines, "j/k move · enter choose · esc leave"));
    EXPECT_FALSE(has(lines, "backspace"));
    (void)setup_handle_key(w, key::Enter, true);
    (void)setup_wizard::goto_step(w, st::Microphone);
    lines = draw(app);
    EXPECT_TRUE(has(lines, "setup 4/12"));
    EXPECT_TRUE(has(lines, "backspace back · esc leave"));
}

TEST_F(SetupDrawTest, RowsTellWhatTheirValueMeansAndHowTheyAreEdited) {
    App app = with_wizard();
    SetupScreen& w = *app.setup;
    // The back end's row: its help and, as on the Config screen, the chosen one's words.
    EXPECT_TRUE(setup_row_detail(w).ends_with(" groq: Whisper on Groq, sent when you stop.")) << setup_row_detail(w);
    // Ties a row to the footer it should bring up: a choice offers h/l and space pick, a text
    // offers typing and a switch offers a toggle.
    struct Case {
        SetupStep step;
        std::string key;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {st::Backend, "general.backend", "h/l change · space pick · enter next"},
        {st::BackendDetails, "groq.api_key", "space type · enter next"},
        {st::Recording, "recording.user_name", "space type · enter next"},
        {st::Extras, "general.audio_feedback", "space toggle · enter next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        (void)setup_wizard::goto_step(w, c.step);
        // An optional step has to be set up before its rows can be looked for, so enter takes its
        // first choice.
        if (setup_wizard::is_optional(c.step)) {
            w.cursor = 0;
            (void)setup_handle_key(w, key::Enter, true);
        }
        // A row that is open for typing would take over the keys and the footer, so it is closed
        // before the hint is checked.
        w.editor.input.reset();
        const auto rows = config_screen::current_rows(w.editor);
        // Looks the row up by key, so moving rows around within a step does not break the case.
        const auto at = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.key == c.key; });
        ASSERT_NE(at, rows.end());
        // The cursor belongs to the innermost open level of the editor, the one whose rows were
        // just searched.
        w.editor.levels.back().cursor = static_cast<std::size_t>(at - rows.begin());
        EXPECT_TRUE(has(draw(app), c.hint)) << frame_text(draw(app));
    }
}

// The same step needs different footers as its state changes: a model to download, a model on
// disk, a download under way and a sample being spoken.
TEST_F(SetupDrawTest, DownloadsAndSamplesTakeTheFooter) {
    App app = with_wizard();
    SetupScreen& w = *app.setup;
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.backend", tomldoc::Value("local-whisper")));
    (void)setup_wizard::goto_step(w, st::BackendDetails);
    std::vector<std::string> lines = draw(app);
    EXPECT_TRUE(has(lines, "h/l change · space pick · enter download and go on · t test · backspace back"));
    EXPECT_TRUE(has(lines, "not downloaded"));
    // The model on disk: enter goes on.
    w.editor.model_files = {ModelFile{(dir / "models/ggml-base.en.bin").string(), 147964211}};
    w.editor.model_files_state = SourceState::Loaded;
    lines = draw(app);
    EXPECT_TRUE(has(lines, "h/l change · space pick · enter next · t test"));
    EXPECT_TRUE(has(lines, "~/models/ggml-base.en.bin · downloaded"));

    RunningDownload running;
    running.name = "base.en";
    // 50 of 100 million bytes, which gives the 50% looked for below.
    running.bytes = 50'000'000;
    running.total = 100'000'000;
    w.download = running;
    lines = draw(app);
    EXPECT_TRUE(has(lines, "esc cancel the download"));
    // While the download runs, esc cancels it, and the way back is not offered.
    EXPECT_FALSE(has(lines, "backspace"));
    EXPECT_TRUE(has(lines, "download    "));
    EXPECT_TRUE(has(lines, " 50%"));
    // Cleared so that the frames after this one are drawn without the download.
    w.download.reset();

    (void)setup_wizard::goto_step(w, st::ReadAloud);
    w.cursor = 0;
    (void)setup_handle_key(w, key::Enter, true);
    lines = draw(app);
    EXPECT_TRUE(has(lines, "t says \"This is how parlox reads your text aloud.\""));
    // While a sample is spoken any key stops it, so the footer must not promise that esc leaves
    // the wizard.
    w.sample_playing = true;
    lines = draw(app);
    EXPECT_TRUE(has(lines, "any key stop"));
    EXPECT_FALSE(has(lines, "esc leave"));
    EXPECT_TRUE(has(lines, "speaking: any key stops it"));
}

TEST_F(SetupDrawTest, ThePickerDimsTheWholeBox) {
    App app = with_wizard();
    SetupScreen& w = *app.setup;
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.backend", tomldoc::Value("local-whisper")));
    (void)setup_wizard::goto_step(w, st::BackendDetails);
    (void)setup_handle_key(w, key::Space, true);
    // Fatal, because without an open picker the checks on the dimmed frame behind it would mean
    // nothing.
    ASSERT_TRUE(w.picker);
    // The buffer is kept beside its text: the text finds the corner, the cell tells its style.
    const Buffer buffer = draw_buffer(app);
    const std::vector<std::string> lines = screen_lines(buffer);
    EXPECT_TRUE(has(lines, "type to filter · enter pick · esc cancel · ↑/↓ move"));
    EXPECT_TRUE(has(lines, "whisper model")) << ::testing::PrintToString(lines);
    // The box's top-left corner (row of the frame's border) is dimmed.
    std::size_t top = 0;
    while (top < lines.size() && lines[top].find("╭") == std::string::npos) ++top;
    ASSERT_LT(top, lines.size());
    const std::size_t left = lines[top].find("╭");
    // find gives an offset in bytes, while a cell is addressed by column. A character such as ●
    // takes three bytes but one column, so the width of the text before the corner is measured
    // instead of using the offset.
    const tuikit::Cell& corner = buffer.at(static_cast<std::uint16_t>(unitext::display_width(lines[top].substr(0, left))),
                                           static_cast<std::uint16_t>(top));
    // The masked value is cast to a number, as the modifier type does not compare with 0 by
    // itself.
    EXPECT_NE(static_cast<unsigned>(corner.modifiers & tuikit::Modifier::Dim), 0u);
}

TEST_F(SetupDrawTest, ChecksLookFirstThenListRowsWithTheirHelp) {
    App app = with_wizard();
    SetupScreen& w = *app.setup;
    (void)setup_wizard::goto_step(w, st::Checks);
    std::vector<std::string> lines = draw(app);
    EXPECT_TRUE(has(lines, "looking..."));
    // Hands in fixed results in place of a real probe; their arrival is what replaces the
    // "looking..." line with rows.
    setup_take_checks(w, machine());
    lines = draw(app);
    EXPECT_FALSE(has(lines, "looking..."));
    // The bar marks the row under the cursor, here the first; the service row below starts with
    // spaces in its place.
    EXPECT_TRUE(has(lines, "▌ ● uinput      /dev/uinput can be written: parlox can type"));
    EXPECT_TRUE(has(lines, "  ○ service     not installed: space installs the systemd service and starts it"));
    EXPECT_TRUE(has(lines, "j/k move · space do it · enter finish · s skip · backspace back · esc leave"));
}

TEST_F(SetupDrawTest, SmallTerminals) {
    App app = with_wizard();
    // One column short with rows to spare, then one row short with columns to spare, so each limit
    // is shown to count alone.
    EXPECT_TRUE(has(draw(app, 59, 30), "parlox needs 60x18, this terminal is 59x30"));
    EXPECT_TRUE(has(draw(app, 80, 17), "parlox needs 60x18, this terminal is 80x17"));
    // The review on a short terminal: it scrolls, so its notice stays in view.
    SetupScreen& w = *app.setup;
    (void)setup_wizard::goto_step(w, st::Review);
    app.notice = warning_notice("a notice that fits on any terminal");
    EXPECT_TRUE(has(draw(app, 100, 60), "a notice that fits"));
    // 60x18 is the smallest size that still draws the wizard, so this is the tightest fit the
    // review has to manage.
    const std::vector<std::string> small = draw(app, 60, 18);
    EXPECT_TRUE(has(small, "a notice that fits")) << ::testing::PrintToString(small);
    EXPECT_TRUE(has(small, "Review"));
    EXPECT_TRUE(has(small, "enter write"));
    // Tells the user that part of the review lies outside the view.
    EXPECT_TRUE(has(small, "more"));
}

TEST_F(SetupDrawTest, TheReviewScrollsWithTheKeysOfTheLongViews) {
    App app = with_wizard();
    SetupScreen& w = *app.setup;
    (void)setup_wizard::goto_step(w, st::Review);
    app.notice = warning_notice("a notice");
    const std::vector<std::string> top = draw(app, 80, 24);
    // Read after the first draw, since how far the review can scroll depends on the size of the
    // frame it is drawn in.
    ASSERT_GT(w.review_max_scroll, 0u) << ::testing::PrintToString(top);
    EXPECT_EQ(w.review_scroll, 0u);
    for (const Key k : {key::Down, key::HalfPageDown, key::PageDown, key::Last}) {
        const std::size_t before = w.review_scroll;
        handle_key(app, k);
        // A key must move the view unless the end is already reached. With a limit of 3, say, Down
        // goes to 1 and half a page may get to 3, after which the larger steps have nowhere to go
        // and just the upper bound is checked.
        if (before < w.review_max_scroll) {
            EXPECT_GT(w.review_scroll, before) << k.code;
        }
        EXPECT_LE(w.review_scroll, w.review_max_scroll);
    }
    EXPECT_EQ(w.review_scroll, w.review_max_scroll);
    const std::vector<std::string> bottom = draw(app, 80, 24);
    EXPECT_NE(top, bottom);
    EXPECT_TRUE(has(bottom, "a notice"));
    // The same keys in the other direction, ending on First, so the view has to be at 0 whatever
    // the earlier ones did.
    for (const Key k : {key::Up, key::HalfPageUp, key::PageUp, key::First}) handle_key(app, k);
    EXPECT_EQ(w.review_scroll, 0u);
    // A step left and entered again starts at the top.
    handle_key(app, key::Last);
    (void)setup_wizard::go_back(w);
    (void)setup_wizard::goto_step(w, st::Review);
    EXPECT_EQ(w.review_scroll, 0u);
}

// ---- The microphone ----

TEST(MicBody, FormatLevelGateQualityAndVerdict) {
    // One MicScreen is filled field by field in the order a session would fill it: format, level,
    // peak, analysis, verdict, error. Later checks build on the fields set earlier, so moving a
    // block changes what the next one sees.
    const DrawContext u = unicode_context();
    MicScreen m;
    EXPECT_EQ(texts(mic_body_lines(&m, 60, u)), (std::vector<std::string>{"  format  looking...", "",
                                                                          "  level   opening the microphone..."}));
    m.format = MicFormat{MicFormat::Kind::Known, 48000, 2, {}, {}};
    EXPECT_EQ(text_of(mic_body_lines(&m, 70, u)[0]), "  format  48000 Hz, 2 channels, captured as 16000 Hz mono");
    m.format.channels = 1;
    EXPECT_EQ(text_of(mic_body_lines(&m, 70, u)[0]), "  format  48000 Hz, 1 channel, captured as 16000 Hz mono");

    m.format = MicFormat{MicFormat::Kind::Failed, 0, 0, "no such source", {}};
    auto lines = texts(mic_body_lines(&m, 60, u));
    // The sentence is wrapped at 60 columns, so this is its first line; the 10 leading spaces put
    // it under the value column.
    EXPECT_EQ(lines[1], "          no input devices: is the microphone connected and");
    m.format.devices = {"usb", "hdmi"};
    EXPECT_EQ(texts(mic_body_lines(&m, 60, u))[1], "          there are: usb, hdmi");

    m.format = MicFormat{MicFormat::Kind::Known, 16000, 1, {}, {}};
    m.level = -30.0f;
    lines = texts(mic_body_lines(&m, 60, u));
    // Format, a blank line, the meter and the gate. The checks below find the gate at index 3 and
    // the quality row at index 4 because of this layout.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "          gate -50");
    // -120 is the floor that mic_analyse reports for pure zeros, so it is shown as a word and not
    // as a figure.
    m.peak = MicScreen::Peak{-120.0f, {}};
    EXPECT_EQ(texts(mic_body_lines(&m, 60, u))[3], "          gate -50 · peak silence");
    // Shown without decimals: -12.4 becomes -12.
    m.peak->dbfs = -12.4f;
    EXPECT_EQ(texts(mic_body_lines(&m, 60, unicode_context()))[3], "          gate -50 · peak -12 dBFS");

    // An analysis without figures has met no speech so far, which gets its own words rather than
    // empty values.
    m.analysis = MicAnalysis{};
    EXPECT_EQ(texts(mic_body_lines(&m, 60, u))[4], "  quality no speech yet");
    m.analysis->speech_dbfs = -22.0f;
    m.analysis->noise_dbfs = -61.0f;
    m.analysis->snr_db = 39.0f;
    EXPECT_EQ(texts(mic_body_lines(&m, 80, u))[4], "  quality speech -22 dBFS · noise -61 dBFS · SNR 39 dB");
    EXPECT_EQ(texts(mic_body_lines(&m, 80, ascii_context()))[4], "  quality speech -22 dBFS | noise -61 dBFS | SNR 39 dB");
    EXPECT_EQ(mic_body_lines(&m, 80, u).size(), 5u) << "no verdict when every check passes";
    // The verdict adds a sixth line. Its -58 comes from the finding itself and not from the -22 of
    // the summary above, which is why the two figures differ here.
    m.analysis->verdict = audio::QualityFinding{-58.0f, audio::QualityWarning::TooQuiet, true};
    lines = texts(mic_body_lines(&m, 80, u));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "          too quiet: speech at -58 dB. Move closer or raise the mic gain.");

    // The error replaces the meter and everything below it.
    m.error = "the microphone stopped";
    lines = texts(mic_body_lines(&m, 60, u));
    EXPECT_EQ(lines.back(), "  level   the microphone stopped");
    // Format, the blank line and the error; gate, quality and verdict are gone although their
    // fields are still set.
    EXPECT_EQ(lines.size(), 3u);

    // Ten columns or fewer: values get no room, and the quality row wraps
    // one column a line.
    m.error.reset();
    // The labels take 10 columns. Subtracting them from an unsigned width of 5 would wrap round to
    // a huge number, so the widths at and below 10 are tried: the value must then get one column,
    // which spells "speech" as s, p and so on.
    for (const std::size_t width : {0u, 5u, 10u}) {
        lines = texts(mic_body_lines(&m, width, u));
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[4], "  quality s") << width;
        EXPECT_EQ(lines[5], "          p") << width;
    }
}

// Covers the levels of single chunks, the moment the first analysis is due, a sample rate that is
// turned down and the limit on the window's length.
TEST(MicAnalysisTest, LevelsThenTheWindowEveryHalfSecond) {
    MicWindow state;
    const std::vector<std::int16_t> zeros(1000, 0);
    MicLevels levels = mic_analyse(state, zeros, 16000);
    // The logarithm of zero has no finite value, so silence is reported as a floor of -120.
    EXPECT_EQ(levels.level_dbfs, -120.0f);
    EXPECT_EQ(levels.peak_dbfs, -120.0f);
    // 1,000 samples are too few for an analysis, so the levels come back without one.
    EXPECT_FALSE(levels.window);

    std::vector<std::int16_t> square(800);
    // Every sample has the same size at full scale, so the mean level equals the peak and both are
    // 0 dBFS. The tolerance also fixes the reference: measured against 32768, 32767 would give
    // about -0.00026, outside 1e-4.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 32767 : -32767;
    MicWindow fresh;
    levels = mic_analyse(fresh, square, 16000);
    EXPECT_NEAR(levels.level_dbfs, 0.0f, 1e-4);
    EXPECT_NEAR(levels.peak_dbfs, 0.0f, 1e-4);
    std::vector<std::int16_t> lowest{-32768};
    // Its size does not fit in 16 bits, so it has to be widened before the sign is dropped.
    // Against a full scale of 32767 it lies slightly above 0.
    EXPECT_GT(mic_analyse(fresh, lowest, 16000).peak_dbfs, 0.0f);  // -32768 counts as 32768

    // Tag 2 until 8,000 samples; then the figures, kept between analyses.
    MicWindow w;
    const std::vector<std::int16_t> chunk(1000, 500);
    // Seven chunks make 7,000 samples and the next call brings 7,999, one short of the half second
    // at 16,000 Hz. The single sample after that completes the 8,000.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(mic_analyse(w, chunk, 16000).window) << i;
    const std::vector<std::int16_t> more(999, 500);
    EXPECT_FALSE(mic_analyse(w, more, 16000).window);
    EXPECT_TRUE(mic_analyse(w, std::vector<std::int16_t>(1, 500), 16000).window);
    // These 1,000 samples are not enough for a new analysis, so the figures returned are the ones
    // kept from the last.
    EXPECT_TRUE(mic_analyse(w, chunk, 16000).window);
    // Another rate: levels only, the window untouched.
    const std::size_t held = w.window.size();
    EXPECT_FALSE(mic_analyse(w, chunk, 44100).window);
    EXPECT_EQ(w.window.size(), held);

    // 20 s in: the window holds exactly the newest 160,000 samples.
    MicWindow long_run;
    std::vector<std::int16_t> second(16000);
    for (int s = 0; s < 20; ++s) {
        // Each sample holds its own position in the run, modulo 30,000 to stay within 16 bits, so
        // the values at the two ends of the window tell which samples were kept.
        for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>((s * 16000 + i) % 30000);
        (void)mic_analyse(long_run, second, 16000);
    }
    ASSERT_EQ(long_run.window.size(), kMicWindowSamples);
    // Of 320,000 samples the newest 160,000 stay. The first kept is number 160,000, which holds
    // 10,000; the last is number 319,999, which holds 19,999.
    EXPECT_EQ(long_run.window.front(), static_cast<std::int16_t>((10 * 16000) % 30000));
    EXPECT_EQ(long_run.window.back(), static_cast<std::int16_t>((20 * 16000 - 1) % 30000));
}

// Speech at -60 is too quiet, while a ratio of 10.5 dB is expected to pass, so exactly one finding
// must come back. Findings that pass are left out, which makes an empty list mean that there is
// nothing to tell the user.
TEST(MicAnalysisTest, OnlyFailingFindingsMakeTheVerdict) {
    audio::TrackMeasures quiet;
    quiet.summary.speech_dbfs = -60.0f;
    quiet.summary.noise_dbfs = -70.0f;
    quiet.summary.snr_db = 10.5f;
    const auto verdict = mic_quality_verdict(quiet);
    // Fatal, so the element is not read from an empty list.
    ASSERT_EQ(verdict.size(), 1u);
    EXPECT_EQ(verdict[0].kind, audio::QualityWarning::TooQuiet);
    audio::TrackMeasures fine;
    fine.summary.speech_dbfs = -20.0f;
    fine.summary.snr_db = 30.0f;
    EXPECT_TRUE(mic_quality_verdict(fine).empty());
}

}  // namespace
}  // namespace parlox::cli::tui
