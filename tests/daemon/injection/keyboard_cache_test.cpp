/*
 * Checks the keyboard cache against a directory of plain files, with scripted devices behind the
 * opener instead of real input nodes. A test creates nodes, builds a cache from options(), runs a
 * scan and then compares the entries, the number of opens for a path and the log. A change on disk
 * shows only after the next scan, while a modifier check reads the key states of devices that are
 * already open. The last tests make the same moves through SharedKeyboardCache and the
 * process-wide functions, where a failed listing and a broken lock matter too.
 */
#include "daemon/injection/keyboard_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/fake_evdev_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::injection::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeDeviceScript;
using parlox::testing::FakeEvdevDevices;
using parlox::testing::fake_keyboard;
using parlox::testing::fake_non_keyboard;
using parlox::testing::key_bits;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;
using parlox::testing::write_file;

// EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
// function with a result. If stat fails, the zeroed struct makes this return 0.
std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// The script carries a single reading, and that one has to serve repeated checks:
// AnUnreadableDirectoryKeepsTheEntries asks twice and expects the key to be down both times.
FakeDeviceScript holding(std::initializer_list<std::uint16_t> down, std::string name = "keyboard") {
    auto script = fake_keyboard(std::move(name));
    script.key_states = {key_bits(down)};
    return script;
}

// A directory of plain files standing in for /dev/input.
class KeyboardCacheTest : public ::testing::Test {
protected:
    // The file only has to exist for the scan to list it; what opening it yields comes from the
    // script registered for its path.
    fs::path node(const std::string& name, std::optional<FakeDeviceScript> script) {
        const auto path = dir_ / name;
        write_file(path, "");
        if (script) devices_.script(path, std::move(*script));
        return path;
    }
    // The opener belongs to devices_, which is what lets a test count opens by path afterwards.
    KeyboardCacheOptions options() { return {.dir = dir_.path(), .open = devices_.opener()}; }
    // Path and whether it is held open, by file name.
    static std::map<std::string, bool> names(const KeyboardCache& cache) {
        // A sorted map makes the comparison independent of the order of entries(). Two entries
        // with the same path but different inodes would fall together here, so a test that cares
        // about the inode has to look at the keys themselves.
        std::map<std::string, bool> out;
        for (const auto& [key, open] : cache.entries()) out[key.path.filename().string()] = open;
        return out;
    }

    TempDir dir_;
    FakeEvdevDevices devices_;
};

TEST_F(KeyboardCacheTest, KeepsOpenOnlyTheUsersKeyboards) {
    LogCapture log;
    const auto own = node("event0", holding({42}, "parlox virtual keyboard"));
    node("event1", holding({}, "AT keyboard"));
    const auto mouse = node("event2", fake_non_keyboard("mouse"));
    node("event3", holding({125}, "parlox command"));
    // Scripted as a keyboard with a key down, so a scan that took in names like this one would
    // fail the entry, count and modifier checks below.
    node("mouse0", holding({42}));

    KeyboardCache cache(options());
    ASSERT_TRUE(cache.update_keyboards());
    // False does not mean absent: the cache remembers nodes it has opened and turned down. That
    // memory is what keeps the second scan from opening them again, as the counts of 1 below show.
    EXPECT_EQ(names(cache), (std::map<std::string, bool>{
                                {"event0", false}, {"event1", true}, {"event2", false}, {"event3", false}}));
    EXPECT_EQ(cache.count_open_keyboards(), 1u);
    EXPECT_TRUE(log.contains(" DEBUG parloxd::hotkey: found keyboard: parlox virtual keyboard (" + own.string() + ")"))
        << log.joined_messages();
    // Our own devices hold Shift and Super; they are never read.
    EXPECT_FALSE(cache.holds_modifier());

    ASSERT_TRUE(cache.update_keyboards());
    EXPECT_EQ(devices_.opens(own), 1);
    EXPECT_EQ(devices_.opens(mouse), 1);
    EXPECT_EQ(devices_.opens(dir_ / "mouse0"), 0);
}

TEST_F(KeyboardCacheTest, FollowsNodesThatComeGoAndChange) {
    const auto kept = node("event0", holding({}));
    const auto replaced = node("event1", holding({}));
    const auto gone = node("event2", holding({}));
    KeyboardCache cache(options());
    ASSERT_TRUE(cache.update_keyboards());
    ASSERT_EQ(cache.count_open_keyboards(), 3u);

    // A new file renamed over the old one: the inode changes even where a
    // freed inode number would be handed out again at once.
    const auto old_inode = inode_of(replaced);
    write_file(dir_ / "incoming", "");
    fs::rename(dir_ / "incoming", replaced);
    ASSERT_NE(inode_of(replaced), old_inode);
    fs::remove(gone);
    // Set before the scan, which opens the path anew and must get this device. The key it holds is
    // the only one down in the test, so the final holds_modifier() proves that the new device is
    // read and not the old one.
    devices_.script(replaced, holding({100}));

    ASSERT_TRUE(cache.update_keyboards());
    EXPECT_EQ(names(cache), (std::map<std::string, bool>{{"event0", true}, {"event1", true}}));
    // names() drops the inode, so a leftover entry for the old file would pass the comparison
    // above; here it would not.
    for (const auto& [key, open] : cache.entries()) {
        if (key.path == replaced) {
            EXPECT_EQ(key.inode, inode_of(replaced));
        }
    }
    // The unchanged node keeps its first open, while the replaced one is opened once for each
    // inode.
    EXPECT_EQ(devices_.opens(kept), 1);
    EXPECT_EQ(devices_.opens(replaced), 2);
    EXPECT_TRUE(cache.holds_modifier());
}

TEST_F(KeyboardCacheTest, TriesAnUnopenableNodeAgainAndDropsAnUnreadableOne) {
    LogCapture log;
    auto locked = fake_keyboard("locked");
    locked.open_error = Error("Permission denied");
    const auto refused = node("event0", locked);
    auto flaky = fake_keyboard("flaky");
    // The failing reading comes first, so it is the one the holds_modifier() call below meets.
    flaky.key_states = {std::unexpected(Error("No such device")), key_bits({})};
    const auto unreadable = node("event1", flaky);

    KeyboardCache cache(options());
    ASSERT_TRUE(cache.update_keyboards());
    ASSERT_TRUE(cache.update_keyboards());
    // A node that cannot be opened gets no entry, so nothing marks it as seen: two scans give two
    // opens and two log lines.
    EXPECT_EQ(devices_.opens(refused), 2);
    EXPECT_EQ(log.count("cannot open " + refused.string() + ": Permission denied"), 2u) << log.joined_messages();
    EXPECT_EQ(names(cache), (std::map<std::string, bool>{{"event1", true}}));

    // One call shows two effects: the failed read counts as no modifier held, and it removes the
    // entry.
    EXPECT_FALSE(cache.holds_modifier());
    EXPECT_TRUE(log.contains(" DEBUG parloxd::injection: cannot read key state of " + unreadable.string() +
                             ": No such device"))
        << log.joined_messages();
    EXPECT_TRUE(cache.entries().empty());
    // The node is still on disk but no longer in the cache, so the scan treats it as new and opens
    // it a second time.
    ASSERT_TRUE(cache.update_keyboards());
    EXPECT_EQ(devices_.opens(unreadable), 2);
    EXPECT_EQ(cache.count_open_keyboards(), 1u);
}

TEST_F(KeyboardCacheTest, CountsTheEightModifiersAndNothingElse) {
    const std::pair<std::uint16_t, bool> keys[] = {
        {29, true}, {97, true}, {42, true},  {54, true}, {56, true}, {100, true}, {125, true},
        {126, true}, {58, false}, {30, false}, {69, false}, {1, false},
    };
    // Each code is tried on the bare key bits and then through a whole cache. Devices and
    // directory are local to the loop, so no code sees what an earlier one left open.
    for (const auto& [code, modifier] : keys) {
        EXPECT_EQ(holds_modifier_key(key_bits({code})), modifier) << code;
        FakeEvdevDevices devices;
        TempDir dir;
        write_file(dir / "event0", "");
        write_file(dir / "event1", "");
        // Nothing is down on event0, so one idle keyboard must not settle the answer while event1
        // still holds the key.
        devices.script(dir / "event0", holding({}));
        devices.script(dir / "event1", holding({code}));
        KeyboardCache cache({.dir = dir.path(), .open = devices.opener()});
        ASSERT_TRUE(cache.update_keyboards());
        EXPECT_EQ(cache.holds_modifier(), modifier) << code;
    }
}

TEST_F(KeyboardCacheTest, AnUnreadableDirectoryKeepsTheEntries) {
    LogCapture log;
    node("event0", holding({42}));
    SharedKeyboardCache shared(options());
    shared.refresh();
    ASSERT_TRUE(shared.any_modifier_held());

    // Only the listing fails from here on. The device opened earlier stays in the cache and still
    // answers with its held key.
    fs::remove_all(dir_.path());
    shared.refresh();
    EXPECT_TRUE(log.contains(" DEBUG parloxd::injection: cannot list keyboards for modifier check: cannot list " +
                             dir_.path().string() + ": No such file or directory"))
        << log.joined_messages();
    EXPECT_EQ(shared.count_open_keyboards(), 1u);
    EXPECT_TRUE(shared.any_modifier_held());
}

TEST_F(KeyboardCacheTest, ABrokenLockNeverBlocksInjection) {
    node("event0", holding({42}));
    auto opener = devices_.opener();
    const auto bad = dir_ / "event9";
    // The opener throws instead of returning an error. event9 does not exist yet, so the first
    // refresh succeeds and leaves a held key in the cache.
    SharedKeyboardCache shared({.dir = dir_.path(), .open = [opener, bad](const fs::path& p) {
                                    if (p == bad) throw std::runtime_error("the opener blew up");
                                    return opener(p);
                                }});
    shared.refresh();
    ASSERT_TRUE(shared.any_modifier_held());

    write_file(bad, "");
    // The exception leaves refresh() and marks the lock as broken. From then on the answer is that
    // nothing is held, although event0 still has its key down, because a wrong yes would hold up
    // injection for good.
    EXPECT_THROW(shared.refresh(), std::runtime_error);
    EXPECT_TRUE(shared.lock().broken());
    EXPECT_FALSE(shared.any_modifier_held());
    // event9 is still there and its opener would throw again, yet a refresh on a broken lock lets
    // no exception out.
    EXPECT_NO_THROW(shared.refresh());
    EXPECT_EQ(shared.count_open_keyboards(), 0u);
}

TEST_F(KeyboardCacheTest, TheDaemonsCacheCanBePointedElsewhereBeforeItsFirstUse) {
    LogCapture log;
    node("event0", holding({}));
    node("event1", holding({54}));
    // The cache lives as long as the process, so this succeeds only if nothing earlier in the same
    // run has used it.
    ASSERT_TRUE(point_process_keyboard_cache(options()));
    modifier_probe();
    EXPECT_TRUE(any_modifier_held());
    // Refused once the cache is in use; the count of 2 after the refresh below shows that the
    // first options still apply.
    EXPECT_FALSE(point_process_keyboard_cache({}));
    EXPECT_TRUE(log.contains(" DEBUG parloxd::injection: modifier probe: 2 keyboard(s) cached in "))
        << log.joined_messages();
    refresh_keyboard_cache();
    EXPECT_EQ(process_keyboard_cache().count_open_keyboards(), 2u);
}

}  // namespace
}  // namespace parlox::daemon::injection::testing
