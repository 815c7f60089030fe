/*
 * Runs the daemon's start-up checks inside the test process: access to the uinput device, the
 * import of display variables from systemd, the retry loop around that import, and the
 * configuration warnings. The display tests write a shell script that stands in for systemctl and
 * pass its path in the options, with an in-memory environment and a sleep hook. Their results come
 * from the captured log, the variables left in the fake environment, and the file where the script
 * counts its calls. The permission test forks instead and gets its child's log through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "config/types.hpp"
#include "daemon/startup_checks.hpp"
#include "log/log.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::daemon;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

// The functions made by view() hold a pointer to this object, so it must outlive the options built
// from it and stay where it is.
struct FakeEnv {
    std::map<std::string, std::string> vars;
    ProcessEnvironment view() {
        // Presence decides, not content: a variable holding an empty string is reported as set.
        return {.is_set = [this](const std::string& n) { return vars.count(n) > 0; },
                .set = [this](const std::string& n, const std::string& v) { vars[n] = v; }};
    }
};

// A fake systemctl whose n-th call prints the n-th of `outputs` (the last one repeats).
std::string fake_systemctl(const TempDir& dir, const std::vector<std::string>& outputs, int fail_until = 0) {
    // Each call is a new process, so the count is kept in a file. The first call finds none, falls
    // back to 0 and writes 1.
    const auto counter = (dir / "calls").string();
    std::string script = "#!/bin/sh\nn=$(cat '" + counter + "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" +
                         counter + "'\n";
    // A failing call is still counted, since the number is written before this exit, but it prints
    // nothing.
    if (fail_until > 0) script += "[ $n -le " + std::to_string(fail_until) + " ] && exit 1\n";
    script += "case $n in\n";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The last output gets the pattern * and so answers every later call: three outputs give
        // the cases 1, 2 and *, a single one just *. The text sits in single quotes, so an output
        // must not contain one.
        script += (i + 1 == outputs.size() ? std::string("*") : std::to_string(i + 1)) + ") printf '%s' '" +
                  outputs[i] + "';;\n";
    }
    script += "esac\n";
    const auto path = dir / "systemctl";
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

DisplayEnvironmentOptions options_for(const TempDir& dir, FakeEnv& env, std::string systemctl, bool systemd = true) {
    // This directory under the run root is what makes the checks take systemd as running; without
    // it systemctl is not called.
    if (systemd) std::filesystem::create_directories(dir / "run" / "systemd" / "system");
    DisplayEnvironmentOptions o;
    o.systemctl = std::move(systemctl);
    o.run_root = dir / "run";
    // Retries return at once, so a test does not wait through the real delays.
    o.sleep = [](std::chrono::milliseconds) {};
    o.env = env.view();
    return o;
}

}  // namespace

TEST(UinputCheck, MissingDeviceGivesTheShortWarning) {
    LogCapture logs;
    TempDir dir;
    check_uinput_access(dir / "uinput");
    const auto lines = logs.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " WARN parloxd::startup: Cannot open /dev/uinput: No such file or directory (os error 2)");
}

TEST(UinputCheck, PermissionDeniedGivesTheHelpText) {
    TempDir dir;
    // The file gets mode 0000 but its directory 0755, so a child that has changed user can still
    // reach the file and is refused by the file's own mode.
    const auto dev = dir / "uinput";
    write_file(dev, "");
    // Open to no one, not even the user the test runs as, who owns it.
    ::chmod(dev.c_str(), 0000);
    ::chmod(dir.path().c_str(), 0755);
    // The check runs in a child because dropping root cannot be undone in this process. Its log
    // lines come back through the pipe, its success as the exit status, where 3 means the user
    // could not be changed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Root opens anything; drop to an ordinary user to be refused.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        log::init({.filter_value = "info", .color = false, .sink = [&](std::string_view l) {
                       const std::string s = std::string(l) + "\n";
                       (void)!::write(fds[1], s.data(), s.size());
                   }});
        check_uinput_access(dev);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so the read loop ends when the child exits. Reading
    // before waitpid keeps the child from blocking on a full pipe.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(out.find("WARN parloxd::startup: Cannot open /dev/uinput \xE2\x80\x94 permission denied.\n"
                       "Fix: sudo usermod -aG input $USER\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("command -v setfacl >/dev/null && sudo sed -i \\\n\"s|/usr/bin/setfacl|$(command -v setfacl)|g\" "
                       "\\\n/etc/udev/rules.d/99-parlox.rules\n"),
              std::string::npos);
    EXPECT_NE(out.find("sudo udevadm trigger\n"), std::string::npos);
}

TEST(SessionEnvironment, ImportsOnlyMissingDisplayVariables) {
    TempDir dir;
    FakeEnv env;
    env.vars["XAUTHORITY"] = "/mine";
    // Of this listing only two lines count: HOME and the lowercase display are not wanted names,
    // XAUTHORITY already has a value, and the garbage line has no equals sign.
    const auto opts = options_for(
        dir, env,
        fake_systemctl(dir, {"HOME=/root\nXAUTHORITY=/theirs\nDISPLAY=:1\ngarbage line\nWAYLAND_DISPLAY=wayland-1=x\r\n"
                             "display=lower\n"}));
    const auto names = import_session_environment(opts);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, "DISPLAY, WAYLAND_DISPLAY");
    EXPECT_EQ(env.vars["XAUTHORITY"], "/mine");
    // The line is split at its first equals sign, so the second stays in the value, while the
    // trailing carriage return is dropped.
    EXPECT_EQ(env.vars["WAYLAND_DISPLAY"], "wayland-1=x");
    EXPECT_EQ(env.vars.count("HOME"), 0u);
    EXPECT_EQ(env.vars.count("display"), 0u);
}

TEST(DisplayWait, SucceedsAtTheThirdAttempt) {
    LogCapture logs("info");
    TempDir dir;
    FakeEnv env;
    // The first answer brings a variable but no display, the second nothing of use, and only the
    // third names WAYLAND_DISPLAY, which ends the polling.
    const auto opts =
        options_for(dir, env, fake_systemctl(dir, {"XDG_CURRENT_DESKTOP=sway\n", "HOME=/x\n", "WAYLAND_DISPLAY=wayland-1\nSWAYSOCK=/s\n"}));
    wait_for_display_environment(opts);
    EXPECT_EQ(logs.joined_messages(),
              " INFO parloxd::startup: compositor env vars not set \xE2\x80\x94 polling systemd user environment\n"
              " INFO parloxd::startup: compositor env not available (attempt 1/10) \xE2\x80\x94 retrying in 1s\n"
              " INFO parloxd::startup: compositor env not available (attempt 2/10) \xE2\x80\x94 retrying in 2s\n"
              " INFO parloxd::startup: imported compositor environment from systemd (attempt 3): WAYLAND_DISPLAY, SWAYSOCK\n");
    EXPECT_EQ(env.vars["XDG_CURRENT_DESKTOP"], "sway");  // kept from the failed first attempt
}

TEST(DisplayWait, GivesUpAfterTenAttemptsWithTheScheduleShown) {
    LogCapture logs("info");
    TempDir dir;
    FakeEnv env;
    std::vector<std::chrono::milliseconds> slept;
    // A limit of 100 lies beyond the ten attempts, so each call fails.
    auto opts = options_for(dir, env, fake_systemctl(dir, {""}, 100));
    opts.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    wait_for_display_environment(opts);
    EXPECT_EQ(read_file(dir / "calls"), "10\n");
    EXPECT_EQ(slept, DisplayEnvironmentOptions::default_delays());
    const auto lines = logs.messages();
    // One opening line, nine retry lines and the final warning make 11: the tenth failure is not
    // followed by another wait. Attempt 5 is therefore at index 5.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(lines[5].find("(attempt 5/10) \xE2\x80\x94 retrying in 10s"), std::string::npos);
    EXPECT_EQ(lines.back(),
              " WARN parloxd::startup: compositor environment not available after 10 attempts \xE2\x80\x94 clipboard "
              "and window tracking may not work");
}

TEST(DisplayWait, NothingToDoOrNobodyToAsk) {
    {
        LogCapture logs;
        TempDir dir;
        FakeEnv env;
        env.vars["WAYLAND_DISPLAY"] = "";  // empty counts as set
        wait_for_display_environment(options_for(dir, env, fake_systemctl(dir, {"DISPLAY=:0\n"})));
        EXPECT_EQ(logs.joined_messages(), "DEBUG parloxd::startup: compositor environment already available\n");
        // No counter file means the script never ran.
        EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
    }
    {
        LogCapture logs;
        TempDir dir;
        FakeEnv env;
        // The run root exists but holds another init system's directory, so the missing systemd
        // one is what decides.
        std::filesystem::create_directories(dir / "run" / "openrc");
        wait_for_display_environment(options_for(dir, env, fake_systemctl(dir, {"DISPLAY=:0\n"}), false));
        const auto lines = logs.messages();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("no display server in environment and no systemd user environment"),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
    }
}

// The agents start whatever else is wrong: the entries they skip are named in
// the log even when the configuration as a whole has an error.
TEST(StartupConfig, AgentWarningsAreLoggedBesideAnError) {
    TempDir dir;
    const auto env = parlox::testing::env_of({{"HOME", dir.path().string()}});
    config::Config cfg;
    config::AgentConfig agent;
    agent.name = "coder";
    agent.harness = "nope";
    agent.dir = dir.path().string();
    cfg.agents = {agent};
    const std::string skipped = "config: [[agents]] 'coder' has an unknown harness 'nope', so it is skipped";
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "with an error" : "with warnings only");
        // With only HOME in the environment, groq yields a configuration error and local-whisper
        // does not, so one loop covers both cases.
        cfg.general.backend = broken ? "groq" : "local-whisper";
        // Made anew in each pass, so the count of 1 below applies to that pass alone.
        LogCapture logs;
        check_startup_config(cfg, env);
        EXPECT_EQ(logs.contains("ERROR parloxd::startup: config: configuration error: "), broken) << logs.joined_messages();
        EXPECT_EQ(logs.count(skipped), 1u) << logs.joined_messages();
    }
}
