/*
 * Drives the functions that turn a tray model into a title, icon, tooltip and menu, and the ones
 * that turn clicks back into commands. Small builders make a model from an activity state and a
 * recorder status, and a flattener writes a whole menu as one string, so that a table row can
 * compare every entry, its order and its flags at once. The click test replaces the model's
 * callbacks with lambdas that record into local vectors, then compares the recorded sequences
 * exactly. No daemon or desktop tray takes part.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "parlox/version.hpp"
#include "tray/model.hpp"

using namespace parlox;
using namespace parlox::tray;
using ipc::ActivityState;
using ipc::RecordingPhase;

namespace {

// A negative hour, the default, leaves started_at untouched, which is how a row asks for a
// recording without a known start. Otherwise the time is built as local wall-clock time on 5 March
// 2024 (tm_year counts from 1900, tm_mon from 0), so hour 14 and minute 5 come out as "14:05" in
// whatever time zone the test runs.
ipc::RecordingStatus recorder(RecordingPhase phase, std::optional<std::string> title = std::nullopt,
                              int hour = -1, int minute = 0) {
    ipc::RecordingStatus s;
    s.phase = phase;
    s.title = std::move(title);
    if (hour >= 0) {
        std::tm tm{};
        tm.tm_year = 124;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        // Lets mktime work out whether daylight saving applies on that date; a fixed 0 or 1 could
        // shift the hour in some zones.
        tm.tm_isdst = -1;
        s.started_at = ipc::LocalTime::local(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    }
    return s;
}

// Profiles, active profile and callbacks keep their defaults; a test that needs them sets them on
// the returned copy.
TrayModel model(ActivityState state, ipc::RecordingStatus rec = {}) {
    TrayModel m;
    m.state = state;
    m.recording = std::move(rec);
    return m;
}

// One line per entry: "label", "label~" when disabled, "---" for a
// separator, "*label" for the selected option, children in parentheses.
std::string outline(const std::vector<MenuEntry>& menu) {
    std::string out;
    for (const auto& e : menu) {
        // The bar goes in front of every entry but the first, so the result has no leading or
        // trailing bar to account for in the expected strings.
        if (!out.empty()) out += "|";
        if (e.kind == MenuEntry::Kind::Separator) {
            out += "---";
            continue;
        }
        // Both conditions matter: the star is for radio entries, so a selected flag on another
        // kind of entry would not show in the outline.
        if (e.kind == MenuEntry::Kind::Radio && e.selected) out += "*";
        out += e.label;
        if (!e.enabled) out += "~";
        // Children are flattened by the same rules, after the parent's own marks. A submenu with
        // its third option selected reads "Profile(base|home|*work)".
        if (!e.children.empty()) out += "(" + outline(e.children) + ")";
    }
    return out;
}

}  // namespace

TEST(TrayModel, TitleVariantAndTooltipPerStateAndRecorderPhase) {
    struct Case {
        ActivityState state;
        RecordingPhase phase;
        std::string title;
        TrayIconVariant variant;
        std::string tooltip;
    };
    // With an idle recorder the tooltip is the activity line alone. Otherwise the recorder's line
    // follows after a newline, even where title and icon show the activity, so the last two rows
    // still mention the recorder in the tooltip.
    const Case cases[] = {
        {ActivityState::Idle, RecordingPhase::Idle, "parlox: idle", TrayIconVariant::Idle, "Idle, ready to dictate"},
        {ActivityState::Recording, RecordingPhase::Idle, "parlox: dictating", TrayIconVariant::Dictating, "Dictating..."},
        {ActivityState::Transcribing, RecordingPhase::Idle, "parlox: transcribing", TrayIconVariant::Transcribing,
         "Transcribing..."},
        {ActivityState::Synthesizing, RecordingPhase::Idle, "parlox: synthesizing", TrayIconVariant::Synthesizing,
         "Synthesizing\u2026"},
        {ActivityState::Speaking, RecordingPhase::Idle, "parlox: speaking", TrayIconVariant::Speaking,
         "Reading aloud\u2026"},
        {ActivityState::Idle, RecordingPhase::Recording, "parlox: recording mic and system audio",
         TrayIconVariant::Recording, "Idle, ready to dictate\nRecording mic and system audio"},
        {ActivityState::Idle, RecordingPhase::Processing, "parlox: processing recording", TrayIconVariant::Processing,
         "Idle, ready to dictate\nProcessing recording..."},
        // The activity wins over the recorder.
        {ActivityState::Recording, RecordingPhase::Recording, "parlox: dictating", TrayIconVariant::Dictating,
         "Dictating...\nRecording mic and system audio"},
        {ActivityState::Speaking, RecordingPhase::Processing, "parlox: speaking", TrayIconVariant::Speaking,
         "Reading aloud\u2026\nProcessing recording..."},
    };
    for (const auto& c : cases) {
        // The recorder gets no title and no start time, which keeps "since" and the parentheses
        // out of the expected tooltips.
        const auto m = model(c.state, recorder(c.phase));
        EXPECT_EQ(tray_title(m), c.title);
        EXPECT_EQ(tray_icon_variant(m), c.variant) << c.title;
        EXPECT_EQ(tray_tooltip(m), c.tooltip) << c.title;
    }
}

TEST(TrayModel, TheRecorderLine) {
    struct Case {
        ipc::RecordingStatus status;
        std::optional<std::string> line;
    };
    // The phase decides first: an idle recorder gives no line although title and time are set, and
    // a processing one drops both. While recording, the time and the title are each left out on
    // their own when missing, and minutes are padded to two digits.
    const Case cases[] = {
        {recorder(RecordingPhase::Idle, "Standup", 9, 30), std::nullopt},
        {recorder(RecordingPhase::Recording, "Weekly sync", 14, 5),
         "Recording mic and system audio since 14:05 (Weekly sync)"},
        {recorder(RecordingPhase::Recording, std::nullopt, 9, 30), "Recording mic and system audio since 09:30"},
        // An empty title shows no parentheses.
        {recorder(RecordingPhase::Recording, "", 9, 30), "Recording mic and system audio since 09:30"},
        {recorder(RecordingPhase::Recording, "Standup"), "Recording mic and system audio (Standup)"},
        {recorder(RecordingPhase::Processing, "Standup", 9, 30), "Processing recording..."},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_recording_text(c.status), c.line);
}

TEST(TrayModel, TheMenuFollowsStateRecorderAndProfiles) {
    // Taken from kVersion so that a version bump does not break each expected outline.
    const std::string status = std::string("parlox v") + kVersion + ": ";
    struct Case {
        TrayModel model;
        std::string outline;
    };
    auto with_profiles = [](TrayModel m, std::vector<std::string> profiles, std::optional<std::string> active) {
        m.profiles = std::move(profiles);
        m.active_profile = std::move(active);
        return m;
    };
    // The profile submenu shows up once the list has a profile, with "base" put ahead of the
    // listed names. An active name that is not in the list, such as "gone", selects base, as does
    // no active name. Processing offers the start entry again, while recording replaces it with
    // stop and cancel.
    const Case cases[] = {
        {model(ActivityState::Idle),
         status + "idle~|---|Start recording (mic + system audio)|---|Restart Daemon|Quit"},
        {model(ActivityState::Idle, recorder(RecordingPhase::Recording, "Standup", 9, 30)),
         status + "idle~|---|Recording mic and system audio since 09:30 (Standup)~|Stop recording and transcribe|"
                  "Cancel recording and delete it|---|Restart Daemon|Quit"},
        // Dictation during a recording: the recording items stay.
        {model(ActivityState::Recording, recorder(RecordingPhase::Recording)),
         status + "dictating~|---|Recording mic and system audio~|Stop recording and transcribe|"
                  "Cancel recording and delete it|---|Restart Daemon|Quit"},
        {model(ActivityState::Idle, recorder(RecordingPhase::Processing)),
         status + "idle~|---|Processing recording...~|Start recording (mic + system audio)|---|Restart Daemon|Quit"},
        {with_profiles(model(ActivityState::Idle), {"home", "work"}, "work"),
         status + "idle~|---|Start recording (mic + system audio)|---|Profile(base|home|*work)|---|Restart Daemon|Quit"},
        {with_profiles(model(ActivityState::Idle), {"home", "work"}, "gone"),
         status + "idle~|---|Start recording (mic + system audio)|---|Profile(*base|home|work)|---|Restart Daemon|Quit"},
        {with_profiles(model(ActivityState::Idle), {"home"}, std::nullopt),
         status + "idle~|---|Start recording (mic + system audio)|---|Profile(*base|home)|---|Restart Daemon|Quit"},
    };
    for (const auto& c : cases) EXPECT_EQ(outline(tray_menu(c.model)), c.outline);
}

// The profile comes last, after the activity and recorder lines. The profile list is not filled
// here, so the name is shown without being looked up in it.
TEST(TrayModel, TheTooltipNamesTheActiveProfile) {
    auto m = model(ActivityState::Idle, recorder(RecordingPhase::Recording, "Standup", 9, 30));
    m.active_profile = "work";
    EXPECT_EQ(tray_tooltip(m), "Idle, ready to dictate\nRecording mic and system audio since 09:30 (Standup)\nprofile: work");
}

TEST(TrayModel, EntriesKeepTheirIdsAcrossStates) {
    // A click on a layout read before a change still means the same entry.
    auto before = tray_menu(model(ActivityState::Idle));
    // The recording menu has two more entries above these labels: "Restart Daemon" moves from
    // index 4 to index 6. An id derived from the position would therefore differ between the two
    // menus.
    auto after = tray_menu(model(ActivityState::Idle, recorder(RecordingPhase::Recording, "x", 9, 0)));
    for (const char* label : {"Restart Daemon", "Quit"}) {
        auto id_of = [&](const std::vector<MenuEntry>& menu) {
            for (const auto& e : menu)
                if (e.label == label) return e.id;
            return -1;
        };
        EXPECT_EQ(id_of(before), id_of(after)) << label;
        // Guards the comparison above: a label missing from both menus would give -1 twice and
        // count as equal.
        EXPECT_GT(id_of(before), 0) << label;
    }
}

TEST(TrayModel, ActionsSendTheirCommands) {
    std::vector<ipc::Command> sent;
    std::vector<std::string> calls;
    TrayModel m = model(ActivityState::Idle, recorder(RecordingPhase::Recording));
    m.profiles = {"home", "work"};
    m.commands = [&](ipc::Command c) { sent.push_back(std::move(c)); };
    // Reports the failure at once, inside the call, so "restart" is recorded before the notice
    // that the failure causes.
    m.restart = [&](RestartFailed failed) {
        calls.push_back("restart");
        failed("no service manager");
    };
    m.notify = [&](std::string title, std::string body) { calls.push_back(title + "/" + body); };
    m.quit = [&] { calls.push_back("quit"); };

    // Activating the icon itself sends the plain Toggle that heads the expected list.
    tray_activate(m);
    const auto menu = tray_menu(m);
    for (const char* label : {"Stop recording and transcribe", "Cancel recording and delete it", "Restart Daemon", "Quit"}) {
        for (const auto& e : menu)
            if (e.label == label) tray_menu_clicked(m, e);
    }
    // The menu ends with Profile, a separator, Restart Daemon and Quit, so the submenu is fourth
    // from the end. Adding an entry after it means changing this offset.
    const auto* profiles = find_menu_entry(menu, menu[menu.size() - 4].id);
    // Stops the test before the children are read if the lookup found nothing or another entry.
    ASSERT_TRUE(profiles && profiles->label == "Profile");
    // Clicks base, home and work in turn. Base is already the selected option, and clicking it
    // still sends its SwitchProfile.
    for (const auto& option : profiles->children) tray_menu_clicked(m, option);
    // A disabled entry does nothing.
    tray_menu_clicked(m, menu.front());

    // Order and count both matter, so an extra command from the disabled status line would fail
    // the comparison. Stopping goes out as the recording Toggle action, while cancelling has an
    // action of its own.
    const std::vector<ipc::Command> expected{
        ipc::cmd::Toggle{},
        ipc::cmd::Recording{.action = ipc::RecordingAction::Toggle},
        ipc::cmd::Recording{.action = ipc::RecordingAction::Cancel},
        ipc::cmd::SwitchProfile{.name = "base"},
        ipc::cmd::SwitchProfile{.name = "home"},
        ipc::cmd::SwitchProfile{.name = "work"},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(calls, (std::vector<std::string>{"restart", "parlox/Daemon restart failed: no service manager", "quit"}));

    // Without notices a failed restart is only logged.
    m.notify.reset();
    calls.clear();
    // The restart callback still calls its failure handler, which now has to cope with the absent
    // notify; the single "restart" shows that nothing else was called.
    tray_restart(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"restart"}));
}
