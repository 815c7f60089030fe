// The setup wizard as the agent sees it: the step and its place in the run,
// the step's own nodes, the form it edits, the microphone, the picker, the
// test and the navigation buttons.
#include <algorithm>
#include <cstdio>

#include "cli/tui/screens/setup.hpp"
#include "cli/tui/tree/setup_view.hpp"
#include "cli/tui/tree/views.hpp"
#include "config/setup/model.hpp"

namespace parlox::cli::tui {
namespace {

namespace act = agentbridge::action;
namespace st = setup_step;
namespace model = config::setup;

constexpr std::uint64_t kMiB = 1'048'576;

// A range test: it holds only while the optional steps have neighbouring values with Recording
// first and Agent last. A step inserted between them would count as optional and get a Skip
// button.
bool optional_step(SetupStep step) { return step >= st::Recording && step <= st::Agent; }

// Reads the document being edited, not the one that was loaded, so the answer follows the backend
// chosen in this run.
bool local_backend(const SetupScreen& wizard) {
    const std::string& b = wizard.editor.document.config().general.backend;
    return b == "local" || b == "local-whisper";
}

// The step's title, help and place in the run. It also takes the focus on steps where nothing else
// would hold it.
ViewNode step_node(const SetupScreen& wizard, bool active) {
    const StepHelp help = setup_step_help(wizard);
    const std::vector<SetupStep> run = setup_step_kinds(wizard);
    const auto at = std::find(run.begin(), run.end(), wizard.step);
    // The run depends on the answers and need not contain the current step, so the end must be
    // tested before counting. The third of seven steps reads "step 3 of 7".
    const std::string place = at == run.end() ? std::string("first question")
                                              : "step " + std::to_string(at - run.begin() + 1) + " of " +
                                                    std::to_string(run.size());
    ViewNode node = ViewNode("step", NodeRole::Text).with_label(help.title).with_value(place).with_description(help.text);
    // These steps have a list, a model or a pair of choices that carries the focus. The tests
    // mirror the branches of view_setup_nodes and must change with them, or two nodes would claim
    // the focus, or none.
    const bool elsewhere = wizard.step == st::Start || wizard.step == st::Checks ||
                           (wizard.step == st::BackendDetails && local_backend(wizard)) ||
                           (optional_step(wizard.step) && !wizard.opted_in);
    node.focused = active && !elsewhere && setup_step_key_count(wizard) == 0;
    return node;
}

ViewNode model_node(const SetupScreen& wizard, bool active) {
    const auto catalogue = model::speech_model_catalogue();
    // Bounds a stale index to the last entry. The subtraction needs a catalogue with at least one
    // model, as size() - 1 wraps around at zero.
    const model::WhisperModel& m = catalogue[std::min(wizard.model, catalogue.size() - 1)];
    const bool on_disk = model_file_downloaded(wizard, model::model_file_name(m.name));
    ViewNode node = ViewNode("model", NodeRole::Select)
                        .with_label("model")
                        .with_value(std::string(m.name))
                        .with_description(model::size_text(m.bytes) + ", " + std::string(m.description) +
                                          (on_disk ? ", downloaded" : ", not downloaded"))
                        .with_actions(actions_if(active, {act::Activate, act::SetValue}));
    node.focused = active;
    return node;
}

// The running download, cancelled through Dismiss. view_setup_nodes turns the step's own nodes
// inactive while it runs, so this node depends on no_dialog instead of on that flag.
ViewNode download_node(const RunningDownload& download, bool no_dialog, bool picker_open) {
    ViewNode node = ViewNode("download", NodeRole::ProgressBar)
                        .with_label("downloading " + download.name)
                        .with_description("esc cancels it")
                        .with_actions(actions_if(no_dialog, {act::Dismiss}));
    // An open picker lies over the progress bar and keeps the focus; Dismiss stays on offer.
    node.focused = no_dialog && !picker_open;
    node.value_min = 0.0;
    // An unknown total and a total of zero both take the other branch, which also keeps the
    // division below from dividing by zero.
    if (download.total && *download.total > 0) {
        const std::uint64_t total = *download.total;
        // Bytes are held to the total first, so the result never passes 100. It rounds down: 150
        // of 200 bytes gives 75%, and value_now is then computed back from the percentage as 150,
        // so text and number change together.
        const std::uint64_t percent = std::min<std::uint64_t>(download.bytes, total) * 100 / total;
        node.value = std::to_string(percent) + "%";
        node.value_now = static_cast<double>(percent) / 100.0 * static_cast<double>(total);
        node.value_max = static_cast<double>(total);
    } else {
        // Without a total there is no percentage and no value_max, only whole MiB: 2,621,440 bytes
        // read "2 MiB" with value_now 2,097,152. The node therefore stays the same until another
        // full MiB has arrived.
        const std::uint64_t mib = download.bytes / kMiB;
        node.value = std::to_string(mib) + " MiB";
        node.value_now = static_cast<double>(mib * kMiB);
    }
    return node;
}

std::vector<ViewNode> review_nodes(const SetupScreen& wizard, const GlyphSet& glyphs) {
    std::vector<ViewNode> nodes;
    ViewNode answers = ViewNode("answers", NodeRole::Pane).with_label("Answers");
    answers.children = view_review_answers(setup_answer_rows(wizard, glyphs.separator, false));
    nodes.push_back(std::move(answers));
    // Without changes to compare, the pane is left out altogether. An empty list of changes still
    // gets its pane, which tells "nothing changes" from "nothing to compare with".
    if (std::optional<std::vector<ReviewChange>> changes = setup_changes(wizard)) {
        ViewNode pane = ViewNode("changes", NodeRole::Pane).with_label("What changes in config.toml");
        pane.children = view_review_changes(*changes);
        nodes.push_back(std::move(pane));
    }
    ViewNode notes = ViewNode("notes", NodeRole::Pane).with_label("Notes");
    notes.children = view_review_notes(setup_review(wizard));
    nodes.push_back(std::move(notes));
    return nodes;
}

ViewNode checks_node(const App& app, const SetupScreen& wizard, bool active) {
    const std::vector<CheckRow> checks = setup_system_checks(wizard, daemon_answers(app));
    ViewNode list = ViewNode("checks", NodeRole::List).with_label("System checks");
    list.set_size = static_cast<std::uint32_t>(checks.size());
    // Rows carry the focus through the cursor; an empty list has no row to do so and takes it
    // itself.
    list.focused = active && checks.empty();
    list.children = view_system_checks(checks, wizard.checks_cursor, active);
    return list;
}

// The step's test button with its latest outcome as a child, or nothing on a step without a test.
// An optional step offers its test only once the person has opted in.
std::optional<ViewNode> test_node(const SetupScreen& wizard, bool active) {
    const bool key_test = wizard.step == st::BackendDetails || (wizard.step == st::CommandMode && wizard.opted_in);
    if (key_test) {
        ViewNode button = ViewNode("test", NodeRole::Button)
                              .with_label("Test")
                              .with_description(setup_test_hint(wizard))
                              .with_actions(actions_if(active, {act::Activate}));
        // A running test hides the verdict of an earlier one, which may still be stored.
        if (wizard.key_test_running) {
            button.children.push_back(ViewNode("tested", NodeRole::Status).with_value("testing..."));
        } else if (wizard.key_verdict) {
            ViewNode tested = ViewNode("tested", NodeRole::Status).with_value(key_test_verdict_text(*wizard.key_verdict));
            tested.relayed = true;
            button.children.push_back(std::move(tested));
        }
        return button;
    }
    if (wizard.step == st::ReadAloud && wizard.opted_in) {
        ViewNode button = ViewNode("test", NodeRole::Button)
                              .with_label("Say a sample")
                              .with_description("t says \"This is how parlox reads your text aloud.\"")
                              .with_actions(actions_if(active, {act::Activate}));
        std::optional<ViewNode> tested;
        // The flags are tried in this order and the first that holds is shown: an error hides
        // everything else, and "said it" appears only when the sample is neither playing nor
        // stopped.
        if (wizard.sample_error) {
            tested = ViewNode("tested", NodeRole::Status).with_value(*wizard.sample_error);
            tested->relayed = true;
        } else if (wizard.sample_playing) {
            tested = ViewNode("tested", NodeRole::Status).with_value("speaking: any input stops it");
        } else if (wizard.sample_stopped) {
            tested = ViewNode("tested", NodeRole::Status).with_value("stopped");
        } else if (wizard.sample_played) {
            tested = ViewNode("tested", NodeRole::Status).with_value("said it");
        }
        if (tested) button.children.push_back(std::move(*tested));
        return button;
    }
    return std::nullopt;
}

// The button is named after what enter does on this step. An optional step reads "Choose" while
// its two choices are showing and "Next" once its form is open.
std::string next_label(const SetupScreen& wizard) {
    switch (wizard.step) {
    case st::Start: return "Choose";
    case st::Review: return "Write config.toml";
    case st::Checks: return "Finish";
    default: return optional_step(wizard.step) && !wizard.opted_in ? "Choose" : "Next";
    }
}

}  // namespace

std::vector<ViewNode> view_setup_nodes(const ViewContext& context, const SetupScreen& wizard) {
    // A download suspends the whole step: its nodes stay visible but lose their actions and focus,
    // leaving the download node and the picker to act on.
    const bool active = context.live && !wizard.download;
    std::vector<ViewNode> nodes;
    nodes.push_back(step_node(wizard, active));

    // At most one of these branches adds the step's own nodes. The form, microphone, picker and
    // test below are decided separately, so a step can have several of them.
    if (wizard.step == st::Start) {
        nodes.push_back(view_choices({{"Start fresh", "answer every question again"},
                                      {"System checks only", "keep the config, check the machine"}},
                                     wizard.cursor, active));
    } else if (wizard.step == st::BackendDetails && local_backend(wizard)) {
        nodes.push_back(model_node(wizard, active));
        if (wizard.download) {
            nodes.push_back(download_node(*wizard.download, context.no_dialog, setup_picker_open(wizard)));
        }
    } else if (optional_step(wizard.step) && !wizard.opted_in) {
        nodes.push_back(view_choices(optional_step_choices(wizard, wizard.step), wizard.cursor, active));
    } else if (wizard.step == st::Review) {
        for (ViewNode& node : review_nodes(wizard, context.glyphs)) nodes.push_back(std::move(node));
    } else if (wizard.step == st::Checks) {
        nodes.push_back(checks_node(context.app, wizard, active));
    }

    // Uses the same key count as step_node, so the step gives up its focus exactly when form nodes
    // follow.
    if (setup_step_key_count(wizard) != 0) {
        for (ViewNode& node : view_config_nodes(context, wizard.editor, form_mode::Setup)) nodes.push_back(std::move(node));
    }
    if (wizard.step == st::Microphone) {
        // The meter may not be running yet; a null pointer then stands for that.
        for (ViewNode& node : view_mic_nodes(context.app.meter ? &*context.app.meter : nullptr)) {
            nodes.push_back(std::move(node));
        }
    }
    // Passed no_dialog rather than the active flag, so a running download does not take the
    // picker's actions away.
    if (wizard.picker) nodes.push_back(picker_view_node(*wizard.picker, context.no_dialog, false));
    if (std::optional<ViewNode> test = test_node(wizard, active)) nodes.push_back(std::move(*test));

    nodes.push_back(ViewNode("next", NodeRole::Button)
                        .with_label(next_label(wizard))
                        .with_description("enter")
                        .with_actions(actions_if(active, {act::Activate})));
    if (optional_step(wizard.step)) {
        nodes.push_back(ViewNode("skip", NodeRole::Button)
                            .with_label("Skip")
                            .with_description("s: none of the step's keys are written")
                            .with_actions(actions_if(active, {act::Activate})));
    }
    // An opted-in optional step offers this even with no visited step behind it, because opting in
    // is itself something to go back from.
    if (!wizard.visited.empty() || (optional_step(wizard.step) && wizard.opted_in)) {
        nodes.push_back(ViewNode("previous", NodeRole::Button)
                            .with_label("Previous")
                            .with_description("backspace: the step before")
                            .with_actions(actions_if(active, {act::Activate})));
    }
    return nodes;
}

}  // namespace parlox::cli::tui
