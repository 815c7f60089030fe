// Effects carried out: the queue's order, the editor hand-over with its
// choice of editor, the sudo steps of the uinput fix, config.toml written
// only when it did not change on disk, and the profile editor's loading.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "app_fixture.hpp"
#include "cli/tui/effects.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::write_file;
using testing::AppTest;
using testing::FakeHandOver;
using testing::RecordingLauncher;

// Runs effects and checks the events they lead to. The queue tests hand run_effect_queue a step
// that records names; the others go through EffectsTest::run, which gives carry_out a context
// built from the fixture's members. Those members are the controls and the record: terminal counts
// how often the screen was released and taken back, launcher lists the jobs asked for, printed
// collects output, and login and programs are set by a test before it runs the effect. Shell
// scripts written here serve as editor and sudo and log their arguments to files that the tests
// read back.
void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body);
    // Without the execute bit the script could not be started, and choose_editor would pass over
    // it.
    fs::permissions(path, fs::perms::owner_all);
}

// ---- The queue ----

TEST(EffectQueue, ABatchRunsItsMembersThenWhatTheyLedTo) {
    const Effect a = effect::ListChoices{}, b = effect::StopMeter{}, c = effect::LoadHistory{},
                 d = effect::WatchStatus{}, e = effect::LoadProfiles{};
    std::vector<std::string> ran;
    // A step stands for carrying out one effect: it returns the effect that the resulting event
    // asks for, or an empty one when nothing follows.
    const auto step = [&](Effect next) -> Result<Effect> {
        ran.emplace_back(effect_name(next));
        if (next == a) return d;  // a's event asks for d
        return Effect{};
    };
    // a returns d while b and c are still waiting, so d goes behind them and the order is a, b, c,
    // d.
    ASSERT_TRUE(run_effect_queue(effect::Batch{{a, b, c}}, step));
    EXPECT_EQ(ran, (std::vector<std::string>{"ListChoices", "StopMeter", "LoadHistory", "WatchStatus"}));

    ran.clear();
    // b runs, then the inner Batch is unpacked behind d, which was already waiting: the order is
    // b, d, c, e. The Batch itself does not reach the step, so its name is not in the list.
    ASSERT_TRUE(run_effect_queue(effect::Batch{{b, effect::Batch{{c, e}}, d}}, step));
    EXPECT_EQ(ran, (std::vector<std::string>{"StopMeter", "WatchStatus", "LoadHistory", "LoadProfiles"}))
        << "a Batch inside a Batch runs after everything queued before it";
}

TEST(EffectQueue, AFailedStepDropsTheRest) {
    std::vector<std::string> ran;
    const auto step = [&](Effect next) -> Result<Effect> {
        ran.emplace_back(effect_name(next));
        // Only the middle effect fails, so the list shows both that the one before it ran and that
        // the one after it did not.
        if (next.is<effect::TakeTerminalBack>()) return fail("cannot reopen the terminal");
        return Effect{};
    };
    const Status result =
        run_effect_queue(effect::Batch{{effect::StopMeter{}, effect::TakeTerminalBack{}, effect::LoadHistory{}}}, step);
    ASSERT_FALSE(result);
    // The step's error is handed back with its message unchanged.
    EXPECT_EQ(result.error().message(), "cannot reopen the terminal");
    EXPECT_EQ(ran, (std::vector<std::string>{"StopMeter", "TakeTerminalBack"}));
}

TEST(EffectQueue, CollapsingPutsABatchsMembersInItsPlace) {
    // Unlike the queue, which unpacks an inner Batch last, joining keeps the written order:
    // StopMeter and CancelSetupTest stay ahead of Quit, and the empty effect between them
    // disappears.
    const Effect joined = collapse_effects({effect::Batch{{effect::StopMeter{}, effect::CancelSetupTest{}}},
                                            Effect{}, effect::Quit{}});
    EXPECT_EQ(joined, Effect(effect::Batch{{effect::StopMeter{}, effect::CancelSetupTest{}, effect::Quit{}}}));
    // A single effect that remains is returned bare, not as a Batch of one.
    EXPECT_EQ(collapse_effects({Effect{}, effect::Quit{}}), Effect(effect::Quit{}));
    EXPECT_TRUE(collapse_effects({}).is_none());
}

class EffectsTest : public AppTest {
protected:
    RecordingLauncher launcher;
    FakeHandOver terminal;
    std::string printed;
    // The login name the context reports; nullopt means that none can be found.
    std::optional<std::string> login = "tester";
    SystemPrograms programs;

    EffectContext context() {
        // The two lambdas capture the fixture, so they use the value login has when they are
        // called and collect all output in the one string.
        return EffectContext{terminal, launcher, programs, [this](std::string_view text) { printed += text; },
                             [this] { return login; }};
    }

    // There are three outcomes: an error is fatal to the program, an empty optional means the
    // effect has no event to report, and otherwise the event is what the app handles next.
    Result<std::optional<AppEvent>> run(App& app, const Effect& effect) {
        // Built anew for each run, so a test can change login or programs between two runs.
        EffectContext c = context();
        return carry_out(c, app, effect);
    }
};

// ---- The editor ----

TEST_F(EffectsTest, TheEditorIsVisualThenEditorThenTheFirstOnPath) {
    const fs::path bin = dir / "bin";
    write_script(bin / "vim", "exit 0\n");
    write_script(bin / "nano", "exit 0\n");
    fs::create_directories(dir / "empty");
    // The folder without an editor comes first, so the search must go on to the next entry of
    // PATH.
    const std::string path = (dir / "empty").string() + ":" + bin.string();
    struct Case {
        EnvSnapshot env;
        std::string editor;
    };
    // A variable that is empty or holds only blanks counts as unset: with VISUAL set to blanks the
    // choice falls to EDITOR, and without EDITOR to the programs on PATH.
    const Case cases[] = {
        {{{"VISUAL", "code -w"}, {"EDITOR", "nano"}, {"PATH", path}}, "code -w"},
        {{{"VISUAL", "  \t"}, {"EDITOR", "emacs -nw"}, {"PATH", path}}, "emacs -nw"},
        {{{"VISUAL", "  "}, {"PATH", path}}, "vim"},  // no nvim on PATH
        {{{"EDITOR", ""}, {"PATH", path}}, "vim"},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_editor(c.env), c.editor);
    // Replaces the whole mode, which removes the execute bit; vim is still there by name but must
    // be skipped in favour of nano.
    fs::permissions(bin / "vim", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(choose_editor({{"PATH", path}}), "nano") << "a file that cannot run does not count";
    EXPECT_EQ(choose_editor({{"PATH", (dir / "empty").string()}}),
              std::unexpected(std::string("no editor found: set $VISUAL or $EDITOR")));
    // No PATH at all gives the same message as a PATH without an editor.
    EXPECT_EQ(choose_editor({}), std::unexpected(std::string("no editor found: set $VISUAL or $EDITOR")));
}

TEST_F(EffectsTest, TheEditorGetsThePathAsOneArgumentAfterItsOwnOptions) {
    App app = make_app();
    // The blank in the file name shows whether the path stays one argument.
    app.paths.files.config = dir / "my config.toml";
    write_file(app.paths.files.config, "# mine\n[general]\nlanguage = \"en\"\n");
    const fs::path editor = dir / "bin" / "my-editor";
    // Logs each argument in brackets, edits the file and ends with status 1. The file is the
    // second argument because --wait comes first.
    write_script(editor, "for a in \"$@\"; do echo \"[$a]\" >> " + (dir / "args").string() +
                             "; done\necho '# edited' >> \"$2\"\nexit 1\n");
    app.env["EDITOR"] = editor.string() + " --wait";
    auto event = run(app, effect::EditConfig{});
    ASSERT_TRUE(event) << event.error().full_text();
    // A path split at its blank would give three lines here instead of two.
    EXPECT_EQ(read_file(dir / "args"), "[--wait]\n[" + (dir / "my config.toml").string() + "]\n");
    EXPECT_NE(read_file(app.paths.files.config).find("# edited"), std::string::npos);
    // An editor that ends with status 1 ran: the file is read again.
    ASSERT_TRUE(*event);
    const auto* read = std::get_if<app_event::ConfigReadAgain>(&**event);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->result) << read->result.error();
    EXPECT_EQ(terminal.released, 1);
    EXPECT_EQ(terminal.taken_back, 1);
}

TEST_F(EffectsTest, AnEditorThatIsNotInstalledOrMissingSaysSo) {
    App app = make_app();
    app.env["VISUAL"] = "parlox-no-such-editor";
    auto event = run(app, effect::EditConfig{});
    ASSERT_TRUE(event && *event);
    const auto* error = std::get_if<app_event::Error>(&**event);
    ASSERT_NE(error, nullptr);
    // 127 is the shell's status for a command it cannot find. It is told apart from other
    // failures: the editor above that ended with 1 counted as having run.
    EXPECT_EQ(error->message, "parlox-no-such-editor did not start (sh exit 127): set $VISUAL or $EDITOR to an "
                              "editor that is installed");
    // The screen has to come back even when the editor did not start.
    EXPECT_EQ(terminal.taken_back, 1);

    // VISUAL goes first in the choice, so it must be gone before an empty PATH can matter.
    app.env.erase("VISUAL");
    app.env["PATH"] = (dir / "nothing").string();
    event = run(app, effect::EditConfig{});
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(std::get<app_event::Error>(**event).message, "no editor found: set $VISUAL or $EDITOR");
    // Still the count from the first run: the editor is chosen before the terminal is released, so
    // a failed choice does not make the screen flicker.
    EXPECT_EQ(terminal.released, 1) << "the screen never left";
}

TEST_F(EffectsTest, ATerminalThatCannotBeTakenBackIsFatal) {
    App app = make_app();
    // The program true ends at once with success, so the only thing that can fail is taking the
    // terminal back.
    app.env["VISUAL"] = "true";
    terminal.fail = true;
    auto event = run(app, effect::EditConfig{});
    // An error and not an Error event, because an event would let the queue go on without a
    // terminal, while an error stops it.
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().full_text(), "cannot reopen the terminal: the terminal is gone");
    // The same failure when taking the terminal back is an effect of its own.
    EXPECT_FALSE(run(app, effect::TakeTerminalBack{}));
}

TEST_F(EffectsTest, AProfileNameThatIsNoNameNeverReachesTheEditor) {
    App app = make_app();
    app.env["VISUAL"] = "true";
    // Used as part of a path, this name would lead out of the profiles folder.
    auto event = run(app, effect::EditProfileFile{"../config"});
    ASSERT_TRUE(event && *event);
    const auto& read = std::get<app_event::ProfileReadAgain>(**event);
    EXPECT_FALSE(read.result);
    // The name is checked before the terminal is released, so no editor was started.
    EXPECT_EQ(terminal.released, 0);
}

// ---- The uinput fix ----

TEST_F(EffectsTest, EverySudoStepRunsAndEachFailureIsListed) {
    App app = make_app();
    const fs::path log = dir / "sudo.log";
    programs.sudo = (dir / "bin" / "fake-sudo").string();
    // Logs the arguments of each call and fails with status 3 for cp only, so one run shows a
    // failed step and the steps after it.
    write_script(programs.sudo, "echo \"$*\" >> " + log.string() + "\n[ \"$1\" = cp ] && exit 3\nexit 0\n");
    auto event = run(app, effect::FixUinput{});
    ASSERT_TRUE(event && *event);
    const auto& installed = std::get<app_event::UdevRuleInstalled>(**event);
    EXPECT_EQ(installed.failures, std::vector<std::string>{"sudo cp (exit status 3)"});
    // The rule shipped beside the program is copied, never one from the current folder.
    const std::string rule = (fs::path(PARLOX_BUILD_CONTRIB_DIR) / "99-parlox.rules").string();
    // All four commands are logged, so the failed cp did not stop the rest.
    EXPECT_EQ(read_file(log), "cp " + rule + " /etc/udev/rules.d/\nudevadm control --reload-rules\n"
                              "udevadm trigger\nusermod -aG input tester\n");
    // rfind with position 0 matches only at the start of the text, so the announcement and the
    // first command must be the first things printed.
    EXPECT_EQ(printed.rfind("\nparlox setup: giving tester access to /dev/uinput. sudo may ask for your password.\n"
                            "$ sudo cp " + rule + " /etc/udev/rules.d/\n",
                            0),
              0u)
        << printed;
    EXPECT_NE(printed.find("$ sudo usermod -aG input tester\n"), std::string::npos);
    EXPECT_EQ(terminal.taken_back, 1);

    programs.sudo = (dir / "no-such-sudo").string();
    event = run(app, effect::FixUinput{});
    ASSERT_TRUE(event && *event);
    const auto& none = std::get<app_event::UdevRuleInstalled>(**event);
    // Each of the four steps is tried and reported by itself, even when sudo cannot be started at
    // all.
    ASSERT_EQ(none.failures.size(), 4u);
    EXPECT_EQ(none.failures[0].rfind("cannot run sudo: ", 0), 0u) << none.failures[0];
}

TEST_F(EffectsTest, ALoginNameThatIsNoUserNameRunsNothing) {
    App app = make_app();
    // With its leading dash, usermod would read this name as an option and not as a user.
    login = "-oroot";
    auto event = run(app, effect::FixUinput{});
    ASSERT_TRUE(event && *event);
    const auto& installed = std::get<app_event::UdevRuleInstalled>(**event);
    EXPECT_EQ(installed.failures, std::vector<std::string>{
                                      "cannot add -oroot to the input group: not a user name, so nothing was run"});
    // The name is refused before the screen is given up, so no step ran and nothing has to be
    // restored.
    EXPECT_EQ(terminal.released, 0);
}

TEST_F(EffectsTest, WithoutALoginNameTheFixIsNotRun) {
    App app = make_app();
    login.reset();
    auto event = run(app, effect::FixUinput{});
    ASSERT_TRUE(event && *event);
    const auto& installed = std::get<app_event::UdevRuleInstalled>(**event);
    ASSERT_EQ(installed.failures.size(), 1u);
    // Only the end of the message is compared: what matters is that the user learns that no step
    // was run.
    EXPECT_NE(installed.failures[0].find(", so nothing was run"), std::string::npos);
    EXPECT_EQ(terminal.released, 0);
}

// ---- Writing config.toml ----

const std::string kCommentedSettings = "# my settings\n[general]\nlanguage = \"en\"  # spoken\n";

TEST_F(EffectsTest, AWriteIsRefusedWhenAFileChangedOnDisk) {
    struct Case {
        const char* name;
        // Applied after the app has loaded its files, as another program would change them in the
        // meantime.
        std::function<void(const ConfigPaths&)> change;
        std::string file;
    };
    const Case cases[] = {
        {"config.toml changed", [](const ConfigPaths& p) { write_file(p.config, kCommentedSettings + "# later\n"); },
         "config.toml"},
        {"config.toml gone", [](const ConfigPaths& p) { fs::remove(p.config); }, "config.toml"},
        {"vocabulary.txt appeared", [](const ConfigPaths& p) { write_file(p.vocabulary, "PKGBUILD\n"); },
         "vocabulary.txt"},
        {"both changed",
         [](const ConfigPaths& p) {
             write_file(p.vocabulary, "PKGBUILD\n");
             write_file(p.config, kCommentedSettings + "# later\n");
         },
         "config.toml"},
    };
    for (const Case& c : cases) {
        // An earlier case may have left a vocabulary.txt. It must go before the app loads, or
        // "appeared" would find a file that was there from the start.
        fs::remove(paths.vocabulary);
        App app = make_app(false, service::InitSystem::Systemd, kCommentedSettings);
        edit(app.config, "general.language", tomldoc::Value("de"));
        c.change(paths);
        // Taken after the change, with "(none)" for a missing file, so the last check shows that
        // the refused write neither replaced the file nor created it again.
        const std::string before = fs::exists(paths.config) ? read_file(paths.config) : "(none)";
        auto event = run(app, effect::WriteConfig{});
        ASSERT_TRUE(event && *event) << c.name;
        const auto& written = std::get<app_event::ConfigWritten>(**event);
        ASSERT_FALSE(written.result) << c.name;
        // The failure names one file; when both have changed it is config.toml.
        EXPECT_EQ(written.result.error(), (WriteFailure{WriteFailure::Kind::ChangedOnDisk, c.file})) << c.name;
        EXPECT_EQ(fs::exists(paths.config) ? read_file(paths.config) : "(none)", before) << c.name;
    }

    // A vocabulary.txt that went since loading.
    write_file(paths.vocabulary, "PKGBUILD\n");
    App app = make_app(false, service::InitSystem::Systemd, kCommentedSettings);
    // The app loaded with the file present, so its absence counts as a change just as its
    // appearance does.
    fs::remove(paths.vocabulary);
    auto event = run(app, effect::WriteConfig{});
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(std::get<app_event::ConfigWritten>(**event).result.error().text, "vocabulary.txt");
}

TEST_F(EffectsTest, WriteOverWritesKeepingCommentsAtModeSixHundred) {
    App app = make_app(false, service::InitSystem::Systemd, kCommentedSettings);
    ::chmod(paths.config.c_str(), 0644);
    edit(app.config, "general.language", tomldoc::Value("de"));
    // The file has changed since it was loaded, the very case in which WriteConfig is refused;
    // WriteConfigOver goes ahead.
    write_file(paths.config, kCommentedSettings + "# written in another window\n");
    auto event = run(app, effect::WriteConfigOver{});
    ASSERT_TRUE(event && *event);
    const auto& written = std::get<app_event::ConfigWritten>(**event);
    ASSERT_TRUE(written.result) << written.result.error().text;
    const std::string text = read_file(paths.config);
    EXPECT_NE(text.find("# my settings"), std::string::npos) << text;
    EXPECT_NE(text.find("language = \"de\""), std::string::npos) << text;
    // The file was set to 0644 above, so 0600 shows that the write sets the mode and does not take
    // over the old one.
    EXPECT_EQ(mode_of(paths.config), 0600u);
}

// ---- The profile editor ----

TEST_F(EffectsTest, LoadingAProfileForItsEditorSaysWhatDoesNotLoad) {
    App app = make_app();
    const auto opened = [&](const std::string& name) {
        auto event = run(app, effect::LoadProfileEditor{name});
        // ASSERT_TRUE cannot be used here: it leaves with a plain return, which does not compile
        // in a lambda that returns a value.
        EXPECT_TRUE(event && *event);
        return std::get<app_event::ProfileOpened>(std::move(**event)).state;
    };
    write_profile("work", "[general]\nlanguage = \"de\"\n");
    const auto good = opened("work");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->profile.name, "work");

    // The section's closing bracket is missing, so the file can be read but not parsed.
    write_profile("broken", "[general\n");
    const auto broken = opened("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("profiles/broken.toml does not load: ", 0), 0u) << broken.error();

    // A folder with a profile's file name exists but cannot be read as a file, which gives "cannot
    // read" instead of "does not load".
    fs::create_directories(paths.profiles.profiles / "folder.toml");
    const auto unreadable = opened("folder");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind("cannot read profiles/folder.toml: ", 0), 0u) << unreadable.error();

    // Has to come last, because it breaks the base for every later load. The work profile itself
    // is still good, so the message must name config.toml.
    write_config("[general\n");
    const auto base = opened("work");
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().rfind("config.toml does not load: ", 0), 0u) << base.error();
}

// ---- Effects that start jobs ----

TEST_F(EffectsTest, JobEffectsGoToTheLauncher) {
    App app = make_app();
    for (const Effect& e : {Effect(effect::Restart{}), Effect(effect::ForceRestart{}),
                            Effect(effect::StartMeter{"usb", 3}), Effect(effect::CancelDownload{9}),
                            Effect(effect::SwitchProfile{"work"}), Effect(effect::LoadProfiles{}),
                            Effect(effect::SetupAction{}), Effect(effect::TestKey{EditorKind::Profile, {"k", "v", {}}})}) {
        auto event = run(app, e);
        ASSERT_TRUE(event);
        // Starting a job reports no event of its own.
        EXPECT_FALSE(*event);
    }
    // No wizard, no setup action; no profile editor, no key test on it.
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"restart", "restart anyway", "start_meter 3 usb",
                                                         "cancel_download 9", "switch_profile_job work",
                                                         "list_profiles_job"}));
    (void)run(app, effect::Quit{});
    // Carrying out Quit sets the flag directly on the app and needs no job.
    EXPECT_TRUE(app.quit);
}

}  // namespace
}  // namespace parlox::cli::tui
