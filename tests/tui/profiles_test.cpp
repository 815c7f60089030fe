// The Profiles screen: the rows and the cursor kept by name across reloads,
// the daemon's line, every key with its refusals, the name prompt's live
// notices, scrolling, and the wide and narrow drawings.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/screens/profiles.hpp"
#include "draw_context.hpp"
#include "screen_text.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::rows_with;
using tuikit::Buffer;
using tuikit::Rect;

// Fills only the display lines, key0 = 1, key1 = 1 and so on; the entry's own list of keys stays
// empty. The key counts drawn further down therefore come from the lines.
ProfileEntry entry(std::string name, std::size_t keys = 0) {
    ProfileEntry e;
    e.name = std::move(name);
    for (std::size_t i = 0; i < keys; ++i) e.lines.push_back({"key" + std::to_string(i) + " = 1", Role::Plain});
    return e;
}

// The empty braces in the middle are the notes. Without an active name, base is the active choice.
ProfileOverview overview(std::vector<ProfileEntry> entries, std::optional<std::string> active = std::nullopt) {
    return ProfileOverview{std::move(entries), {}, std::move(active)};
}

TEST(ProfilesData, TheCursorStaysOnTheSameNameAcrossReloads) {
    ProfilesScreen screen;
    // Base is a row of its own even before the first load, so row 0 exists whatever the folder
    // holds, and profile n of the overview is row n + 1.
    EXPECT_EQ(profile_names(screen), std::vector<std::string>{"base"});
    set_profiles_data(screen, overview({entry("home"), entry("work")}, "work"));
    EXPECT_EQ(screen.cursor, 2u) << "the first load puts the cursor on the active profile";
    EXPECT_EQ(selected_profile_name(screen), "work");
    EXPECT_EQ(profile_names(screen), (std::vector<std::string>{"base", "home", "work"}));

    // alpha sorts in before the others and pushes work from row 2 to row 3; the cursor follows the
    // name, not the number.
    set_profiles_data(screen, overview({entry("alpha"), entry("home"), entry("work")}, "work"));
    EXPECT_EQ(screen.cursor, 3u);
    EXPECT_EQ(selected_profile_name(screen), "work");

    // Row 3 no longer exists: base, alpha and home are rows 0 to 2, so the cursor is brought back
    // to 2.
    set_profiles_data(screen, overview({entry("alpha"), entry("home")}, std::nullopt));
    EXPECT_EQ(screen.cursor, 2u) << "work deleted: the new last row";
    EXPECT_EQ(selected_profile_name(screen), "home");

    // A failed load drops the old list as well, which leaves base as the sole row and the cursor
    // on it.
    set_profiles_data(screen, std::unexpected(std::string("Permission denied (os error 13)")));
    EXPECT_EQ(screen.cursor, 0u);
    EXPECT_EQ(screen.error, "Permission denied (os error 13)");
    EXPECT_FALSE(screen.list);

    ProfilesScreen fresh;
    set_profiles_data(fresh, overview({entry("home")}));
    EXPECT_EQ(fresh.cursor, 0u) << "no active profile: base";
}

class ProfilesApp : public AppTest {
protected:
    App app = make_app();
    // No profile means that the daemon runs on base. An error is given beside the profile name,
    // not in place of it.
    void runs_on(std::optional<std::string> profile, std::optional<std::string> error = std::nullopt) {
        ipc::DaemonInfo info;
        info.state = ipc::ActivityState::Idle;
        info.profile = std::move(profile);
        info.profile_error = std::move(error);
        app.status = daemon_status::Info{info};
    }
};

TEST_F(ProfilesApp, TheDaemonLineSaysWhenTheChoiceApplies) {
    EXPECT_FALSE(daemon_profile_notice(app)) << "no daemon answer";
    runs_on("work");
    EXPECT_FALSE(daemon_profile_notice(app)) << "no overview yet";
    // From here on home is the chosen profile; the notice depends on whether the daemon's own
    // profile differs from it.
    set_profiles_data(app.profiles, overview({entry("home"), entry("work")}, "home"));
    EXPECT_EQ(daemon_profile_notice(app), info_notice("parloxd runs on work; home applies when it restarts"));
    runs_on("home");
    EXPECT_FALSE(daemon_profile_notice(app));
    runs_on(std::nullopt);
    EXPECT_EQ(daemon_profile_notice(app), info_notice("parloxd runs on base; home applies when it restarts"));
    // work also differs from home here, but the daemon's error takes the place of the restart
    // notice.
    runs_on("work", "profiles/work.toml does not load");
    EXPECT_EQ(daemon_profile_notice(app), warning_notice("profiles/work.toml does not load"));
    // An answer with the state alone names no profile, so there is nothing to compare.
    app.status = daemon_status::StateOnly{};
    EXPECT_FALSE(daemon_profile_notice(app));
}

TEST(ProfilesKeys, EachKeyGivesOneRequestOrARefusal) {
    ProfileEntry broken = entry("broken");
    broken.broken = "invalid TOML at line 1";
    // The rows the cases count on: 0 base, 1 broken, 2 home (active), 3 play, 4 work (the
    // daemon's, passed in below). play is the one profile that nothing protects from deletion and
    // that loads.
    const ProfileOverview list = overview({broken, entry("home"), entry("play"), entry("work")}, "home");
    struct Case {
        std::size_t cursor;
        Key key;
        ProfileAction action;
        std::string name;
        std::optional<Notice> notice;
        bool dialog = false;
        bool leave = false;
        // The row expected after the key. It defaults to 0, so a case that starts elsewhere has to
        // spell it out, even when the cursor does not move.
        std::size_t after = 0;
    };
    const Case cases[] = {
        {0, key::Enter, ProfileAction::Switch, "base", std::nullopt, false, false, 0},
        {2, key::Enter, ProfileAction::Switch, "home", std::nullopt, false, false, 2},
        {1, key::Enter, ProfileAction::Nothing, "", error_notice("cannot switch to broken: invalid TOML at line 1"), false,
         false, 1},
        {0, key::Right, ProfileAction::Open, "base", std::nullopt},
        {3, key::Right, ProfileAction::Open, "play", std::nullopt, false, false, 3},
        {0, key::OpenEditor, ProfileAction::EditFile, "base", std::nullopt},
        {4, key::OpenEditor, ProfileAction::EditFile, "work", std::nullopt, false, false, 4},
        {0, key::Delete, ProfileAction::Nothing, "", warning_notice("base is config.toml itself, so it is not deleted")},
        {2, key::Delete, ProfileAction::Nothing, "",
         warning_notice("home is the active profile: switch to another before deleting it"), false, false, 2},
        {4, key::Delete, ProfileAction::Nothing, "",
         warning_notice("work is the profile parloxd runs on: switch to another before deleting it"), false, false, 4},
        {3, key::Delete, ProfileAction::Nothing, "", std::nullopt, true, false, 3},
        {0, key::Esc, ProfileAction::Nothing, "", std::nullopt, false, true, 0},
        {0, key::Up, ProfileAction::Nothing, "", std::nullopt, false, false, 0},
        {4, key::Down, ProfileAction::Nothing, "", std::nullopt, false, false, 4},
        {2, key::Down, ProfileAction::Nothing, "", std::nullopt, false, false, 3},
        {0, key::Last, ProfileAction::Nothing, "", std::nullopt, false, false, 4},
        {3, key::First, ProfileAction::Nothing, "", std::nullopt, false, false, 0},
        {1, key::PageDown, ProfileAction::Nothing, "", std::nullopt, false, false, 4},
        {3, key::PageUp, ProfileAction::Nothing, "", std::nullopt, false, false, 0},
        {3, key::ch(U'z'), ProfileAction::Nothing, "", std::nullopt, false, false, 3},
    };
    // Each case gets a new screen, so no cursor or prompt carries over. The first load would leave
    // the cursor on home, the active profile, hence the row is selected afterwards.
    for (const Case& c : cases) {
        ProfilesScreen screen;
        set_profiles_data(screen, list);
        select_profile_row(screen, c.cursor);
        const ProfilesOutcome out = profiles_handle_key(screen, c.key, std::string("work"));
        const std::string what = std::to_string(c.cursor) + " " + key_name(c.key);
        EXPECT_EQ(out.action, c.action) << what;
        EXPECT_EQ(out.name, c.name) << what;
        EXPECT_EQ(out.notice, c.notice) << what;
        EXPECT_EQ(out.dialog.has_value(), c.dialog) << what;
        if (c.dialog) {
            EXPECT_EQ(out.dialog, Dialog(dialog::DeleteProfile{"play"})) << what;
        }
        EXPECT_EQ(out.leave, c.leave) << what;
        EXPECT_EQ(screen.cursor, c.after) << what;
        // The remembered name has to match the cursor's row after every key, refused ones too,
        // since a reload finds the row again by name.
        EXPECT_EQ(screen.last_name, profile_names(screen)[screen.cursor]) << what;
    }

    ProfilesScreen unread;
    // Without a list the new name could not be compared with the existing ones, so the prompt does
    // not open.
    const ProfilesOutcome early = profiles_handle_key(unread, key::New, std::nullopt);
    EXPECT_EQ(early.notice, warning_notice("the profiles folder is not read yet"));
    EXPECT_FALSE(unread.name_input);
}

TEST(ProfilesKeys, TheNamePromptChecksAsTheUserTypes) {
    ProfilesScreen screen;
    set_profiles_data(screen, overview({entry("home")}));
    ProfilesOutcome out = profiles_handle_key(screen, key::New, std::nullopt);
    ASSERT_TRUE(screen.name_input);
    EXPECT_TRUE(profiles_typing(screen));
    EXPECT_EQ(out.notice, info_notice("a name: 1 to 32 of a-z, 0-9, - and _"));

    // Sends the text one key at a time, as a terminal would, and returns the outcome of the last
    // key. The notices checked below are thus those for the whole text so far.
    const auto type = [&](std::u32string_view text) {
        ProfilesOutcome last;
        for (char32_t c : text) last = profiles_handle_key(screen, key::ch(c), std::nullopt);
        return last;
    };
    out = type(U"Work");
    EXPECT_EQ(out.notice, error_notice("'Work' is not a profile name: use 1 to 32 of a-z, 0-9, - and _"));
    out = profiles_handle_key(screen, key::Enter, std::nullopt);
    EXPECT_EQ(out.action, ProfileAction::Nothing);
    EXPECT_TRUE(screen.name_input) << "a refused name keeps the prompt open";
    EXPECT_EQ(out.notice->kind, StyleKind(Role::Error));

    // Clearing the line brings back the opening hint, not an error about an empty name.
    out = profiles_handle_key(screen, key::ClearLine, std::nullopt);
    EXPECT_EQ(out.notice, info_notice("a name: 1 to 32 of a-z, 0-9, - and _"));
    out = type(U"home");
    EXPECT_EQ(out.notice, error_notice("there is a profile named home already"));
    out = profiles_handle_key(screen, key::ClearLine, std::nullopt);
    // The leading space is no error: the name is trimmed before it is checked, so the notice
    // already speaks of x.
    out = type(U" x");
    EXPECT_EQ(out.notice, info_notice("enter makes profiles/x.toml"));
    out = profiles_handle_key(screen, key::Enter, std::nullopt);
    EXPECT_EQ(out.action, ProfileAction::Make);
    EXPECT_EQ(out.name, "x") << "trimmed";
    EXPECT_FALSE(screen.name_input);

    profiles_handle_key(screen, key::New, std::nullopt);
    type(U"abc");
    // Esc is taken by the open prompt: it closes that and drops the text, but does not leave the
    // screen as it does in the list.
    out = profiles_handle_key(screen, key::Esc, std::nullopt);
    EXPECT_EQ(out.notice, info_notice("no profile made"));
    EXPECT_FALSE(screen.name_input);
    EXPECT_EQ(out.action, ProfileAction::Nothing);
    EXPECT_FALSE(out.leave);
}

// draw() fills the buffer and shows() searches it, so shows() speaks of the latest draw. After a
// key or a change of data, draw again before asking.
class ProfilesDrawing : public ProfilesApp {
protected:
    Buffer buffer;
    std::vector<std::string> draw(std::uint16_t w, std::uint16_t h) {
        // A new buffer for each draw, so that no text of an earlier one can satisfy a check.
        buffer = Buffer(Rect{0, 0, w, h});
        profiles_render(app, buffer, buffer.area(), unicode_context());
        return testing::screen_lines(buffer);
    }
    bool shows(const std::string& text) const { return !rows_with(buffer, text).empty(); }
};

TEST_F(ProfilesDrawing, ThirtyProfilesScrollInATenRowPane) {
    std::vector<ProfileEntry> entries;
    // With base at row 0, profile pNN is at row NN. The leading zero keeps the names equally long,
    // so that no name is found inside another.
    for (int i = 1; i <= 30; ++i) entries.push_back(entry("p" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
    set_profiles_data(app.profiles, overview(entries, "p01"));
    // Differs from the active p01, which is what brings up the status line; with the same name
    // there would be none and the pane would be taller.
    runs_on("p02");  // one status line
    app.notice = info_notice("a notice");  // one notice line
    // 19 rows: a box of 18, 14 inside, 2 for the notice, 2 for the status.
    select_profile_row(app.profiles, 25);
    // 14 less 2 and 2 leaves ten rows. With row 25 at the bottom the first one shown is 25 - 9 =
    // 16.
    draw(80, 19);
    EXPECT_TRUE(shows("p16"));
    EXPECT_TRUE(shows("p25"));
    EXPECT_FALSE(shows("p15"));
    EXPECT_FALSE(shows("p26"));
    // Row 26 is just below the pane, so the window moves by one, to rows 17 to 26.
    profiles_handle_key(app.profiles, key::Down, std::nullopt);
    draw(80, 19);
    EXPECT_FALSE(shows("p16"));
    EXPECT_TRUE(shows("p26")) << "the cursor row stays the bottom one";
    select_profile_row(app.profiles, 25);
    profiles_handle_key(app.profiles, key::PageDown, std::nullopt);
    // The page is cut short at the last row: 30 profiles after base at row 0.
    EXPECT_EQ(app.profiles.cursor, 30u);
}

TEST_F(ProfilesDrawing, WideShowsTheListAndTheDetailPane) {
    ProfileEntry work = entry("work", 2);
    // A key that is ignored in a profile; the row's "!" and the detail's "base only" line are
    // checked against it.
    work.base_only = {"hotkeys"};
    set_profiles_data(app.profiles, overview({entry("home"), work}, "work"));
    const std::vector<std::string> lines = draw(100, 30);
    const auto tags = rows_with(buffer, "work · active · 2 keys");
    ASSERT_EQ(tags.size(), 1u);
    const auto base = rows_with(buffer, "│     base ");
    // Both searches return row numbers, so equal lists mean that the two texts share one screen
    // row.
    ASSERT_EQ(base, tags) << "the detail starts beside the first row";
    const auto at = rows_with(buffer, "work  2 keys !");
    ASSERT_EQ(at.size(), 1u);
    // The list runs base, home, work, one row each.
    EXPECT_EQ(at[0], base[0] + 2);
    // The list's 24 columns from the body's left (column 5), then the detail.
    const auto cell = [&](std::size_t x, std::size_t y) {
        return std::string(buffer.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).symbol());
    };
    const std::size_t x0 = 5;
    // 24 columns of list and a gap of 2 put the detail at 5 + 26 = 31, where the "w" of work's
    // heading stands.
    EXPECT_EQ(cell(x0 + 26, tags[0]), "w");
    // The dot marks the active profile and the bar in the column x0 the cursor; both are on work
    // because the first load selects the active one.
    EXPECT_EQ(cell(x0 + 2, at[0]), "●") << lines[at[0]];
    EXPECT_EQ(cell(x0, at[0]), "▌");
    EXPECT_EQ(cell(x0 + 2, base[0]), " ");
    EXPECT_TRUE(shows("base only, ignored: hotkeys"));
    EXPECT_TRUE(shows("key1 = 1"));
    EXPECT_TRUE(shows("enter switch · l edit · n new · d delete · e $EDITOR · esc back · ? help"));

    select_profile_row(app.profiles, 0);
    draw(100, 30);
    EXPECT_TRUE(shows("base · config.toml"));
    EXPECT_TRUE(shows("The base config, which every profile goes over."));
}

TEST_F(ProfilesDrawing, NarrowShowsTheValuesInline) {
    ProfileEntry work = entry("work", 1);
    // The problem is drawn after the key count, whereas a broken profile shows its reason instead
    // of a count.
    work.problems = {"backend groq needs an API key"};
    ProfileEntry broken = entry("x");
    broken.broken = "invalid TOML";
    set_profiles_data(app.profiles, overview({work, broken}));
    // 89 columns get the narrow layout, where the 100 of the test above get the wide one.
    draw(89, 24);
    // With no active profile given, base has both the cursor's bar and the active dot.
    EXPECT_TRUE(shows("▌ ● base  config.toml"));
    EXPECT_TRUE(shows("    work  1 key · backend groq needs an API key"));
    // Names are padded to the longest, four letters here, with two spaces after: x is followed by
    // five.
    EXPECT_TRUE(shows("    x     broken: invalid TOML"));
    EXPECT_FALSE(shows("· active")) << "no detail pane";
}

TEST_F(ProfilesDrawing, BeforeTheListAndWithoutProfiles) {
    // Neither a list nor an error is set yet. Only the keys that work without a list are offered.
    draw(100, 30);
    EXPECT_TRUE(shows("looking..."));
    EXPECT_TRUE(shows("esc back · ? help"));
    EXPECT_FALSE(shows("enter switch"));
    app.profiles.error = "Permission denied (os error 13)";
    draw(100, 30);
    EXPECT_TRUE(shows("cannot read the profiles: Permission denied (os error 13)"));

    // A list without entries is not the same as no list: it replaces the error and the waiting
    // text with the hint on how to begin.
    set_profiles_data(app.profiles, overview({}));
    draw(100, 30);
    EXPECT_TRUE(shows("No profiles yet: n makes one."));
    profiles_handle_key(app.profiles, key::New, std::nullopt);
    draw(100, 30);
    // The open prompt changes the hints at the bottom to the keys it takes itself.
    EXPECT_TRUE(shows("enter make · esc cancel · ctrl+u clear"));
    EXPECT_EQ(rows_with(buffer, "  name").size(), 1u);

    // One column below the minimum of 60: the size message replaces the whole screen, title
    // included, although the height is enough.
    draw(59, 30);
    EXPECT_TRUE(shows("parlox needs 60x18, this terminal is 59x30"));
    EXPECT_FALSE(shows("profiles"));
}

}  // namespace
}  // namespace parlox::cli::tui
