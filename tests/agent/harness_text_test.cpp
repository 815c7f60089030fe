// The text helpers every process harness and the process driver share, and
// the environment filter of a turn child.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/codex.hpp"
#include "agent/copilot.hpp"
#include "agent/opencode.hpp"
#include "agent/process/harness.hpp"
#include "agent_printers.hpp"

using namespace parlox;
using namespace parlox::agent;

namespace {

// The form is judged by length and position: 36 bytes, hyphens at offsets 8, 13, 18 and 23, and
// hex digits of either case elsewhere. So a hyphen in place of the eighth digit fails although the
// length is right.
TEST(AgentHarnessText, UuidText) {
    struct Case {
        std::string text;
        bool uuid;
    };
    const std::vector<Case> cases = {
        {"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70", true},
        {"0E3C5A52-8D0F-4F53-9A5E-2B3C4D5E6F70", true},
        {"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f7", false},    // 35 bytes
        {"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f700", false},  // 37 bytes
        {"0e3c5a52x8d0f-4f53-9a5e-2b3c4d5e6f70", false},
        {"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f7g", false},
        {"0e3c5a5--8d0f-4f53-9a5e-2b3c4d5e6f70", false},
        {"abc", false},
        {"latest", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.uuid) << c.text;
}

TEST(AgentHarnessText, TerminalEscapesAreStripped) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A bracket sequence runs up to its final letter, so in the second row all from ESC to H goes.
    // The third row splits its literal because a hex escape takes every hex digit that follows,
    // and the 7 would join it.
    const std::vector<Case> cases = {
        {"\x1b[31mERROR\x1b[0m: no rollout", "ERROR: no rollout"},
        {"a\x1b[1;2;3Hb", "ab"},
        {"\x1b" "7saved", "saved"},         // ESC and one character
        {"x\x1b\xc3\xa9y", "xy"},           // the character after ESC may be wider than a byte
        {"end\x1b", "end"},                 // a final ESC alone
        {"open\x1b[12;3", "open"},          // a sequence cut off by the end
        {"caf\xc3\xa9 \x1b[2K", "caf\xc3\xa9 "},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.in;
    // Each line keeps its place, so three lines in give three out. The last is wrapped in a tab
    // and U+3000, a space of three bytes that an ASCII trim would leave.
    EXPECT_EQ(clean_stderr_lines({"  \x1b[33mwarn\x1b[0m  ", "", "\t\xe3\x80\x80wide\xe3\x80\x80"}),
              (std::vector<std::string>{"warn", "", "wide"}))
        << "escapes gone, Unicode white space trimmed, empty lines kept";
}

TEST(AgentHarnessText, FailureTextIsASentence) {
    struct Case {
        std::string in;
        std::string out;
    };
    // One past the limit: the text is cut to 300 characters and gets three dots, while exactly 300
    // stay whole and get a full stop.
    const std::string word301(301, 'w');
    std::string wide;
    // Each of these characters takes two bytes, so a limit of 300 bytes would cut the text after
    // 150 of them.
    for (int i = 0; i < 301; ++i) wide += "\xc3\xa9";
    std::string wide300;
    for (int i = 0; i < 300; ++i) wide300 += "\xc3\xa9";
    // White space is collapsed and trimmed before the last character is looked at. A text ending
    // in '.', '!' or '?' gets nothing more, and an empty one becomes a lone full stop.
    const std::vector<Case> cases = {
        {"  a \n b  ", "a b."},
        {"Done!", "Done!"},
        {"Why?", "Why?"},
        {"ends.", "ends."},
        {"", "."},
        {"tab\tand\xc2\xa0nbsp", "tab and nbsp."},
        {word301, std::string(300, 'w') + "..."},
        {std::string(300, 'w'), std::string(300, 'w') + "."},
        {wide, wide300 + "..."},  // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_failure_text(c.in), c.out) << c.in;
}

TEST(AgentHarnessText, TomlBasicString) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Be brief.", R"("Be brief.")"},
        {"line\nnext \"quoted\"", R"("line\nnext \"quoted\"")"},
        {"tab\there\r", R"("tab\there\r")"},
        {"back\\slash", R"("back\\slash")"},
        {"esc\x1b bell\x07", R"("esc\u001B bell\u0007")"},
        {"del\x7f c1\xc2\x9f", R"("del\u007F c1\u009F")"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_basic_string(c.in), c.out) << c.in;
}

// A harness that names one variable of its own.
class OwnVarHarness final : public ProcessHarness {
public:
    std::string_view harness_display_name() const override { return "Test"; }
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent&, const AgentSession&,
                                                               std::string_view) const override {
        return TurnCommand{};
    }
    // Whole names are compared, so OWN_MARKERS in the test below is another variable and stays.
    bool is_inherited_env_var(std::string_view name) const override { return name == "OWN_MARKER"; }
    std::vector<ProcessEvent> parse_output_line(std::string_view) const override { return {}; }
    std::optional<std::string> diagnose_stderr(std::string_view, const std::vector<std::string>&) const override {
        return std::nullopt;
    }
};

TEST(AgentHarnessText, TurnEnvironmentDropsTheSharedAndTheHarnessNames) {
    const OwnVarHarness harness;
    // Says yes to a name that is not UTF-8 as well, yet that entry is expected to stay, whatever
    // the list answers. Its literal is split because B, A and D are hex digits and would join the
    // escape.
    const SharedEnvList shared = [](std::string_view name) { return name == "CLAUDECODE" || name == "\xff" "BAD"; };
    const std::vector<std::string> environment = {
        "PATH=/usr/bin", "CLAUDECODE=1", "OWN_MARKER=x", "HOME=/root", "\xff" "BAD=kept", "NOEQUALS", "OWN_MARKERS=y",
    };
    // The survivors keep their order, and an entry with no equals sign passes through.
    EXPECT_EQ(turn_env_filter(environment, harness, shared),
              (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "\xff" "BAD=kept", "NOEQUALS", "OWN_MARKERS=y"}));
    // Seven entries less OWN_MARKER make six: with a null list, CLAUDECODE stays.
    EXPECT_EQ(turn_env_filter(environment, harness, nullptr).size(), 6u) << "without a shared list only the harness's";
}

TEST(AgentHarnessText, EachHarnessNamesItsOwnMarkers) {
    const CodexHarness codex;
    const CopilotHarness copilot(std::nullopt);
    const OpenCodeHarness opencode;
    struct Case {
        const ProcessHarness* harness;
        std::vector<std::string_view> removed;
    };
    const std::vector<Case> cases = {
        {&codex,
         {"CODEX_CI", "RUST_LOG", "CODEX_SANDBOX", "CODEX_VERSION", "CODEX_THREAD_ID", "CODEX_SESSION_ID",
          "CODEX_TOOL_CALL_ID", "CODEX_SANDBOX_NETWORK_DISABLED", "CODEX_APPLY_PATCH_PRESERVE_LINE_ENDINGS"}},
        {&copilot,
         {"COPILOT_CLI", "COPILOT_ALLOW_ALL", "COPILOT_LOADER_PID", "COPILOT_AGENT_SESSION_ID",
          "COPILOT_CLI_BINARY_VERSION", "COPILOT_CLI_RESOLVED_DIST_DIR", "COPILOT_PROMPT_TURN_DELIMITER"}},
        {&opencode,
         {"AGENT", "OPENCODE", "OPENCODE_TERMINAL", "OPENCODE_PASSWORD", "OPENCODE_SESSION_ID",
          "OPENCODE_SERVER_PASSWORD"}},
    };
    // Near misses: settings under the same prefixes, a marker in lower case, and a shorter or
    // longer form of a real marker. Matching by prefix or without regard to case would fail here.
    const std::vector<std::string_view> kept = {"CODEX_API_KEY", "COPILOT_CUSTOM_INSTRUCTIONS_DIRS",
                                                "COPILOT_GITHUB_TOKEN", "OPENCODE_CONFIG_CONTENT", "codex_ci",
                                                "PATH", "CODEX", "AGENTS"};
    std::size_t total = 0;
    for (const auto& c : cases) {
        for (const auto name : c.removed) EXPECT_TRUE(c.harness->is_inherited_env_var(name)) << name;
        for (const auto name : kept) {
            EXPECT_FALSE(c.harness->is_inherited_env_var(name)) << c.harness->harness_display_name() << " " << name;
        }
        total += c.removed.size();
    }
    // Each list is its own: no harness drops another's markers.
    for (const auto& c : cases) {
        // Runs the names of all three lists past this harness. The loop above showed that it drops
        // its own, so a count equal to its own list means it drops none of the others.
        std::size_t own = 0;
        for (const auto& other : cases) {
            for (const auto name : other.removed) own += c.harness->is_inherited_env_var(name) ? 1 : 0;
        }
        EXPECT_EQ(own, c.removed.size()) << c.harness->harness_display_name();
    }
    // 9 for Codex, 7 for Copilot and 6 for OpenCode, so a name lost from the table is noticed.
    EXPECT_EQ(total, 22u);
}

TEST(AgentHarnessText, AnyLineAtAllGivesAList) {
    const CodexHarness codex;
    const CopilotHarness copilot(std::nullopt);
    const OpenCodeHarness opencode;
    // Broken JSON, JSON that is no object, wrongly typed fields, a repeated key and brackets
    // nested 200 deep. The last three have a plausible type but an unusable body, so a parser has
    // to check the kind of each field before it reads on.
    const std::vector<std::string> lines = {
        "", "\n", "not json\n", "{", "[1,2]\n", "\"text\"\n", "null", "{\"type\":5}", "{\"type\":\"x\"}",
        "\xef\xbf\xbd{}", std::string(200, '[') + std::string(200, ']'), "{\"a\":1,\"a\":2}",
        "{\"type\":\"item.started\",\"item\":[]}", "{\"type\":\"assistant.message\",\"data\":7}",
        "{\"type\":\"text\",\"part\":null}",
    };
    for (const ProcessHarness* h : std::vector<const ProcessHarness*>{&codex, &copilot, &opencode}) {
        for (const auto& line : lines) {
            EXPECT_TRUE(h->parse_output_line(line).empty()) << h->harness_display_name() << ": " << line;
        }
    }
}

}  // namespace
