// systemctl_user against fake systemctl scripts and the real one, which
// answers with its bus error on a machine without a user manager.

#include "agent/process/systemctl.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_service_manager.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::read_file;
using parlox::testing::TempDir;

namespace {

// Runs one systemctl_user call to its end, with `systemctl` as the program to start. The 30 second
// limit lies well above the 5 seconds after which a hung program is expected to be given up, so
// hitting it gives an error text that matches none of the expected results, where the test would
// otherwise block.
SystemctlResult call(runtime::Runtime& rt, const std::string& systemctl, std::vector<std::string> args) {
    auto access = std::make_shared<const ServiceAccess>(
        ServiceAccess{.pool = &rt.blocking(), .tools = ServiceTools{.systemctl = systemctl}});
    auto outcome = rt.block_on(runtime::with_timeout(30s, systemctl_user(access, std::move(args))));
    if (!outcome) return std::unexpected("the call did not end: " + outcome.error().full_text());
    return std::move(*outcome);
}

TEST(AgentSystemctl, WhatTheProgramPrintsAndHowItEnds) {
    runtime::Runtime rt;
    TempDir dir;
    struct Case {
        std::string body;
        SystemctlResult result;
    };
    // Output of a successful run comes back untouched, spaces and line feed included, while the
    // stderr text of a failed one is trimmed at both ends. The byte \377 is not valid UTF-8 and
    // turns into the three bytes ef bf bd. 5000000 bytes exceed 4 MiB, which is 4194304, on either
    // stream.
    const Case cases[] = {
        // every word on its own, "--user" first
        {"printf '[%s]' \"$@\"", SystemctlResult("[--user][show][--value][a b][$x]")},
        {"printf '  two spaces\\n'", SystemctlResult("  two spaces\n")},
        {"printf 'a\\377b\\n'", SystemctlResult("a\xef\xbf\xbd" "b\n")},
        {"exit 1", std::unexpected(std::string())},
        {"echo out; printf '  Failed to connect to bus: No medium found \\n\\n' >&2; exit 1",
         std::unexpected(std::string("Failed to connect to bus: No medium found"))},
        {"printf 'bad \\377\\n' >&2; kill -TERM $$", std::unexpected(std::string("bad \xef\xbf\xbd"))},
        {"head -c 5000000 /dev/zero", std::unexpected(std::string("systemctl: output over 4 MiB"))},
        {"head -c 5000000 /dev/zero >&2; exit 1", std::unexpected(std::string("systemctl: output over 4 MiB"))},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto script = dir / ("systemctl-" + std::to_string(n++));
        write_script(script, c.body + "\n");
        // Only the first script prints its arguments: "a b" stays one word and "$x" stays
        // unexpanded, which would fail if a shell stood between.
        EXPECT_EQ(call(rt, script.string(), {"show", "--value", "a b", "$x"}), c.result) << c.body;
    }
    EXPECT_EQ(call(rt, (dir / "missing").string(), {"show"}),
              SystemctlResult(std::unexpected(std::string("systemctl: No such file or directory"))));
}

TEST(AgentSystemctl, AHungSystemctlIsGivenUpAfterFiveSecondsAndLeavesNothing) {
    runtime::Runtime rt;
    TempDir dir;
    const auto script = dir / "systemctl";
    // The script writes its own pid, then that of a background sleep, and waits, so the file names
    // both a direct child and a grandchild.
    write_script(script, "echo $$ > \"" + (dir / "pids").string() + "\"\nsleep 30 &\necho $! >> \"" +
                             (dir / "pids").string() + "\"\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(rt, script.string(), {"list-units", "--all"}),
              SystemctlResult(std::unexpected(std::string("systemctl --user list-units did not answer in 5 seconds"))));
    // The lower bound shows that the time limit ended the call and not an early failure.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    const std::string pids = read_file(dir / "pids");
    // With an empty file the loop below would check nothing and still pass.
    ASSERT_FALSE(pids.empty());
    std::istringstream in(pids);
    // Killed with its group; a member's end may take the kernel a moment.
    for (pid_t pid; in >> pid;) {
        EXPECT_TRUE(parlox::testing::eventually([&] { return !parlox::testing::process_alive(pid); })) << pid;
    }
}

TEST(AgentSystemctl, TheRealSystemctlAnswersWithItsBusError) {
    if (!find_program("systemctl")) GTEST_SKIP() << "no systemctl on this machine (Debian package systemd)";
    runtime::Runtime rt;
    const SystemctlResult answer = call(rt, "systemctl", {"list-units", "--no-legend", "parlox-agent-*"});
    // An answer means there is no bus error to look at, so the test is skipped, not failed.
    if (answer) GTEST_SKIP() << "a systemd user manager answers here";
    EXPECT_TRUE(answer.error().starts_with("Failed to connect to bus")) << answer.error();
}

}  // namespace
