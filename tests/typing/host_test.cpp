/*
 * Checks the typing host with real programs: which variables they see, how input, time limits and
 * failed starts come back, and whether a program's own error text reaches the caller. host_over()
 * builds a host whose variable lookup is a fixed map, so the answers do not depend on the desktop
 * the tests run on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "typing/host.hpp"
#include "util/process.hpp"
#include "xkbtype/clipboard.hpp"

namespace parlox::typing {
namespace {

xkbtype::Host host_over(std::map<std::string, std::string> vars) {
    // The map is captured by value because the host keeps using the lookup after this function has
    // returned.
    return make_typing_host([vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(TypingHostTest, ProgramsSeeTheDesktopOfTheLookup) {
    // PATH in the lookup leads nowhere, yet env must still start below: programs are not searched
    // for in the lookup's PATH.
    auto host = host_over({{"WAYLAND_DISPLAY", "/run/test/wayland-1"}, {"PATH", "/nowhere"}});
    EXPECT_EQ(host.var("WAYLAND_DISPLAY"), "/run/test/wayland-1");
    EXPECT_FALSE(host.has_var("DISPLAY"));
    auto run = host.run(xkbtype::ProgramRun{{"env"}});
    ASSERT_TRUE(run) << run.error().full_text();
    ASSERT_TRUE(run->success());
    // The line breaks on both sides match the whole line, so a longer name or value does not pass.
    EXPECT_NE(run->out.find("\nWAYLAND_DISPLAY=/run/test/wayland-1\n"), std::string::npos) << run->out;
    // A desktop variable the lookup lacks is not passed on from ours (run with
    // DISPLAY set to see it dropped).
    EXPECT_EQ(run->out.find("\nDISPLAY="), std::string::npos) << run->out;
}

TEST(TypingHostTest, InputTimeLimitAndMissingPrograms) {
    auto host = host_over({});
    // cat ends only at the end of its input, so this also shows that stdin is closed after the
    // text.
    auto cat = host.run(xkbtype::ProgramRun{{"cat"}, std::string("line\n")});
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->out, "line\n");

    auto slow = host.run(xkbtype::ProgramRun{{"sleep", "5"}, std::nullopt, std::chrono::milliseconds(100)});
    // A program that ran out of time still gives a result, with timed_out set. Only one that could
    // not start, as in the last check, gives an error.
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timed_out);
    EXPECT_FALSE(slow->success());

    EXPECT_FALSE(host.run(xkbtype::ProgramRun{{"/nonexistent/wl-copy"}}));
}

// The real wl-copy with no compositor to reach: its own words reach the
// error, not only its status.
TEST(TypingHostTest, AFailedCopySaysWhatWlCopySaid) {
    if (!find_program("wl-copy")) GTEST_SKIP() << "wl-copy is not installed (package wl-clipboard)";
    testing::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    // The runtime directory is new and empty, so the named display has no socket there and wl-copy
    // cannot connect.
    auto host = host_over({{"WAYLAND_DISPLAY", "wayland-missing"}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
    auto set = xkbtype::wayland_clipboard(host)->set_text("x");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().message().starts_with("wl-copy failed: Failed to connect to a Wayland server"))
        << set.error().message();
}

}  // namespace
}  // namespace parlox::typing
