// The dialogs: their lines at two widths (a golden file), the choice line's
// roles, and every row of the answers table.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "build_paths.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/dialog.hpp"
#include "draw_context.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::text_of;
using testing::names_of;

// Checks the dialogs from two sides: the lines dialog_lines draws for them, and what handle_key
// does with a key while one is open. The drawing tests share every_dialog, whose labelled samples
// become headed blocks in one text that is compared with the golden file. The answer tests build
// an App, put a dialog straight into app.dialog, send a key and look at the returned effect, the
// notice and whether the dialog closed. The effects are only compared, not carried out, so an
// expected WriteConfig means that a write was asked for.
RecordingRequest recording(ipc::RecordingAction action) {
    RecordingRequest request;
    request.request.action = action;
    request.request.id = "2026-12-01-1030";
    request.label = "\"Weekly standup\"";
    return request;
}

// One of every kind (and every key page), as the golden file names them.
std::vector<std::pair<std::string, Dialog>> every_dialog() {
    // The labels become headings in the golden file, so renaming, adding or moving a sample
    // changes the expected text at both widths.
    std::vector<std::pair<std::string, Dialog>> all = {
        {"UnsavedConfig", dialog::UnsavedConfig{after::Quit{}}},
        {"UnsavedProfile", dialog::UnsavedProfile{after::Quit{}, "work"}},
    };
    // A higher kKeyPageCount adds samples without a change here. std::to_string turns the small
    // integer into digits, so page 0 is labelled "Keys 0".
    for (std::uint8_t page = 0; page < kKeyPageCount; ++page) {
        all.emplace_back("Keys " + std::to_string(page), dialog::Keys{page});
    }
    // The key pages come from a loop, so the samples that follow them need a list of their own to
    // keep their place in the order.
    const std::vector<std::pair<std::string, Dialog>> rest = {
        {"DeleteEntry", dialog::DeleteEntry{2, "the agent dodiru"}},
        {"RestartAnyway", dialog::RestartAnyway{}},
        {"ConfigChangedOnDisk", dialog::ConfigChangedOnDisk{"config.toml"}},
        {"DropSetupAnswers", dialog::DropSetupAnswers{false}},
        {"AppendToFile",
         dialog::AppendToFile{"# parlox: dictation on Super+Alt+D, the daemon toggled by parlox toggle through the "
                              "compositor's own binding so that it works in every window bindsym $mod+Alt+d exec "
                              "parlox toggle",
                              "~/.config/sway/config"}},
        {"SetupChangedOnDisk", dialog::SetupChangedOnDisk{"config.toml"}},
        {"DeviceChangedOnDisk", dialog::DeviceChangedOnDisk{"config.toml"}},
        {"DeleteRecording",
         dialog::DeleteRecording{recording(ipc::RecordingAction::Delete),
                                 "Delete \"Weekly standup\" (42m): audio, transcript and summary. This cannot be "
                                 "undone."}},
        {"RetryRecording",
         dialog::RetryRecording{recording(ipc::RecordingAction::Retry),
                                {"Transcribe \"Weekly standup\" again? Its transcript and speaker names are replaced "
                                 "by the new run's.",
                                 "The summary is made again too, once the transcript is there.",
                                 "It runs in parloxd and takes a while."}}},
        {"ClearHistory none", dialog::ClearHistory{std::nullopt}},
        {"ClearHistory 1", dialog::ClearHistory{1}},
        {"ClearHistory 12", dialog::ClearHistory{12}},
        {"DeleteProfile", dialog::DeleteProfile{"work"}},
    };
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

std::string render_all() {
    std::string out;
    // The golden file holds the Unicode glyphs only; the ASCII separator is checked in the choice
    // line test below.
    const DrawContext context = unicode_context();
    // Width is the outer loop: the golden file has every dialog at 76 first, then every dialog
    // again at 196.
    for (const std::uint16_t width : {76, 196}) {
        for (const auto& [name, d] : every_dialog()) {
            out += "== " + name + " at " + std::to_string(width) + "\n";
            // The leading bar makes an empty line visible in the golden file and shows where a
            // line with leading blanks begins.
            for (const tuikit::Line& line : dialog_lines(d, context, width)) out += "|" + text_of(line) + "\n";
        }
    }
    return out;
}

TEST(DialogLines, MatchTheGoldenAtWidths76And196) {
    const std::string path = std::string(PARLOX_TUI_TEST_DATA) + "/dialog_lines.txt";
    std::ifstream in(path);
    std::stringstream golden;
    // If the file cannot be opened, nothing is inserted and the golden text stays empty, so the
    // comparison below fails and prints the hint instead of passing unnoticed.
    golden << in.rdbuf();
    const std::string rendered = render_all();
    // Both conditions are needed for a rewrite: the text differs and the variable is set. Its
    // value does not matter, since only a null result from getenv counts as unset.
    if (rendered != golden.str() && std::getenv("PARLOX_UPDATE_GOLDENS")) {
        std::ofstream(path) << rendered;
        // The temporary stream above is closed by now, so the file is complete. The skip leaves
        // the test here and keeps a rewriting run from counting as a pass; the next run compares
        // for real.
        GTEST_SKIP() << "wrote " << path;
    }
    EXPECT_EQ(rendered, golden.str()) << "set PARLOX_UPDATE_GOLDENS=1 to rewrite " << path;
}

TEST(DialogLines, NoWrappedLineOfAQuestionPassesSixtyFourColumns) {
    const DrawContext context = unicode_context();
    for (const auto& [name, d] : every_dialog()) {
        // These two kinds may fill the whole width, so the limit of 64 does not apply to them.
        if (std::holds_alternative<dialog::Keys>(d) || std::holds_alternative<dialog::AppendToFile>(d)) continue;
        // Drawing at 196 leaves plenty of room, so a line that stays within 64 columns does so
        // because of the dialog's own limit and not because the screen is narrow.
        for (const tuikit::Line& line : dialog_lines(d, context, 196)) {
            // The unwrapped one-liners are cut by the popup, not here.
            if (std::holds_alternative<dialog::DeleteRecording>(d) || std::holds_alternative<dialog::RetryRecording>(d) ||
                std::holds_alternative<dialog::ClearHistory>(d) || std::holds_alternative<dialog::DeleteProfile>(d)) {
                // Of the kinds that get this far, only these four are held to the limit.
                EXPECT_LE(line.width(), 64u) << name << ": " << text_of(line);
            }
        }
    }
    // The key pages and the appended lines use the whole width.
    const auto wide = dialog_lines(dialog::Keys{6}, context, 196);
    // Only the last line of page 6 is measured, so that page has to end in a line longer than 64
    // columns.
    EXPECT_GT(wide.back().width(), 64u);
}

TEST(DialogLines, AChoiceIsItsKeyInAccentAndItsLabelDim) {
    const DrawContext context = unicode_context();
    const tuikit::Line line = choice_line(context, {{"y", "append"}, {"n", "no"}});
    // Two choices make five spans: key, label, separator, key, label. The blank between a key and
    // its label belongs to the dim label span, so " append" starts with one.
    ASSERT_EQ(line.spans.size(), 5u);
    EXPECT_EQ(line.spans[0], tuikit::Span("y", context.theme.accent));
    EXPECT_EQ(line.spans[1], tuikit::Span(" append", context.theme.dim));
    EXPECT_EQ(line.spans[2], tuikit::Span(" · ", context.theme.faint));
    // The separator comes from the context's glyph set: the same kind of line has a middle dot in
    // Unicode and a bar in ASCII.
    EXPECT_EQ(text_of(choice_line(ascii_context(), {{"y", "a"}, {"n", "b"}})), "y a | n b");
}

// ---- Answers ----

struct Answer {
    // Printed when a row fails. The row "drop d quitting" is also picked out by this name in the
    // loop below, so the two must be renamed together.
    const char* name;
    Dialog dialog;
    Key key;
    // The effect names in the order they are returned; empty when the answer asks for nothing to
    // be carried out.
    std::vector<std::string> effects;
    // nullopt is an expectation too: the row fails if the answer leaves a notice behind.
    std::optional<Notice> notice;
    // True for a key that is no answer to the dialog, which must then stay open. Rows whose dialog
    // closes leave it out.
    bool stays = false;
};

class DialogAnswers : public AppTest {};

TEST_F(DialogAnswers, EveryRowOfTheTable) {
    const Key y = key::ch(U'y'), n = key::ch(U'n'), d = key::ch(U'd'), w = key::ch(U'w'), o = key::ch(U'o'),
              l = key::ch(U'l'), x = key::ch(U'x');
    // The x rows show a key that a dialog ignores: it stays open, with no effect and no notice.
    // RestartAnyway differs, as q there counts as a no and gives the same warning as n and Esc.
    const Answer answers[] = {
        {"unsaved w", dialog::UnsavedConfig{after::Quit{}}, w, {"WriteConfig"}, std::nullopt},
        {"unsaved d quit", dialog::UnsavedConfig{after::Quit{}}, d, {"Quit"}, std::nullopt},
        {"unsaved d edit", dialog::UnsavedConfig{after::EditFile{}}, d, {"EditConfig"}, std::nullopt},
        {"unsaved d setup", dialog::UnsavedConfig{after::OpenSetup{}}, d, {"OpenSetupWizard"}, std::nullopt},
        {"unsaved d profile", dialog::UnsavedConfig{after::OpenProfile{"work"}}, d, {"LoadProfileEditor"},
         std::nullopt},
        {"unsaved d leave", dialog::UnsavedConfig{after::LeaveProfileEditor{}}, d, {}, std::nullopt},
        {"unsaved esc", dialog::UnsavedConfig{after::Quit{}}, key::Esc, {}, std::nullopt},
        {"unsaved x", dialog::UnsavedConfig{after::Quit{}}, x, {}, std::nullopt, true},
        {"profile w", dialog::UnsavedProfile{after::Quit{}, "work"}, w, {"WriteProfile"}, std::nullopt},
        {"profile d quit", dialog::UnsavedProfile{after::Quit{}, "work"}, d, {"Quit"}, std::nullopt},
        {"profile d edit", dialog::UnsavedProfile{after::EditFile{}, "work"}, d, {"EditProfileFile"}, std::nullopt},
        {"profile d leave", dialog::UnsavedProfile{after::LeaveProfileEditor{}, "work"}, d, {}, std::nullopt},
        {"profile x", dialog::UnsavedProfile{after::Quit{}, "work"}, x, {}, std::nullopt, true},
        {"keys q", dialog::Keys{0}, key::ch(U'q'), {}, std::nullopt},
        {"keys ctrl+c", dialog::Keys{3}, key::Quit, {}, std::nullopt},
        {"entry d", dialog::DeleteEntry{1, "dodiru"}, d, {},
         info_notice("nothing to delete")},
        {"entry esc", dialog::DeleteEntry{1, "dodiru"}, key::Esc, {}, std::nullopt},
        {"entry x", dialog::DeleteEntry{1, "dodiru"}, x, {}, std::nullopt, true},
        {"restart y", dialog::RestartAnyway{}, y, {"ForceRestart"}, info_notice("restarting the daemon")},
        {"restart n", dialog::RestartAnyway{}, n, {}, warning_notice("restart skipped: daemon is not answering")},
        {"restart esc", dialog::RestartAnyway{}, key::Esc, {}, warning_notice("restart skipped: daemon is not answering")},
        {"restart q", dialog::RestartAnyway{}, key::ch(U'q'), {},
         warning_notice("restart skipped: daemon is not answering")},
        {"disk o", dialog::ConfigChangedOnDisk{"config.toml"}, o, {"WriteConfigOver"}, std::nullopt},
        {"disk l", dialog::ConfigChangedOnDisk{"config.toml"}, l, {"ReadConfig"}, std::nullopt},
        {"disk esc", dialog::ConfigChangedOnDisk{"config.toml"}, key::Esc, {}, info_notice("not saved")},
        {"disk x", dialog::ConfigChangedOnDisk{"config.toml"}, x, {}, std::nullopt, true},
        {"drop d", dialog::DropSetupAnswers{false}, d, {}, std::nullopt},
        {"drop d quitting", dialog::DropSetupAnswers{true}, d, {}, std::nullopt},
        {"drop esc", dialog::DropSetupAnswers{true}, key::Esc, {}, std::nullopt},
        {"drop x", dialog::DropSetupAnswers{true}, x, {}, std::nullopt, true},
        {"append y", dialog::AppendToFile{"bindsym", "~/.config/sway/config"}, y, {"SetupAction"}, std::nullopt},
        {"append n", dialog::AppendToFile{"bindsym", "~/.config/sway/config"}, n, {}, info_notice("not added")},
        {"setup o", dialog::SetupChangedOnDisk{"config.toml"}, o, {"WriteSetup"}, std::nullopt},
        {"setup esc", dialog::SetupChangedOnDisk{"config.toml"}, key::Esc, {}, info_notice("not written")},
        {"setup x", dialog::SetupChangedOnDisk{"config.toml"}, x, {}, std::nullopt, true},
        {"device o", dialog::DeviceChangedOnDisk{"config.toml"}, o, {"SaveDevice"}, std::nullopt},
        {"device esc", dialog::DeviceChangedOnDisk{"config.toml"}, key::Esc, {}, info_notice("not saved")},
        {"device x", dialog::DeviceChangedOnDisk{"config.toml"}, x, {}, std::nullopt, true},
        {"delete rec y", dialog::DeleteRecording{recording(ipc::RecordingAction::Delete), "?"}, y,
         {"SendRecordingAction"}, info_notice("deleting \"Weekly standup\"")},
        {"delete rec n", dialog::DeleteRecording{recording(ipc::RecordingAction::Delete), "?"}, n, {},
         info_notice("kept \"Weekly standup\"")},
        {"retry rec y", dialog::RetryRecording{recording(ipc::RecordingAction::Retry), {"?"}}, y,
         {"SendRecordingAction"}, info_notice("queueing \"Weekly standup\" for transcription")},
        {"retry rec esc", dialog::RetryRecording{recording(ipc::RecordingAction::Retry), {"?"}}, key::Esc, {},
         info_notice("\"Weekly standup\" keeps its transcript")},
        {"clear y", dialog::ClearHistory{3}, y, {"SendClearHistory"}, info_notice("clearing the history...")},
        {"clear n", dialog::ClearHistory{3}, n, {}, info_notice("kept the history")},
        {"profile delete y", dialog::DeleteProfile{"work"}, y, {"DeleteProfileFile"}, std::nullopt},
        {"profile delete n", dialog::DeleteProfile{"work"}, n, {}, info_notice("kept work")},
    };
    for (const Answer& a : answers) {
        // A new App for every row, so that a notice or a pending follow-up from one answer cannot
        // reach the next.
        App app = make_app();
        edit(app.config, "general.language", tomldoc::Value("de"));  // unsaved, for w
        // The profile editor must be filled in before the next line dereferences it. Every row
        // therefore runs with unsaved edits in both editors, also the rows that are about neither.
        app.profile_config = profile_editor("work");
        edit(*app.profile_config, "general.language", tomldoc::Value("fr"));
        // Set last and by hand, so a row does not depend on the steps that would normally open its
        // dialog.
        app.dialog = a.dialog;
        const Effect effect = handle_key(app, a.key);
        EXPECT_EQ(names_of(effect), a.effects) << a.name;
        EXPECT_EQ(app.notice, a.notice) << a.name;
        if (a.stays) {
            // Compares the whole dialog, so the ignored key must not have changed its fields
            // either.
            EXPECT_EQ(app.dialog, a.dialog) << a.name;
        } else if (std::string_view(a.name) != "drop d quitting") {
            // "drop d quitting" is left out because the config edit made above brings up the
            // UnsavedConfig question in its place;
            // DroppingTheWizardWhileQuittingAsksAboutConfigToml checks that. The name is compared
            // through a string_view, as comparing two char pointers would compare addresses.
            EXPECT_FALSE(app.dialog) << a.name;
        }
    }
}

TEST_F(DialogAnswers, UnsavedConfigEscKeepsTheEditsAndWhatWasToFollow) {
    App app = make_app();
    edit(app.config, "general.language", tomldoc::Value("de"));
    // Differs from the Quit inside the dialog, so the check after Esc can tell a value that was
    // kept from one the dialog put there.
    app.after_write = after::OpenSetup{};
    app.dialog = dialog::UnsavedConfig{after::Quit{}};
    (void)handle_key(app, key::Esc);
    EXPECT_TRUE(has_unsaved_changes(app.config));
    EXPECT_EQ(app.after_write, AfterWrite(after::OpenSetup{}));
    app.dialog = dialog::UnsavedConfig{after::EditFile{}};
    // w only asks for the write and stores the dialog's own follow-up, here EditFile, replacing
    // the OpenSetup that Esc had left alone.
    EXPECT_EQ(handle_key(app, key::ch(U'w')), Effect(effect::WriteConfig{}));
    EXPECT_EQ(app.after_write, AfterWrite(after::EditFile{}));
    // The effect of w was not carried out, so the edit is still unsaved and d has something to
    // drop.
    app.dialog = dialog::UnsavedConfig{after::Quit{}};
    (void)handle_key(app, key::ch(U'd'));
    EXPECT_FALSE(has_unsaved_changes(app.config)) << "d drops the edits";
}

TEST_F(DialogAnswers, EscOnAChangedFileDropsAPendingQuit) {
    App app = make_app();
    app.after_write = after::Quit{};
    app.dialog = dialog::ConfigChangedOnDisk{"config.toml"};
    (void)handle_key(app, key::Esc);
    // Unlike Esc on UnsavedConfig, which keeps after_write, Esc here must clear it: a Quit left
    // behind would still be waiting when a later write is done.
    EXPECT_FALSE(app.after_write);
    EXPECT_FALSE(app.quit);
}

TEST_F(DialogAnswers, DroppingTheWizardWhileQuittingAsksAboutConfigToml) {
    for (const bool unsaved : {false, true}) {
        App app = make_app();
        if (unsaved) edit(app.config, "general.language", tomldoc::Value("de"));
        push_screen(app, Screen::Setup);
        app.setup = wizard();
        // The running meter and the download give the wizard something to clean up; they are why
        // StopMeter and CancelDownload are expected below.
        app.setup->meter_running = true;
        app.setup->download = DownloadEntry{4, dir / "ggml-small.bin.part"};
        app.dialog = dialog::DropSetupAnswers{true};
        const Effect effect = handle_key(app, key::ch(U'd'));
        EXPECT_FALSE(app.setup);
        EXPECT_EQ(app.top(), Screen::Config);
        EXPECT_EQ(app.home_cursor, 0u);
        // The entry has moved from the wizard, which is gone, to the app's own list, so that the
        // cancelled download can still be followed to its end.
        ASSERT_EQ(app.downloads.size(), 1u) << "the way out still waits for it";
        if (unsaved) {
            // Quit is held back while config.toml has unsaved edits. The clean-up goes ahead at
            // once and the question about the edits takes the place of the wizard's dialog.
            EXPECT_EQ(names_of(effect), (std::vector<std::string>{"StopMeter", "CancelDownload"}));
            EXPECT_EQ(app.dialog, Dialog(dialog::UnsavedConfig{after::Quit{}}));
        } else {
            // Quit comes last, behind the effects that stop the meter and the download.
            EXPECT_EQ(names_of(effect), (std::vector<std::string>{"StopMeter", "CancelDownload", "Quit"}));
            EXPECT_FALSE(app.dialog);
        }
    }
}

TEST_F(DialogAnswers, ClearHistoryYIsRefusedWhileParloxdIsNotRunning) {
    App app = make_app();
    app.status = daemon_status::NotRunning{};
    app.dialog = dialog::ClearHistory{2};
    EXPECT_TRUE(handle_key(app, key::ch(U'y')).is_none());
    // The flag must stay down after a refusal, because a raised flag makes the next y answer
    // "still clearing", as the end of this test shows.
    EXPECT_FALSE(app.history.clearing);
    EXPECT_EQ(app.notice->kind, StyleKind(Role::Error));
    // Decision: before the first answer the request goes.
    App early = make_app();
    early.dialog = dialog::ClearHistory{2};
    EXPECT_TRUE(handle_key(early, key::ch(U'y')).is<effect::SendClearHistory>());
    EXPECT_TRUE(early.history.clearing);
    // The first y closed the dialog, so it is opened again. The request counts as under way from
    // the moment it was returned, and a second one is refused.
    early.dialog = dialog::ClearHistory{2};
    EXPECT_TRUE(handle_key(early, key::ch(U'y')).is_none());
    EXPECT_EQ(early.notice, warning_notice("still clearing the history: wait for parloxd's answer"));
}

TEST_F(DialogAnswers, RestartAnywayOnAConfigThatDoesNotLoadSaysWhy) {
    App app = make_app();
    // The only difference from the row "restart y" in the table, where the same key returns
    // ForceRestart.
    app.config.load_error = "bad";
    app.dialog = dialog::RestartAnyway{};
    EXPECT_TRUE(handle_key(app, key::ch(U'y')).is_none());
    EXPECT_EQ(app.notice, error_notice("not restarted: config.toml does not load, and the daemon would start on "
                                       "defaults. e opens it to fix it."));
}

}  // namespace
}  // namespace parlox::cli::tui
