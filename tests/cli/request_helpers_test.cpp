// The small decisions of the request subcommands and the entry, without a daemon.
#include <gtest/gtest.h>

#include "cli/daemon_client.hpp"
#include "cli/dispatch.hpp"
#include "cli/process_end.hpp"
#include "cli/request_arms.hpp"

namespace parlox::cli {
namespace {

using ipc::AgentAction;

TEST(AgentCommand, WithoutANameOnlyTheListIsAllowed) {
    // The arguments are name, text, fresh, reset and stop. With none of them given, the result is
    // a request for the list.
    const auto list = agent_command(std::nullopt, std::nullopt, false, false, false);
    ASSERT_TRUE(list);
    EXPECT_EQ(std::get<ipc::cmd::Agent>(*list), (ipc::cmd::Agent{AgentAction::List, std::nullopt, std::nullopt, false}));
    const std::string refusal = "which agent? Pass its name: parlox agent <name> ...";
    // Each of these four checks sets a single argument, so any one of them without a name is
    // enough to be refused.
    EXPECT_EQ(agent_command(std::nullopt, "fix it", false, false, false).error(), refusal);
    EXPECT_EQ(agent_command(std::nullopt, std::nullopt, true, false, false).error(), refusal);
    EXPECT_EQ(agent_command(std::nullopt, std::nullopt, false, true, false).error(), refusal);
    EXPECT_EQ(agent_command(std::nullopt, std::nullopt, false, false, true).error(), refusal);
}

TEST(AgentCommand, ActionByFlagsAndText) {
    struct Case {
        std::optional<std::string> text;
        bool fresh, reset, stop;
        AgentAction action;
    };
    // The rows fix the precedence: stop wins over reset when both are set, and without either, a
    // text means Send and no text means Toggle. The fresh flag never changes the action.
    for (const Case& c : {Case{std::nullopt, false, false, false, AgentAction::Toggle},
                          Case{std::nullopt, true, false, false, AgentAction::Toggle},
                          Case{"do it", false, false, false, AgentAction::Send},
                          Case{"do it", true, false, false, AgentAction::Send},
                          Case{std::nullopt, false, true, false, AgentAction::Reset},
                          Case{std::nullopt, false, true, true, AgentAction::Stop},
                          Case{std::nullopt, false, false, true, AgentAction::Stop}}) {
        const auto command = agent_command("claude", c.text, c.fresh, c.reset, c.stop);
        ASSERT_TRUE(command);
        // Comparing the whole message also shows that the text and the fresh flag are carried over
        // unchanged.
        EXPECT_EQ(std::get<ipc::cmd::Agent>(*command), (ipc::cmd::Agent{c.action, "claude", c.text, c.fresh}));
    }
}

TEST(TextFromStdin, TrailingWhiteSpaceGoesLeadingStays) {
    EXPECT_EQ(text_from_input("  hello there \n\n\t"), "  hello there");
    // The two blanks are U+2003 and U+00A0, which take several bytes each in UTF-8, so trimming
    // has to look at characters and not at single bytes.
    EXPECT_EQ(text_from_input("line\u2003\u00a0\r\n"), "line");  // Unicode blanks too
    EXPECT_EQ(text_from_input(""), "");
    // C3 opens a two-byte character and the input ends there. That is reported as an error,
    // neither trimmed away nor replaced.
    EXPECT_EQ(text_from_input("caf\xc3").error(), "stream did not contain valid UTF-8");
    // Text given as an argument is not trimmed, unlike text from standard input. A leading dash
    // followed by more is ordinary text too.
    EXPECT_EQ(read_text_arg(" as typed "), " as typed ");
    EXPECT_EQ(read_text_arg("-x"), "-x");
}

TEST(RecoveryFile, NewestRelativeAndBare) {
    const std::filesystem::path cwd = "/home/u/work";
    EXPECT_EQ(recovery_file_argument(std::nullopt, cwd), std::nullopt);
    // The word "last" gives the same result as no argument at all: no file is named.
    EXPECT_EQ(recovery_file_argument("last", cwd), std::nullopt);
    EXPECT_EQ(recovery_file_argument("saved/a.wav", cwd), "/home/u/work/saved/a.wav");
    // The path is joined to the directory but not normalised, so the ./ stays in the middle.
    EXPECT_EQ(recovery_file_argument("./a.wav", cwd), "/home/u/work/./a.wav");
    EXPECT_EQ(recovery_file_argument("/tmp/a.wav", cwd), "/tmp/a.wav");
    // A name without a slash is not joined to the directory and goes on as typed.
    EXPECT_EQ(recovery_file_argument("a.wav", cwd), "a.wav");
}

TEST(RecoveryReport, EverySentence) {
    // This clause belongs to a failed removal: it appears in the checks whose last argument is
    // false and in no other.
    const std::string r = "it is still there, so `last` may pick it again";
    EXPECT_EQ(recovery_report("hi", "f.wav", true, true), (RecoveryReport{"hi", "Copied to the clipboard; removed f.wav."}));
    EXPECT_EQ(recovery_report("hi", "f.wav", true, false),
              (RecoveryReport{"hi", "Copied to the clipboard; could not remove f.wav (see the daemon log): " + r + "."}));
    EXPECT_EQ(recovery_report("hi", "f.wav", false, true),
              (RecoveryReport{"hi", "Could not copy to the clipboard (see the daemon log); removed f.wav."}));
    EXPECT_EQ(recovery_report("hi", "f.wav", false, false),
              (RecoveryReport{"hi", "Could not copy to the clipboard or remove f.wav (see the daemon log): " + r + "."}));
    // An empty transcript leaves the first field unset, so there is no text to print, and the
    // sentence does not mention the clipboard.
    EXPECT_EQ(recovery_report("", "f.wav", true, true), (RecoveryReport{std::nullopt, "Nothing transcribed in f.wav; removed it."}));
    EXPECT_EQ(recovery_report("", "f.wav", false, false),
              (RecoveryReport{std::nullopt,
                              "Nothing transcribed in f.wav; could not remove it (see the daemon log): " + r + "."}));
}

TEST(NotRunning, HintOfTheServiceManager) {
    // Without a known service manager only the direct start is offered; the other two cases add
    // their own command after the same opening.
    EXPECT_EQ(daemon_not_running_message(service::InitSystem::None), "parloxd is not running. Start it with:\n\n  parloxd &");
    EXPECT_EQ(daemon_not_running_message(service::InitSystem::Systemd),
              "parloxd is not running. Start it with:\n\n  parloxd &\n\nOr enable the service:\n\n"
              "  systemctl --user enable --now parlox.service");
    EXPECT_EQ(daemon_not_running_message(service::InitSystem::OpenRc),
              "parloxd is not running. Start it with:\n\n  parloxd &\n\nOr enable the service:\n\n"
              "  rc-update --user add parlox default && rc-service --user parlox start");
}

TEST(VersionMismatch, ExplainsAConnectionClosedWithoutAnswer) {
    // The argument lands in the parentheses, so the reader still sees what actually went wrong in
    // the exchange.
    EXPECT_EQ(version_mismatch_text("early eof"),
              "parloxd closed the connection without answering (early eof). It may be older than this parlox and "
              "not know this command: restart it (parlox restart).");
}

TEST(EntryReport, CausesUnnumberedAloneNumberedWhenSeveral) {
    EXPECT_EQ(failure_report(Error("it broke")), "Error: it broke\n");
    Error one("the MCP session did not start");
    one.with_cause("stdin closed");
    EXPECT_EQ(failure_report(one), "Error: the MCP session did not start\n\nCaused by:\n    stdin closed\n");
    Error inner("reading failed");
    inner.with_cause("Connection reset by peer");
    Error outer("the MCP server stopped");
    // The inner error brings its own cause along, so the report lists a flat chain of two. Numbers
    // start at 0 and appear only from two causes on.
    outer.with_cause(inner);
    EXPECT_EQ(failure_report(outer),
              "Error: the MCP server stopped\n\nCaused by:\n    0: reading failed\n    1: Connection reset by peer\n");
}

TEST(ErrorLine, RedLabelOnlyWhenStyled) {
    EXPECT_EQ(error_line("no such agent", false), "error: no such agent\n");
    // The reset comes right after the label, which leaves the message in the terminal's normal
    // colour.
    EXPECT_EQ(error_line("no such agent", true), "\x1b[31merror:\x1b[0m no such agent\n");
}

}  // namespace
}  // namespace parlox::cli
