/*
 * Checks that media players on a session bus are paused and later resumed, using a dbus-daemon
 * started by the test and fake players that note the calls they get. pause_playing_players fills a
 * record with the names it paused, and resume_paused_players works through that record and empties
 * it. The tests judge both by the record, the players' calls and the captured log lines. Those
 * that need the daemon are skipped where it is not installed.
 */
#include <gtest/gtest.h>

#include <optional>

#include "mpris/mpris.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_mpris_player.hpp"
#include "support/log_capture.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace std::chrono_literals;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeMprisPlayer;
using parlox::testing::LogCapture;

namespace {

using Calls = std::vector<std::string>;

// A macro because GTEST_SKIP returns from the function it stands in: it has to be used in the test
// body itself, before the bus is started.
#define NEEDS_BUS() \
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)"

// Reads the level from the first five characters after any leading spaces, so "WARN " keeps its
// trailing space and counts. A blank message would make substr throw.
std::size_t line_count_above_debug(const LogCapture& log) {
    std::size_t n = 0;
    for (const auto& m : log.messages()) {
        const auto level = m.substr(m.find_first_not_of(' '), 5);
        if (level != "DEBUG" && level != "TRACE") ++n;
    }
    return n;
}

}  // namespace

TEST(Mpris, PlayerNamesAndTheRecord) {
    struct Case {
        std::string name;
        bool player;
    };
    // The prefix counts with its final dot and in exact case; nothing needs to follow the dot.
    const Case cases[] = {
        {"org.mpris.MediaPlayer2.vlc", true},
        {"org.mpris.MediaPlayer2.", true},
        {"org.mpris.MediaPlayer2", false},
        {"org.MPRIS.MediaPlayer2.vlc", false},
        {":1.42", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mpris::is_mpris_name(c.name), c.player) << c.name;

    EXPECT_EQ(mpris::playing_names({{"a", true}, {"b", false}, {"c", true}}), (Calls{"a", "c"}));
    mpris::PausedPlayers record{"a"};
    // Names already in the record keep their place, and repeats within the new list are dropped as
    // well: "a" merged with b, a, c, b gives a, b, c.
    mpris::merge_unique(record, {"b", "a", "c", "b"});
    EXPECT_EQ(record, (Calls{"a", "b", "c"}));
}

TEST(Mpris, OnlyThePlayersFoundPlayingArePausedAndResumed) {
    NEEDS_BUS();
    LogCapture log;
    DbusDaemon bus;
    FakeMprisPlayer playing(bus.address(), "playing", {.status = "Playing"});
    FakeMprisPlayer paused(bus.address(), "paused", {.status = "Paused"});
    // The status is compared in exact case, so "playing" does not count as "Playing" and this
    // player gets no call.
    FakeMprisPlayer lower(bus.address(), "lower", {.status = "playing"});
    // Gets the Pause call but answers with an error, so it stays out of the record and is sent no
    // Play later.
    FakeMprisPlayer refusing(bus.address(), "refusing", {.status = "Playing", .refuse_pause = true});
    // Optional so that the player can be destroyed halfway through the test, between pause and
    // resume.
    std::optional<FakeMprisPlayer> leaving;
    leaving.emplace(bus.address(), "leaving", FakeMprisPlayer::Options{.status = "Playing"});
    const mpris::MprisOptions options{.bus_address = bus.address()};

    mpris::PausedPlayers record;
    mpris::pause_playing_players(record, options);
    // Sorted because the order in which the bus lists the players is not fixed.
    std::sort(record.begin(), record.end());
    EXPECT_EQ(record, (Calls{"org.mpris.MediaPlayer2.leaving", "org.mpris.MediaPlayer2.playing"}));
    EXPECT_EQ(playing.calls(), (Calls{"Pause"}));
    EXPECT_EQ(paused.calls(), Calls{});
    EXPECT_EQ(lower.calls(), Calls{});
    EXPECT_EQ(refusing.calls(), (Calls{"Pause"}));
    EXPECT_TRUE(log.contains(
        "WARN parlox::mpris: failed to pause MPRIS player org.mpris.MediaPlayer2.refusing: "
        "org.mpris.MediaPlayer2.Player.Error: cannot pause now"));
    EXPECT_TRUE(log.contains("MPRIS player org.mpris.MediaPlayer2.lower: playing=false"));

    // One player quits while the user speaks; the others still resume.
    leaving.reset();
    mpris::resume_paused_players(record, options);
    // Empty even though one player could not be resumed: a failed name is not kept for another
    // try.
    EXPECT_TRUE(record.empty());
    EXPECT_EQ(playing.calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(refusing.calls(), (Calls{"Pause"}));
    EXPECT_EQ(paused.calls(), Calls{});
    EXPECT_TRUE(log.contains("failed to resume MPRIS player org.mpris.MediaPlayer2.leaving: "));
}

TEST(Mpris, EachPhaseStopsAtItsDeadline) {
    NEEDS_BUS();
    DbusDaemon bus;
    // Slow answers: the second player of each phase comes after its deadline,
    // whichever order the bus lists them in.
    const auto slow = 1500ms;
    struct Case {
        FakeMprisPlayer::Options player;
        std::string warning;
    };
    // In the first case the first status answer takes 1500 ms against a limit of 500 ms, so the
    // second player is never inspected. In the second case both are found playing at once, but the
    // first Pause uses up the time. The count of 1 shows that a call under way is still finished
    // and the limit stops only the next one.
    const Case cases[] = {
        {{.status = "Playing", .status_delay = slow}, "MPRIS scan timed out after inspecting 1 player(s)"},
        {{.status = "Playing", .call_delay = slow}, "MPRIS pause timed out after pausing 1 player(s)"},
    };
    // Gives each case its own player names on the shared bus: a0 and b0, then a1 and b1.
    int n = 0;
    for (const auto& c : cases) {
        LogCapture log;
        FakeMprisPlayer a(bus.address(), "a" + std::to_string(n), c.player);
        FakeMprisPlayer b(bus.address(), "b" + std::to_string(n++), c.player);
        const mpris::MprisOptions options{.bus_address = bus.address(), .phase_limit = 500ms};
        mpris::PausedPlayers record;
        mpris::pause_playing_players(record, options);
        EXPECT_TRUE(log.contains(c.warning)) << log.joined_messages();
        // Holds whichever player came first: each Pause that was sent has its name in the record,
        // so a timeout loses no paused player.
        EXPECT_EQ(a.calls().size() + b.calls().size(), record.size());

        if (c.player.call_delay.count() > 0) {
            // Two paused players, each slow to take "Play".
            mpris::PausedPlayers both{a.name(), b.name()};
            // The record is written by hand, since the pause above reached only one of the two. It
            // is emptied even though the second player gets no Play in time.
            mpris::resume_paused_players(both, options);
            EXPECT_TRUE(log.contains("MPRIS resume timed out; some players stay paused"));
            EXPECT_TRUE(both.empty());
        }
    }
}

TEST(Mpris, NoPlayerOrNoBusDoesNothing) {
    NEEDS_BUS();
    DbusDaemon bus;
    {
        LogCapture log;
        mpris::PausedPlayers record;
        mpris::pause_playing_players(record, {.bus_address = bus.address()});
        EXPECT_TRUE(record.empty());
        // Finding no player is a normal outcome and must not log above debug level.
        EXPECT_EQ(line_count_above_debug(log), 0u) << log.joined_messages();
    }
    {
        // An empty record opens no connection: a bus that hangs cannot hold it.
        parlox::testing::SilentSocket hung;
        mpris::PausedPlayers record;
        const auto began = std::chrono::steady_clock::now();
        mpris::resume_paused_players(record, {.bus_address = hung.address()});
        // Times the resume call alone, as the socket is set up before the clock starts.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    }
    {
        LogCapture log;
        parlox::testing::TempDir empty;
        mpris::PausedPlayers record;
        // The folder is new and holds no socket named "none", so connecting fails.
        mpris::pause_playing_players(record, {.bus_address = "unix:path=" + (empty.path() / "none").string()});
        EXPECT_TRUE(record.empty());
        EXPECT_TRUE(log.contains("DEBUG parlox::mpris: no session bus \u2014 MPRIS media pause unavailable"));
        // A record kept from before: its players are forgotten without a word.
        mpris::PausedPlayers kept{"org.mpris.MediaPlayer2.x"};
        mpris::resume_paused_players(kept, {.bus_address = "unix:path=" + (empty.path() / "none").string()});
        EXPECT_TRUE(kept.empty());
        // The same capture spans both calls, so this covers the failed pause as well as the
        // resume.
        EXPECT_EQ(line_count_above_debug(log), 0u) << log.joined_messages();
    }
}
