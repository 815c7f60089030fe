/*
 * Types English and Russian text through a recorded uinput keyboard on a simulated GNOME session
 * and checks the order of key presses, clipboard texts and layout calls. The fixture builds a
 * session with sources us (active) and ru and a keyboard on its host; type() sends text, and
 * events() merges the keyboard's log with the session's calls by time. Text that needs ru starts
 * with a trial switch and its restore, so calls 0 to 2 are the preflight and calls from 3 on
 * belong to the typing. Edited answers pick their call by that number and must be set before
 * type().
 */
#include <gtest/gtest.h>

#include "gnome_session.hpp"
#include "xkbtype/layout_control.hpp"
#include "xkbtype/layout_control_json.hpp"

namespace parlox::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

// In UTF-8 "hello " fills bytes 0 to 5, the six Cyrillic letters take two bytes each, 6 to 17, and
// the space after them is byte 18. Stop offsets and the byte numbers in the expected errors count
// these bytes, not characters.
const std::string kMixed = "hello \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 world";  // hello привет world
const std::string kEndsRussian = "hello \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
// The closing 57 is the space, so this list fits "hello " and not a bare "hello".
const Strings kHello = {"+35", "+18", "+38", "+38", "+24", "+57"};
// п on KEY_G, р on KEY_H, и on KEY_B, в on KEY_D, е on KEY_T, т on KEY_N
const Strings kPrivet = {"+34", "+35", "+48", "+32", "+20", "+49"};
const Strings kWorld = {"+17", "+24", "+19", "+38", "+32"};
// Call 0 reads the sources, call 1 tries ru and call 2 goes back to us. An expected list that
// begins with this also says that no key was pressed before the trial was undone.
const Strings kPreflight = {"Snapshot", "Select(ru)", "Select(us)"};

Strings cat(std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class GnomeLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can use session_ and
        // keys_ without checking them.
        if (!GnomeSession::available()) GTEST_SKIP() << "dbus-daemon or gdbus is missing (packages dbus, libglib2.0-bin)";
        start();
    }

    // A fresh session and keyboard (one per case of a table).
    void start() {
        // The session comes first because the keyboard is opened on its host. Edits made on an
        // earlier session are gone after this, so a table case sets its own after start().
        session_ = std::make_unique<GnomeSession>();
        keys_ = std::make_unique<RecordedKeyboard>(session_->host());
        ASSERT_TRUE(keys_->keyboard);
        keys_->log->clear();
    }

    xkbtype::Result<xkbtype::TypeOutcome> type(const std::string& text, const xkbtype::StopCheck& stop = {}) {
        return keys_->keyboard->type_text(text, stop);
    }
    // Keeps the releases, which events() drops; tests that look at timing or at a held key need
    // this one.
    std::vector<RecordedKeyboard::Entry> log() { return merged(*keys_, *session_); }
    Strings events() { return presses_and_calls(log()); }

    // Declared before keys_, so at the end of a test the keyboard is destroyed while its session
    // still exists.
    std::unique_ptr<GnomeSession> session_;
    std::unique_ptr<RecordedKeyboard> keys_;
};

// The time from the last key event before `call` to it.
std::chrono::steady_clock::duration quiet_before(const std::vector<RecordedKeyboard::Entry>& log, std::size_t call) {
    // The index is tested before it is decremented, so the unsigned counter stops at 0 without
    // wrapping, and call 0 has nothing to look at. Presses and releases both count as key events;
    // clipboard entries and other calls are passed over.
    for (std::size_t i = call; i-- > 0;)
        if (log[i].second.starts_with("+") || log[i].second.starts_with("-")) return log[call].first - log[i].first;
    // With no earlier key event the quiet time is unlimited, so a lower bound on it holds.
    return std::chrono::steady_clock::duration::max();
}

TEST_F(GnomeLayout, SwitchesForTheRussianWordAndBack) {
    auto outcome = type(kMixed);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, xkbtype::TypeOutcome::done());
    auto timeline = log();
    // the space after the word stays with ru, which has one
    EXPECT_EQ(presses_and_calls(timeline),
              cat({kPreflight, kHello, {"Select(ru)"}, kPrivet, {"+57", "Select(us)"}, kWorld}));
    // Positions in the full timeline, releases included, because quiet_before has to see the
    // release of the last key and not only its press.
    std::vector<std::size_t> switches;
    for (std::size_t i = 0; i < timeline.size(); ++i)
        if (timeline[i].second.starts_with("Select")) switches.push_back(i);
    ASSERT_EQ(switches.size(), 4u);
    // Entries 0 and 1 are the trial and its restore, before any key. Entries 2 and 3 enclose the
    // Russian run, and each must come at least 20 ms after the last key event.
    for (auto at : {switches[2], switches[3]}) EXPECT_GE(quiet_before(timeline, at), 20ms) << timeline[at].second;
    // no key is held at the end
    EXPECT_EQ(timeline.back().second, "-32");
}

TEST_F(GnomeLayout, TextOfTheActiveSourceMakesNoSelect) {
    ASSERT_TRUE(type("hello"));
    EXPECT_EQ(events(), cat({{"Snapshot"}, {"+35", "+18", "+38", "+38", "+24"}}));
}

TEST_F(GnomeLayout, ARefusedTrialTypesWithoutSwitching) {
    struct Case {
        std::string name;
        GnomeSession::Edit preflight_answer;
    };
    // Both edits change the answer to the trial Select(ru), call 1: one reports us as still
    // current, the other a third source. The comma expression changes the answer first and then
    // returns it.
    const Case cases[] = {
        {"another_current", [](json answer) { return answer["current"] = "us", answer; }},
        {"changed_sources",
         [](json answer) { return answer["sources"].push_back(gnome_source("de", 2)), answer; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        session_->edit_call(1, c.preflight_answer);
        auto outcome = type(kEndsRussian);
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        // the restore still follows the trial, before any key; the keyboard's
        // own us layout pastes the Russian word
        EXPECT_EQ(events(), cat({kPreflight, kHello, {"clipboard=\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
                                 {"+29", "+47", "clipboard=earlier"}}));
        // not even a modifier release before the restore
        auto timeline = log();
        ASSERT_GE(timeline.size(), 3u);
        // Takes the first three raw entries and drops releases from them. Had a release come among
        // them, fewer than three names would be left and the comparison would fail.
        EXPECT_EQ(presses_and_calls({timeline.begin(), timeline.begin() + 3}), kPreflight);
    }
}

TEST_F(GnomeLayout, FailuresAfterTheFirstKeySayNothingIsReplayed) {
    // The options of the ru source differ from those in the snapshot while ids and current stay as
    // expected, so the change shows only if the whole source list is compared.
    auto changed = [](json answer) { return answer["sources"][1]["options"] = "grp:alt_shift_toggle", answer; };
    auto kept_ru = [](json answer) { return answer["current"] = "ru", answer; };
    struct Case {
        std::string name;
        std::map<std::size_t, GnomeSession::Edit> answers;
        int failing_write;  // 0: none
        std::string error;
        Strings events;
    };
    // Key 3 is the Select(ru) before the Russian run and key 4 the Select(us) after it. Write 31
    // is the first one after the 21 + 9 counted below, so it fails before a Russian press is
    // logged, and the restore is still attempted.
    const Case cases[] = {
        {"sources_change_while_typing",
         {{3, changed}},
         0,
         "layout switch failed before byte 6; prefix already sent, no replay: GNOME keyboard configuration changed",
         cat({kPreflight, kHello, {"Select(ru)", "Select(us)"}})},
        {"restore_refused",
         {{4, kept_ru}},
         0,
         "text sent or stopped; failed to restore original layout; no replay: GNOME did not select requested source",
         cat({kPreflight, kHello, {"Select(ru)"}, kPrivet, {"Select(us)"}})},
        // the releases and "hello " take 21 writes, the Russian run's releases 9 more
        {"typing_and_restore_fail",
         {{4, kept_ru}},
         31,
         "also failed to restore original layout: GNOME did not select requested source: injection failed in bytes "
         "6..18; part of them may have been sent, no replay: write: Input/output error",
         cat({kPreflight, kHello, {"Select(ru)", "Select(us)"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        for (const auto& [index, edit] : c.answers) session_->edit_call(index, edit);
        keys_->sink->fail_write_number = c.failing_write;
        auto outcome = type(kEndsRussian);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().full_text(), c.error);
        EXPECT_EQ(events(), c.events);
    }
}

TEST_F(GnomeLayout, AStopInTheRussianRunStillRestores) {
    // The stop becomes true at byte 6, where the Russian run begins. By then Select(ru) has been
    // made, so the outcome is a stop, not an error, and Select(us) must still follow without a
    // Russian key.
    auto outcome = type(kMixed, [](std::size_t offset) { return offset >= 6; });
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, xkbtype::TypeOutcome::stopped(6));
    EXPECT_EQ(events(), cat({kPreflight, kHello, {"Select(ru)", "Select(us)"}}));
}

TEST_F(GnomeLayout, ACharacterNoSourceHasIsPastedInTheCurrentRun) {
    ASSERT_TRUE(type("hello \xd0\xbf \xce\xa9!"));  // hello п Ω!
    // The paste of the omega (Ctrl+V, 29 and 47) happens while ru is selected, and the exclamation
    // mark (Shift+1, 42 and 2) is typed there too. One Select(us) at the end is enough.
    EXPECT_EQ(events(), cat({kPreflight,
                             kHello,
                             {"Select(ru)", "+34", "+57", "clipboard=\xce\xa9", "+29", "+47", "clipboard=earlier",
                              "+42", "+2", "Select(us)"}}));
}

TEST_F(GnomeLayout, IdsReachTheExtensionUnchanged) {
    const std::string odd = "it's \"q\" \\ 'x' \xc3\xbc";
    // The id holds both kinds of quote, a backslash and a non-ASCII letter, which quoting on the
    // way through gdbus could alter. It is also the current source, so both restores must send it
    // back exactly.
    session_->set_config({{"sources", {gnome_source(odd, 0), gnome_source("ru", 1)}}, {"current", odd}});
    ASSERT_TRUE(type(kEndsRussian));
    EXPECT_EQ(session_->call_names(),
              (Strings{"Snapshot", "Select(ru)", "Select(" + odd + ")", "Select(ru)", "Select(" + odd + ")"}));
}

TEST_F(GnomeLayout, SnapshotOfTheSources) {
    auto snapshot = xkbtype::gnome_layout_snapshot(session_->host());
    ASSERT_TRUE(snapshot) << snapshot.error().full_text();
    EXPECT_EQ(snapshot->ids, (Strings{"us", "ru"}));
    EXPECT_EQ(snapshot->active, 0u);
    ASSERT_EQ(snapshot->keymaps.size(), 2u);
    // Key 34 gives g in the first keymap and п in the second. Both sources name the layouts
    // "us,ru", so only the group number tells their keymaps apart.
    EXPECT_EQ(snapshot->keymaps[0].chars.at(U'g').first.code, 34);
    EXPECT_EQ(snapshot->keymaps[1].chars.at(U'п').first.code, 34);
    EXPECT_FALSE(snapshot->keymaps[0].chars.contains(U'п'));
    EXPECT_EQ(*snapshot->sources_json, json({gnome_source("us", 0), gnome_source("ru", 1)}));
}

TEST_F(GnomeLayout, SnapshotsThatDoNotApply) {
    struct Case {
        std::string name;
        std::map<std::string, std::optional<std::string>> env;  // none: unset
        std::function<void(json&)> edit;
        std::string reason;
        Strings calls;
    };
    // Edits source 1, ru, which is not the active one: a fault in an unused source must still
    // reject the whole snapshot. The inner lambda copies key and value because it runs after this
    // one has returned.
    auto source = [](const char* key, json value) {
        return [=](json& config) { config["sources"][1][key] = value; };
    };
    auto none = [](json&) {};
    // The first two cases are refused from the environment alone, so no call is expected; the
    // others fail on the reply to Snapshot. The group 4294967296 is 2^32, which would become the
    // valid group 0 if cut to 32 bits.
    const Case cases[] = {
        {"sway", {{"XDG_CURRENT_DESKTOP", "sway"}}, none, "not a GNOME session", {}},
        {"no_wayland", {{"WAYLAND_DISPLAY", std::nullopt}}, none, "not Wayland", {}},
        {"layouts_not_a_string", {}, source("layouts", json::array({"us", "ru"})), "missing XKB rule", {"Snapshot"}},
        {"no_id", {}, [](json& c) { c["sources"][1].erase("id"); }, "missing XKB rule", {"Snapshot"}},
        {"negative_group", {}, source("group", -1), "missing XKB group", {"Snapshot"}},
        {"fraction_group", {}, source("group", 1.5), "missing XKB group", {"Snapshot"}},
        {"group_beyond_32_bits", {}, source("group", 4294967296u), "missing XKB group", {"Snapshot"}},
        {"group_the_keymap_lacks", {}, source("group", 2), "invalid compositor layout group", {"Snapshot"}},
        {"no_sources", {}, [](json& c) { c["sources"] = json::object(); }, "missing GNOME sources", {"Snapshot"}},
        {"unknown_current", {}, [](json& c) { c["current"] = "de"; }, "unknown active GNOME source", {"Snapshot"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own session, whose env is changed before host() reads it.
        GnomeSession session;
        for (const auto& [name, value] : c.env)
            if (value)
                session.env[name] = *value;
            else
                session.env.erase(name);
        json config = {{"sources", {gnome_source("us", 0), gnome_source("ru", 1)}}, {"current", "us"}};
        c.edit(config);
        session.set_config(config);
        auto snapshot = xkbtype::gnome_layout_snapshot(session.host());
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().message(), c.reason);
        EXPECT_EQ(session.call_names(), c.calls);
    }
}

TEST_F(GnomeLayout, NoExtensionOnTheBus) {
    GnomeSession empty(false);
    auto snapshot = xkbtype::gnome_layout_snapshot(empty.host());
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().message().starts_with("GNOME layout control: Error: GDBus.Error:"))
        << snapshot.error().full_text();
    RecordedKeyboard keys(empty.host());
    ASSERT_TRUE(keys.keyboard->type_text("hi", {}));
    // Without the extension the text is still typed, h and i on the keyboard's own us layout. The
    // log is read directly, as this session has no calls to merge.
    EXPECT_EQ(presses_and_calls(*keys.log), (Strings{"+35", "+23"}));
}

}  // namespace
}  // namespace parlox::testing
