/*
 * Tests the two trackers that talk to their compositor by running a command-line client.
 * FakeProgram writes a shell script that stands in for the client; a test sets its output, exit
 * status or a hang, calls the tracker, and compares the answer, the error text or the recorded
 * arguments. The query tests for both trackers share check_queries, which takes a table of
 * replies. The last test points the trackers at a program that does not exist.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window/hyprland.hpp"
#include "window/niri.hpp"

namespace parlox::window {
namespace {

using namespace std::chrono_literals;

// What the fake client does on its next run.
struct Behaviour {
    std::string out;
    std::string err;
    int status = 0;
    // Sleeps for 30 s instead of answering, far beyond the 2000 ms the trackers are given.
    bool hang = false;
};

// A stand-in for hyprctl or niri: prints what the test set and keeps the
// arguments it was given, one a line.
class FakeProgram {
public:
    // The script is written once and reads its instructions from files beside it on each run. It
    // stores the arguments before it may hang, and exec turns the shell itself into the sleep, so
    // there is just one process to end. Without the execute bit the trackers could not start it.
    FakeProgram() {
        testing::write_file(path(), "#!/bin/sh\n"
                                    "d='" + dir_.path().string() + "'\n"
                                    "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                                    "[ -e \"$d/hang\" ] && exec sleep 30\n"
                                    "cat \"$d/out\"; cat \"$d/err\" >&2\n"
                                    "exit $(cat \"$d/status\")\n");
        ::chmod(path().c_str(), 0755);
    }
    std::string path() const { return (dir_ / "client").string(); }
    // Replaces the instructions completely. The hang file works by merely existing, so it is
    // removed first; otherwise one hanging case would make the later ones hang too.
    void set(const Behaviour& b) {
        testing::write_file(dir_ / "out", b.out);
        testing::write_file(dir_ / "err", b.err);
        testing::write_file(dir_ / "status", std::to_string(b.status));
        std::filesystem::remove(dir_ / "hang");
        if (b.hang) testing::write_file(dir_ / "hang", "");
    }
    // Holds the last run only, since the script overwrites the file each time.
    std::string argv() const { return testing::read_file(dir_ / "argv"); }

private:
    testing::TempDir dir_;
};

// The whole text of an error, or "ok: <value>".
template <typename T>
std::string outcome(const Result<T>& r) {
    // Turns a result into one string, so tables can hold success and failure in the same column.
    // The error's full text includes its cause, as in "...: timed out after 2 s".
    if (!r) return r.error().full_text();
    // A void result has no value to append, and the other branch would not compile for it.
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        return "ok: " + *r;
    }
}

struct Case {
    const char* what;
    Behaviour run;
    std::string result;                 // of focused_window
    std::optional<std::string> cls;     // of focused_window_class
    std::string class_line;             // a debug line the class lookup logs; empty: none checked
};

// Runs the client twice for each case, once per query, with the same instructions. One program and
// one tracker serve the whole table, so a case must not depend on what an earlier one left behind.
template <typename Tracker>
void check_queries(const std::vector<Case>& cases) {
    FakeProgram program;
    Tracker tracker(program.path(), 2000ms);
    for (const auto& c : cases) {
        program.set(c.run);
        EXPECT_EQ(outcome(tracker.focused_window()), c.result) << c.what;
        // Opened between the two queries, so that lines logged by focused_window cannot satisfy
        // the check on the class lookup.
        testing::LogCapture logs;
        EXPECT_EQ(tracker.focused_window_class(), c.cls) << c.what;
        if (!c.class_line.empty()) {
            EXPECT_TRUE(logs.contains(c.class_line)) << c.what << "\n" << logs.joined_messages();
        }
    }
}

TEST(HyprlandTracker, ReadsActiveWindowReplies) {
    const std::string active = R"({"address": "0x55d1", "class": "kitty", "title": "t", "pid": 3})";
    // The positions in the parse errors count characters of the reply. In the row with the address
    // twice, the second key starts at column 20 and its closing quote is column 28, where the
    // duplicate is reported; for "{}" the closing brace is column 2. A byte that is not UTF-8
    // becomes U+FFFD and does not fail the query.
    check_queries<HyprlandTracker>({
        {"address and class", {active}, "ok: 0x55d1", "kitty", "hyprland focused window class: kitty"},
        {"the array form", {R"(["0xabc", "foot"])"}, "ok: 0xabc", "foot", ""},
        {"empty class", {R"({"address": "0x1", "class": ""})"}, "ok: 0x1", std::nullopt,
         "hyprland focused window class: empty (no class reported)"},
        {"output that is not UTF-8", {"{\"address\": \"0x\xff\"}"}, "ok: 0x\uFFFD", std::nullopt, ""},
        {"no window focused", {"{}"},
         "failed to parse hyprctl activewindow JSON: missing field `address` at line 1 column 2", std::nullopt,
         "hyprland focused window class: failed to parse hyprctl JSON: missing field `address` at line 1 column 2"},
        {"address twice", {R"({"address": "0x1", "address": "0x2"})"},
         "failed to parse hyprctl activewindow JSON: duplicate field `address` at line 1 column 28", std::nullopt, ""},
        {"hyprctl fails", {"", "HYPRLAND_INSTANCE_SIGNATURE not set\n", 1},
         "hyprctl activewindow failed: HYPRLAND_INSTANCE_SIGNATURE not set\n", std::nullopt,
         "hyprland focused window class: hyprctl activewindow failed"},
        {"hyprctl hangs", {.hang = true}, "failed to run hyprctl — is Hyprland running?: timed out after 2 s",
         std::nullopt, ""},
    });
}

TEST(HyprlandTracker, FocusPassesTheAddress) {
    FakeProgram program;
    HyprlandTracker tracker(program.path(), 2000ms);
    program.set({"ok\n"});
    EXPECT_EQ(outcome(tracker.focus_window("0x55d1")), "ok");
    // Three separate arguments, with the address behind its "address:" prefix. The id given to the
    // tracker has no prefix.
    EXPECT_EQ(program.argv(), "dispatch\nfocuswindow\naddress:0x55d1\n");
    program.set({"", "No such window\n", 1});
    EXPECT_EQ(outcome(tracker.focus_window("0x2")), "hyprctl dispatch focuswindow failed: No such window\n");
}

TEST(NiriTracker, ReadsFocusedWindowReplies) {
    // A reply may be the bare window or the same object wrapped in "Ok" and "FocusedWindow". When
    // neither form fits, this one text is given whatever the reason, so null, a missing id and a
    // repeated id all read alike.
    const std::string no_match = "data did not match any variant of untagged enum NiriFocusedWindowResponse";
    // The id is a number in the reply but a string in the result: 7 becomes "7".
    check_queries<NiriTracker>({
        {"bare", {R"({"id": 7, "title": "t", "app_id": "foot", "workspace_id": 1})"}, "ok: 7", "foot",
         "niri focused window class: foot"},
        {"enveloped", {R"({"Ok": {"FocusedWindow": {"id": 7, "app_id": "foot"}}})"}, "ok: 7", "foot", ""},
        {"untrimmed app_id kept", {R"({"id": 8, "app_id": " foot"})"}, "ok: 8", " foot", ""},
        {"null app_id", {R"({"id": 9, "app_id": null})"}, "ok: 9", std::nullopt,
         "niri focused window class: empty (no app_id reported)"},
        {"empty app_id", {R"({"id": 9, "app_id": ""})"}, "ok: 9", std::nullopt,
         "niri focused window class: empty (no app_id reported)"},
        {"no window", {"null"}, "failed to parse niri focused-window JSON: " + no_match, std::nullopt,
         "niri focused window class: query failed: failed to parse niri focused-window JSON: " + no_match},
        {"id missing", {R"({"app_id": "foot"})"}, "failed to parse niri focused-window JSON: " + no_match,
         std::nullopt, ""},
        {"id twice", {R"({"id": 1, "id": 2})"}, "failed to parse niri focused-window JSON: " + no_match,
         std::nullopt, ""},
        {"niri fails", {"", "Error: connecting to niri\n", 1},
         "niri msg --json focused-window failed: Error: connecting to niri\n", std::nullopt, ""},
        {"niri hangs", {.hang = true},
         "failed to run niri msg --json focused-window — is Niri running?: timed out after 2 s", std::nullopt,
         "niri focused window class: query failed: failed to run niri msg --json focused-window — is Niri running?"},
    });
}

TEST(NiriTracker, FocusPassesTheNumber) {
    FakeProgram program;
    NiriTracker tracker(program.path(), 2000ms);
    // Empty output with exit status 0 is enough for success.
    program.set({});
    EXPECT_EQ(outcome(tracker.focus_window("7")), "ok");
    EXPECT_EQ(program.argv(), "msg\naction\nfocus-window\n--id\n7\n");
    program.set({"", "Error: no window with id 8\n", 1});
    EXPECT_EQ(outcome(tracker.focus_window("8")), "niri msg action focus-window failed: Error: no window with id 8\n");
    // An id must be a whole unsigned 64-bit number; the last one is 2^64, one more than fits. The
    // client is still set to fail with its own message, so the different text shows that the id
    // was refused by the tracker.
    for (const char* bad : {"-3", "7x", "", "18446744073709551616"}) {
        EXPECT_EQ(outcome(tracker.focus_window(bad)), std::string("invalid niri window id: ") + bad);
    }
}

TEST(ProgramTrackers, AMissingProgramCannotRun) {
    testing::TempDir dir;
    const std::string missing = (dir / "absent").string();
    HyprlandTracker hypr(missing, 2000ms);
    NiriTracker niri(missing, 2000ms);
    testing::LogCapture logs;
    struct Row {
        Status focus;
        Result<std::string> focused;
        std::string focus_text;
        std::string focused_text;
    };
    // The calls run while this table is being filled, after the log capture was opened.
    const Row rows[] = {
        {hypr.focus_window("0x1"), hypr.focused_window(), "failed to run hyprctl dispatch focuswindow",
         "failed to run hyprctl — is Hyprland running?"},
        {niri.focus_window("1"), niri.focused_window(), "failed to run niri msg action focus-window",
         "failed to run niri msg --json focused-window — is Niri running?"},
    };
    for (const auto& r : rows) {
        ASSERT_FALSE(r.focus);
        // Only the outermost message is compared here. The system's reason for the failed start
        // sits in the cause, which must be present but whose wording is left open.
        EXPECT_EQ(r.focus.error().message(), r.focus_text);
        EXPECT_NE(r.focus.error().cause(), nullptr);
        ASSERT_FALSE(r.focused);
        EXPECT_EQ(r.focused.error().message(), r.focused_text);
        EXPECT_NE(r.focused.error().cause(), nullptr);
    }
    // A client that cannot start gives no class and no log line, unlike one that runs and exits
    // with an error.
    EXPECT_EQ(hypr.focused_window_class(), std::nullopt);
    EXPECT_FALSE(logs.contains("hyprland focused window class"));  // no line when it cannot start
}

}  // namespace
}  // namespace parlox::window
