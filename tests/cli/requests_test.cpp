// The request subcommands (and transcribe-recovery) against stand-in daemons:
// what reaches the daemon and what each stream shows; then their small
// decisions without a daemon.
#include <gtest/gtest.h>

#include "cli/commands/interface.hpp"
#include "cli/commands/recovery.hpp"
#include "cli/commands/requests.hpp"
#include "cli/daemon_client.hpp"
#include "cli/messages.hpp"
#include "cli/tui/mod.hpp"
#include "command_fixture.hpp"
#include "ipc/command.hpp"
#include "support/fake_daemon.hpp"

namespace parlox::cli {
namespace {

using ipc::AgentAction;
using parlox::testing::FakeDaemon;
using testing::CommandTest;

// A complete framed answer, for which a command prints the word transcribing. One row below sends
// just its first 12 bytes, to break off inside the body.
const std::string kOk = FakeDaemon::frame(R"({"status":"ok","state":"transcribing"})");
const std::string kBusy = FakeDaemon::frame(R"({"status":"error","message":"busy"})");
// The same sentence that version_mismatch_text gives for the reason "early eof", spelled out so
// that the rows compare against fixed text.
const std::string kMismatch =
    "parloxd closed the connection without answering (early eof). It may be older than this parlox and not know "
    "this command: restart it (parlox restart).";

// One run of a subcommand: what it is given and what must come of it. The rows fill the fields by
// position, so moving a field means changing the rows as well.
struct Exchange {
    const char* name;
    CliSubcommand command;
    // An empty string is not the same as none: a daemon is then listening, but it answers with no
    // bytes at all.
    std::optional<std::string> reply;  // the bytes the daemon answers with; none: no daemon
    std::optional<std::string> input;  // standard input, closed after it
    int status;
    std::string out, err;
    // In a row that has a daemon, none means that not even a connection may be made.
    std::optional<ipc::Command> sent;  // none: nothing reached the daemon
};

// Builds on CommandTest, from which it takes the socket path, the captured streams, the styling
// switch and the call that runs a subcommand.
class Requests : public CommandTest {
protected:
    // Does not clear out and err, so a test that calls it more than once must empty both in
    // between. The trace adds the row's name to a failure message.
    void check(const Exchange& c) {
        SCOPED_TRACE(c.name);
        std::optional<FakeDaemon> daemon;
        // The daemon has to be there before the command runs, since the command connects during
        // run. It is local to this call, so a later row without a reply does not reuse it.
        if (c.reply) daemon.emplace(sock, FakeDaemon::replying(*c.reply));
        EXPECT_EQ(run(c.command, c.input), c.status);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        if (!daemon) return;
        const auto requests = daemon->requests();
        // A refused command must fail before it opens the socket. Counting connections is stricter
        // than counting requests, as it also catches a command that connects and sends nothing.
        if (!c.sent) {
            EXPECT_EQ(daemon->connections(), 0);
            return;
        }
        // Fatal, because the next line reads the first element. It also catches a command that is
        // sent twice.
        ASSERT_EQ(requests.size(), 1u);
        // The request is decoded before it is compared, so the test fixes the meaning of the
        // message and not the spelling of its JSON.
        EXPECT_EQ(ipc::decode_command(requests[0]).value(), *c.sent);
    }
};

// The second column holds the parsed command line and the last one the message meant for the
// daemon. Many types have the same name on both sides, so the latter are written with ipc::cmd.
// Error replies and refusals are printed after a lowercase label, while a broken exchange with a
// long-known command, or an answer of the wrong kind, gets a capital one.
TEST_F(Requests, ReplyOnStandardOutputFailureOnStandardError) {
    using namespace cmd;
    // The same early close gives two texts: Toggle reports it as it is, while Agent advises a
    // restart, since an older daemon may not know it. In the row with status "later", column 17 is
    // the closing quote of that word: the brace is 1, the key 2 to 9, the colon 10, the value 11
    // to 17. The rows with bad UTF-8 and with no agent name do have a daemon, so that check can
    // prove they never connect. The text for no daemon is computed, as it depends on the machine's
    // service manager.
    const std::vector<Exchange> cases = {
        {"ok", Toggle{"pt-BR"}, kOk, {}, 0, "transcribing\n", "", ipc::cmd::Toggle{"pt-BR"}},
        {"error reply", Cancel{}, kBusy, {}, 1, "", "error: busy\n", ipc::cmd::Cancel{}},
        {"history", Log{5, false},
         FakeDaemon::frame(R"({"status":"history","entries":[]})"), {}, 0, "No transcription history.\n", "",
         ipc::cmd::Log{5}},
        {"clear wins over the limit", Log{5, true}, kOk, {}, 0, "transcribing\n", "", ipc::cmd::ClearHistory{}},
        {"command mode", cmd::Command{}, kOk, {}, 0, "transcribing\n", "", ipc::cmd::CommandMode{}},
        {"llm command", LlmCommand{"polish"}, kOk, {}, 0, "transcribing\n", "", ipc::cmd::LlmCommand{"polish"}},
        {"llm command set", LlmCommandSet{"polish"}, kOk, {}, 0, "transcribing\n", "",
         ipc::cmd::SetLlmInstruction{"polish"}},
        {"agents listed", Agent{}, FakeDaemon::frame(R"({"status":"agents","agents":[]})"), {}, 0,
         "No agents configured. Add an [[agents]] entry to config.toml.\n", "",
         ipc::cmd::Agent{AgentAction::List, std::nullopt, std::nullopt, false}},
        // How far the exchange got decides the words.
        {"no daemon", Toggle{}, std::nullopt, {}, 1, "",
         daemon_not_running_message(service::detect_init_system()) + "\n", std::nullopt},
        {"closed, a command every daemon knows", Toggle{}, "", {}, 1, "", "Error: early eof\n", ipc::cmd::Toggle{}},
        {"closed, a newer command", Agent{"claude"}, "", {}, 1, "", "error: " + kMismatch + "\n",
         ipc::cmd::Agent{AgentAction::Toggle, "claude", std::nullopt, false}},
        {"cut inside the body", Toggle{}, kOk.substr(0, 12), {}, 1, "", "Error: early eof\n", ipc::cmd::Toggle{}},
        {"a body that does not decode, from a newer command", Speak{"hi"},
         FakeDaemon::frame(R"({"status":"later","x":1})"), {}, 1, "",
         "error: parloxd closed the connection without answering (unknown variant `later`, expected one of `ok`, "
         "`error`, `history`, `recording`, `agents`, `info`, `profile`, `transcript` at line 1 column 17). It may "
         "be older than this parlox and not know this command: restart it (parlox restart).\n",
         ipc::cmd::SpeakText{"hi"}},
        // Standard input.
        {"text from stdin", Speak{"-"}, kOk, "  read this \n\n", 0, "transcribing\n", "",
         ipc::cmd::SpeakText{"  read this"}},
        {"text as given", Speak{" as is "}, kOk, "ignored", 0, "transcribing\n", "", ipc::cmd::SpeakText{" as is "}},
        {"agent text from stdin", Agent{"claude", "-", true, false, false}, kOk, "fix the test\n", 0,
         "transcribing\n", "", ipc::cmd::Agent{AgentAction::Send, "claude", "fix the test", true}},
        {"stdin not UTF-8", Speak{"-"}, kOk, std::string("caf\xc3", 4), 1, "",
         "error: cannot read the text from stdin: stream did not contain valid UTF-8\n", std::nullopt},
        {"agent text without a name", Agent{std::nullopt, "-"}, kOk, "hello", 1, "",
         "error: which agent? Pass its name: parlox agent <name> ...\n", std::nullopt},
        // transcribe-recovery reports on both streams.
        {"recovered", TranscribeRecovery{"f.wav", std::nullopt},
         FakeDaemon::frame(R"({"status":"transcript","text":"hello","file":"f.wav","copied":true,"removed":true})"),
         {}, 0, "hello\n", "Copied to the clipboard; removed f.wav.\n", ipc::cmd::TranscribeRecovery{"f.wav", {}}},
        {"nothing recovered", TranscribeRecovery{std::nullopt, "de"},
         FakeDaemon::frame(R"({"status":"transcript","text":"","file":"f.wav","copied":false,"removed":true})"),
         {}, 0, "", "Nothing transcribed in f.wav; removed it.\n", ipc::cmd::TranscribeRecovery{{}, "de"}},
        {"recovery refused", TranscribeRecovery{}, kBusy, {}, 1, "", "error: busy\n",
         ipc::cmd::TranscribeRecovery{}},
        {"recovery answered otherwise", TranscribeRecovery{}, FakeDaemon::frame(R"({"status":"ok","state":"idle"})"),
         {}, 1, "", "Error: unexpected answer from parloxd: Ok { state: Idle }\n", ipc::cmd::TranscribeRecovery{}},
    };
    // All rows share one fixture, so output left over from one would fail the next.
    for (const Exchange& c : cases) {
        out.str("");
        err.str("");
        check(c);
    }
}

TEST_F(Requests, EscapeSequencesOnlyWhenStyled) {
    styled = true;
    // Styling covers a different part in each check: the state word of an answer, only the label
    // of an error reply, and the whole message when no daemon runs.
    check({"ok", cmd::Toggle{}, kOk, {}, 0, "\x1b[1m\x1b[33mtranscribing\x1b[0m\n", "", ipc::cmd::Toggle{}});
    out.str("");
    err.str("");
    check({"error reply", cmd::Cancel{}, kBusy, {}, 1, "", "\x1b[31merror:\x1b[0m busy\n", ipc::cmd::Cancel{}});
    out.str("");
    err.str("");
    check({"no daemon", cmd::Toggle{}, std::nullopt, {}, 1, "",
           "\x1b[31m" + daemon_not_running_message(service::detect_init_system()) + "\x1b[0m\n", std::nullopt});
}

TEST(InterfaceFailureReport, ARefusalAloneAnythingElseAfterItsLabel) {
    Error refusal("parlox config needs an interactive terminal. Edit ~/.config/parlox/config.toml");
    // The attached detail marks a refusal, not its wording. The text then prints without a label
    // and without colour, even though styling is on in this call.
    refusal.with_detail(tui::PlainRefusal{});
    EXPECT_EQ(interface_failure_report(refusal, false, true),
              "parlox config needs an interactive terminal. Edit ~/.config/parlox/config.toml\n");
    Error opened("cannot open the terminal");
    opened.with_cause("Inappropriate ioctl for device");
    // Causes follow on the same line after a colon, not in a block of their own as in
    // failure_report. The second argument chooses between the setup and config labels, the third
    // turns styling on.
    EXPECT_EQ(interface_failure_report(opened, false, false),
              "config failed: cannot open the terminal: Inappropriate ioctl for device\n");
    // The label keeps its own escape sequences; only the error's text is cleaned. In the checks
    // below, an unwanted control character becomes U+FFFD, the bytes EF BF BD, and the rest of its
    // sequence, such as [2J, stays as plain text.
    EXPECT_EQ(interface_failure_report(Error("the setup wizard is not built yet"), true, true),
              "\x1b[31msetup failed:\x1b[0m the setup wizard is not built yet\n");
    // Text from outside carries no escape sequence to the terminal.
    EXPECT_EQ(interface_failure_report(Error("bad \x1b[2J file"), true, false),
              "setup failed: bad \xEF\xBF\xBD[2J file\n");
    // Its own line breaks stay; a carriage return does not.
    EXPECT_EQ(interface_failure_report(Error("no read\r\n\n    chmod 600 /c\x07"), false, false),
              "config failed: no read\xEF\xBF\xBD\n\n    chmod 600 /c\xEF\xBF\xBD\n");
}

TEST(AgentCommand, WithoutANameOnlyTheListIsAllowed) {
    const auto list = agent_command(std::nullopt, std::nullopt, false, false, false);
    ASSERT_TRUE(list);
    // The list request carries no name and no text, and its fresh flag is off.
    EXPECT_EQ(std::get<ipc::cmd::Agent>(*list), (ipc::cmd::Agent{AgentAction::List, std::nullopt, std::nullopt, false}));
    const std::string refusal = "which agent? Pass its name: parlox agent <name> ...";
    // The refusal does not depend on which argument came without a name: a text and each of the
    // three flags give the same sentence.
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
    // The sixth row sets both reset and stop to show that stop wins. The second and fourth show
    // that fresh leaves the choice between Toggle and Send to the text.
    for (const Case& c : {Case{std::nullopt, false, false, false, AgentAction::Toggle},
                          Case{std::nullopt, true, false, false, AgentAction::Toggle},
                          Case{"do it", false, false, false, AgentAction::Send},
                          Case{"do it", true, false, false, AgentAction::Send},
                          Case{std::nullopt, false, true, false, AgentAction::Reset},
                          Case{std::nullopt, false, true, true, AgentAction::Stop},
                          Case{std::nullopt, false, false, true, AgentAction::Stop}}) {
        const auto command = agent_command("claude", c.text, c.fresh, c.reset, c.stop);
        ASSERT_TRUE(command);
        EXPECT_EQ(std::get<ipc::cmd::Agent>(*command), (ipc::cmd::Agent{c.action, "claude", c.text, c.fresh}));
    }
}

TEST(TextFromStdin, TrailingWhiteSpaceGoesLeadingStays) {
    // Blanks, line breaks and tabs are removed from the end only, so an indent at the start
    // survives.
    EXPECT_EQ(text_from_input("  hello there \n\n\t"), "  hello there");
    EXPECT_EQ(text_from_input("line\u2003\u00a0\r\n"), "line");  // Unicode blanks too
    EXPECT_EQ(text_from_input(""), "");
    // A text cut in the middle of a character is refused as a whole; the part before it is not
    // returned.
    EXPECT_EQ(text_from_input("caf\xc3").error(), "stream did not contain valid UTF-8");
}

TEST(RecoveryFile, NewestRelativeAndBare) {
    const std::filesystem::path cwd = "/home/u/work";
    EXPECT_EQ(recovery_file_argument(std::nullopt, cwd), std::nullopt);
    EXPECT_EQ(recovery_file_argument("last", cwd), std::nullopt);
    // A slash in the argument makes it a path, taken relative to the caller's directory unless it
    // is absolute. The bare a.wav below has none and stays as it is.
    EXPECT_EQ(recovery_file_argument("saved/a.wav", cwd), "/home/u/work/saved/a.wav");
    EXPECT_EQ(recovery_file_argument("./a.wav", cwd), "/home/u/work/./a.wav");
    EXPECT_EQ(recovery_file_argument("/tmp/a.wav", cwd), "/tmp/a.wav");
    EXPECT_EQ(recovery_file_argument("a.wav", cwd), "a.wav");
}

TEST(RecoveryReport, EverySentence) {
    // Shared by the checks in which the file could not be removed; the clipboard flag has no
    // influence on it.
    const std::string r = "it is still there, so `last` may pick it again";
    EXPECT_EQ(recovery_report("hi", "f.wav", true, true), (RecoveryReport{"hi", "Copied to the clipboard; removed f.wav."}));
    EXPECT_EQ(recovery_report("hi", "f.wav", true, false),
              (RecoveryReport{"hi", "Copied to the clipboard; could not remove f.wav (see the daemon log): " + r + "."}));
    EXPECT_EQ(recovery_report("hi", "f.wav", false, true),
              (RecoveryReport{"hi", "Could not copy to the clipboard (see the daemon log); removed f.wav."}));
    EXPECT_EQ(recovery_report("hi", "f.wav", false, false),
              (RecoveryReport{"hi", "Could not copy to the clipboard or remove f.wav (see the daemon log): " + r + "."}));
    // With no text, the first field is unset rather than an empty string, and the clipboard is
    // left out of the sentence whether its flag is true or false.
    EXPECT_EQ(recovery_report("", "f.wav", true, true), (RecoveryReport{std::nullopt, "Nothing transcribed in f.wav; removed it."}));
    EXPECT_EQ(recovery_report("", "f.wav", false, false),
              (RecoveryReport{std::nullopt,
                              "Nothing transcribed in f.wav; could not remove it (see the daemon log): " + r + "."}));
}

TEST(EntryReport, CausesUnnumberedAloneNumberedWhenSeveral) {
    EXPECT_EQ(failure_report(Error("it broke")), "Error: it broke\n");
    Error one("the MCP session did not start");
    one.with_cause("stdin closed");
    // A single cause is indented by four blanks and carries no number.
    EXPECT_EQ(failure_report(one), "Error: the MCP session did not start\n\nCaused by:\n    stdin closed\n");
    Error inner("reading failed");
    inner.with_cause("Connection reset by peer");
    Error outer("the MCP server stopped");
    outer.with_cause(inner);
    // The cause attached to the inner error becomes number 1, after the inner error itself as
    // number 0.
    EXPECT_EQ(failure_report(outer),
              "Error: the MCP server stopped\n\nCaused by:\n    0: reading failed\n    1: Connection reset by peer\n");
}

TEST(ErrorLine, RedLabelOnlyWhenStyled) {
    EXPECT_EQ(error_line("no such agent", false), "error: no such agent\n");
    // Only the label and its colon are red; the blank and the message come after the reset.
    EXPECT_EQ(error_line("no such agent", true), "\x1b[31merror:\x1b[0m no such agent\n");
}

}  // namespace
}  // namespace parlox::cli
