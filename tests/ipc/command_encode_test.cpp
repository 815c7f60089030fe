// The client's request writer and describe_command.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

#include "agent_event.hpp"
#include "ipc/command.hpp"
#include "ipc/socket_path.hpp"
#include "print.hpp"

using parlox::testing::env_of;
namespace parlox::ipc {
namespace {

// Pins the JSON text that commands are encoded to, their trip back through decode_command, the
// one-line descriptions of commands, the tag and name lookups, and the rules for where the socket
// lives and when its file may be removed. The encoding tests go through body(), which unwraps
// encode_command_body. On a failed encode it records the failure and yields an empty string, so
// the comparison in the caller fails as well instead of reading a missing value. The last test
// works on real socket files in a temporary directory.
std::string body(const Command& c) {
    auto b = encode_command_body(c);
    EXPECT_TRUE(b.has_value());
    return b ? *b : std::string();
}

// Expected strings are compared byte for byte, so member order and the absence of spaces are part
// of the check. An unset optional leaves its member out altogether.
TEST(CommandEncode, WritingTable) {
    EXPECT_EQ(body(cmd::Toggle{}), R"({"cmd":"toggle"})");
    EXPECT_EQ(body(cmd::Toggle{"de"}), R"({"cmd":"toggle","language":"de"})");
    EXPECT_EQ(body(cmd::Cancel{}), R"({"cmd":"cancel"})");
    EXPECT_EQ(body(cmd::Status{}), R"({"cmd":"status"})");
    EXPECT_EQ(body(cmd::Info{}), R"({"cmd":"info"})");
    // A default Log still writes its limit, 20, unlike the unset language of a default Toggle.
    EXPECT_EQ(body(cmd::Log{}), R"({"cmd":"log","limit":20})");
    EXPECT_EQ(body(cmd::ClearHistory{}), R"({"cmd":"clear-history"})");
    EXPECT_EQ(body(cmd::CommandMode{}), R"({"cmd":"command"})");
    // The name here is a plain string, not an optional, so even an empty one is written.
    EXPECT_EQ(body(cmd::LlmCommand{""}), R"({"cmd":"llm-command","name":""})");
    EXPECT_EQ(body(cmd::SetLlmInstruction{"x"}), R"({"cmd":"set-llm-instruction","name":"x"})");
    EXPECT_EQ(body(cmd::Speak{}), R"({"cmd":"speak"})");
    // The argument holds a real quote and a real newline. The expected text is a raw string, so
    // its backslashes are the JSON escapes themselves.
    EXPECT_EQ(body(cmd::SpeakText{"a\"\n"}), R"({"cmd":"speak-text","text":"a\"\n"})");
    EXPECT_EQ(body(cmd::Agent{AgentAction::Send, "claude"}), R"({"cmd":"agent","action":"send","name":"claude"})");
    // The unset name is dropped, and "new" appears because the flag is true. The Send case before
    // it leaves the flag at its default and has no such member.
    EXPECT_EQ(body(cmd::Agent{AgentAction::Toggle, std::nullopt, "hi", true}),
              R"({"cmd":"agent","action":"toggle","text":"hi","new":true})");
    // The payload is embedded as JSON, not as a quoted string, and keeps its own member order: "b"
    // stays ahead of "a".
    EXPECT_EQ(body(agent_event(R"({"b":1,"a":[null]})")),
              R"({"cmd":"agent-event","payload":{"b":1,"a":[null]}})");
    // An event without a payload writes null instead of dropping the member.
    EXPECT_EQ(body(cmd::AgentEvent{}), R"({"cmd":"agent-event","payload":null})");
    RecordingOptions three;
    three.num_speakers = 3;
    EXPECT_EQ(body(cmd::Recording{RecordingAction::Start, std::nullopt, std::nullopt, three}),
              R"({"cmd":"recording","action":"start","num_speakers":3})");
    RecordingOptions all;
    all.language = "a";
    all.mic_language = "b";
    all.system_language = "c";
    all.others = "d";
    // The values false, 0, an empty list and an empty string are all set, though they look like
    // nothing. Presence decides whether an optional is written, so testing the value for truth
    // would lose them.
    all.shared_mic = false;
    all.num_speakers = 0;
    all.participants = std::vector<std::string>{};
    all.speaker = "S1";
    all.name = "";
    all.exact = true;
    // The options are flattened into the same object as the action, after title and id, with no
    // nested "options" member.
    EXPECT_EQ(body(cmd::Recording{RecordingAction::Name, "t", "i", all}),
              R"({"cmd":"recording","action":"name","title":"t","id":"i","language":"a","mic_language":"b",)"
              R"("system_language":"c","others":"d","shared_mic":false,"num_speakers":0,"participants":[],)"
              R"("speaker":"S1","name":"","exact":true})");
    EXPECT_EQ(body(cmd::TranscribeRecovery{"f.wav", "de"}),
              R"({"cmd":"transcribe-recovery","file":"f.wav","language":"de"})");
    EXPECT_EQ(body(cmd::SwitchProfile{}), R"({"cmd":"switch-profile"})");
    EXPECT_EQ(body(cmd::SwitchProfile{"work"}), R"({"cmd":"switch-profile","name":"work"})");
}

TEST(CommandEncode, EveryVariantReadsBack) {
    RecordingOptions o;
    o.participants = std::vector<std::string>{"Ann", "Bo"};
    o.shared_mic = true;
    // Entries must stand in the order of the alternatives of Command, since the loop compares each
    // position with the variant index. The SpeakText entry mixes a two-byte character with a
    // control byte, which JSON allows only in escaped form.
    const std::vector<Command> all = {
        cmd::Toggle{"de"}, cmd::Cancel{}, cmd::Status{}, cmd::Info{}, cmd::Log{7}, cmd::ClearHistory{},
        cmd::CommandMode{}, cmd::LlmCommand{"n"}, cmd::SetLlmInstruction{"m"}, cmd::Speak{},
        cmd::SpeakText{"\xc3\xa9\x01"}, cmd::Agent{AgentAction::Reset, "a", "t", true},
        agent_event(R"({"hook_event_name":"Stop","x":-1})"),
        cmd::Recording{RecordingAction::Delete, "t", "id", o}, cmd::TranscribeRecovery{std::nullopt, "fr"},
        cmd::SwitchProfile{"p"}};
    ASSERT_EQ(all.size(), std::variant_size_v<Command>);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Together with the size check this proves that each alternative occurs exactly once: a
        // swapped or doubled entry would have the wrong index.
        EXPECT_EQ(all[i].index(), i);
        auto b = encode_command_body(all[i]);
        ASSERT_TRUE(b.has_value());
        auto back = decode_command(*b);
        ASSERT_TRUE(back.has_value()) << *b << " -> " << back.error().message();
        // Compares the decoded command with the original as values, so a field lost on either the
        // writing or the reading side shows up here.
        EXPECT_EQ(*back, all[i]) << *b;
    }
}

// The byte 0xff can never occur in valid UTF-8. It comes out as the three bytes of U+FFFD, and the
// request is still encoded.
TEST(CommandEncode, InvalidUtf8IsReplacedNotRefused) {
    EXPECT_EQ(body(cmd::SpeakText{"a\xff"}), "{\"cmd\":\"speak-text\",\"text\":\"a\xef\xbf\xbd\"}");
}

TEST(DescribeCommand, NeverShowsTexts) {
    std::string thousand;
    for (int i = 0; i < 500; ++i) thousand += "\xc3\xa9z";  // 1000 characters, 1500 bytes
    // The length counts characters, not bytes: 500 rounds of two characters give 1000.
    EXPECT_EQ(describe_command(cmd::SpeakText{thousand}), "SpeakText { 1000 chars }");
    // The agent's name is shown, but its text only as a length: "secret words" is 12 characters
    // with the space.
    EXPECT_EQ(describe_command(cmd::Agent{AgentAction::Send, "claude", "secret words", false}),
              "Agent { action: Send, name: Some(\"claude\"), text: 12 chars, new: false }");
    // A missing text reads "none", which keeps it apart from an empty one.
    EXPECT_EQ(describe_command(cmd::Agent{AgentAction::List, std::nullopt, std::nullopt, true}),
              "Agent { action: List, name: None, text: none, new: true }");
    EXPECT_EQ(describe_command(agent_event(R"({"prompt":"secret"})")),
              "AgentEvent { ? }");
    EXPECT_EQ(describe_command(agent_event(R"({"hook_event_name":3})")),
              "AgentEvent { ? }");
    // The array holds the key as an element, not as a member, so it must not pass for an event
    // name.
    EXPECT_EQ(describe_command(agent_event(R"(["hook_event_name"])")),
              "AgentEvent { ? }");
    EXPECT_EQ(describe_command(
                  agent_event(R"({"prompt":"secret","hook_event_name":"Stop"})")),
              "AgentEvent { Stop }");
    // A name with a newline is quoted and escaped, which keeps the description on one line; a
    // plain one such as Stop stays bare.
    EXPECT_EQ(describe_command(agent_event(R"({"hook_event_name":"a\nb"})")),
              "AgentEvent { \"a\\nb\" }");
    // Of a repeated member the last counts, as for every reader of the payload.
    EXPECT_EQ(describe_command(agent_event(R"({"hook_event_name":"Start","hook_event_name":"Stop"})")),
              "AgentEvent { Stop }");
}

TEST(DescribeCommand, DebugFormOfTheOthers) {
    // The tag "read" is accepted on input as another spelling of Speak. The writer produces
    // "speak" for the same command.
    auto read = decode_command(R"({"cmd":"read"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(describe_command(*read), "Speak");
    EXPECT_EQ(describe_command(cmd::Status{}), "Status");
    EXPECT_EQ(describe_command(cmd::ClearHistory{}), "ClearHistory");
    EXPECT_EQ(describe_command(cmd::CommandMode{}), "CommandMode");
    EXPECT_EQ(describe_command(cmd::Cancel{}), "Cancel");
    EXPECT_EQ(describe_command(cmd::Info{}), "Info");
    EXPECT_EQ(describe_command(cmd::Toggle{}), "Toggle { language: None }");
    EXPECT_EQ(describe_command(cmd::Toggle{"de"}), "Toggle { language: Some(\"de\") }");
    EXPECT_EQ(describe_command(cmd::Log{}), "Log { limit: 20 }");
    EXPECT_EQ(describe_command(cmd::SwitchProfile{"work"}), "SwitchProfile { name: Some(\"work\") }");
    EXPECT_EQ(describe_command(cmd::LlmCommand{"fix \"it\""}), "LlmCommand { name: \"fix \\\"it\\\"\" }");
    EXPECT_EQ(describe_command(cmd::SetLlmInstruction{"x"}), "SetLlmInstruction { name: \"x\" }");
    EXPECT_EQ(describe_command(cmd::TranscribeRecovery{}), "TranscribeRecovery { file: None, language: None }");
    RecordingOptions three;
    three.num_speakers = 3;
    // Unlike the JSON form, the description lists unset options too, as None, and shows exact even
    // when it is false.
    EXPECT_EQ(describe_command(cmd::Recording{RecordingAction::Start, std::nullopt, std::nullopt, three}),
              "Recording { action: Start, title: None, id: None, options: RecordingOptions { language: None, "
              "mic_language: None, system_language: None, others: None, shared_mic: None, num_speakers: Some(3), "
              "participants: None, speaker: None, name: None, exact: false } }");
    RecordingOptions more;
    more.shared_mic = true;
    more.participants = std::vector<std::string>{"Ann", "Bo"};
    EXPECT_EQ(debug_string(more),
              "RecordingOptions { language: None, mic_language: None, system_language: None, others: None, "
              "shared_mic: Some(true), num_speakers: None, participants: Some([\"Ann\", \"Bo\"]), speaker: None, "
              "name: None, exact: false }");
}

TEST(CommandNames, TagsAndNames) {
    EXPECT_EQ(command_tag(cmd::CommandMode{}), "command");
    EXPECT_EQ(command_name(cmd::CommandMode{}), "CommandMode");
    EXPECT_EQ(command_tag(cmd::Speak{}), "speak");
    EXPECT_EQ(wire_name(RecordingAction::Summarize), "summarize");
    EXPECT_EQ(debug_name(AgentAction::Reset), "Reset");
    EXPECT_EQ(agent_action_from_wire("stop"), AgentAction::Stop);
    // Wire names are matched by case: "Start" is how the description spells the action, not how
    // the wire does.
    EXPECT_EQ(recording_action_from_wire("Start"), std::nullopt);
}

// ---------------------------------------------------------------- socket path


TEST(SocketPath, RuntimeDirOrTmp) {
    // The user id in the fallback name keeps the sockets of different users apart in the shared
    // directory.
    const std::string tmp = "/tmp/parlox-" + std::to_string(::getuid()) + ".sock";
    EXPECT_EQ(socket_path(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}})), "/run/user/1000/parlox.sock");
    EXPECT_EQ(socket_path(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000/"}})), "/run/user/1000/parlox.sock");
    // For the root directory the slash must neither be doubled nor lost.
    EXPECT_EQ(socket_path(env_of({{"XDG_RUNTIME_DIR", "/"}})), "/parlox.sock");
    // An empty variable counts as unset, and so does a relative path further down, which would
    // depend on the working directory.
    EXPECT_EQ(socket_path(env_of({{"XDG_RUNTIME_DIR", ""}})), tmp);
    EXPECT_EQ(socket_path(env_of({})), tmp);
    EXPECT_EQ(socket_path(env_of({{"XDG_RUNTIME_DIR", "run/user/1000"}})), tmp);
    EXPECT_EQ(restart_marker_path(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}})),
              "/run/user/1000/parlox.sock.restart");
    EXPECT_EQ(restart_marker_path(env_of({})), tmp + ".restart");
}

// The fallback of a daemon that cannot signal itself: in the shared /tmp
// only our own socket may go.
TEST(SocketPath, OnlyOurOwnSocketIsRemoved) {
    namespace fs = std::filesystem;
    parlox::testing::TempDir dir;
    // Binding creates the socket file, and closing the descriptor does not remove it, so a stale
    // socket is left behind for the test.
    const auto make_socket = [](const fs::path& p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return bound;
    };
    const auto ours = dir / "ours.sock";
    ASSERT_TRUE(make_socket(ours));
    const auto link = dir / "link.sock";
    const auto target = dir / "target.sock";
    ASSERT_TRUE(make_socket(target));
    // The link points at a socket that we own. A check that followed the link would accept it, so
    // the link itself has to be examined.
    fs::create_symlink(target, link);
    const auto file = dir / "file.sock";
    parlox::testing::write_file(file, "");

    EXPECT_TRUE(remove_socket_if_ours(ours));
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_FALSE(remove_socket_if_ours(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(remove_socket_if_ours(file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(remove_socket_if_ours(dir / "missing.sock"));
    if (::geteuid() == 0) {
        // Someone else's: only root can make one here.
        const auto theirs = dir / "theirs.sock";
        ASSERT_TRUE(make_socket(theirs));
        // Root keeps the right to delete this file, so a refusal can only come from the ownership
        // check, not from the file system.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(remove_socket_if_ours(theirs));
        EXPECT_TRUE(fs::exists(theirs));
    }
}

}  // namespace
}  // namespace parlox::ipc
