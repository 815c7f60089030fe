// The setup wizard driven by keys on fixture folders and an environment map,
// with no terminal: steps, notices and their roles, answers and effects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/setup.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/setup/model.hpp"
#include "config/validate.hpp"
#include "config_files.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
namespace st = setup_step;
using namespace setup_wizard;

// Reads one answer by its dotted key and turns it into text, so a test can compare an absent key,
// a string and a boolean the same way. An absent key gives "(none)", which differs from a key
// holding an empty string, and a number, array or table gives "(other)". The boolean true and the
// string "true" look alike here.
std::string text_at(const SetupScreen& w, std::string_view key) {
    const tomldoc::Value* v = answered(w, key);
    if (!v) return "(none)";
    if (const std::string* s = v->as_string()) return *s;
    if (const bool* b = v->as_boolean()) return *b ? "true" : "false";
    return "(other)";
}

// Flattens an outcome's effects into names, in the order they were queued, so a whole list can be
// compared at once. A download also carries its model and a key test its first argument, giving
// for example "DownloadModel small.en". A kind without a branch of its own shows up as "other" and
// so still counts in the list.
std::vector<std::string> effect_names(const SetupOutcome& out) {
    std::vector<std::string> names;
    for (const Effect& e : out.effects) {
        // The lambda is instantiated once for each effect kind. The branches have to be if
        // constexpr, since k.model and k.test exist on some kinds and a plain if would not compile
        // for the rest.
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, effect::ListChoices>) names.push_back("ListChoices");
                else if constexpr (std::is_same_v<K, effect::RunSystemChecks>) names.push_back("RunSystemChecks");
                else if constexpr (std::is_same_v<K, effect::DownloadModel>) names.push_back("DownloadModel " + k.model);
                else if constexpr (std::is_same_v<K, effect::CancelDownload>) names.push_back("CancelDownload");
                else if constexpr (std::is_same_v<K, effect::TestKey>) names.push_back("TestKey " + k.test.arguments.at(0));
                else if constexpr (std::is_same_v<K, effect::WriteSetup>) names.push_back("WriteSetup");
                else if constexpr (std::is_same_v<K, effect::RunSetupTest>) names.push_back("RunSetupTest");
                else names.push_back("other");
            },
            e.kind);
    }
    return names;
}

// Fixture for the wizard's tests. The base supplies the folder and config paths; the helpers
// either press keys, as a person would, or write answers straight into the document to set up a
// state quickly. Which of the two a test uses matters, because only a key press or a step change
// lets the wizard adjust other answers.
class SetupWizardTest : public testing::ConfigFolder {
protected:
    // HOME is the fixture folder, so "~/work" means dir / "work" and paths in messages are
    // shortened against it. PATH holds just dir / "bin", which does not exist until program()
    // creates it, so by default no agent harness is found.
    EnvSnapshot environment{{"HOME", dir.path().string()}, {"PATH", (dir / "bin").string()}};
    SetupOutcome first;

    // Builds a wizard the way the tests need it. Without text the config on disk is left alone, so
    // a second open() in one test still finds the file an earlier one wrote.
    SetupScreen open(std::optional<std::string> text = std::nullopt) {
        if (text) write_config(*text);
        auto opened = setup_open(paths);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        SetupScreen w = setup_screen_new(std::move(*opened));
        // The wizard and its embedded editor hold separate copies of the environment. A test that
        // later changes w.environment alone leaves the editor's copy as it was.
        w.environment = environment;
        w.editor.environment = environment;
        w.models_dir = dir / "models";
        // Comes after the environment and the models folder are set, so the opening step works
        // from the fixture's values.
        first = setup_first_outcome(w);
        return w;
    }
    // Sends one key with the last argument true. type() and the closing Enter of enter_text() pass
    // false, as they feed text that is being entered.
    static SetupOutcome press(SetupScreen& w, Key key) { return setup_handle_key(w, key, true); }
    // Sends one key per byte. The cast to unsigned char keeps a byte above 127 from turning into a
    // negative value on platforms where char is signed.
    static void type(SetupScreen& w, std::string_view text) {
        for (const char c : text) (void)setup_handle_key(w, key::ch(static_cast<unsigned char>(c)), false);
    }
    // Opens the row of `key` and types `text` over what it holds.
    static SetupOutcome enter_text(SetupScreen& w, std::string_view key, std::string_view text) {
        // The rows of the level now shown, so the wizard must already be on a step that lists the
        // key. The row count serves as the "not found" mark, since no index can equal it.
        const auto rows = config_screen::current_rows(w.editor);
        std::size_t at = rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].key == key) at = i;
        }
        EXPECT_LT(at, rows.size()) << key;
        // Moves the cursor directly instead of pressing Down, which keeps the helper independent
        // of where the cursor stood before.
        w.editor.levels.back().cursor = at;
        (void)press(w, key::Space);
        // A text row opens holding its current value, which has to be cleared or the new text
        // would be added to it. If Space opened something other than a text input there is no line
        // to clear.
        if (w.editor.input) (void)setup_handle_key(w, key::ClearLine, false);
        type(w, text);
        // The outcome of the Enter is handed back because accepting the value is what triggers
        // follow-ups such as a restarted microphone monitor.
        return setup_handle_key(w, key::Enter, false);
    }
    // Writes an answer into the document without any key press, so answers that depend on it stay
    // as they are until a step is entered. A failed ASSERT leaves this helper but not the calling
    // test.
    static void set(SetupScreen& w, std::string_view key, tomldoc::Value value) {
        auto done = toml_set_path(w.editor.document, key, std::move(value));
        ASSERT_TRUE(done) << done.error();
    }
    // Puts an executable script into the one folder on the fixture's PATH, so a lookup of that
    // name succeeds. owner_all supplies the execute bit that a newly written file would lack.
    void program(const std::string& name) const {
        fs::create_directories(dir / "bin");
        const fs::path file = dir / "bin" / name;
        parlox::testing::write_file(file, "#!/bin/sh\n");
        fs::permissions(file, fs::perms::owner_all);
    }
    // The main back end an ASR sidecar on OpenRouter with `key`.
    static void openrouter_sidecar(SetupScreen& w, const std::string& key) {
        set(w, "general.backend", tomldoc::Value("asr-sidecar"));
        set(w, "asr-sidecar.url", tomldoc::Value("https://openrouter.ai/api/v1"));
        set(w, "asr-sidecar.api_key", tomldoc::Value(key));
    }
    // Straight to a step, the way there recorded.
    static void at_step(SetupScreen& w, SetupStep step) { (void)goto_step(w, step); }
    // Goes to an optional step and takes its first choice, which sets it up; the second choice
    // keeps things as they are. The cursor is reset because the step may remember another
    // position. The ASSERT ends this helper alone, so a test goes on after a failure here.
    static void switch_on(SetupScreen& w, SetupStep step) {
        at_step(w, step);
        w.cursor = 0;
        (void)press(w, key::Enter);
        ASSERT_TRUE(w.opted_in);
    }
};

std::optional<Notice> notice(const SetupOutcome& out) { return out.notice; }

// ---- Opening ----

TEST_F(SetupWizardTest, OpeningOnNoFileABadFileAndAConfig) {
    // With no file there is nothing to choose between, so the wizard skips the Start step and
    // counts as started at once. The fresh answers already hold two switches set to true.
    SetupScreen none = open();
    EXPECT_EQ(none.step, st::Backend);
    EXPECT_TRUE(none.started);
    EXPECT_FALSE(none.existing);
    EXPECT_EQ(text_at(none, "general.remove_filler_words"), "true");
    EXPECT_EQ(text_at(none, "general.audio_feedback"), "true");
    // Index 2 of the model list is base.en, the same entry the picker selects in the model step
    // test.
    EXPECT_EQ(none.model, 2u);
    EXPECT_EQ(notice(press(none, key::Previous)), info_notice("this is the first step"));

    // The table header lacks its closing bracket, so the file does not parse. The wizard then
    // opens as it would without a file, but keeps the error in load_error.
    SetupScreen bad = open("[general\nbackend = 1\n");
    EXPECT_EQ(bad.step, st::Backend);
    ASSERT_TRUE(bad.load_error);
    EXPECT_FALSE(bad.existing);

    // A readable config opens on the Start step instead, and started stays false until Start fresh
    // is chosen there.
    SetupScreen there = open("[general]\nbackend = \"deepgram\"\n");
    EXPECT_EQ(there.step, st::Start);
    EXPECT_FALSE(there.started);
    const StepHelp help = setup_step_help(there);
    EXPECT_EQ(help.title, "A config is there");
    EXPECT_EQ(help.text,
              "~/config.toml has backend deepgram. Start fresh asks every question again, keeping the API keys it "
              "has, and writes the answers over it; System checks only looks at the machine.");
    EXPECT_TRUE(setup_answers_written(there));  // nothing to lose yet
    // The run is the same twelve steps with or without the file, and after
    // the write: the start choice is not one of them.
    EXPECT_EQ(setup_step_kinds(none).front(), st::Backend);
    // Twelve steps: six that belong to every run, from the back end to typing, then recording,
    // command mode, read aloud, the agent, the review and the checks.
    EXPECT_EQ(setup_step_kinds(none).size(), 12u);
    EXPECT_EQ(setup_step_kinds(there), setup_step_kinds(none));
    // Imitates the state after a write by hand. The step list must not shrink or grow when these
    // two fields change, or the position within the run would jump.
    there.written = true;
    there.existing.reset();
    EXPECT_EQ(setup_step_kinds(there), setup_step_kinds(none));
}

// The probe passed to setup_open decides whether advice is worded for NixOS. It runs during the
// open itself, which is why the counter is already 1 before a screen exists, and its answer
// travels with the opened result into the screen.
TEST_F(SetupWizardTest, TheNixosProbeIsAskedOnceAsTheWizardOpens) {
    int asked = 0;
    auto opened = setup_open(paths, [&] {
        ++asked;
        return true;
    });
    ASSERT_TRUE(opened);
    EXPECT_EQ(asked, 1);
    SetupScreen w = setup_screen_new(std::move(*opened));
    w.environment = environment;
    SystemCheckResults checks;
    // A denied uinput device is the finding whose advice depends on the system: on NixOS the row
    // points to the system configuration, offers no command to run and needs no sudo.
    checks.uinput = UinputAccess{UinputAccess::Kind::PermissionDenied, {}};
    setup_take_checks(w, checks);
    const std::vector<CheckRow> rows = setup_system_checks(w);
    // Must be an ASSERT, because calling front() on an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().title, "uinput");
    EXPECT_TRUE(rows.front().text.starts_with("In your NixOS configuration")) << rows.front().text;
    EXPECT_FALSE(rows.front().fix) << "no udev rule on NixOS";
    EXPECT_FALSE(rows.front().runs_sudo);

    auto elsewhere = setup_open(paths, [] { return false; });
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(setup_screen_new(std::move(*elsewhere)).nixos);
}

// Checks when leaving the wizard would lose something. Merely opening it or choosing Start fresh
// leaves nothing unwritten, while accepting a question does, even if the answer equals the
// default.
TEST_F(SetupWizardTest, AnswersCountAsUnwrittenOnceAQuestionWasGoneThrough) {
    // Each case opens a new wizard, runs walk on it and compares setup_answers_written with
    // written. A file of nullopt means that no config exists.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::function<void(SetupScreen&)> walk;
        bool written;
    };
    const std::vector<Case> cases = {
        {"opened", std::nullopt, [](SetupScreen&) {}, true},
        {"Start fresh only", "[general]\nlanguage = \"fr\"\n", [](SetupScreen& w) { (void)press(w, key::Enter); },
         true},
        // The answer equals the fresh one, but the person gave it.
        {"the back end taken as it is", std::nullopt, [](SetupScreen& w) { (void)press(w, key::Enter); }, false},
        {"Start fresh over fr, on to the typing step", "[general]\nlanguage = \"fr\"\n",
         [](SetupScreen& w) {
             (void)press(w, key::Enter);
             // Steps are ordered numbers, so ++ follows the order of the wizard. This visits
             // BackendDetails, Language, Microphone, Extras and Typing, each recorded as passed
             // through.
             for (SetupStep s = st::BackendDetails; s <= st::Typing; ++s) at_step(w, s);
         },
         false},
        {"there and back again", std::nullopt,
         [](SetupScreen& w) {
             // Previous returns along the recorded way, so after this pair the wizard is back
             // where it began and no question counts as gone through.
             at_step(w, st::Language);
             (void)press(w, key::Previous);
         },
         true},
        {"an optional step switched on", std::nullopt, [](SetupScreen& w) { switch_on(w, st::ReadAloud); }, false},
        {"written", std::nullopt,
         [](SetupScreen& w) {
             // The write result carries an error string here and yet the answers count as written
             // afterwards. ReviewWritesAndGoesToTheChecks checks the same result more closely.
             at_step(w, st::Review);
             (void)setup_take_result(w, SetupWriteResult{std::unexpected(std::string("unreadable"))});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and open() without text leaves the file in place, so the
        // config of the case before must be removed to get a wizard without one.
        if (!c.file) std::filesystem::remove(paths.config);
        SetupScreen w = open(c.file);
        c.walk(w);
        EXPECT_EQ(setup_answers_written(w), c.written);
    }
}

// For each back end, compares the title, the number of keys and the test hint of the details step.
// The same screen is used throughout, which also shows that these are worked out from the current
// back end rather than kept from the first one.
TEST_F(SetupWizardTest, TitlesHelpAndKeyCounts) {
    SetupScreen w = open();
    struct Case {
        std::string backend;
        std::string title;
        std::size_t keys;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"groq", "Groq API key", 2, "t tests the key, sending no audio"},
        {"openai-realtime", "OpenAI API key", 2, "t tests the key, sending no audio"},
        {"deepgram-streaming", "Deepgram API key", 2, "t tests the key, sending no audio"},
        {"vibevoice", "ASR sidecar", 3, "t sends the sidecar half a second of silence"},
        {"openai-compatible-realtime", "Realtime server", 5, "t says what can be tested"},
        {"local-whisper", "Whisper model", 0, "t checks the model file"},
        {"local-vosk", "Whisper model", 0, "t tests the key, sending no audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend);
        set(w, "general.backend", tomldoc::Value(c.backend));
        // Entered again for each case, because the step's rows are set up on entry and the back
        // end was just changed behind the wizard's back.
        at_step(w, st::BackendDetails);
        // Drops an edit that may still be open, so each case is read from the plain rows.
        w.editor.input.reset();
        EXPECT_EQ(setup_step_help(w).title, c.title);
        EXPECT_EQ(setup_step_key_count(w), c.keys);
        EXPECT_EQ(setup_test_hint(w), c.hint);
    }
    // A key variable set to nothing counts as unset in the key step's help.
    set(w, "general.backend", tomldoc::Value("groq"));
    // Only the wizard's copy of the environment is changed, and the help text follows it at once
    // without entering the step again.
    w.environment["PARLOX_GROQ_API_KEY"] = "";
    EXPECT_TRUE(setup_step_help(w).text.ends_with(" Leave it blank to use PARLOX_GROQ_API_KEY."));
    w.environment["PARLOX_GROQ_API_KEY"] = "gsk";
    EXPECT_TRUE(setup_step_help(w).text.ends_with(
        " PARLOX_GROQ_API_KEY is set in this shell and wins over a key here; the daemon must see it in its own "
        "environment too."));
    // Dodiru's help says when read aloud is off.
    at_step(w, st::Agent);
    EXPECT_TRUE(setup_step_help(w).text.ends_with(" Read aloud is not on, so you would not hear its replies."));
    EXPECT_EQ(setup_step_key_count(w), 0u);  // not switched on
    // This config already has read aloud on and Start fresh is not pressed, so the remark about
    // not hearing replies must be gone from the end of the help.
    SetupScreen reading = open("[general]\nbackend = \"groq\"\n[tts]\nenabled = true\n");
    at_step(reading, st::Agent);
    EXPECT_TRUE(setup_step_help(reading).text.ends_with("working in a folder of yours."));
}

// ---- Moving ----

TEST_F(SetupWizardTest, MovingForwardBackAndSkipping) {
    // An existing config is needed here, since only then does the wizard have a Start step to
    // leave and return to.
    SetupScreen w = open("[general]\nbackend = \"groq\"\n");
    // System checks only, then back to the start.
    (void)press(w, key::Down);
    // Down moved to the second choice, so Enter jumps straight to the checks and asks for them to
    // be run, without going through the questions.
    SetupOutcome checks = press(w, key::Enter);
    EXPECT_EQ(w.step, st::Checks);
    EXPECT_EQ(effect_names(checks), std::vector<std::string>{"RunSystemChecks"});
    // The machine is looked at under the folders of the wizard's environment.
    EXPECT_EQ(checks.effects[0].get<effect::RunSystemChecks>()->what.config_dir, dir / ".config");
    (void)press(w, key::Previous);
    EXPECT_EQ(w.step, st::Start);
    // The cursor is back on Start fresh although System checks was the choice last taken.
    EXPECT_EQ(w.cursor, 0u);

    struct Case {
        SetupStep step;
        Key key;
        std::optional<Notice> notice;
        bool finish;
    };
    // The cases run on one screen and jump from step to step. A notice of nullopt demands that no
    // notice is shown, not just that any will do.
    const std::vector<Case> cases = {
        {st::Language, key::Skip, info_notice("this step is not optional"), false},
        {st::Review, key::Skip, info_notice("this step is not optional"), false},
        {st::Checks, key::Skip, std::nullopt, true},
        {st::Checks, key::Enter, std::nullopt, true},
        {st::Microphone, key::Test,
         info_notice("t tests a key on the key and command mode steps, and says a sample on read aloud"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        at_step(w, c.step);
        const SetupOutcome out = press(w, c.key);
        EXPECT_EQ(out.notice, c.notice);
        EXPECT_EQ(out.finish, c.finish);
        // The step stays put even where finish is set: on the checks, both Skip and Enter only
        // report that the wizard is done.
        EXPECT_EQ(w.step, c.step);
    }
    // Esc asks the App to close.
    EXPECT_TRUE(press(w, key::Esc).close);
}

// Declining an optional step with its second choice moves on and says where the setting can be
// changed later. The longer wording that names [tts] appears only when a config exists whose
// section could stay.
TEST_F(SetupWizardTest, KeepAsItIsSaysWhereTheSectionStays) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        SetupScreen w = existing ? open("[general]\nbackend = \"groq\"\n") : open();
        at_step(w, st::ReadAloud);
        (void)press(w, key::Down);
        const SetupOutcome out = press(w, key::Enter);
        EXPECT_EQ(w.step, st::Agent);
        EXPECT_EQ(out.notice, info_notice(existing ? "skipped read aloud: [tts] stays as config.toml has it; parlox "
                                                     "config sets it later"
                                                   : "skipped read aloud: parlox config sets it later"));
        // An entry in saved_answers is what marks an optional step as set up, and
        // setup_written_keys goes by it, so a declined step must leave none.
        EXPECT_FALSE(w.saved_answers.contains(st::ReadAloud));
    }
}

// Follows one key through set up, back, set up again and skip. Its value is Super+C before the
// step and Super+X after an edit, and skipping must restore Super+C.
TEST_F(SetupWizardTest, AnOptionalStepSetUpTwiceIsSavedOnceAndSkipPutsItBack) {
    SetupScreen w = open();
    set(w, "hotkeys.command", tomldoc::Value("Super+C"));
    switch_on(w, st::CommandMode);
    ASSERT_TRUE(w.saved_answers.contains(st::CommandMode));
    // A copy of what the step's keys held before it was switched on, kept to compare with the map
    // after the second set up.
    const KeyValues saved = w.saved_answers.at(st::CommandMode);
    set(w, "hotkeys.command", tomldoc::Value("Super+X"));
    // Backspace shows the choices again and keeps the answers.
    (void)press(w, key::Previous);
    EXPECT_FALSE(w.opted_in);
    EXPECT_EQ(w.step, st::CommandMode);
    EXPECT_EQ(text_at(w, "hotkeys.command"), "Super+X");
    // An empty list means that the editor shows no rows, since the step is back to its choices.
    // That differs from an unset fixed_rows, which stands for no subset at all.
    EXPECT_EQ(w.editor.fixed_rows, std::vector<std::string>{});
    // Set up again: the same answers, nothing saved a second time.
    (void)press(w, key::Enter);
    EXPECT_TRUE(w.opted_in);
    // Saving a second time would have stored Super+X, and the skip below could then no longer
    // bring back Super+C.
    EXPECT_EQ(w.saved_answers.at(st::CommandMode), saved);
    EXPECT_EQ(text_at(w, "hotkeys.command"), "Super+X");
    // Skipping puts back what the keys held.
    const SetupOutcome skipped = press(w, key::Skip);
    EXPECT_EQ(w.step, st::ReadAloud);
    EXPECT_EQ(text_at(w, "hotkeys.command"), "Super+C");
    EXPECT_EQ(skipped.notice, info_notice("skipped command mode: parlox config sets it later"));
}

// Read aloud and the main back end can both rest on the Groq key. Undoing the read aloud step
// therefore has to spare groq.api_key while it takes away what the step itself added.
TEST_F(SetupWizardTest, SkippingReadAloudKeepsTheMainBackendsKey) {
    SetupScreen w = open();
    set(w, "general.backend", tomldoc::Value("groq"));
    // Switching the step on sets tts.enabled to true, which is why the last check looks for that
    // key to be gone after the skip.
    switch_on(w, st::ReadAloud);
    set(w, "groq.api_key", tomldoc::Value("gsk_typed"));
    (void)press(w, key::Skip);
    EXPECT_EQ(text_at(w, "groq.api_key"), "gsk_typed");
    EXPECT_EQ(text_at(w, "tts.enabled"), "(none)");
}

// ---- Start fresh ----

TEST_F(SetupWizardTest, StartFreshCarriesKeysOnceAndLeavesNoUnsavedChange) {
    // The config mixes three situations: an empty Groq key beside a model, an LLM key with its
    // address and model, and a plain Deepgram key.
    SetupScreen w = open(R"([general]
backend = "groq"
[groq]
api_key = ""
model = "whisper-large-v3"
[llm]
api_key = "llm-key"
api_url = "https://api.groq.com/openai/v1/chat/completions"
model = "llama"
[deepgram]
api_key = "dg-key"
)");
    (void)press(w, key::Enter);
    EXPECT_EQ(w.step, st::Backend);
    EXPECT_TRUE(w.started);
    EXPECT_EQ(text_at(w, "groq.api_key"), "(none)");  // an empty key carries nothing
    // The Groq model is dropped like other old answers, while the LLM key below brings its address
    // and model along, since those three describe one service together.
    EXPECT_EQ(text_at(w, "groq.model"), "(none)");
    EXPECT_EQ(text_at(w, "llm.api_key"), "llm-key");
    EXPECT_EQ(text_at(w, "llm.api_url"), "https://api.groq.com/openai/v1/chat/completions");
    EXPECT_EQ(text_at(w, "llm.model"), "llama");
    EXPECT_EQ(text_at(w, "deepgram.api_key"), "dg-key");
    // Carried keys come from the file itself, so they do not count as unwritten answers.
    EXPECT_TRUE(setup_answers_written(w));
    // Back, change a kept key, Start fresh again: nothing copied anew.
    set(w, "llm.model", tomldoc::Value("mine"));
    (void)press(w, key::Previous);
    EXPECT_EQ(w.step, st::Start);
    (void)press(w, key::Enter);
    EXPECT_EQ(text_at(w, "llm.model"), "mine");
}

// ---- Defaults of the optional steps ----

TEST_F(SetupWizardTest, DodiruJoinsTheAgentsOfConfigToml) {
    // Both harnesses are on PATH, so the default has to come from the wizard's own preference and
    // not from there being just one candidate.
    program("opencode");
    program("codex");
    SetupScreen w = open("[general]\nbackend = \"groq\"\n[[agents]]\nname = \"coder\"\ndir = \"/tmp\"\n");
    (void)press(w, key::Enter);  // Start fresh: the answers hold no agents
    switch_on(w, st::Agent);
    // Switching the step on brought in coder from the file and appended dodiru behind it. Without
    // the first part, writing the answers would leave an agents list that lacks coder.
    ASSERT_EQ(agent_count(w), 2u);
    EXPECT_EQ(text_at(w, "agents.0.name"), "coder");
    EXPECT_EQ(text_at(w, "agents.1.name"), "dodiru");
    EXPECT_EQ(text_at(w, "agents.1.harness"), "opencode");  // the first found, in the wizard's order
    // The step edits the appended agent, so its keys start at index 1 and the rows of coder are
    // left out.
    EXPECT_EQ(setup_step_keys(w, st::Agent).front(), "agents.1.name");

    // Here the default name is already taken by an agent in the file. The new entry gets an empty
    // name instead of a duplicate, and Enter holds the step until one is typed.
    SetupScreen taken = open("[general]\nbackend = \"groq\"\n[[agents]]\nname = \"dodiru\"\ndir = \"/tmp\"\n");
    (void)press(taken, key::Enter);
    switch_on(taken, st::Agent);
    // An empty string and not "(none)": the entry exists and its name key is present but blank.
    EXPECT_EQ(text_at(taken, "agents.1.name"), "");
    EXPECT_EQ(press(taken, key::Enter).notice,
              warning_notice("Dodiru needs a name: space types one, or s skips Dodiru"));
    EXPECT_EQ(taken.step, st::Agent);
}

TEST_F(SetupWizardTest, FinishingDodiruMakesItsDirAbsoluteAndNotesAMissingHarness) {
    fs::create_directories(dir / "proj");
    // Made relative to the test's working folder, whatever that is, so it will often begin with
    // "..".
    const fs::path relative = fs::relative(dir / "proj", fs::current_path());
    SetupScreen w = open();
    switch_on(w, st::Agent);
    set(w, "agents.0.dir", tomldoc::Value(relative.string()));
    set(w, "agents.0.harness", tomldoc::Value("claude"));
    // No program was created, so claude cannot be found. That is a warning and does not hold the
    // step, because the harness may be installed later.
    const SetupOutcome out = press(w, key::Enter);
    EXPECT_EQ(w.step, st::Review);
    // The stored path is the plain join and is not tidied up. From /a/b, the relative
    // ../../tmp/x/proj becomes /a/b/../../tmp/x/proj.
    EXPECT_EQ(text_at(w, "agents.0.dir"), (fs::current_path() / relative).string());
    EXPECT_EQ(out.notice, warning_notice("claude is not on PATH: Dodiru cannot start it until it is"));
    // "~/" and "/" are stored as typed.
    SetupScreen home = open();
    switch_on(home, st::Agent);
    set(home, "agents.0.dir", tomldoc::Value("~"));
    (void)press(home, key::Enter);
    EXPECT_EQ(text_at(home, "agents.0.dir"), "~");
}

// Switching on an optional step picks defaults that work with a key the person has already given,
// so nothing has to be typed twice.
TEST_F(SetupWizardTest, ReadAloudAndCommandModeReuseAKey) {
    SetupScreen deepgram = open();
    set(deepgram, "general.backend", tomldoc::Value("deepgram-streaming"));
    switch_on(deepgram, st::ReadAloud);
    EXPECT_EQ(text_at(deepgram, "tts.enabled"), "true");
    // The streaming back end and read aloud use different names for the same service, so
    // deepgram-streaming has to map to deepgram here.
    EXPECT_EQ(text_at(deepgram, "tts.backend"), "deepgram");

    SetupScreen router = open();
    // The spaces around the key are deliberate: the copies made for read aloud and command mode
    // must come out trimmed, as "or-key".
    openrouter_sidecar(router, " or-key ");
    set(router, "tts.model", tomldoc::Value("no-such-model"));
    set(router, "tts.voice", tomldoc::Value("nobody"));
    // Before this, tts.model and tts.voice hold names unknown to the service. Switching on clears
    // both, so the defaults apply instead of values that belonged elsewhere.
    switch_on(router, st::ReadAloud);
    EXPECT_EQ(text_at(router, "tts.backend"), "tts-sidecar");
    // The sidecar was given as the base address ending in /v1; read aloud needs the full speech
    // endpoint below it, and command mode the chat one.
    EXPECT_EQ(text_at(router, "tts.url"), "https://openrouter.ai/api/v1/audio/speech");
    EXPECT_EQ(text_at(router, "tts.api_key"), "or-key");
    EXPECT_EQ(text_at(router, "tts.model"), "(none)");
    EXPECT_EQ(text_at(router, "tts.voice"), "(none)");

    switch_on(router, st::CommandMode);
    EXPECT_EQ(text_at(router, "llm.api_url"), "https://openrouter.ai/api/v1/chat/completions");
    EXPECT_EQ(text_at(router, "llm.api_key"), "or-key");
    // The built-in LLM model goes with another address, so on OpenRouter the wizard has to choose
    // a different one.
    EXPECT_NE(text_at(router, "llm.model"), config::default_llm_config().model);
}

// ---- Answers that follow others ----

TEST_F(SetupWizardTest, TheSidecarModelFollowsItsAddressUnlessTyped) {
    // The model is replaced on a change of address as long as it is the one the wizard chose. Once
    // it holds anything else it is taken as the person's own and left alone.
    SetupScreen w = open();
    set(w, "general.backend", tomldoc::Value("asr-sidecar"));
    at_step(w, st::BackendDetails);
    // Taken from a default-built config instead of being spelled out, so the test keeps working if
    // the default changes.
    const std::string local_default = config::AsrSidecarConfig{}.model;
    const std::string router = "https://openrouter.ai/api/v1/audio/transcriptions";
    (void)enter_text(w, "asr-sidecar.url", router);
    EXPECT_EQ(text_at(w, "asr-sidecar.url"), router);
    EXPECT_EQ(text_at(w, "asr-sidecar.model"), "openai/whisper-large-v3-turbo");
    (void)enter_text(w, "asr-sidecar.url", "http://127.0.0.1:9000");
    EXPECT_EQ(text_at(w, "asr-sidecar.model"), local_default);
    set(w, "asr-sidecar.model", tomldoc::Value("my-model"));
    (void)enter_text(w, "asr-sidecar.url", router);
    EXPECT_EQ(text_at(w, "asr-sidecar.model"), "my-model");
}

// The sidecar's address is an answer even at its default, and goes with the
// back end that needed it unless it was changed.
TEST_F(SetupWizardTest, TheSidecarAddressIsAnsweredWhileTheSidecarIsTheBackEnd) {
    SetupScreen w = open();
    set(w, "general.backend", tomldoc::Value("asr-sidecar"));
    at_step(w, st::BackendDetails);
    // Entering the step writes the default address into the answers, although nobody typed it.
    EXPECT_EQ(text_at(w, "asr-sidecar.url"), config::default_asr_sidecar_url());
    // With the address present, the answers as they stand already form a valid config under the
    // wizard's environment.
    EXPECT_TRUE(config::validate_config(w.editor.document.config(), true, snapshot_lookup(w.environment)));
    at_step(w, st::Language);
    EXPECT_EQ(text_at(w, "asr-sidecar.url"), config::default_asr_sidecar_url());

    set(w, "general.backend", tomldoc::Value("groq"));
    at_step(w, st::BackendDetails);
    // The address was still the default, so it leaves with the back end and the written config
    // gets no leftover section for a sidecar that is not used.
    EXPECT_EQ(text_at(w, "asr-sidecar.url"), "(none)");

    set(w, "general.backend", tomldoc::Value("asr-sidecar"));
    at_step(w, st::BackendDetails);
    (void)enter_text(w, "asr-sidecar.url", "http://127.0.0.1:9000");
    set(w, "general.backend", tomldoc::Value("groq"));
    at_step(w, st::BackendDetails);
    // This time the address had been typed, so it survives the same change of back end.
    EXPECT_EQ(text_at(w, "asr-sidecar.url"), "http://127.0.0.1:9000");
}

// Three sections point at OpenRouter. The LLM section holds the same old key as the sidecar and
// read aloud holds a different one, so a new sidecar key must reach the first and leave the
// second.
TEST_F(SetupWizardTest, ANewOpenRouterKeyReplacesTheOldOneOnlyWhereItStood) {
    SetupScreen w = open();
    openrouter_sidecar(w, "old-key");
    set(w, "llm.api_url", tomldoc::Value("https://openrouter.ai/api/v1/chat/completions"));
    set(w, "llm.api_key", tomldoc::Value("old-key"));
    set(w, "tts.backend", tomldoc::Value("tts-sidecar"));
    set(w, "tts.url", tomldoc::Value("https://openrouter.ai/api/v1/audio/speech"));
    set(w, "tts.api_key", tomldoc::Value("other-key"));
    at_step(w, st::BackendDetails);
    (void)enter_text(w, "asr-sidecar.api_key", "new-key");
    // The comparison is with the value held before the edit: llm.api_key equalled "old-key" and
    // follows, tts.api_key was "other-key" and stays.
    EXPECT_EQ(text_at(w, "asr-sidecar.api_key"), "new-key");
    EXPECT_EQ(text_at(w, "llm.api_key"), "new-key");
    EXPECT_EQ(text_at(w, "tts.api_key"), "other-key");
}

// The key of read aloud follows its address: it is filled from the sidecar when the address moves
// to OpenRouter and removed when it moves back to a local server, where that key does not belong.
TEST_F(SetupWizardTest, ReadAloudOntoAndOffOpenRouterFillsAndRemovesItsKey) {
    SetupScreen w = open();
    openrouter_sidecar(w, "or-key");
    set(w, "tts.backend", tomldoc::Value("tts-sidecar"));
    set(w, "tts.url", tomldoc::Value("http://127.0.0.1:8880/v1/audio/speech"));
    // An empty entry is enough to mark the step as set up. Entering it then shows the rows
    // directly, without pressing Enter on the choice and without the defaults that would bring.
    w.saved_answers[st::ReadAloud] = {};
    at_step(w, st::ReadAloud);
    ASSERT_TRUE(w.opted_in);
    (void)enter_text(w, "tts.url", "https://openrouter.ai/api/v1/audio/speech");
    EXPECT_EQ(text_at(w, "tts.api_key"), "or-key");
    (void)enter_text(w, "tts.url", "http://127.0.0.1:8880/v1/audio/speech");
    EXPECT_EQ(text_at(w, "tts.api_key"), "(none)");
}

TEST_F(SetupWizardTest, ANewDeviceRestartsTheMonitor) {
    SetupScreen w = open();
    // Entering the microphone step does two things at once: it starts the level meter and asks for
    // the lists of choices the rows offer.
    const SetupOutcome entered = goto_step(w, st::Microphone);
    ASSERT_TRUE(std::holds_alternative<setup_meter::Start>(entered.meter));
    EXPECT_EQ(effect_names(entered), std::vector<std::string>{"ListChoices"});
    const SetupOutcome out = enter_text(w, "audio.device", "usb-mic");
    ASSERT_TRUE(std::holds_alternative<setup_meter::Start>(out.meter));
    // The monitor has to be started again on the new device, or the level shown would still be
    // that of the old one.
    EXPECT_EQ(std::get<setup_meter::Start>(out.meter).device, "usb-mic");
    // Leaving the step stops the meter, so the microphone is not held open during the other steps.
    EXPECT_TRUE(std::holds_alternative<setup_meter::Stop>(goto_step(w, st::Extras).meter));
}

// ---- Blockers ----

TEST_F(SetupWizardTest, TheBlockersSayWhatIsMissing) {
    // The folder and the plain file give the agent cases one dir that is accepted and one that
    // exists but is not a folder.
    fs::create_directories(dir / "work");
    parlox::testing::write_file(dir / "file", "x");
    // The answers are applied on top of the step's defaults, and an empty blocker means that the
    // step lets the person pass.
    struct Case {
        const char* name;
        SetupStep step;
        std::vector<std::pair<std::string, tomldoc::Value>> answers;
        std::string blocker;
    };
    const std::string skip = ", or s skips Dodiru";
    // The new agent is number 1 because coder from the file is number 0. The name cases leave dir
    // empty as well and still expect the message on the name, so the name is checked before the
    // dir; with the default name in place, the missing dir is what gets reported.
    const std::vector<Case> cases = {
        {"recording on a realtime back end", st::Recording, {{"general.backend", tomldoc::Value("openai-realtime")}},
         "recording needs a backend that takes a file, not openai-realtime: space picks one, or s skips recording"},
        {"recording without a key", st::Recording, {{"general.backend", tomldoc::Value("groq")}},
         "recording needs a key for groq: space types it, or s skips recording"},
        {"command mode without a key", st::CommandMode, {},
         "command mode needs an LLM key: space types it on api_key, or s skips command mode"},
        {"read aloud without a key", st::ReadAloud, {{"general.backend", tomldoc::Value("local-whisper")}},
         "read aloud needs a key for groq: space types it on api_key, or s skips read aloud"},
        {"read aloud on OpenRouter",
         st::ReadAloud,
         {{"tts.backend", tomldoc::Value("tts-sidecar")}, {"tts.url", tomldoc::Value("https://openrouter.ai/api/v1")}},
         "read aloud on OpenRouter needs its key: space types it on api_key, or s skips read aloud"},
        {"no name", st::Agent, {{"agents.1.name", tomldoc::Value(" ")}}, "Dodiru needs a name: space types one" + skip},
        {"upper case", st::Agent, {{"agents.1.name", tomldoc::Value("Dodiru")}},
         "Dodiru cannot name an agent (a-z, 0-9, _ and -): space types another" + skip},
        {"alike after trimming", st::Agent, {{"agents.1.name", tomldoc::Value(" coder ")}},
         "an agent is named coder already: space types another name" + skip},
        {"no dir", st::Agent, {}, "Dodiru needs a dir to work in: space types one" + skip},
        {"a dir that is a file", st::Agent, {{"agents.1.dir", tomldoc::Value((dir / "file").string())}},
         (dir / "file").string() + " is not a folder: space types another" + skip},
        {"a good agent", st::Agent, {{"agents.1.dir", tomldoc::Value("~/work")}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupScreen w = open("[general]\nbackend = \"local-whisper\"\n[[agents]]\nname = \"coder\"\ndir = \"/tmp\"\n");
        (void)press(w, key::Enter);
        // The main back end first: the step's defaults follow it.
        for (const auto& [key, value] : c.answers) {
            if (key.starts_with("general.")) set(w, key, value);
        }
        // Applies the defaults of the step, which would overwrite the other answers if they had
        // been set earlier.
        switch_on(w, c.step);
        // Second pass over the same list: everything outside [general] goes in after the defaults,
        // so it is these values that Enter judges.
        for (const auto& [key, value] : c.answers) {
            if (!key.starts_with("general.")) set(w, key, value);
        }
        const SetupOutcome out = press(w, key::Enter);
        if (c.blocker.empty()) {
            // Steps are consecutive numbers, so one more than the current step is the next one;
            // for the agent that is the review.
            EXPECT_EQ(w.step, c.step + 1);
        } else {
            // value_or turns a missing notice into an empty text, so the check fails with a
            // readable difference instead of reading an empty optional.
            EXPECT_EQ(out.notice.value_or(Notice{}).text, c.blocker);
            EXPECT_EQ(w.step, c.step);
        }
    }
}

// Command mode is ready when the address is on this machine or a key can be found. Local hosts are
// recognised whatever their case, as LOCALHOST shows, and in the bracketed IPv6 form too.
TEST_F(SetupWizardTest, CommandModeReadiness) {
    struct Case {
        const char* name;
        std::string url;
        EnvSnapshot env;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"LOCALHOST", "http://LOCALHOST:11434/v1/chat/completions", {}, true},
        {"[::1]", "http://[::1]:11434/v1/chat/completions", {}, true},
        {"remote, no key", "https://api.openai.com/v1/chat/completions", {}, false},
        // The OpenAI variable decides once it is there, empty or not.
        {"empty OpenAI variable beside a Groq one", "https://api.openai.com/v1/chat/completions",
         {{"PARLOX_OPENAI_API_KEY", ""}, {"PARLOX_GROQ_API_KEY", "gsk"}}, false},
        {"the Groq variable alone", "https://api.openai.com/v1/chat/completions", {{"PARLOX_GROQ_API_KEY", "gsk"}},
         true},
        {"empty OpenAI variable alone", "https://api.openai.com/v1/chat/completions", {{"PARLOX_OPENAI_API_KEY", ""}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupScreen w = open();
        // Replaces the whole map, so HOME and PATH are gone as well and a case sees no variable it
        // does not list.
        w.environment = c.env;
        set(w, "llm.api_url", tomldoc::Value(c.url));
        EXPECT_EQ(setup_llm_ready(w), c.ready);
    }
}

// ---- Keys written ----

TEST_F(SetupWizardTest, StepKeysAndWrittenKeys) {
    SetupScreen w = open();
    set(w, "general.backend", tomldoc::Value("groq"));
    // The order matters as much as the content, since the rows are shown in the order of these
    // keys.
    EXPECT_EQ(setup_step_keys(w, st::BackendDetails), (std::vector<std::string>{"groq.api_key", "groq.model"}));
    // No key is listed although recording uses one: it falls back on Groq like the main back end,
    // whose step already asked for it.
    EXPECT_EQ(setup_step_keys(w, st::Recording),
              (std::vector<std::string>{"recording.user_name", "recording.backend", "hotkeys.recording"}));
    set(w, "recording.backend", tomldoc::Value("deepgram"));
    // Deepgram is used by recording alone, so its key has to be asked for here and joins at the
    // end.
    EXPECT_EQ(setup_step_keys(w, st::Recording).back(), "deepgram.api_key");
    EXPECT_EQ(setup_step_keys(w, st::ReadAloud),
              (std::vector<std::string>{"tts.backend", "tts.model", "tts.voice", "tts.api_key", "hotkeys.speak"}));
    set(w, "tts.backend", tomldoc::Value("tts-sidecar"));
    // Read aloud through a sidecar has an address to fill in, so tts.url appears, placed before
    // the key that belongs to it.
    EXPECT_EQ(setup_step_keys(w, st::ReadAloud),
              (std::vector<std::string>{"tts.backend", "tts.model", "tts.voice", "tts.url", "tts.api_key", "hotkeys.speak"}));

    // Written: steps 1 to 6, then only the chosen optional steps, no key twice.
    set(w, "recording.backend", tomldoc::Value("groq"));
    // Marks the two steps as chosen without walking through them; command mode and the agent get
    // no entry and must not show up in the list.
    w.saved_answers[st::Recording] = {};
    w.saved_answers[st::ReadAloud] = {};
    set(w, "tts.backend", tomldoc::Value("groq"));
    const std::vector<std::string> written = setup_written_keys(w);
    // Recording is on Groq again, so groq.api_key appears once, from the main back end, and
    // deepgram.api_key has gone. The switch tts.enabled has no row of its own in the step but must
    // still be written, and comes last.
    const std::vector<std::string> expected = {
        "general.backend", "groq.api_key", "groq.model", "general.language", "audio.device",
        "general.remove_filler_words", "general.audio_feedback", "general.overlay", "overlay.theme", "input.backend",
        "recording.user_name", "recording.backend", "hotkeys.recording", "tts.backend", "tts.model", "tts.voice",
        "tts.api_key", "hotkeys.speak", "tts.enabled"};
    EXPECT_EQ(written, expected);
    set(w, "general.backend", tomldoc::Value("local-whisper"));
    // Index 1 directly follows general.backend: a local model is described by its path where Groq
    // had a key and a model.
    EXPECT_EQ(setup_written_keys(w)[1], "local-whisper.model_path");
}

TEST_F(SetupWizardTest, ReviewValuesAndKeyTestLines) {
    SetupScreen w = open("[general]\nbackend = \"groq\"\n[groq]\napi_key = \"gsk_old1234\"\n");
    // A copy taken before the edit, so that it can stand for the file as it was.
    ConfigDocument old_doc = w.existing->document;
    set(w, "groq.api_key", tomldoc::Value("gsk_new5678"));
    // Secrets are cut down to their last four characters, so the two keys can be told apart
    // without being shown: gsk_old1234 becomes ****1234.
    EXPECT_EQ(review_change(old_doc, w.editor.document, "groq.api_key"),
              (ReviewChange{"[groq] api_key", "****1234", "****5678"}));
    // An unchanged key gives no change at all, which keeps it out of the review.
    EXPECT_EQ(review_change(old_doc, old_doc, "groq.api_key"), std::nullopt);
    set(w, "agents", tomldoc::Value(tomldoc::Array{tomldoc::Value(tomldoc::Table{{"name", tomldoc::Value("")}})}));
    // The agents list is compared as a whole. The old document has none, and the new one holds a
    // single agent whose empty name has to be shown in words.
    EXPECT_EQ(review_change(old_doc, w.editor.document, "agents"), (ReviewChange{"[[agents]]", "none", "unnamed"}));

    // Named constants, because value_text takes a pointer in order to tell an absent value from an
    // empty one.
    const tomldoc::Value empty("");
    const tomldoc::Value off(false);
    const tomldoc::Value key("abcd");
    const tomldoc::Value long_key("abcdef");
    EXPECT_EQ(value_text(nullptr, false), "not set");
    // An empty secret counts as not set, while the same empty string in an ordinary field is shown
    // as "empty".
    EXPECT_EQ(value_text(&empty, true), "not set");
    EXPECT_EQ(value_text(&empty, false), "empty");
    EXPECT_EQ(value_text(&off, false), "off");
    // Four characters or fewer are hidden completely, since showing the last four of "abcd" would
    // reveal all of it. From six on, as in "abcdef", the tail "cdef" appears.
    EXPECT_EQ(value_text(&key, true), "****");
    EXPECT_EQ(value_text(&long_key, true), "****cdef");

    struct Case {
        KeyTestVerdict verdict;
        std::string text;
        Role role;
    };
    // The last field of a verdict names the environment variable the key came from. When it is
    // filled, the line adds that the variable wins over the file; when empty, the line ends after
    // the verdict.
    const std::vector<Case> cases = {
        {{true, "valid", VerdictKind::Valid, "PARLOX_GROQ_API_KEY"},
         "groq test: valid (PARLOX_GROQ_API_KEY from this shell, which wins over config.toml)", Role::Success},
        {{false, "rejected", VerdictKind::Rejected, ""}, "groq test: rejected", Role::Error},
        {{false, "no key", VerdictKind::NoKey, ""}, "groq test: no key", Role::Dim},
        {{false, "limited", VerdictKind::Limited, ""}, "groq test: limited", Role::Warning},
    };
    for (const Case& c : cases) EXPECT_EQ(key_test_line("groq test", c.verdict), std::pair(c.text, c.role));
}

// ---- The Answers panel ----

TEST_F(SetupWizardTest, AnswerRows) {
    // Finds the first row with the label and returns its pieces. A missing row gives a marker
    // instead of failing, which lets a test demand that a row is absent.
    const auto row = [](const std::vector<AnswerRow>& rows, std::string_view label) {
        for (const AnswerRow& r : rows) {
            if (r.label == label) return r.value;
        }
        return std::vector<StyledPiece>{{"(no row)", Role::Plain}};
    };
    SetupScreen w = open("[general]\nbackend = \"groq\"\n[groq]\napi_key = \"gsk_abcd\"\n");
    (void)press(w, key::Enter);
    // The key was carried over by Start fresh. With the last argument true its final four
    // characters are shown, with false merely that it is set.
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "key"), (std::vector<StyledPiece>{{"set ****abcd", Role::Plain}}));
    EXPECT_EQ(row(setup_answer_rows(w, "·", false), "key"), (std::vector<StyledPiece>{{"set", Role::Plain}}));
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "recording"),
              (std::vector<StyledPiece>{{"skipped: as config.toml has it", Role::Dim}}));
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "extras"),
              (std::vector<StyledPiece>{{"fillers on · tones on · overlay off · theme carbon", Role::Plain}}));
    // The variable takes the place of the key in the answers, so the row names the variable and
    // where it was seen instead of the masked key.
    w.environment["PARLOX_GROQ_API_KEY"] = "gsk_shell";
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "key"),
              (std::vector<StyledPiece>{{"PARLOX_GROQ_API_KEY", Role::Plain}, {"(this shell)", Role::Dim}}));

    set(w, "general.backend", tomldoc::Value("asr-sidecar"));
    set(w, "asr-sidecar.url", tomldoc::Value("http://127.0.0.1:9000"));
    // A sidecar on a local address may well run without a key, so the row is dim and does not
    // warn.
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "key"), (std::vector<StyledPiece>{{"no API key", Role::Dim}}));

    set(w, "general.backend", tomldoc::Value("local-whisper"));
    // A local model needs no key, so that row disappears and a model row takes its place.
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "key"), (std::vector<StyledPiece>{{"(no row)", Role::Plain}}));
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "model"),
              (std::vector<StyledPiece>{{"base.en", Role::Plain}, {"not downloaded", Role::Warning}}));
    // The path has to lie in the wizard's models folder under the expected file name. The list
    // counts only together with the Loaded state set next.
    w.editor.model_files = {ModelFile{(dir / "models/ggml-base.en.bin").string(), 147964211}};
    w.editor.model_files_state = SourceState::Loaded;
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "model"),
              (std::vector<StyledPiece>{{"base.en", Role::Plain}, {"downloaded", Role::Success}}));

    // Marks recording as set up. Its row then shows the main back end, since no recording.backend
    // was answered, followed by the hotkey.
    w.saved_answers[st::Recording] = {};
    set(w, "hotkeys.recording", tomldoc::Value("Super+R"));
    EXPECT_EQ(row(setup_answer_rows(w, "·", true), "recording"),
              (std::vector<StyledPiece>{{"set up", Role::Plain}, {"· local-whisper · Super+R", Role::Dim}}));
}

// The editor can be narrowed to a few keys and later widened again. The first narrowing has to
// remember the full view, and later ones must not overwrite it with a view that is already
// narrowed.
TEST_F(SetupWizardTest, ShowingASubsetKeepsTheViewBeforeItAndTheKeyUnderTheCursor) {
    SetupScreen w = open();
    ConfigScreen editor = w.editor;
    // The wizard's own editor may already be showing a subset. Clearing it makes this copy count
    // as a full view, so that the next call saves it.
    editor.fixed_rows.reset();
    // Values that differ from the reset state, so that the saved view and the new one cannot be
    // confused.
    editor.page = 3;
    editor.pages_focused = true;
    editor.levels = {ConfigLevel{}};
    editor.levels.front().cursor = 2;

    show_subset(editor, {"general.language", "audio.device"});
    ASSERT_TRUE(editor.before_subset);
    EXPECT_EQ(editor.before_subset->page, 3u);
    EXPECT_TRUE(editor.before_subset->pages_focused);
    ASSERT_EQ(editor.before_subset->levels.size(), 1u);
    EXPECT_EQ(editor.before_subset->levels.front().cursor, 2u);
    // The subset starts on its own first page with the rows focused and the cursor at the top.
    EXPECT_EQ(editor.page, 0u);
    EXPECT_FALSE(editor.pages_focused);
    EXPECT_EQ(editor.levels.front().cursor, 0u);

    // The cursor stays on its key where the next set holds it, else goes to
    // the top; an open edit goes; the saved view stays the first one.
    editor.levels.front().cursor = 1;
    editor.capture = HotkeyCapture{};
    show_subset(editor, {"general.backend", "general.language", "audio.device"});
    // audio.device was row 1 of two and is row 2 of three now, and the cursor moved with it.
    EXPECT_EQ(editor.levels.front().cursor, 2u);
    EXPECT_EQ(editor.cursor_key, "audio.device");
    EXPECT_FALSE(editor.capture);
    show_subset(editor, {"general.backend"});
    // The key under the cursor is not in this set, so the cursor goes to the top.
    EXPECT_EQ(editor.levels.front().cursor, 0u);
    // Still 3 after three calls: what is kept is the view from before the first one.
    EXPECT_EQ(editor.before_subset->page, 3u);
}

// The help on a hotkey row spells out the command to bind in the compositor, with the agent's name
// filled in. While the name is empty a placeholder stands there, so the command stays readable.
TEST_F(SetupWizardTest, HotkeyRowsNameTheCommandToBind) {
    SetupScreen w = open();
    switch_on(w, st::Agent);
    set(w, "agents.0.name", tomldoc::Value(""));
    // The name was set behind the editor's back, so the rows are laid out again before the cursor
    // is placed by number.
    show_subset(w.editor, setup_step_keys(w, st::Agent));
    w.editor.levels.back().cursor = 6;  // new_session_hotkey
    EXPECT_TRUE(setup_row_detail(w).ends_with(
        " Set one here, or leave it unset and bind parlox agent <name> --new in your compositor."));
    set(w, "agents.0.name", tomldoc::Value("dodiru"));
    // Row 5 is the agent's ordinary hotkey, whose command has no --new.
    w.editor.levels.back().cursor = 5;
    EXPECT_TRUE(setup_row_detail(w).ends_with(" bind parlox agent dodiru in your compositor."));
}

// Each spoken sample gets a number from sample_count. An answer is accepted just when its number
// equals the latest one, so a late answer of an earlier sample cannot change what is shown.
TEST_F(SetupWizardTest, ASampleAnswerOfAnotherJobIsIgnored) {
    SetupScreen w = open();
    // Read aloud falls back on Groq, and this variable gives it a key, without which the sample
    // would not be started.
    w.environment["PARLOX_GROQ_API_KEY"] = "gsk";
    switch_on(w, st::ReadAloud);
    const SetupOutcome out = press(w, key::Test);
    EXPECT_EQ(effect_names(out), std::vector<std::string>{"RunSetupTest"});
    EXPECT_TRUE(setup_sample_of(w, w.sample_count));
    EXPECT_FALSE(setup_sample_of(w, w.sample_count + 1));
}

// ---- The model step ----

TEST_F(SetupWizardTest, TheModelStepStepsPicksAndDownloads) {
    // Walks through the model step in order: entering, waiting for the listing, stepping with the
    // arrows, picking from the list, and downloading until the wizard moves on.
    SetupScreen w = open();
    set(w, "general.backend", tomldoc::Value("local-whisper"));
    const SetupOutcome entered = goto_step(w, st::BackendDetails);
    EXPECT_EQ(effect_names(entered), std::vector<std::string>{"ListChoices"});
    // The path of the preselected base.en is written on entry, before anything is known about the
    // files on disk.
    EXPECT_EQ(text_at(w, "local-whisper.model_path"), (dir / "models/ggml-base.en.bin").string());
    // While the listing runs, enter waits; nothing counts as downloaded.
    EXPECT_EQ(press(w, key::Enter).notice,
              info_notice("looking for the models already downloaded: enter again in a moment"));
    w.editor.model_files = {ModelFile{(dir / "models/GGML-base.en.bin").string(), 147964211},
                            ModelFile{(dir / "models/ggml-base.en.bin").string(), 147964211}};
    // The right file is in the list, but the listing has not been marked as loaded, so it does not
    // count yet.
    EXPECT_FALSE(model_on_disk(w, "base.en"));
    w.editor.model_files_state = SourceState::Loaded;
    EXPECT_TRUE(model_on_disk(w, "base.en"));
    w.editor.model_files = {ModelFile{(dir / "models/GGML-base.en.bin").string(), 147964211}};
    // File names are compared exactly: GGML-base.en.bin alone is not ggml-base.en.bin. Both can
    // exist side by side where file names are case sensitive.
    EXPECT_FALSE(model_on_disk(w, "base.en"));
    w.editor.model_files = {ModelFile{(dir / "models/ggml-base.en.bin").string(), 147964211}};

    // Left from tiny.en wraps to large-v3.
    w.model = 0;
    EXPECT_EQ(press(w, key::Left).highlight, "model");
    // Thirteen models, numbered 0 to 12, so one step left of 0 is 12 and one step right of 12 is 0
    // again. The path in the answers follows each step.
    EXPECT_EQ(w.model, 12u);
    EXPECT_EQ(text_at(w, "local-whisper.model_path"), (dir / "models/ggml-large-v3.bin").string());
    (void)press(w, key::Right);
    EXPECT_EQ(w.model, 0u);

    // The picker's detail, and a downloaded model chosen from it.
    const OptionList rows = model_picker_rows(w);
    ASSERT_EQ(rows.items.size(), 13u);
    // Sizes are given in millions of bytes, rounded: 147964211 bytes become 148 MB. The word
    // "downloaded" appears just for the model found on disk.
    EXPECT_EQ(rows.items[2].description, "148 MB, downloaded, English, good, real-time on most CPUs");
    EXPECT_EQ(rows.items[0].description, "78 MB, English, fastest, rough");
    (void)press(w, key::Space);
    ASSERT_TRUE(w.picker);
    EXPECT_TRUE(setup_picker_open(w));
    // Typing narrows the open picker, and Enter takes the match. The file is already there, so the
    // model is used without a download.
    type(w, "base.en");
    EXPECT_EQ(press(w, key::Enter).notice, success_notice("using ggml-base.en.bin"));
    EXPECT_EQ(w.model, 2u);
    EXPECT_FALSE(w.picker);

    // Enter on a model not on disk downloads it; only esc is taken meanwhile.
    w.model = 4;
    // Afterwards the path is overwritten with one outside the list. Enter must therefore go by the
    // highlighted model, number 4 or small.en, and the old path is what a cancel would have to
    // restore.
    set_model_path_answer(w);
    set(w, "local-whisper.model_path", tomldoc::Value("/old/model.bin"));
    const SetupOutcome started = press(w, key::Enter);
    ASSERT_TRUE(w.download);
    EXPECT_EQ(effect_names(started), std::vector<std::string>{"DownloadModel small.en"});
    EXPECT_EQ(started.notice, info_notice("downloading ggml-small.en.bin from Hugging Face"));
    // The partial file carries the job number, so two downloads of the same model do not write
    // into the same file.
    EXPECT_EQ(started.download->partial, config::setup::partial_model_path(dir / "models", "small.en", w.download->job));
    EXPECT_EQ(press(w, key::Down).notice, info_notice("the model is still downloading: esc cancels it"));
    const std::uint64_t job = w.download->job;
    // Another download's answer changes nothing; progress is kept.
    EXPECT_FALSE(setup_download_answer(w, job + 1, DownloadMessage{.ended = true, .path = "x"}).notice);
    (void)setup_download_answer(w, job, DownloadMessage{.ended = false, .done = 10, .total = 100});
    EXPECT_EQ(w.download->bytes, 10u);
    // Done: the file counts at once and the wizard goes on.
    const std::string path = (dir / "models/ggml-small.en.bin").string();
    // Ended with a path means success. The next test covers the two other endings, one with
    // neither path nor error and one with an error.
    const SetupOutcome done = setup_download_answer(w, job, DownloadMessage{.ended = true, .path = path});
    EXPECT_FALSE(w.download);
    EXPECT_EQ(w.step, st::Language);
    EXPECT_EQ(done.notice, success_notice("downloaded ~/models/ggml-small.en.bin"));
    // The new file counts before a fresh listing has come back; the ListChoices effect checked
    // below requests that listing.
    EXPECT_TRUE(model_on_disk(w, "small.en"));
    EXPECT_EQ(effect_names(done).front(), "ListChoices");
}

// Three ways for a download to end without a file: Esc, the job reporting its own cancel, and an
// error. The first two are checked to bring back the old path, and the step stays open so that
// Enter can try again.
TEST_F(SetupWizardTest, ACancelledOrFailedDownloadPutsTheModelBack) {
    SetupScreen w = open();
    set(w, "general.backend", tomldoc::Value("local-whisper"));
    at_step(w, st::BackendDetails);
    // A failed listing does not hold Enter back the way a running one does; otherwise a first
    // download could not start while the models folder is missing.
    w.editor.model_files_state = SourceState::Failed;  // no models folder yet
    set(w, "local-whisper.model_path", tomldoc::Value("/old/model.bin"));
    w.model = 5;
    (void)press(w, key::Enter);
    ASSERT_TRUE(w.download);
    // Esc: cancelled at once, the old answer back.
    const SetupOutcome esc = press(w, key::Esc);
    // The download is forgotten at once, without waiting for the job to confirm, and the
    // CancelDownload effect stops the job itself.
    EXPECT_FALSE(w.download);
    EXPECT_EQ(effect_names(esc), std::vector<std::string>{"CancelDownload"});
    EXPECT_EQ(esc.notice, info_notice("cancelled ggml-small.bin: nothing is left behind"));
    EXPECT_EQ(text_at(w, "local-whisper.model_path"), "/old/model.bin");
    // Only the answer goes back. The highlight stays on small, so the next Enter starts the same
    // download again.
    EXPECT_EQ(w.model, 5u);
    // The job's own cancel answer, and a failure.
    (void)press(w, key::Enter);
    const std::uint64_t job = w.download->job;
    // Neither a path nor an error, which stands for a cancelled job.
    const SetupOutcome cancelled = setup_download_answer(w, job, DownloadMessage{.ended = true});
    EXPECT_EQ(cancelled.notice, info_notice("cancelled ggml-small.bin: nothing was left behind"));
    EXPECT_EQ(text_at(w, "local-whisper.model_path"), "/old/model.bin");
    (void)press(w, key::Enter);
    // A new download has a new job number, so it has to be read from w.download again rather than
    // reused from above.
    const SetupOutcome failed =
        setup_download_answer(w, w.download->job, DownloadMessage{.ended = true, .error = "download failed: HTTP 404"});
    EXPECT_EQ(failed.notice, error_notice("the download failed: download failed: HTTP 404; enter tries again"));
    EXPECT_EQ(w.step, st::BackendDetails);
}

TEST_F(SetupWizardTest, ProgressSpans) {
    const GlyphSet& g = ascii_glyphs();
    // Counts how often a glyph occurs in a text. The search goes on by the glyph's length in
    // bytes, so it also works for glyphs of more than one byte.
    const auto cells = [&](const std::string& text, std::string_view glyph) {
        std::size_t n = 0;
        for (std::size_t at = text.find(glyph); at != std::string::npos; at = text.find(glyph, at + glyph.size())) ++n;
        return n;
    };
    // The bar has 20 cells. 75 of 142 is about 0.528, which gives 10.56 and so 11 full cells, 9
    // empty ones and 53%.
    const auto spans = download_progress_spans(75'000'000, 142'000'000, g);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(cells(spans[0].text, g.progress_full), 11u);
    EXPECT_EQ(cells(spans[1].text, g.progress_empty), 9u);
    EXPECT_EQ(spans[2].text, " 53%");
    EXPECT_TRUE(spans[3].text.ends_with("75 MB of 142 MB"));
    // More bytes than announced must not overflow the bar: 200 of 100 is held at 20 full cells, no
    // empty ones and 100%.
    const auto past = download_progress_spans(200, 100, g);
    EXPECT_EQ(cells(past[0].text, g.progress_full), 20u);
    EXPECT_EQ(past[1].text, "");
    EXPECT_EQ(past[2].text, " 100%");
    // Without a total there is no share to show, so just the amount is given. A total of 0 is
    // treated the same way, which avoids dividing by it.
    EXPECT_EQ(download_progress_spans(5'000'000, std::nullopt, g), (std::vector<StyledPiece>{{"5 MB", Role::Plain}}));
    EXPECT_EQ(download_progress_spans(5'000'000, 0, g), (std::vector<StyledPiece>{{"5 MB", Role::Plain}}));
}

TEST_F(SetupWizardTest, ReviewWritesAndGoesToTheChecks) {
    SetupScreen w = open();
    set(w, "general.language", tomldoc::Value("de"));
    // A changed answer counts as unwritten even though no question has been gone through yet.
    EXPECT_FALSE(setup_answers_written(w));
    at_step(w, st::Review);
    // Enter on the review only asks for the write. The wizard moves on when the result is handed
    // back below.
    EXPECT_EQ(effect_names(press(w, key::Enter)), std::vector<std::string>{"WriteSetup"});
    // The pairs that would be written, in the order of the steps, so the back end comes first.
    const KeyValues items = setup_answer_items(w);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().first, "general.backend");
    const auto language = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.first == "general.language"; });
    // Checked before the iterator is used, since end() must not be dereferenced.
    ASSERT_NE(language, items.end());
    EXPECT_EQ(language->second, FormItem(tomldoc::Value("de")));
    // The outcome of taking the result both moves to the checks and starts them, so no further key
    // is needed.
    const SetupOutcome after = setup_take_result(w, SetupWriteResult{std::unexpected(std::string("unreadable"))});
    EXPECT_TRUE(w.written);
    EXPECT_EQ(w.step, st::Checks);
    EXPECT_EQ(effect_names(after), std::vector<std::string>{"RunSystemChecks"});
    EXPECT_TRUE(setup_answers_written(w));
}

}  // namespace
}  // namespace parlox::cli::tui
