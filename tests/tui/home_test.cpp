// The Home screen: the menu keys, every status row from the App's state, the
// box's height as rows and notices compete for room, and the size notice and
// hotkey lines every screen shares.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/screens/home.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "draw_context.hpp"
#include "screen_text.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::flat;
using testing::rows_with;
using tuikit::Buffer;
using tuikit::Rect;

// Up on the first entry and Down on the last leave the cursor where it is, so the menu clamps and
// does not wrap. Enter, Right and NextField each open an entry without moving the cursor; a plain
// letter and Esc do nothing.
TEST(HomeMenu, KeysMoveWithinTheSixEntriesAndOpenTheOneUnderTheCursor) {
    struct Case {
        std::size_t from;
        Key key;
        std::size_t to;
        std::optional<Screen> opens;
    };
    const Case cases[] = {
        {0, key::Up, 0, std::nullopt},          {5, key::Down, 5, std::nullopt},
        {2, key::Up, 1, std::nullopt},          {2, key::Down, 3, std::nullopt},
        {0, key::Last, 5, std::nullopt},        {4, key::First, 0, std::nullopt},
        {0, key::Enter, 0, Screen::Setup},      {1, key::Right, 1, Screen::Config},
        {2, key::NextField, 2, Screen::Mic},    {3, key::Enter, 3, Screen::Recordings},
        {4, key::Enter, 4, Screen::Profiles},   {5, key::Enter, 5, Screen::History},
        {3, key::ch(U'x'), 3, std::nullopt},    {3, key::Esc, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        // home_menu_index moves the cursor through its argument and returns the screen to open, so
        // each case works on its own copy and checks both results.
        std::size_t cursor = c.from;
        EXPECT_EQ(home_menu_index(cursor, c.key), c.opens) << c.from << " " << key_name(c.key);
        EXPECT_EQ(cursor, c.to) << c.from << " " << key_name(c.key);
    }
}

// Reads the status rows as plain text, so a test can change one field of the App and compare a
// single row. The helpers keep nothing between calls: they rebuild the rows each time, which is
// why a change to the App shows at once.
class HomeRows : public AppTest {
protected:
    // The value of the row labelled `label`, or "(none)".
    static std::string row(const App& app, const std::string& label) {
        for (const StatusRow& r : home_status_rows(app, unicode_glyphs())) {
            if (r.label == label) return flat(r.value);
        }
        // A marker in place of an empty string, so that an absent row differs from a row whose
        // value is empty.
        return "(none)";
    }
    // Keeps the order of the rows, so comparing the result checks their sequence as well as which
    // ones are there.
    static std::vector<std::string> labels(const App& app) {
        std::vector<std::string> out;
        for (const StatusRow& r : home_status_rows(app, unicode_glyphs())) out.push_back(r.label);
        return out;
    }
    // Sets the names and the active choice and leaves the other fields of each entry at their
    // defaults. No active name means the base configuration: one entry and std::nullopt reads
    // "base (1 profile)".
    static ProfileOverview overview(std::vector<std::string> names, std::optional<std::string> active) {
        ProfileOverview list;
        for (std::string& name : names) list.entries.push_back(ProfileEntry{.name = std::move(name)});
        list.active = std::move(active);
        return list;
    }
    // An idle daemon with nothing else filled in. Tests add the fields they are about, so whatever
    // else a row shows must come from the App.
    static ipc::DaemonInfo info() {
        ipc::DaemonInfo i;
        i.state = ipc::ActivityState::Idle;
        return i;
    }
};

TEST_F(HomeRows, TheDaemonRowFollowsWhatTheDaemonAnswered) {
    App app = make_app();
    EXPECT_EQ(row(app, "daemon"), "checking");

    // A daemon that gave its state and no more is described as older than this program, since a
    // current one answers with the full information.
    app.status = daemon_status::StateOnly{ipc::ActivityState::Idle};
    EXPECT_EQ(row(app, "daemon"), "running · idle · older than this parlox");

    ipc::DaemonInfo full = info();
    full.recording = ipc::RecordingPhase::Processing;
    full.agent_turn = true;
    full.busy = true;
    full.version = "0.2.3";
    app.status = daemon_status::Info{full};
    EXPECT_EQ(row(app, "daemon"), "running · idle · processing a recording · agent turn · busy · v0.2.3");
    const std::vector<StatusRow> rows = home_status_rows(app, unicode_glyphs());
    // The value alternates parts and separators: running at 0, the first separator at 1, busy at 8
    // and the version at 10. This has to be an ASSERT because the next lines index up to 8.
    ASSERT_EQ(rows[0].value.size(), 11u) << "six parts and five separators";
    EXPECT_EQ(rows[0].value[0].kind, StyleKind(Role::Success));
    EXPECT_EQ(rows[0].value[1].kind, StyleKind(Role::Faint));
    EXPECT_EQ(rows[0].value[8].kind, StyleKind(Role::Dim)) << "busy";

    // Parts with nothing to say vanish together with their separator, but a state that is not
    // known is still named, as "unknown".
    full.version.clear();
    full.recording = ipc::RecordingPhase::Recording;
    full.agent_turn = full.busy = false;
    full.state.reset();
    app.status = daemon_status::Info{full};
    EXPECT_EQ(row(app, "daemon"), "running · unknown · recording");

    app.status = daemon_status::Failed{"IPC error: connection reset"};
    EXPECT_EQ(row(app, "daemon"), "not answering IPC error: connection reset");
    // The start hint belongs to a daemon that is not running. One that failed to answer may well
    // be running, so it gets no hint.
    EXPECT_EQ(row(app, "start"), "(none)");
}

TEST_F(HomeRows, NotRunningAddsTheStartHintOfTheInitSystem) {
    const std::pair<service::InitSystem, std::string> cases[] = {
        {service::InitSystem::Systemd, "systemctl --user enable --now parlox.service"},
        {service::InitSystem::OpenRc, "rc-update --user add parlox default && rc-service --user parlox start"},
        {service::InitSystem::None, "parloxd &"},
    };
    for (const auto& [init, hint] : cases) {
        // The init system is handed over when the App is made, so each case needs an App of its
        // own.
        App app = make_app(false, init);
        app.status = daemon_status::NotRunning{};
        EXPECT_EQ(row(app, "daemon"), "not running");
        EXPECT_EQ(row(app, "start"), hint);
        // There is no profile row in this list because the App has no profile overview yet; the
        // start row comes directly after the daemon's.
        EXPECT_EQ(labels(app), (std::vector<std::string>{"daemon", "start", "backend", "language", "hotkeys",
                                                         "built with"}));
    }
}

TEST_F(HomeRows, TheProfileRowCountsProfilesOrSaysWhenTheChoiceApplies) {
    App app = make_app();
    EXPECT_EQ(row(app, "profile"), "(none)") << "no overview yet";
    app.profiles.list = overview({"home"}, std::nullopt);
    EXPECT_EQ(row(app, "profile"), "base (1 profile)");
    app.profiles.list = overview({"home", "play", "work"}, "home");
    EXPECT_EQ(row(app, "profile"), "home (3 profiles)");
    // With no profiles at all the count is left out, rather than shown as zero.
    app.profiles.list = overview({}, std::nullopt);
    EXPECT_EQ(row(app, "profile"), "base");

    app.profiles.list = overview({"home", "work"}, "home");
    ipc::DaemonInfo full = info();
    // The daemon runs "work" while "home" is the stored choice, so the row says when the choice
    // takes effect. Once both names agree, the row goes back to the count.
    full.profile = "work";
    app.status = daemon_status::Info{full};
    EXPECT_EQ(row(app, "profile"), "home, applies when parloxd restarts");
    full.profile = "home";
    app.status = daemon_status::Info{full};
    EXPECT_EQ(row(app, "profile"), "home (2 profiles)");

    full.profile = "work";
    full.profile_error = "profiles/work.toml does not load";
    app.status = daemon_status::Info{full};
    EXPECT_EQ(row(app, "profile"), "home (2 profiles)") << "an error falls back to the count";
    // The row itself does not mention the error, so the whole screen is drawn to find it as a
    // notice.
    Buffer buffer(Rect{0, 0, 100, 30});
    home_render(app, buffer, buffer.area(), unicode_context());
    const std::vector<std::size_t> at = rows_with(buffer, "! profiles/work.toml does not load");
    ASSERT_EQ(at.size(), 1u) << "the daemon's profile error is a warning notice";
}

TEST_F(HomeRows, BackEndAndLanguageComeFromTheDaemonTheProfileOrTheConfiguration) {
    // Three sources are laid over each other in this test: the configuration file first, then the
    // values of the active profile, then what a running daemon reports.
    App app = make_app(false, service::InitSystem::Systemd,
                       "[general]\nbackend = \"openai\"\nlanguage = \"en\"\n");
    EXPECT_EQ(row(app, "backend"), "openai");
    EXPECT_EQ(row(app, "language"), "en");

    ProfileOverview list = overview({"work"}, "work");
    list.entries[0].backend = "groq";
    list.entries[0].language = "de";
    app.profiles.list = list;
    EXPECT_EQ(row(app, "backend"), "groq");
    EXPECT_EQ(row(app, "language"), "de");

    // This daemon names no profile, so it runs on base although "work" is the stored choice. The
    // profile's "de" must therefore give way to the configuration's "en", while the back end is
    // the one the daemon reports.
    ipc::DaemonInfo full = info();
    full.backend = "deepgram";
    app.status = daemon_status::Info{full};  // runs on base
    EXPECT_EQ(row(app, "backend"), "deepgram") << "the daemon's own back end";
    EXPECT_EQ(row(app, "language"), "en") << "the daemon's profile is base";
}

TEST_F(HomeRows, HotkeysAndFeatures) {
    App recording = make_app(false, service::InitSystem::Systemd, "[hotkeys]\nrecording = \"ctrl+alt+r\"\n");
    EXPECT_EQ(row(recording, "hotkeys"), "recording ctrl+alt+r");
    // A key for the next profile alone counts as none: that hotkey is left out of this row.
    App next = make_app(false, service::InitSystem::Systemd, "[hotkeys]\nnext_profile = \"ctrl+alt+p\"\n");
    EXPECT_EQ(row(next, "hotkeys"), "none in [hotkeys]");
    // The configuration names speak before toggle, but the row shows toggle first, so the order is
    // the row's own and not the file's.
    App two = make_app(false, service::InitSystem::Systemd,
                       "[hotkeys]\nspeak = \"ctrl+alt+s\"\ntoggle = \"super+d\"\n");
    EXPECT_EQ(row(two, "hotkeys"), "toggle super+d · speak ctrl+alt+s");

    ipc::DaemonInfo full = info();
    // The daemon's features win over those of this build, and "recording" is shortened to "rec".
    full.features = {"local-whisper", "recording"};
    two.status = daemon_status::Info{full};
    EXPECT_EQ(row(two, "built with"), "local-whisper rec");
    // A state-only answer carries no feature list, so the row falls back to what this build
    // contains. That depends on whether the local whisper back end was compiled in, hence the two
    // expected texts.
    two.status = daemon_status::StateOnly{};
    EXPECT_EQ(row(two, "built with"),
              PARLOX_TEST_WHISPER_BUILT ? "local-whisper tray overlay hooks rec mcp" : "tray overlay hooks rec mcp")
        << "this build's own";

    config::HotkeyConfig only;
    only.recording = "ctrl+alt+r";
    EXPECT_EQ(hotkey_lines(only), std::vector<std::string>{"recording ctrl+alt+r"});
    // Left out here as well, even when it stands between hotkeys that are shown.
    only.next_profile = "ctrl+alt+p";
    only.toggle = "super+d";
    EXPECT_EQ(hotkey_lines(only), (std::vector<std::string>{"toggle super+d", "recording ctrl+alt+r"}));
}

// The box's top and bottom rows.
std::pair<std::size_t, std::size_t> box_rows(const Buffer& buffer) {
    // Finds the box by its rounded corners, so it works for screens drawn with the Unicode glyphs.
    const auto top = rows_with(buffer, "╭");
    const auto bottom = rows_with(buffer, "╰");
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. The check for empty lists below then keeps a failed search from indexing into nothing.
    EXPECT_EQ(top.size(), 1u);
    EXPECT_EQ(bottom.size(), 1u);
    if (top.empty() || bottom.empty()) return {0, 0};
    return {top[0], bottom[0]};
}

TEST_F(HomeRows, TheBoxGrowsWithTheRowsAndDropsThemFromTheEnd) {
    App app = make_app();
    app.status = daemon_status::NotRunning{};
    app.profiles.list = overview({"home"}, std::nullopt);
    // The six rows of a daemon that is not running, and the profile row that the overview adds.
    // The heights below depend on this number.
    ASSERT_EQ(home_status_rows(app, unicode_glyphs()).size(), 7u);

    Buffer wide(Rect{0, 0, 90, 20});
    home_render(app, wide, wide.area(), unicode_context());
    const auto [top, bottom] = box_rows(wide);
    // At 90 columns the seven status rows stand beside the six menu entries, so the taller list
    // decides: 7 rows and 4 more make 11. The box takes rows 4 to 14 and the footer row 15, which
    // leaves four free rows above and four below.
    EXPECT_EQ(bottom - top + 1, 11u);
    EXPECT_EQ(top, 4u) << "centred above the footer";
    EXPECT_EQ(rows_with(wide, "enter open").size(), 1u);
    EXPECT_EQ(rows_with(wide, "enter open")[0], bottom + 1);
    EXPECT_EQ(rows_with(wide, "built with").size(), 1u);

    // One column narrower, the menu and the rows are stacked: 6 entries, 7 rows and 1 more make
    // the 14 of the message, so no row has to go yet.
    Buffer narrow(Rect{0, 0, 89, 20});
    home_render(app, narrow, narrow.area(), unicode_context());
    EXPECT_EQ(rows_with(narrow, "built with").size(), 1u) << "m = 14 fits 15";

    // Three notices take room from the status rows. The notices must all stay, and the rows give
    // way from the end of the list, so the profile row goes although it comes before the hotkeys.
    app.config_notes = {{"one", Role::Dim}, {"two", Role::Dim}};
    app.notice = Notice{"three", Role::Dim};
    Buffer crowded(Rect{0, 0, 89, 20});
    home_render(app, crowded, crowded.area(), unicode_context());
    EXPECT_EQ(rows_with(crowded, "language").size(), 1u);
    EXPECT_TRUE(rows_with(crowded, "profile").empty()) << "rows past the fourth dropped";
    EXPECT_TRUE(rows_with(crowded, "built with").empty());
    for (const char* note : {"one", "two", "three"}) EXPECT_EQ(rows_with(crowded, note).size(), 1u) << note;
    const auto [ctop, cbottom] = box_rows(crowded);
    // The largest box this screen can hold: 19 rows, with the last of the 20 left for the footer.
    EXPECT_EQ(cbottom - ctop + 1, 19u) << "11 + 4 + 4";
}

TEST_F(HomeRows, MenuAndRowsSitSideBySideFromNinetyColumns) {
    App app = make_app();
    // Counted from zero, entry 4 is Profiles, the line where the cursor's bar is looked for below.
    app.home_cursor = 4;
    Buffer buffer(Rect{0, 0, 100, 30});
    home_render(app, buffer, buffer.area(), unicode_context());
    const std::vector<std::string> lines = buffer.lines();
    const auto setup = rows_with(buffer, "Setup");
    const auto daemon = rows_with(buffer, "daemon");
    ASSERT_EQ(setup.size(), 1u);
    ASSERT_EQ(daemon.size(), 1u);
    EXPECT_EQ(setup[0], daemon[0]) << "the first status row beside the first entry";
    EXPECT_NE(lines[rows_with(buffer, "Profiles")[0]].find("▌"), std::string::npos) << "the cursor's bar";
}

TEST(TooSmallNotice, NamesBothSizesCentredAndCut) {
    const DrawContext context = unicode_context();
    Buffer small(Rect{0, 0, 50, 12});
    too_small_notice(small, small.area(), context);
    const std::string text = "parlox needs 60x18, this terminal is 50x12";
    const auto at = rows_with(small, text);
    ASSERT_EQ(at, std::vector<std::size_t>{6});
    // The text is 42 characters long, so it starts at (50 - 42) / 2 = 4. Only spaces stand before
    // it, which makes the offset in the string equal to the column.
    EXPECT_EQ(small.lines()[6].find(text), (50 - text.size()) / 2);

    Buffer tiny(Rect{0, 0, 10, 3});
    too_small_notice(tiny, tiny.area(), context);
    // Ten columns hold nine characters and the ellipsis, on the middle one of the three rows.
    EXPECT_EQ(tiny.lines()[1], "parlox ne…");

    struct Case {
        std::uint16_t w, h;
        bool small;
    };
    // Each limit is broken alone while the other side has plenty of room; 60x18 itself is already
    // large enough.
    for (const Case c : {Case{59, 40, true}, Case{120, 17, true}, Case{60, 18, false}}) {
        EXPECT_EQ(too_small(Rect{0, 0, c.w, c.h}), c.small) << c.w << "x" << c.h;
    }
}

TEST_F(HomeRows, BelowSixtyByEighteenOnlyTheNoticeIsDrawn) {
    App app = make_app();
    for (const Rect area : {Rect{0, 0, 59, 40}, Rect{0, 0, 120, 17}}) {
        Buffer buffer(area);
        home_render(app, buffer, area, unicode_context());
        std::size_t drawn = 0;
        // Counts the rows that hold any text, so a leftover border or footer would raise the
        // number above one.
        for (const std::string& line : testing::screen_lines(buffer)) drawn += line.empty() ? 0 : 1;
        EXPECT_EQ(drawn, 1u);
        EXPECT_EQ(rows_with(buffer, "this terminal is " + std::to_string(area.width) + "x" +
                                        std::to_string(area.height)).size(),
                  1u);
    }
    // The smallest size that fits must draw the real box, here recognised by its corner.
    Buffer fits(Rect{0, 0, 60, 18});
    home_render(app, fits, fits.area(), unicode_context());
    EXPECT_EQ(rows_with(fits, "╭").size(), 1u);
}

}  // namespace
}  // namespace parlox::cli::tui
