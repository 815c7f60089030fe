// The scope launch words, the two readings of a failed systemd-run (on the
// texts systemd 252 prints), the inherited names no agent child keeps, the
// service test of a cgroup text, shell quoting and /proc/<pid>/stat fields.

#include "agent/process/scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace parlox::agent;

namespace {

using Words = std::vector<std::string>;

// Printed when systemd-run doesn't know the option; the scope itself may still work without it.
constexpr const char* kTooOld = "systemd-run: unrecognized option '--expand-environment=no'";
// Printed when systemd-run can't reach the user's bus, so no scope is started.
constexpr const char* kNoBus = "Failed to connect to bus: No medium found";

// The expected words leave out systemd-run itself and are compared in order. The "--" ends
// systemd-run's own options; without it, "--bg" could be read as one of them.
TEST(AgentScopeLaunch, CommandWords) {
    EXPECT_EQ(scope_command(std::nullopt, true, "claude", {"--bg", "x"}),
              (Words{"--user", "--scope", "--quiet", "--collect", "--expand-environment=no", "--", "claude", "--bg",
                     "x"}));
    // No shell reads these words, so "$HOME and `id`" stays one unquoted word and the empty
    // argument keeps its place.
    EXPECT_EQ(scope_command("parlox-agent-0c5e1f2a-web-3fa09c1e.scope", false, "/usr/bin/codex",
                            {"exec", "$HOME and `id`", ""}),
              (Words{"--user", "--scope", "--quiet", "--collect", "--unit=parlox-agent-0c5e1f2a-web-3fa09c1e.scope",
                     "--", "/usr/bin/codex", "exec", "$HOME and `id`", ""}));
    EXPECT_EQ(scope_command("u.scope", true, "p", {}),
              (Words{"--user", "--scope", "--quiet", "--collect", "--expand-environment=no", "--unit=u.scope", "--",
                     "p"}));
}

// Both readers need a failed run with blank stdout, then look only at the first stderr line that
// isn't blank. Any real output on stdout means the program got as far as running, so the failure
// is its own. With stderr "\n  \n" plus the message, two blank lines are skipped and the message
// still counts.
TEST(AgentScopeLaunch, FailedRunsAreReadByTheirFirstStderrLine) {
    struct Case {
        bool success;
        std::string out;
        std::string err;
        bool expand_error;
        bool start_failure;
    };
    const std::string too_old = kTooOld;
    const std::string no_bus = kNoBus;
    // Start failures must begin the line and match in case, so "Error: Failed to connect to bus"
    // is refused. "Failed to" alone isn't enough either: "Failed to parse argument" stays
    // unclassified. Likewise an unrecognized "--wait" is no reason to drop the expansion option.
    const Case cases[] = {
        {false, "", too_old + "\n", true, false},
        {false, " \t\n", "\n  \n" + too_old + "\n", true, false},
        {false, "", too_old + "\r\nmore\r\n", true, false},
        {false, "", "Something else first\n" + too_old + "\n", false, false},
        {true, "", too_old, false, false},
        {false, "{\"type\":\"thread.started\"}\n", too_old, false, false},
        {false, "", "systemd-run: unrecognized option '--wait'", false, false},
        {false, "", no_bus + "\n", false, true},
        {false, "", "\n" + no_bus, false, true},
        {true, "", no_bus, false, false},
        {false, "x", no_bus, false, false},
        {false, "", "failed to connect to bus: No medium found", false, false},
        {false, "", "Error: Failed to connect to bus", false, false},
        {false, "", "Failed to start transient scope unit: Unit x.scope already exists.", false, true},
        {false, "", "Failed to find executable /nope/codex: No such file or directory", false, true},
        {false, "", "Failed to create the scope", false, true},
        {false, "", "Failed to parse argument", false, false},
        {false, "", "Failed to", false, false},
        {false, "", "", false, false},
        {false, "", "codex: error: bad flag\n" + no_bus, false, false},
    };
    // Each row goes through both readers, so a message meant for one is also shown not to trigger
    // the other.
    for (const auto& c : cases) {
        SCOPED_TRACE("stdout '" + c.out + "', stderr '" + c.err + "'");
        EXPECT_EQ(is_expand_environment_error(c.success, c.out, c.err), c.expand_error);
        EXPECT_EQ(is_scope_start_failure(c.success, c.out, c.err), c.start_failure);
    }
}

// Names match exactly, except that PARLOX_ works as a prefix and even matches on its own.
TEST(AgentScopeLaunch, SharedInheritedNames) {
    for (const char* name : {"AI_AGENT", "CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT", "CLAUDE_JOB_DIR",
                             "CLAUDE_PROJECT_DIR", "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_EXECPATH",
                             "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_CHILD_SESSION",
                             "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_SESSION_ATTENDED",
                             "CLAUDE_CODE_MESSAGING_SOCKET", "PARLOX_", "PARLOX_LOG", "PARLOX_OPENAI_API_KEY"}) {
        EXPECT_TRUE(is_claude_env_var(name)) << name;
    }
    // Near misses: another case, an extra character at either end, or one underscore more than in
    // CLAUDE_CODE_EXECPATH. A broad CLAUDE prefix rule would fail here.
    for (const char* name : {"CLAUDE_CODE_EXEC_PATH", "CLAUDE_CODE", "CLAUDE", "CLAUDE_PROJECT_DIR_", "_CLAUDECODE",
                             "claudecode", "AI_AGENTS", "PARLOX", "parlox_log", "PATH", "HOME", ""}) {
        EXPECT_FALSE(is_claude_env_var(name)) << name;
    }
}

TEST(AgentScopeLaunch, ServiceCgroupText) {
    struct Case {
        std::string text;
        bool service;
    };
    const Case cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/parlox.service\n", true},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-term-1.scope\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/parlox.service  \r\n", true},
        {"12:pids:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/parlox.service\n0::/\n", true},
        {"0::/x.service", true},
        {"0::/.service", true},
        {"0::/service", false},
        {"parlox.service", true},
        {"0::/parlox.service.d/x", false},
        {"0::/\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_service_cgroup(c.text), c.service) << c.text;
}

// Words made only of plain characters stay as they are; others go in single quotes, where the
// shell expands nothing. A single quote can't appear inside such quotes, so it closes them, adds
// \' and opens them again: it's becomes 'it'\''s'. The empty word needs '' or it would vanish from
// the command line.
TEST(AgentScopeLaunch, ShellQuote) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/parlox", "/usr/local/bin/parlox"},
        {"a-b_c.d+e=f:g,h@i%j", "a-b_c.d+e=f:g,h@i%j"},
        {"/run/user/1000/parlox.sock", "/run/user/1000/parlox.sock"},
        {"with space", "'with space'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"", "''"},
        {"$HOME", "'$HOME'"},
        {"a;b", "'a;b'"},
        {"na\xc3\xafve", "'na\xc3\xafve'"},
    };
    for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

// A stat line of `name` in `state` whose start time (field 22) is `start`.
std::string stat_line(const std::string& name, const std::string& state, const std::string& start) {
    // The name goes in unescaped, so it may itself contain parentheses and spaces.
    std::string line = "4242 (" + name + ") " + state;
    // Fields 4 to 21 hold their own numbers, so a reader that is off by one returns 21 instead of
    // a start time like 725710.
    for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
    // More fields follow, so taking the last number on the line would also be caught.
    return line + " " + start + " 3133440 390 18446744073709551615\n";
}

// Fields have to be counted from the last ")" because the name can contain that character: in
// "4242 (a) b) (c) Z", the state is Z, not b.
TEST(AgentScopeLaunch, StatFields) {
    struct Case {
        std::string text;
        std::optional<char> state;
        std::optional<std::uint64_t> start;
    };
    // One leading plus is accepted; a minus, a lone sign or trailing letters are not.
    // 18446744073709551615 is the largest 64-bit value, and one more gives no start time instead
    // of wrapping round. A bad or missing start leaves the state readable, so the two results are
    // independent.
    const Case cases[] = {
        {stat_line("sleep", "S", "725710"), 'S', 725710},
        {stat_line("a) b) (c", "Z", "9"), 'Z', 9},
        {stat_line(") ", "R", "+17"), 'R', 17},
        {stat_line("x", "t", "18446744073709551615"), 't', UINT64_MAX},
        {stat_line("x", "S", "18446744073709551616"), 'S', std::nullopt},
        {stat_line("x", "S", "+"), 'S', std::nullopt},
        {stat_line("x", "S", "-"), 'S', std::nullopt},
        {stat_line("x", "S", "-5"), 'S', std::nullopt},
        {stat_line("x", "S", "12a"), 'S', std::nullopt},
        {"4242 (x) S 1 2 3", 'S', std::nullopt},
        {"4242 (x)   \t", std::nullopt, std::nullopt},
        {"4242 (x", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(proc_stat_state(c.text), c.state);
        EXPECT_EQ(proc_stat_start_time(c.text), c.start);
    }
}

}  // namespace
