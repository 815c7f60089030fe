// What an agent reads of the Recordings screen, the microphone test and the
// setup wizard: goldens of whole screens, the windows of lists and
// transcripts, and which node offers what while something runs.
#include <cmath>

#include <gtest/gtest.h>

#include <agentbridge/wire.hpp>

#include "app_fixture.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "cli/tui/tree.hpp"
#include "cli/tui/tree/views.hpp"
#include "config/setup/model.hpp"
#include "view_goldens.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::any_action;
using testing::expect_golden;
using testing::find;
using testing::render;
using testing::words;
namespace st = setup_step;

// Start, length and speakers are fixed, so goldens built from these entries do not change from run
// to run. Without a title the entry carries nullopt, which differs from a title of blanks.
RecordingEntry rec(std::string id, std::optional<std::string> title = std::nullopt) {
    RecordingEntry e;
    e.id = std::move(id);
    e.started = "Mar  5 09:30";
    e.title = std::move(title);
    e.duration_secs = 125;
    e.speakers = {{"s0", "Anna"}, {"s1", "Ben"}};
    return e;
}

// Turn i is stamped with second 10 + i, so turn 0 is "[00:00:10] Anna: turn 0" and turn 29 is at
// 00:00:39. Past 50 turns the seconds would reach 60 and no longer be a clock time.
ReaderContent transcript(std::size_t turns) {
    ReaderContent content;
    for (std::size_t i = 0; i < turns; ++i) content.lines.push_back("[00:00:" + std::to_string(10 + i) + "] Anna: turn " + std::to_string(i));
    return content;
}

// Nothing is drawn here: a test sets the fields that the screen and its reader normally fill, then
// builds the nodes again and reads them. A node taken before a change still shows the old state.
class AgentScreenViewTest : public AppTest {
protected:
    App app = make_app(false, service::InitSystem::Systemd, "[general]\nlanguage = \"en\"\n");

    // Takes the entries in through apply_recording_list, with no store error, before the screen is
    // pushed.
    void on_recordings(std::vector<RecordingEntry> entries) {
        apply_recording_list(app.recordings, RecordingsList{std::move(entries), std::nullopt});
        push_screen(app, Screen::Recordings);
    }
    // Builds a new vector on each call and drops the root node. A pointer that find returns into
    // it lives no longer than the vector, so tests that keep pointers name the vector first.
    std::vector<ViewNode> screen() const { return screen_view_nodes(view_context(app, unicode_glyphs())).children; }
    // Copies the node out because the hit points into the local vector, which is gone on return. A
    // missing id becomes nullopt, which lets a test assert absence by comparing.
    std::optional<ViewNode> node(std::string_view id) const {
        const std::vector<ViewNode> nodes = screen();
        const ViewNode* hit = find(nodes, id);
        return hit ? std::optional<ViewNode>(*hit) : std::nullopt;
    }
};

TEST_F(AgentScreenViewTest, AnEmptyStoreSaysSoAndListsNothing) {
    // With no row to hold it, the focus goes to the message. The list node is still there with a
    // set size of 0, so a reader can tell an empty list from a missing one.
    on_recordings({});
    expect_golden("recordings_empty", render(screen()));
    EXPECT_TRUE(node("message")->focused);
    EXPECT_EQ(node("recordings")->set_size, 0u);
    EXPECT_TRUE(node("recordings")->children.empty());

    // The second member is the store's error. The new result replaces the old one on the screen
    // that is already open, so no second push is needed.
    apply_recording_list(app.recordings, RecordingsList{{}, "failed to read /store: Permission denied"});
    EXPECT_TRUE(node("message")->relayed) << "the store's error comes from outside";
}

TEST_F(AgentScreenViewTest, AnOpenRecording) {
    // A title of blanks counts as no title. The view puts its own "(untitled)" there, and since
    // those words do not come from the recording, the node must not be marked relayed.
    RecordingEntry blank = rec("r-1", "   ");
    blank.phase = EntryPhase::Done;
    on_recordings({blank, rec("r-2", "Standup")});
    // The reader is opened by recording id. No content is stored for r-1 yet, so the view has to
    // say that it is still reading.
    app.recordings.reader = "r-1";
    EXPECT_EQ(node("reading")->value, "reading...");

    // Content that has arrived but holds no lines is a different state from no content: "reading"
    // gives way to the "empty" node.
    store_reader_content(app.recordings, {"r-1", std::nullopt, ReaderContent{}});
    const std::optional<ViewNode> title = node("title");
    EXPECT_EQ(title->value, "(untitled)");
    EXPECT_FALSE(title->relayed);
    const std::optional<ViewNode> empty = node("empty");
    ASSERT_TRUE(empty);
    // The expected text comes from the status function itself, so a change of wording there does
    // not break this test, while a view that words it differently does.
    EXPECT_EQ(empty->value, recordings_status_text(blank, cached_reader_content(app.recordings, blank)));
    EXPECT_FALSE(empty->relayed);
    EXPECT_EQ(node("recordings"), std::nullopt) << "the reader takes the whole screen";

    ReaderContent full = transcript(3);
    full.summary = "They agreed on Friday.";
    full.summary_stale = true;
    full.backend = "groq";
    // Content is stored under its recording's id, so r-2 can be filled while r-1 is still open.
    // Changing the reader id then shows it at once.
    store_reader_content(app.recordings, {"r-2", std::nullopt, full});
    app.recordings.reader = "r-2";
    expect_golden("recordings_open", render(screen()));
    // The words are compared as one string, so the order of the actions is checked as well as
    // their names.
    EXPECT_EQ(words(node("recording")->actions), "retry copy name summarize delete");

    // Storing again under the same id replaces the full transcript. The failure text comes with
    // the content, hence relayed.
    store_reader_content(app.recordings, {"r-2", std::nullopt, ReaderContent{.failure = "bad transcript.json"}});
    EXPECT_TRUE(node("error")->relayed);
}

TEST_F(AgentScreenViewTest, TheListWindowKeepsTheCursorInView) {
    std::vector<RecordingEntry> many;
    for (int i = 0; i < 100; ++i) many.push_back(rec("r" + std::to_string(i)));
    on_recordings(std::move(many));
    EXPECT_EQ(node("recordings")->children.size(), 20u) << "20 rows before the first draw";
    app.recordings.list_rows_drawn = 20;
    // The window is moved just far enough to hold the cursor in its last row: with 20 rows and the
    // cursor at 50 it starts at 50 - 19 = 31. Positions in the set count from 1, so entries 31 to
    // 50 are read as 32 to 51.
    app.recordings.cursor = 50;
    const std::optional<ViewNode> list = node("recordings");
    EXPECT_EQ(list->set_size, 100u);
    ASSERT_EQ(list->children.size(), 20u);
    EXPECT_EQ(list->children.front().pos_in_set, 32u) << "entry 31";
    EXPECT_EQ(list->children.back().pos_in_set, 51u) << "entry 50, the cursor, last";
    EXPECT_TRUE(list->children.back().selected);
    // A drawn height of 0 is raised to 1, so the list does not become empty while it has entries.
    app.recordings.list_rows_drawn = 0;
    EXPECT_EQ(node("recordings")->children.size(), 1u) << "at least one row";
}

TEST_F(AgentScreenViewTest, TheTranscriptShowsWhatTheReaderDrew) {
    on_recordings({rec("r-1")});
    app.recordings.reader = "r-1";
    store_reader_content(app.recordings, {"r-1", std::nullopt, transcript(30)});
    // Builds the pane again on each call, so it follows the latest reader_visible. The ids carry
    // the turn's index in the whole transcript, not its place in the window.
    const auto turns = [&] {
        std::vector<std::string> ids;
        const std::optional<ViewNode> pane = node("transcript");
        for (const ViewNode& t : pane->children) ids.push_back(t.id);
        return ids;
    };
    EXPECT_EQ(node("transcript")->set_size, 30u);
    EXPECT_EQ(turns().size(), 20u) << "the first 20 before the first draw";
    // Both ends of the pair are included: 5 and 7 give three turns, and 29 and 29 further down
    // give one.
    app.recordings.reader_visible = std::make_pair(std::size_t{5}, std::size_t{7});
    EXPECT_EQ(turns(), (std::vector<std::string>{"turn-5", "turn-6", "turn-7"}));
    // Both ends lie past the 30 turns, so the window has to come out empty instead of reading
    // beyond the last line.
    app.recordings.reader_visible = std::make_pair(std::size_t{40}, std::size_t{45});
    EXPECT_TRUE(turns().empty()) << "a window past the end shows nothing";
    app.recordings.reader_visible = std::make_pair(std::size_t{29}, std::size_t{29});
    // Copied, since the node it is taken from is a temporary. One line is split in three: the time
    // goes to the description, the speaker to the label and the spoken text to a child node.
    const ViewNode last = node("transcript")->children.at(0);
    EXPECT_EQ(last.label, " Anna") << "the blank after the time stays";
    EXPECT_EQ(last.description, "at 00:00:39");
    EXPECT_EQ(last.children.at(0).value, "turn 29");
}

TEST_F(AgentScreenViewTest, NamingASpeaker) {
    on_recordings({rec("r-1")});
    // The label names the speaker being renamed, Anna, and not the "Ann" typed so far. It is
    // relayed because it holds a name from the recording.
    app.recordings.naming = NamingName{"r-1", "r-1", "Anna", "Anna", text_input_with("Ann")};
    const std::vector<ViewNode> naming = screen();
    const ViewNode* input = find(naming, "input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->label, "name Anna");
    EXPECT_TRUE(input->relayed);
    EXPECT_EQ(words(input->actions), "set_value activate dismiss");
    EXPECT_FALSE(any_action(*find(naming, "recordings"))) << "the list waits while a name is typed";

    OptionList speakers;
    speakers.items = speaker_picker_items(app.recordings.entries[0].speakers);
    // The same member holds either the typed name or the picker, so setting the picker ends the
    // typing and the input node disappears.
    app.recordings.naming = NamingPick{"r-1", "r-1", picker_from_options("speaker", speakers, std::nullopt, false)};
    // Rendering the picker alone keeps this golden free of changes elsewhere on the screen.
    expect_golden("recordings_speaker_picker", render({*node("picker")}));
    EXPECT_EQ(node("input"), std::nullopt);
}

TEST_F(AgentScreenViewTest, TheFilterBeingTyped) {
    on_recordings({rec("r-1", "Standup")});
    EXPECT_EQ(words(node("filter")->actions), "focus set_value");
    // The presence of filter_input is what marks the filter as being typed. It changes the node's
    // actions from focus to activate and dismiss, while set_value stays in both states.
    app.recordings.filter_input = text_input_with("stand");
    const std::optional<ViewNode> filter = node("filter");
    EXPECT_EQ(filter->value, "stand");
    EXPECT_EQ(filter->description, "enter keeps it, esc clears it");
    EXPECT_TRUE(filter->focused);
    EXPECT_EQ(words(filter->actions), "set_value activate dismiss");
}

TEST(MicView, Texts) {
    EXPECT_EQ(mic_format_text(48000, 2), "48000 Hz, 2 channels, captured as 16000 Hz mono");
    EXPECT_EQ(mic_format_text(44100, 1), "44100 Hz, 1 channel, captured as 16000 Hz mono");
    EXPECT_EQ(mic_level_text(kGateLevelDbfs, std::nullopt), "over the gate at -50 dBFS") << "the gate itself is over";
    EXPECT_EQ(mic_level_text(-51.0f, -12.3f), "under the gate at -50 dBFS, peak -12 dBFS");
    // The level goes to the nearest step of 5 and is then held between -60 and 0. -57.4 / 5 is
    // -11.48, which rounds to -11 and gives -55. A half rounds away from zero: -2.5 gives -5,
    // while -2.4 gives 0. -75 is held at -60 and +3 at 0.
    const std::pair<float, double> steps[] = {{-3.0f, -5.0}, {-2.4f, 0.0}, {-2.5f, -5.0}, {-75.0f, -60.0},
                                              {-57.4f, -55.0}, {0.0f, 0.0}, {3.0f, 0.0}};
    for (const auto& [level, now] : steps) EXPECT_EQ(mic_level_now(level), now) << level;
    // Needs its own check because -0.0 == 0.0, so the comparisons above cannot see the sign.
    // Rounding -1 / 5 gives a negative zero, which would be written out as "-0".
    EXPECT_FALSE(std::signbit(mic_level_now(-1.0f))) << "never -0";
    EXPECT_EQ(mic_quality_text(std::nullopt, std::nullopt, std::nullopt), "no speech yet");
    // Readings are rounded to whole numbers: -20.4 to -20, -61.6 to -62 and 41.2 to 41. In the
    // next case the missing speech level is put in words, the noise stays and the SNR is dropped.
    EXPECT_EQ(mic_quality_text(-20.4f, -61.6f, 41.2f), "speech -20 dBFS, noise -62 dBFS, SNR 41 dB");
    EXPECT_EQ(mic_quality_text(std::nullopt, -61.6f, std::nullopt), "no speech yet, noise -62 dBFS");
}

TEST(MicView, NodesFromTheMeter) {
    // A null meter stands for a microphone that is still being opened. Format and meter are
    // present with waiting texts, but without value_now, so no level is claimed before there is
    // one.
    std::vector<ViewNode> none = view_mic_nodes(nullptr);
    EXPECT_EQ(none.at(0).value, "looking...");
    EXPECT_EQ(none.at(1).value, "opening the microphone...");
    EXPECT_FALSE(none.at(1).value_now);
    EXPECT_EQ(none.size(), 2u) << "nothing measured while it opens";

    MicScreen mic;
    mic.description = "USB Mic (Analog)";
    mic.format = MicFormat{MicFormat::Kind::Known, 48000, 2, {}, {}};
    // The bar and the text treat the level differently: value_now is stepped from -3 to -5, while
    // the text compares the level with the gate and rounds the peak, -1.6 to -2.
    mic.level = -3.0f;
    mic.peak = MicScreen::Peak{-1.6f, {}};
    std::vector<ViewNode> level = view_mic_nodes(&mic);
    EXPECT_EQ(level.at(0).value, "48000 Hz, 2 channels, captured as 16000 Hz mono");
    EXPECT_FALSE(level.at(0).relayed);
    // Compares the encoded node, which fixes the field names, their order and what is left out:
    // there is no "relayed" when it is false and no "actions" when there are none.
    EXPECT_EQ(agentbridge::encode_node(level.at(1)),
              R"j({"id":"meter","role":"progress_bar","label":"level, dBFS","value":"over the gate at -50 dBFS, peak -2 dBFS","focused":false,"value_now":-5,"value_min":-60,"value_max":0})j");
    EXPECT_EQ(level.size(), 2u) << "no window analysed yet: no quality";

    // Listening, then speech heard: every note of the window's checks.
    mic.analysis = MicAnalysis{std::nullopt, -61.6f, std::nullopt, std::nullopt, {}};
    level = view_mic_nodes(&mic);
    ASSERT_EQ(level.size(), 3u);
    EXPECT_EQ(agentbridge::encode_node(level.at(2)),
              R"j({"id":"quality","role":"text","label":"quality","value":"no speech yet, noise -62 dBFS","focused":false})j");
    using W = audio::QualityWarning;
    // The members are the measured value, the check it belongs to and whether that check raised
    // its warning.
    const audio::QualityFinding quiet{-58.2f, W::TooQuiet, true};
    struct Case {
        const char* name;
        std::vector<audio::QualityFinding> findings;
        std::optional<std::string> notes;
    };
    // Once a warning is raised, just the raised ones are told: the noisy reading of 23.4 in the
    // first case does not appear. With none raised, the plain readings are given, but clipping and
    // DC offset have none to give. Both are fractions of 1, so 0.012 reads as 1.2% and 0.02 as 2%.
    const std::vector<Case> cases = {
        {"two problems, each said",
         {quiet, {23.4f, W::Noisy, false}, {0.012f, W::Clipping, true}, {0.02f, W::DcOffset, true}},
         "too quiet: speech at -58 dB. Move closer or raise the mic gain. clipping: 1.2% of the audio hit the "
         "limit. Lower the mic gain. DC offset of 2% on the signal."},
        {"nothing wrong: the plain readings",
         {{-20.4f, W::TooQuiet, false}, {41.2f, W::Noisy, false}, {0.0f, W::Clipping, false},
          {0.0f, W::DcOffset, false}, {-30.0f, W::StrongEcho, false}},
         "speech at -20 dB, speech 41 dB above the background, speaker echo at -30 dB"},
        {"no speech: nothing to read", {{0.0f, W::Clipping, false}, {0.0f, W::DcOffset, false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The levels and the separate finding stay the same in all cases. The last case still
        // expects no notes although that finding is set, so the notes must come from the list of
        // findings.
        mic.analysis = MicAnalysis{-38.2f, -61.6f, 23.4f, quiet, c.findings};
        level = view_mic_nodes(&mic);
        ASSERT_EQ(level.size(), 3u);
        EXPECT_EQ(level.at(2).value, "speech -38 dBFS, noise -62 dBFS, SNR 23 dB");
        EXPECT_EQ(level.at(2).description, c.notes);
        // The meter's nodes are readings, and none of them offers an action, whatever the checks
        // found.
        for (const ViewNode& n : level) EXPECT_TRUE(n.actions.empty()) << n.id;
    }

    MicScreen mono;
    mono.format = MicFormat{MicFormat::Kind::Known, 44100, 1, {}, {}};
    EXPECT_EQ(view_mic_nodes(&mono).at(0).value, "44100 Hz, 1 channel, captured as 16000 Hz mono");

    // The device did not open: why, and what the sound server has instead.
    MicScreen failed;
    // For a failed open, the text is the reason and the list holds the device names. Rate and
    // channel count are 0 and must not be shown as a format.
    failed.format = MicFormat{MicFormat::Kind::Failed, 0, 0, "no such device: usb-mic", {"Built-in Audio", "USB Mic"}};
    std::vector<ViewNode> broken = view_mic_nodes(&failed);
    EXPECT_EQ(agentbridge::encode_node(broken.at(0)),
              R"j({"id":"format","role":"text","label":"format","value":"no such device: usb-mic","focused":false,"relayed":true,"children":[{"id":"devices","role":"text","label":"devices","value":"Built-in Audio, USB Mic","focused":false,"relayed":true}]})j");
    EXPECT_FALSE(broken.at(1).value) << "it is not opening any more: it failed";
    EXPECT_FALSE(broken.at(1).value_now);
    // The test's own error takes the meter, and nothing is measured then.
    failed.error = "the microphone stopped";
    // Set so that there is something to suppress: without the error, this level and analysis would
    // give the bar a value and add a quality node.
    failed.level = -20.0f;
    failed.analysis = MicAnalysis{};
    broken = view_mic_nodes(&failed);
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_EQ(broken.at(1).value, "the microphone stopped");
    EXPECT_TRUE(broken.at(1).relayed);
    EXPECT_FALSE(broken.at(1).value_now);
}

// ---- The wizard ----

class WizardViewTest : public AgentScreenViewTest {
protected:
    // Opens the wizard with the given config.toml, or with none. The file is removed in that case
    // because a test may open several wizards on the same path, and one written earlier would make
    // the next look like an existing setup.
    SetupScreen open_wizard(std::optional<std::string> text = std::nullopt) {
        if (text) {
            write_config(*text);
        } else {
            std::filesystem::remove(paths.config);
        }
        auto opened = setup_open(paths);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        SetupScreen w = setup_screen_new(std::move(*opened));
        // The screen and its editor each hold an environment. Both get the fixture's snapshot, so
        // they work from the same facts.
        w.environment = snapshot;
        w.editor.environment = snapshot;
        // Models are looked for inside the test's own directory, so a model on the developer's
        // machine cannot change the "not downloaded" text.
        w.models_dir = dir / "models";
        (void)setup_first_outcome(w);
        return w;
    }
    // The context is built from app, so state kept there, such as the meter, reaches the wizard's
    // nodes too. The result is a new vector: keep it in a variable if a pointer from find has to
    // outlive the statement.
    std::vector<ViewNode> view(const SetupScreen& w) const {
        return view_setup_nodes(view_context(app, unicode_glyphs()), w);
    }
    static void go(SetupScreen& w, SetupStep step) {
        (void)setup_wizard::goto_step(w, step);
    }
    static void answer(SetupScreen& w, std::string_view key, std::string value) {
        setup_wizard::set_answer(w, key, tomldoc::Value(std::move(value)));
    }
};

TEST_F(WizardViewTest, TheStepAndItsPlaceInTheRun) {
    SetupScreen fresh = open_wizard();
    // The step is set by hand to show how Start reads without a config.toml. It is not counted
    // among the 12.
    fresh.step = st::Start;
    EXPECT_EQ(find(view(fresh), "step")->value, "first question") << "no config.toml: the run has no start";
    go(fresh, st::Language);
    EXPECT_EQ(find(view(fresh), "step")->value, "step 3 of 12");

    SetupScreen existing = open_wizard("[general]\nbackend = \"groq\"\n");
    // Stops the test here if the wizard opened elsewhere, since the checks and the Enter below
    // depend on the start choice.
    ASSERT_EQ(existing.step, st::Start);
    const std::vector<ViewNode> start = view(existing);
    expect_golden("setup_start", render(start));
    EXPECT_EQ(find(start, "step")->value, "first question") << "the start choice stands before the run";
    EXPECT_FALSE(find(start, "step")->focused) << "the choices take the focus";
    EXPECT_EQ(find(start, "next")->label, "Choose");
    EXPECT_EQ(find(start, "previous"), nullptr);
    // Past it the count is the one the header shows: "setup 1/12".
    (void)setup_handle_key(existing, key::Enter, true);
    EXPECT_EQ(find(view(existing), "step")->value, "step 1 of 12");
}

TEST_F(WizardViewTest, TheSpeechModel) {
    SetupScreen w = open_wizard();
    answer(w, "general.backend", "local-whisper");
    go(w, st::BackendDetails);
    // Puts the cursor on the first model of the list, tiny.en, whose row the checks below spell
    // out.
    w.model = 0;
    const std::vector<ViewNode> nodes = view(w);
    const ViewNode* model = find(nodes, "model");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->value, "tiny.en");
    EXPECT_EQ(model->description, "78 MB, English, fastest, rough, not downloaded");
    EXPECT_TRUE(model->focused);
    EXPECT_EQ(words(model->actions), "activate set_value");
    EXPECT_FALSE(find(nodes, "step")->focused);
    EXPECT_EQ(find(nodes, "test")->description, "t checks the model file");

    const std::pair<std::uint64_t, const char*> sizes[] = {
        {999'999, "1000 kB"}, {1'000'000, "1 MB"}, {1'000'000'000, "1.0 GB"}, {77'704'715, "78 MB"}};
    // Sizes are decimal, and the unit is chosen before rounding: 999,999 is still below a million,
    // so it reads "1000 kB" and not "1 MB". Gigabytes keep one decimal place.
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(config::setup::size_text(bytes), text) << bytes;

    // No model list for a back end that is not local; the test stays.
    for (const char* backend : {"groq", "openai", "deepgram", "asr-sidecar"}) {
        SetupScreen other = open_wizard();
        answer(other, "general.backend", backend);
        go(other, st::BackendDetails);
        const std::vector<ViewNode> step = view(other);
        EXPECT_EQ(find(step, "model"), nullptr) << backend;
        ASSERT_NE(find(step, "test"), nullptr) << backend;
        EXPECT_EQ(find(step, "test")->description, setup_test_hint(other)) << backend;
    }
}

TEST_F(WizardViewTest, ARunningDownload) {
    SetupScreen w = open_wizard();
    answer(w, "general.backend", "local-whisper");
    go(w, st::BackendDetails);
    RunningDownload download;
    download.name = "base.en";
    download.bytes = 53'900'000;
    download.total = 100'000'000;
    // The wizard holds a copy, so later changes to the local download have no effect until it is
    // assigned again, as is done below for the unsized case.
    w.download = download;
    const std::vector<ViewNode> nodes = view(w);
    const ViewNode* bar = find(nodes, "download");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value, "53%");
    // Progress is cut down to whole percents, not rounded: 53.9 of 100 million bytes reads 53%,
    // and value_now is 53% of the total instead of the exact byte count. Small advances therefore
    // leave the node unchanged.
    EXPECT_EQ(bar->value_now, 53'000'000.0);
    EXPECT_EQ(bar->value_max, 100'000'000.0);
    EXPECT_EQ(words(bar->actions), "dismiss");
    for (const ViewNode& n : nodes) {
        if (n.id != "download") {
            EXPECT_FALSE(any_action(n)) << n.id << " waits for the download";
        }
    }

    download.total.reset();
    // Without a total, progress is cut to whole MiB: the 10 extra bytes vanish and 5 x 1,048,576 =
    // 5,242,880 remains. There is no maximum to report, so value_max is absent.
    download.bytes = 5 * 1'048'576 + 10;
    w.download = download;
    // Copies the node before the temporary vector it lives in is destroyed.
    const ViewNode unsized = *find(view(w), "download");
    EXPECT_EQ(unsized.value, "5 MiB");
    EXPECT_EQ(unsized.value_now, 5.0 * 1'048'576);
    EXPECT_FALSE(unsized.value_max);
}

TEST_F(WizardViewTest, TestsAndTheirResults) {
    SetupScreen w = open_wizard();
    answer(w, "general.backend", "groq");
    go(w, st::BackendDetails);
    EXPECT_TRUE(find(view(w), "test")->children.empty());
    // A test's state is shown as a child of the test node, which has no children before the first
    // run. "testing..." is the view's own text, whereas the verdict's message is relayed.
    w.key_test_running = true;
    ViewNode running = find(view(w), "test")->children.at(0);
    EXPECT_EQ(running.value, "testing...");
    EXPECT_FALSE(running.relayed);
    w.key_test_running = false;
    w.key_verdict = KeyTestVerdict{false, "the key was refused", VerdictKind::Rejected};
    ViewNode verdict = find(view(w), "test")->children.at(0);
    EXPECT_EQ(verdict.value, "the key was refused");
    EXPECT_TRUE(verdict.relayed);

    // Read aloud: its sample, in each of its states.
    go(w, st::ReadAloud);
    EXPECT_EQ(find(view(w), "test"), nullptr) << "not before its settings are open";
    // An optional step starts with a choice and shows its settings, here with the sample test,
    // once opted in.
    w.opted_in = true;
    const std::vector<ViewNode> opened = view(w);
    const ViewNode* sample = find(opened, "test");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->label, "Say a sample");
    EXPECT_EQ(sample->description, "t says \"This is how parlox reads your text aloud.\"");
    struct State {
        bool playing, stopped, played;
        std::optional<std::string> error;
        std::string words;
        bool relayed;
    };
    const State states[] = {{true, false, false, std::nullopt, "speaking: any input stops it", false},
                            {false, false, true, std::nullopt, "said it", false},
                            {false, true, false, std::nullopt, "stopped", false},
                            {false, false, false, "no voice: the server said 401", "no voice: the server said 401", true}};
    // Sets all four fields on each pass, so nothing is left over from the state before. Of the
    // four results, just the error is relayed; the others are fixed words.
    for (const State& s : states) {
        w.sample_playing = s.playing;
        w.sample_stopped = s.stopped;
        w.sample_played = s.played;
        w.sample_error = s.error;
        const ViewNode tested = find(view(w), "test")->children.at(0);
        EXPECT_EQ(tested.value, s.words);
        EXPECT_EQ(tested.relayed, s.relayed) << s.words;
    }
}

TEST_F(WizardViewTest, OptionalStepsAndTheButtons) {
    SetupScreen w = open_wizard();
    go(w, st::CommandMode);
    // The previous button depends on the visited steps, not on the step's place in the run.
    // Emptying the list takes it away, and a single visited step brings it back.
    w.visited.clear();
    std::vector<ViewNode> choosing = view(w);
    expect_golden("setup_optional_choices", render(choosing));
    EXPECT_NE(find(choosing, "skip"), nullptr);
    EXPECT_EQ(find(choosing, "previous"), nullptr) << "no earlier step";
    EXPECT_EQ(find(choosing, "next")->label, "Choose");
    w.visited = {st::Typing};
    EXPECT_NE(find(view(w), "previous"), nullptr);

    const std::pair<SetupStep, const char*> labels[] = {
        {st::Backend, "Next"}, {st::Typing, "Next"}, {st::Review, "Write config.toml"}, {st::Checks, "Finish"}};
    for (const auto& [step, label] : labels) {
        go(w, step);
        EXPECT_EQ(find(view(w), "next")->label, label) << int(step);
        EXPECT_EQ(find(view(w), "skip"), nullptr) << int(step);
    }
    go(w, st::CommandMode);
    // Opting in turns the choice into a form, so the same step's button changes from "Choose" to
    // "Next".
    w.opted_in = true;
    EXPECT_EQ(find(view(w), "next")->label, "Next");
}

TEST_F(WizardViewTest, TheReviewAndTheChecks) {
    SetupScreen fresh = open_wizard();
    go(fresh, st::Review);
    std::vector<ViewNode> review = view(fresh);
    EXPECT_NE(find(review, "answers"), nullptr);
    EXPECT_EQ(find(review, "changes"), nullptr) << "no config.toml to change";
    EXPECT_NE(find(review, "notes"), nullptr);
    EXPECT_TRUE(find(review, "step")->focused) << "the review has no form";

    SetupScreen existing = open_wizard("[general]\nbackend = \"groq\"\nlanguage = \"en\"\n");
    // The editor starts from the loaded document, so the answer set next is the sole difference.
    // The unchanged backend is not listed, and changes has exactly one child.
    existing.editor.document = existing.existing->document;
    answer(existing, "general.language", "de");
    go(existing, st::Review);
    const std::vector<ViewNode> reviewed = view(existing);
    const ViewNode* changes = find(reviewed, "changes");
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(changes->label, "What changes in config.toml");
    ASSERT_EQ(changes->children.size(), 1u);
    EXPECT_EQ(changes->children[0].value, "en -> de");

    // The notes are the review's own: here the backup of the loaded file.
    const ViewNode* notes = find(reviewed, "notes");
    ASSERT_NE(notes, nullptr);
    ASSERT_FALSE(notes->children.empty());
    // The backup note is the last one. Note ids count from 0, so its number is one less than the
    // number of notes.
    const ViewNode& backup = notes->children.back();
    EXPECT_EQ(backup.id, "note-" + std::to_string(notes->children.size() - 1));
    EXPECT_EQ(backup.label, "note");
    EXPECT_TRUE(backup.value->starts_with("the file is kept as ")) << *backup.value;
    EXPECT_EQ(notes->children.size(), setup_review(existing).size());

    // Before the probe answers there is no check: the list takes the focus.
    go(fresh, st::Checks);
    fresh.checks.reset();
    std::vector<ViewNode> checks = view(fresh);
    const ViewNode* list = find(checks, "checks");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->set_size, 0u);
    EXPECT_TRUE(list->focused);
    EXPECT_EQ(find(checks, "next")->label, "Finish");

    setup_take_checks(fresh, checks_to_fix());
    // The cursor counts from 0, so 1 puts it on the service check. With rows present, the focus
    // moves from the list to the row under the cursor.
    fresh.checks_cursor = 1;
    checks = view(fresh);
    expect_golden("setup_checks", render(checks));
    list = find(checks, "checks");
    ASSERT_EQ(list->set_size, 3u);
    EXPECT_FALSE(list->focused);
    const ViewNode* uinput = find(checks, "check-uinput");
    ASSERT_NE(uinput, nullptr);
    EXPECT_EQ(uinput->value, "to do");
    // A check can be unsettled and still not be something an agent may run: this row can be
    // selected but not activated, while the service row offers both.
    EXPECT_EQ(words(uinput->actions), "select") << "the sudo fix is the person's";
    EXPECT_EQ(uinput->description, "space runs sudo, for the person at the keyboard");
    const ViewNode* service = find(checks, "check-service");
    EXPECT_EQ(words(service->actions), "select activate");
    EXPECT_TRUE(service->focused);
    EXPECT_TRUE(service->selected);
}

TEST_F(WizardViewTest, TheMicrophoneStepShowsTheMeterAfterItsForm) {
    SetupScreen w = open_wizard();
    go(w, st::Microphone);
    // The meter belongs to the app and not to the wizard. The analysis set below has a noise level
    // but no speech, which is enough for the quality node to appear.
    app.meter.emplace();
    app.meter->format = MicFormat{MicFormat::Kind::Known, 48000, 2, {}, {}};
    app.meter->level = -57.4f;
    app.meter->analysis = MicAnalysis{std::nullopt, -61.6f, std::nullopt, std::nullopt};
    const std::vector<ViewNode> nodes = view(w);
    expect_golden("setup_microphone", render(nodes));
    std::vector<std::string> order;
    for (const ViewNode& n : nodes) order.push_back(n.id);
    // Gives the index of an id among the top-level nodes, or order.size() if it is not there. The
    // checks below pin format, meter and quality next to each other, after the form's rows and
    // before the next button.
    const auto at = [&](std::string_view id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(at("rows"), at("format"));
    EXPECT_EQ(at("format") + 1, at("meter"));
    EXPECT_EQ(at("meter") + 1, at("quality"));
    EXPECT_LT(at("quality"), at("next"));
    EXPECT_EQ(find(nodes, "quality")->value, "no speech yet, noise -62 dBFS");

    // The meter is still set in app at this point, so it is the step that decides whether its
    // nodes are shown.
    go(w, st::Language);
    EXPECT_EQ(find(view(w), "meter"), nullptr) << "only on the microphone step";
}

}  // namespace
}  // namespace parlox::cli::tui
