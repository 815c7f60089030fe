/*
 * Checks clipboard access through wl-paste and wl-copy without starting either program. Each test
 * puts scripted answers in a table, builds a clipboard over the fake host, calls it, and compares
 * the returned text or error message, and in places the recorded arguments, input and timeout. A
 * successful read takes two runs, first --list-types and then --type with the chosen type, so one
 * scripted answer has to serve both. The clipboard reaches the table through a shared pointer,
 * which lets a test swap answers after the clipboard has been built.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "xkbtype/clipboard.hpp"

namespace xkbtype {
namespace {

using testing::FakeHost;
using testing::FakePrograms;

// wl-paste answering --list-types with `types` and a read with "text of <type>".
FakePrograms::Answer wl_paste(std::string types, int list_code = 0, std::string list_err = {}) {
    // Captures by copy, because the answer is called long after the arguments of wl_paste are
    // gone.
    return [=](const ProgramRun& run) -> Result<ProgramResult> {
        ProgramResult r;
        r.exit_code = 0;
        // The first argument tells the two runs apart. Only the list run takes the scripted exit
        // code and error text; the read that follows it succeeds.
        if (run.argv.at(1) == "--list-types") {
            r.exit_code = list_code;
            r.out = types;
            r.err = list_err;
        } else {
            // A read is run as wl-paste --no-newline --type TEXT, so index 3 is the requested
            // type. Echoing it back shows which type was picked: "text of TEXT".
            r.out = "text of " + run.argv.at(3);
        }
        return r;
    };
}

struct ReadCase {
    // Becomes part of the test's name, so gtest needs it to be unique and made of letters, digits
    // and underscores.
    std::string name;
    FakePrograms::Answer answer;
    // Holds either the text to be read or an error whose message must match. A bare string in the
    // case list stands for success.
    Result<std::string> expected;
};

class WaylandRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WaylandRead, PicksATextTypeOrExplains) {
    const auto& c = GetParam();
    FakeHost fake;
    fake.env = {{"WAYLAND_DISPLAY", "wayland-1"}};
    // A null answer gets no table entry, so the program cannot be started. Storing the empty
    // function instead would make the call throw std::bad_function_call.
    if (c.answer) fake.programs->answers["wl-paste"] = c.answer;
    auto got = system_clipboard(fake.host())->get_text();
    if (c.expected) {
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_EQ(*got, *c.expected);
    } else {
        ASSERT_FALSE(got);
        // Only the message is compared; a system error number carried by the error would go
        // unnoticed here.
        EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
}

// Leaves exit_code at its default. The timeout therefore has to be tested before the exit status,
// since a default result alone is expected to read as "ended by a signal".
ProgramResult timed_out() {
    ProgramResult r;
    r.timed_out = true;
    return r;
}

// The preference holds whatever the order of the offer: UTF8_STRING is read although STRING is
// listed first. No types at all, or exit status 1 with a known "nothing there" text in either
// letter case, counts as an empty clipboard and not as an error. Other failures of the list run
// keep the program's error text, including its final newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaylandRead,
    ::testing::Values(
        ReadCase{"utf8_wins", wl_paste("text/plain\ntext/plain;charset=utf-8\n"), "text of text/plain;charset=utf-8"},
        ReadCase{"plain_before_x11_names", wl_paste("STRING\nTEXT\ntext/plain\n"), "text of text/plain"},
        ReadCase{"x11_names_in_order", wl_paste("STRING\nUTF8_STRING\n"), "text of UTF8_STRING"},
        ReadCase{"no_types", wl_paste(""), ""},
        ReadCase{"no_selection", wl_paste("", 1, "No selection\n"), ""},
        ReadCase{"nothing_is_copied_any_case", wl_paste("", 1, "NOTHING IS COPIED\n"), ""},
        ReadCase{"image_only", wl_paste("image/png\n"),
                 fail("wl-paste: clipboard holds non-text content (offered types: [\"image/png\"])")},
        ReadCase{"two_non_text", wl_paste("image/png\ntext/html\n"),
                 fail("wl-paste: clipboard holds non-text content (offered types: [\"image/png\", \"text/html\"])")},
        ReadCase{"list_fails", wl_paste("", 1, "Failed to connect\n"),
                 fail("wl-paste --list-types failed: Failed to connect\n")},
        ReadCase{"not_installed", nullptr,
                 fail("failed to run wl-paste --list-types — is wl-clipboard installed?")},
        ReadCase{"hangs", [](const ProgramRun&) -> Result<ProgramResult> { return timed_out(); },
                 fail("wl-paste timed out after 3 s")},
        ReadCase{"read_fails",
                 [](const ProgramRun& run) -> Result<ProgramResult> {
                     ProgramResult r;
                     // Listing succeeds and the read exits with 1, so the error has to come from
                     // the second run and name the chosen type.
                     r.exit_code = run.argv.at(1) == "--list-types" ? 0 : 1;
                     r.out = "text/plain\n";
                     // The byte 0xff is not valid UTF-8. The message is expected to carry U+FFFD
                     // (bytes ef bf bd) in its place.
                     r.err = "bad \xff";
                     return r;
                 },
                 fail("wl-paste --type text/plain failed: bad \xef\xbf\xbd")}),
    [](const auto& info) { return info.param.name; });

TEST(WaylandClipboardTest, PrimaryAsksForThePrimarySelection) {
    FakeHost fake;
    fake.env = {{"WAYLAND_DISPLAY", "w"}};
    fake.programs->answers["wl-paste"] = wl_paste("", 1, "No selection");
    auto clipboard = wayland_clipboard(fake.host());
    ASSERT_EQ(*clipboard->get_primary_text(), "");
    // Swapping the entry works on the existing clipboard, as programs are looked up at each run.
    fake.programs->answers["wl-paste"] = wl_paste("image/png\n");
    auto got = clipboard->get_primary_text();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "wl-paste --primary: clipboard holds non-text content (offered types: [\"image/png\"])");
    fake.programs->answers["wl-paste"] = wl_paste("TEXT\n");
    ASSERT_EQ(*clipboard->get_primary_text(), "text of TEXT");
    // The list covers all three reads, so front() is the very first listing and back() is the
    // final read of TEXT.
    const auto& runs = fake.programs->runs;
    // --primary comes last, which keeps the type at index 3, where the scripted answer looks for
    // it.
    EXPECT_EQ(runs.back().argv, (std::vector<std::string>{"wl-paste", "--no-newline", "--type", "TEXT", "--primary"}));
    EXPECT_EQ(runs.front().argv, (std::vector<std::string>{"wl-paste", "--list-types", "--primary"}));
    for (const auto& run : runs) EXPECT_EQ(run.timeout, std::chrono::seconds(3));
}

TEST(WaylandClipboardTest, SetFeedsWlCopyAndLeavesItsServer) {
    FakeHost fake;
    fake.programs->answers["wl-copy"] = FakePrograms::prints("");
    auto clipboard = wayland_clipboard(fake.host());
    ASSERT_TRUE(clipboard->set_text("line\n"));
    // Refers into the vector of runs, which later set_text calls extend and may reallocate, so it
    // must not be used after the loop below begins.
    const auto& run = fake.programs->runs.at(0);
    EXPECT_EQ(run.argv, std::vector<std::string>{"wl-copy"});
    // The text travels over standard input with its newline intact, and the argument list holds
    // nothing but the program name.
    EXPECT_EQ(run.input, "line\n");
    // wl-copy serves the selection from a background process. Ending that process with the run
    // would lose the copied text.
    EXPECT_TRUE(run.leave_background);
    EXPECT_EQ(run.timeout, std::chrono::seconds(3));

    // A null answer means the program cannot be started; the other entries return a result that
    // set_text must turn into the given message.
    const std::pair<FakePrograms::Answer, std::string> failures[] = {
        {nullptr, "failed to run wl-copy — is wl-clipboard installed?"},
        {[](const ProgramRun&) -> Result<ProgramResult> { return timed_out(); }, "wl-copy timed out after 3 s"},
        {[](const ProgramRun&) -> Result<ProgramResult> {
             ProgramResult r;
             r.exit_code = 1;
             // With no error text to quote, the unfinished write is itself the reason given.
             r.input_incomplete = true;
             return r;
         },
         "failed to write to wl-copy stdin"},
        // It ended before it read the text, saying why.
        {[](const ProgramRun&) -> Result<ProgramResult> {
             ProgramResult r;
             r.exit_code = 1;
             r.input_incomplete = true;
             r.err = "Failed to connect to a Wayland server: No such file or directory\n";
             return r;
         },
         "wl-copy failed: Failed to connect to a Wayland server: No such file or directory"},
        // It could not hold the selection: nothing was copied.
        {[](const ProgramRun&) -> Result<ProgramResult> {
             ProgramResult r;
             r.exit_code = 1;
             // The first line that is not empty is quoted: the leading blank line is skipped and
             // "more" is dropped.
             r.err = "\nFailed to connect to a Wayland server: No such file or directory\nmore\n";
             return r;
         },
         "wl-copy failed: Failed to connect to a Wayland server: No such file or directory"},
        {[](const ProgramRun&) -> Result<ProgramResult> {
             ProgramResult r;
             r.exit_code = 2;
             return r;
         },
         "wl-copy failed: it exited with status 2"},
        {[](const ProgramRun&) -> Result<ProgramResult> { return ProgramResult{}; },
         "wl-copy failed: it was ended by a signal"},
        {[](const ProgramRun&) -> Result<ProgramResult> {
             ProgramResult r;
             r.exit_code = 1;
             // Long error text is cut to 200 characters, counted as characters and not bytes: 150
             // x, one two-byte é, 48 y and the ellipsis. The input has 251.
             r.err = std::string(150, 'x') + "\xC3\xA9" + std::string(100, 'y');
             return r;
         },
         "wl-copy failed: " + std::string(150, 'x') + "\xC3\xA9" + std::string(48, 'y') + "\u2026"},
    };
    for (const auto& [answer, message] : failures) {
        if (answer)
            fake.programs->answers["wl-copy"] = answer;
        else
            fake.programs->answers.erase("wl-copy");
        // The one clipboard is used for every case, so a failed copy must not affect the next.
        auto set = clipboard->set_text("x");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message(), message);
    }
}

TEST(WaylandClipboardTest, ProgramNamesComeFromTheTable) {
    FakeHost fake;
    // The entry exists only under this path. Running plain "wl-paste" would find no answer and the
    // read would fail.
    fake.programs->answers["/opt/fake/paste"] = wl_paste("text/plain\n");
    auto host = fake.host();
    host.programs.wl_paste = "/opt/fake/paste";
    EXPECT_EQ(*wayland_clipboard(host)->get_text(), "text of text/plain");
}

}  // namespace
}  // namespace xkbtype
