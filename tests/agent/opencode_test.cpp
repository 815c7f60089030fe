/*
 * Checks how the OpenCode harness turns an agent and its session into a command line, a prompt and
 * extra environment, and how it turns output lines back into events. A new or pending session
 * carries the title, the agent's own arguments and its instruction; a confirmed one carries just
 * its id and the prompt. The harness reads its environment through a function given to the
 * constructor, so each test supplies its own variables and no program is started. Expected
 * configurations and commands are compared as exact text and lists, which makes key order and
 * argument order part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "agent/opencode.hpp"
#include "agent_printers.hpp"
#include "support/env_map.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::testing::EnvMap;
using parlox::testing::env_of;

namespace {

// The two rules that ask mode adds, shell before edit. They are compared as text, so spacing and
// key order count.
constexpr const char* kShellRule = R"({"action":"shell","resource":"*","effect":"ask"})";
constexpr const char* kEditRule = R"({"action":"edit","resource":"*","effect":"ask"})";

// The instruction is padded with spaces so that the prompts below show it trimmed. The extra
// arguments end in "m", which later tells whether anything was added after them.
config::ResolvedAgent opencode_agent(config::Permissions permissions) {
    return agent::testing::test_agent(config::Harness::OpenCode, "api", permissions, "  Talk short.  ", {"--model", "m"});
}

// The prefix takes 4 characters, the lower-case hex part 12 and the random part 14, 30 in all.
bool looks_like_session_id(const std::string& id) {
    if (id.size() != 30 || !id.starts_with("ses_")) return false;
    for (std::size_t i = 4; i < 16; ++i) {
        if (std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    for (std::size_t i = 16; i < 30; ++i) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
}

TEST(AgentOpenCode, CommandLines) {
    const OpenCodeHarness opencode(env_of({}));
    const auto bypass = opencode_agent(config::Permissions::Bypass);

    // An empty session means a new conversation, so the harness makes up the id itself and returns
    // it with the command.
    auto fresh = opencode.build_turn_command(bypass, {}, "fix it");
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(fresh->session_id.has_value());
    // The id differs on every run, so it is read from the result first and then expected among the
    // arguments.
    const std::string id = *fresh->session_id;
    EXPECT_TRUE(looks_like_session_id(id)) << id;
    EXPECT_EQ(fresh->args, (std::vector<std::string>{"run", "--standalone", "--format", "json", "--session", id,
                                                     "--title", "parlox-api", "--model", "m", "--auto"}));
    EXPECT_EQ(fresh->prompt, "Talk short.\n\nfix it");
    EXPECT_TRUE(fresh->env.empty());

    struct Case {
        std::string name;
        config::Permissions permissions;
        AgentSession session;
        std::vector<std::string> args;
        std::string prompt;
    };
    // What counts is whether the session is confirmed, not whether it has an id. A pending one
    // keeps its id but is built like a new one, because its first turn may not have reached the
    // program. Saved ids are passed on without a check of their form.
    const std::vector<Case> cases = {
        {"confirmed", config::Permissions::Bypass, {.session_id = "ses_saved"},
         {"run", "--standalone", "--format", "json", "--session", "ses_saved", "--auto"}, "fix it"},
        {"pending, so still new", config::Permissions::Auto, {.session_id = "ses_saved", .pending = true},
         {"run", "--standalone", "--format", "json", "--session", "ses_saved", "--title", "parlox-api", "--model",
          "m"},
         "Talk short.\n\nfix it"},
        {"a saved id of any form", config::Permissions::Auto, {.session_id = "whatever"},
         {"run", "--standalone", "--format", "json", "--session", "whatever"}, "fix it"},
    };
    for (const auto& c : cases) {
        auto command = opencode.build_turn_command(opencode_agent(c.permissions), c.session, "fix it");
        ASSERT_TRUE(command.has_value()) << c.name;
        EXPECT_EQ(command->args, c.args) << c.name;
        EXPECT_EQ(command->prompt, c.prompt) << c.name;
        EXPECT_EQ(command->session_id, c.session.session_id) << c.name;
    }
    // A blank instruction adds nothing, not even the empty line that would part it from the
    // prompt.
    EXPECT_EQ(opencode_first_prompt(" \n", "fix it"), "fix it");
}

TEST(AgentOpenCode, AskAddsRulesToTheConfiguration) {
    struct Case {
        std::string name;
        std::optional<std::string> current;
        std::string config;
    };
    const std::string rules = std::string(kShellRule) + "," + kEditRule;
    // The rules go after those already in the list, and a missing list is added as the last key.
    // Existing keys keep their order, nested ones too: "b" stays before "a", which a sorted map
    // would swap.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, R"({"permissions":[)" + rules + "]}"},
        {"blank", "  \n", R"({"permissions":[)" + rules + "]}"},
        {"model first, a rule kept",
         R"( {"model":"m","permissions":[{"action":"read","resource":"*","effect":"allow"}],"z":1} )",
         R"({"model":"m","permissions":[{"action":"read","resource":"*","effect":"allow"},)" + rules + R"(],"z":1})"},
        {"no permissions yet", R"({"z":{"b":1,"a":2},"model":"m"})",
         R"({"z":{"b":1,"a":2},"model":"m","permissions":[)" + rules + "]}"},
    };
    for (const auto& c : cases) {
        auto config = opencode_ask_config(c.current);
        // The streamed part runs only when the assertion fails, so error() is not called on a
        // result that holds a value.
        ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
        EXPECT_EQ(*config, c.config) << c.name;
    }

    const OpenCodeHarness opencode(env_of({{"OPENCODE_CONFIG_CONTENT", R"({"model":"m"})"}}));
    auto command = opencode.build_turn_command(opencode_agent(config::Permissions::Ask), {}, "go");
    ASSERT_TRUE(command.has_value());
    // The variable goes to the child with its whole new value, since an environment entry replaces
    // the old one and cannot add to it.
    EXPECT_EQ(command->env, (std::vector<std::pair<std::string, std::string>>{
                                {"OPENCODE_CONFIG_CONTENT", R"({"model":"m","permissions":[)" + rules + "]}"}}));
    // The last argument is the agent's own "m"; bypass would have put --auto after it.
    EXPECT_EQ(command->args.back(), "m") << "no --auto for ask";
}

TEST(AgentOpenCode, AConfigurationThatCannotTakeTheRulesRefusesTheTurn) {
    struct Case {
        std::string current;
        std::string why;
    };
    // The first four are an array, no JSON, cut-off JSON and a string, and share one reason. The
    // last two are objects whose permissions cannot take another entry, so replacing it would lose
    // what the user wrote.
    const std::vector<Case> cases = {
        {"[1,2]", "the one parloxd has is not a plain JSON object"},
        {"model = m", "the one parloxd has is not a plain JSON object"},
        {"{\"a\":", "the one parloxd has is not a plain JSON object"},
        {"\"text\"", "the one parloxd has is not a plain JSON object"},
        {R"({"permissions":{}})", "its permissions is not a list"},
        {R"({"permissions":"ask"})", "its permissions is not a list"},
    };
    for (const auto& c : cases) {
        const OpenCodeHarness opencode(env_of({{"OPENCODE_CONFIG_CONTENT", c.current}}));
        auto command = opencode.build_turn_command(opencode_agent(config::Permissions::Ask), {}, "go");
        ASSERT_FALSE(command.has_value()) << c.current;
        EXPECT_EQ(command.error(), "Agent 'api': permissions = \"ask\" adds rules to OPENCODE_CONFIG_CONTENT, but " +
                                       c.why + ". Fix it there, or use another permissions value.")
            << c.current;
    }
    // Auto and bypass never read it.
    const OpenCodeHarness broken(env_of({{"OPENCODE_CONFIG_CONTENT", "[1]"}}));
    EXPECT_TRUE(broken.build_turn_command(opencode_agent(config::Permissions::Auto), {}, "go").has_value());
    // A value that is not UTF-8 counts as none.
    const OpenCodeHarness not_utf8(env_of({{"OPENCODE_CONFIG_CONTENT", "{\"a\":\"\xff\"}"}}));
    auto command = not_utf8.build_turn_command(opencode_agent(config::Permissions::Ask), {}, "go");
    ASSERT_TRUE(command.has_value());
    // The key "a" is gone as well: nothing of the unreadable value is carried over, and the result
    // equals that of an unset variable.
    EXPECT_EQ(command->env.at(0).second, std::string(R"({"permissions":[)") + kShellRule + "," + kEditRule + "]}");
}

TEST(AgentOpenCode, SessionIdsSortNewestFirst) {
    // The values sit around multiples of 62: 61 gives z, 62 starts again at 0, 255 leaves 7, 100
    // leaves 38 (c) and 200 leaves 14 (E). The alphabet runs digits, upper case, lower case.
    const std::array<std::uint8_t, 14> random{0, 1, 61, 62, 63, 255, 10, 36, 100, 124, 200, 7, 8, 9};
    const std::string a = opencode_session_id_from(1'700'000'000'000, 5, random);
    EXPECT_EQ(a.substr(16), "01z017Aac0E789") << "each byte modulo 62 in the alphabet";
    const std::string b = opencode_session_id_from(1'700'000'000'000, 6, random);
    const std::string c = opencode_session_id_from(1'700'000'000'001, 0, random);
    EXPECT_NE(a.substr(4, 12), b.substr(4, 12)) << "the same millisecond differs by the counter";
    // The number is complemented, so a larger counter gives a smaller id. Counter 5 makes the hex
    // part end in ffa, counter 6 in ff9.
    EXPECT_LT(b, a);
    // The time sits above the 12 counter bits, so one millisecond more outweighs any counter: c
    // ends in fff, but the digits before are one lower.
    EXPECT_LT(c, b) << "a later millisecond sorts first";
    // ~((t << 12) | 5), its low 48 bits.
    const std::uint64_t v = ~((std::uint64_t{1'700'000'000'000} << 12) | 5u) & 0xFFFF'FFFF'FFFFull;
    // Twelve hex digits and the closing null. The leading zeros matter, because ids of unequal
    // width would not sort as text.
    char hex[13];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(v));
    EXPECT_EQ(a.substr(0, 16), std::string("ses_") + hex);

    std::set<std::string> seen;
    // Many of these fall in the same millisecond, where the counter and the random part have to
    // keep them apart.
    for (int i = 0; i < 200; ++i) {
        const std::string id = opencode_session_id();
        ASSERT_TRUE(looks_like_session_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(AgentOpenCode, OutputLines) {
    const OpenCodeHarness opencode(env_of({}));
    struct Case {
        std::string line;
        std::vector<ProcessEvent> events;
    };
    // The session id comes first whenever a line has one, whatever its type. It must begin with
    // "ses": that alone is accepted, "se" and "abc_1" are not. Message text keeps its outer spaces
    // but is dropped when blank, while an error is trimmed and gets a fixed text when it is blank
    // or missing.
    const std::vector<Case> cases = {
        {R"({"type":"text","sessionID":"ses_1","part":{"messageID":"msg_1","text":" Hi. "}})" "\n",
         {ProcessEvent::SessionId{"ses_1"}, ProcessEvent::Message{"msg_1", " Hi. "}}},
        {R"({"type":"text","sessionID":"ses_1","part":{"messageID":"msg_1","text":"   "}})",
         {ProcessEvent::SessionId{"ses_1"}}},
        {R"({"type":"text","part":{"messageID":"msg_1"}})", {}},
        {R"({"type":"tool_use","sessionID":"ses","part":{"tool":"bash"}})",
         {ProcessEvent::SessionId{"ses"}, ProcessEvent::ToolStarted{"bash"}}},
        {R"({"type":"tool_use","sessionID":"se","part":{"tool":"bash"}})", {ProcessEvent::ToolStarted{"bash"}}},
        {R"({"type":"tool_use","sessionID":"abc_1","part":{}})", {}},
        {R"({"type":"error","error":{"message":"  "}})", {ProcessEvent::Failed{"an error with no message"}}},
        {R"({"type":"error"})", {ProcessEvent::Failed{"an error with no message"}}},
        {R"({"type":"error","error":{"name":"APIError","message":" Rate limited. "}})",
         {ProcessEvent::Failed{"Rate limited."}}},
        {R"({"type":"step_finish","sessionID":"ses_1"})", {ProcessEvent::SessionId{"ses_1"}}},
        {R"({"sessionID":"ses_1"})", {ProcessEvent::SessionId{"ses_1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(opencode.parse_output_line(c.line), c.events) << c.line;
    // Even a line that says Error gives no diagnosis; failures of this program are read from its
    // output events.
    EXPECT_EQ(opencode.diagnose_stderr("api", {"Error: anything"}), std::nullopt);
}

}  // namespace
