/*
 * Checks how the layout code talks to GNOME through gdbus and how it divides text among input
 * sources. The first tests cover the two halves of a call: parsing the printed reply into JSON,
 * and building the command and reporting its failures. The later ones cover split_runs, which
 * needs no host, and the conditions a session must meet before GNOME is asked at all. Programs are
 * answered by the fake host, so nothing reaches a real session bus.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "xkbtype/layout_control.hpp"
#include "xkbtype/layout_control_json.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::FakePrograms;

struct ReplyCase {
    std::string name;
    std::string out;
    std::string error;  // empty: parses to `value`
    nlohmann::json value = nullptr;
};

class GdbusReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(GdbusReply, ParsesOnlyTheByteArrayForm) {
    const auto& c = GetParam();
    auto parsed = parse_gdbus_reply(c.out);
    if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().full_text();
        EXPECT_EQ(*parsed, c.value);
    } else {
        ASSERT_FALSE(parsed);
        // Matched as a part of the message, which leaves room for details around it.
        EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().full_text();
    }
}

// The cases fail at three stages: the outer form of the reply, then each byte, then the JSON. For
// example, 0x100 has the right form but exceeds a byte, while 0x78 is a valid byte that does not
// make JSON. Uneven spaces and upper-case digits are accepted, and a NUL is rejected even after
// complete JSON.
INSTANTIATE_TEST_SUITE_P(
    Replies, GdbusReply,
    ::testing::Values(
        ReplyCase{"object", "  ([byte 0x7b, 0x22, 0x61, 0x22, 0x3a,0x31 , 0x7d],)\n", "", nlohmann::json{{"a", 1}}},
        ReplyCase{"upper_case_digits", "([byte 0x5B, 0x5D],)", "", nlohmann::json::array()},
        ReplyCase{"empty_array", "(@ay [],)", "unexpected GNOME layout reply"},
        // a reply ending in NUL prints as a byte string
        ReplyCase{"byte_string", "(b'{}',)", "unexpected GNOME layout reply"},
        ReplyCase{"no_closing", "([byte 0x7b, 0x7d]", "unexpected GNOME layout reply"},
        ReplyCase{"not_utf8", "([byte 0x7b, 0x7d],) \xff", "unexpected GNOME layout reply"},
        ReplyCase{"not_hex", "([byte 0x7b, 0x1g],)", "invalid reply byte"},
        ReplyCase{"beyond_a_byte", "([byte 0x100],)", "invalid reply byte"},
        ReplyCase{"no_prefix", "([byte 7b, 0x7d],)", "invalid reply byte"},
        ReplyCase{"no_digits", "([byte 0x],)", "invalid reply byte"},
        ReplyCase{"nothing_between", "([byte ],)", "invalid reply byte"},
        ReplyCase{"trailing_nul", "([byte 0x7b, 0x7d, 0x00],)", "GNOME layout reply is not JSON"},
        ReplyCase{"nul_inside", "([byte 0x7b, 0x7d, 0x00, 0x78],)", "GNOME layout reply is not JSON"},
        ReplyCase{"not_json", "([byte 0x78],)", "GNOME layout reply is not JSON"}),
    [](const auto& info) { return info.param.name; });

TEST(GdbusCallTest, RunsTheKeyboardMethodWithAQuotedArgument) {
    FakeHost fake;
    fake.programs->answers["gdbus"] = FakePrograms::prints("([byte 0x7b, 0x7d],)\n");
    // The argument is passed as a single-quoted GVariant string, so the single quote and the
    // backslash are escaped while the double quotes stay as they are.
    auto reply = gdbus_call(fake.host(), "Select", "it's \\ \"x\"");
    ASSERT_TRUE(reply) << reply.error().full_text();
    ASSERT_EQ(fake.programs->runs.size(), 1u);
    const auto& run = fake.programs->runs[0];
    EXPECT_EQ(run.argv, (std::vector<std::string>{"gdbus", "call", "--session", "--timeout", "2", "--dest",
                                                  "org.gnome.Shell", "--object-path", "/org/parlox/Keyboard",
                                                  "--method", "org.parlox.Keyboard.Select",
                                                  "'it\\'s \\\\ \"x\"'"}));
    // Longer than the 2 s given to gdbus itself, so gdbus normally gives up first and can print
    // its own error.
    EXPECT_EQ(run.timeout, 5s);
}

TEST(GdbusCallTest, FailuresOfTheProgram) {
    struct Case {
        std::string name;
        std::optional<FakePrograms::Answer> answer;  // none: gdbus cannot be started
        std::string message;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "cannot run gdbus layout control"},
        {"killed_at_the_limit",
         [](const ProgramRun&) -> Result<ProgramResult> {
             ProgramResult r;
             r.timed_out = true;
             return r;
         },
         "GNOME layout control: timed out after 5 s"},
        {"error_text", FakePrograms::prints("", 1, "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown \xff\n"),
         "GNOME layout control: Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake;
        // Without an answer the table stays empty and the program cannot be started.
        if (c.answer) fake.programs->answers["gdbus"] = *c.answer;
        auto reply = gdbus_call(fake.host(), "Snapshot");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), c.message);
        // A call without an argument ends with the method name. The run is recorded even when the
        // start fails, so at(0) exists in every case.
        EXPECT_EQ(fake.programs->runs.at(0).argv.back(), "org.parlox.Keyboard.Snapshot");
    }
}

// Source 0 types a and b, source 1 types b and c.
GnomeSources two_sources(std::size_t active) {
    GnomeSources sources;
    sources.ids = {"ab", "bc"};
    // The keymaps must exist before they are indexed below, one for each id and in the same order.
    sources.keymaps.resize(2);
    // The strokes may repeat, as the expected runs say only which source covers which bytes.
    sources.keymaps[0].chars[U'a'] = sources.keymaps[0].chars[U'b'] = KeySequence{KeyStroke{30}, std::nullopt};
    sources.keymaps[1].chars[U'b'] = sources.keymaps[1].chars[U'c'] = KeySequence{KeyStroke{46}, std::nullopt};
    sources.active = active;
    return sources;
}

TEST(SplitRunsTest, SourcesFollowTheCharacters) {
    struct Case {
        std::string text;
        std::size_t active;
        // Each run is a source index, a start and an exclusive end, both in bytes.
        std::vector<LayoutRun> runs;
    };
    const Case cases[] = {
        {"", 0, {}},
        {"abab", 0, {{0, 0, 4}}},
        // b stays with the source before it
        {"abcb", 0, {{0, 0, 2}, {1, 2, 4}}},
        {"cba", 0, {{1, 0, 2}, {0, 2, 3}}},
        // the active source comes first for a character both have
        {"b", 1, {{1, 0, 1}}},
        {"b", 0, {{0, 0, 1}}},
        // Ω is in no source: it stays in the run it falls in
        {"a\xce\xa9" "c", 0, {{0, 0, 3}, {1, 3, 4}}},
        {"\xce\xa9" "a", 1, {{1, 0, 2}, {0, 2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // In "cba" with source 0 active, c exists only in source 1, so the first run uses that
        // one. Source 1 has b as well and keeps it, and a forces the change at 2: {1, 0, 2}, {0,
        // 2, 3}. A leading Ω goes to the active source and takes two bytes, so the a after it
        // starts at 2.
        EXPECT_EQ(split_runs(c.text, two_sources(c.active)), c.runs);
    }
}

TEST(GnomeSnapshotTest, OnlyAGnomeWaylandSessionAsksGnome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string reason;
    };
    // The desktop variable is a colon-separated list in which one whole entry must be GNOME:
    // "GNOME2" does not count, while "ubuntu:GNOME" passes and is refused only because
    // WAYLAND_DISPLAY is not set.
    const Case cases[] = {
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, "not a GNOME session"},
        {{{"XDG_CURRENT_DESKTOP", "sway"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "not a GNOME session"},
        {{{"XDG_CURRENT_DESKTOP", "GNOME-Classic:GNOME2"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "not a GNOME session"},
        {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "not Wayland"},
    };
    for (const auto& c : cases) {
        FakeHost fake;
        fake.env = c.env;
        auto snapshot = gnome_layout_snapshot(fake.host());
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().message(), c.reason);
        // The refusal must come from the environment alone, before gdbus is started.
        EXPECT_TRUE(fake.programs->runs.empty());
    }
}

}  // namespace
}  // namespace xkbtype
