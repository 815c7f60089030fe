// parlox config driven by an agent through its bridge socket, in a real
// terminal under a private tmux server: hello and the first tree, a key whose
// snapshot names the request, the $EDITOR refusal in the pane and the tree,
// the counter of requests sent faster than the interface took them, and
// parlox setup walked by the agent to its system checks, where the service
// installs and the sudo fix stays the person's.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "support/agent_bridge_client.hpp"
#include "support/checks_machine.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRefusal = "$EDITOR is for the person at the keyboard: the TUI leaves the screen for it";

struct AgentRun {
    TempDir dir;
    fs::path socket;
    std::unique_ptr<TmuxServer> tmux;

    fs::path config;

    // No `config_text`: no config.toml at all. `wrapper` goes before the
    // program on the pane's command line.
    explicit AgentRun(std::vector<std::string> extra_env = {},
                      std::optional<std::string> config_text = "[general]\nlanguage = \"en\"\n",
                      std::string_view subcommand = "config", std::string_view wrapper = "") {
        const fs::path home = dir.path() / "home";
        fs::create_directories(home / ".config" / "parlox");
        config = home / ".config" / "parlox" / "config.toml";
        if (config_text) write_file(config, *config_text);
        fs::create_directories(home / "run");
        socket = dir.path() / "agent" / "parlox.sock";
        TmuxServer::Options o;
        o.width = 100;
        o.height = 30;
        o.env = private_home_env(home);
        o.env.push_back("PARLOX_AGENT_SOCKET=" + socket.string());
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        o.command = "cd " + dir.path().string() + "; " + std::string(wrapper) + std::string(PARLOX_PATH) + " " +
                    std::string(subcommand) +
                    " 2> err; echo status=$?; echo RUN-DONE; exec sleep 3600";
        tmux = std::make_unique<TmuxServer>(o);
    }

    std::string err() const {
        const fs::path p = dir.path() / "err";
        return fs::exists(p) ? read_file(p) : std::string();
    }
};

std::string screen_label(const nlohmann::json& snapshot) {
    const nlohmann::json* screen = find_json_node(snapshot["root"], "screen");
    return screen && screen->contains("label") ? (*screen)["label"].get<std::string>() : std::string();
}

bool is_snapshot(const nlohmann::json& m) { return m.value("type", "") == "snapshot"; }

std::string node_value(const nlohmann::json& snapshot, std::string_view id) {
    const nlohmann::json* node = find_json_node(snapshot["root"], id);
    return node && node->contains("value") ? (*node)["value"].get<std::string>() : std::string();
}

// A snapshot whose wizard step reads `place` ("step 3 of 12").
std::function<bool(const nlohmann::json&)> at_step(std::string place) {
    return [place = std::move(place)](const nlohmann::json& m) { return node_value(m, "step") == place; };
}

// `snapshot` when it passes `match`, else the next snapshot that does: what
// the interface shows may come with the request's own snapshot or after it.
std::optional<nlohmann::json> now_or_next(AgentBridgeClient& client, std::optional<nlohmann::json> snapshot,
                                          const std::function<bool(const nlohmann::json&)>& match) {
    if (snapshot && match(*snapshot)) return snapshot;
    return client.wait_for([&](const nlohmann::json& m) { return is_snapshot(m) && match(m); }, 20s);
}

// An agent's value for the groq key: ignored, and the snapshot that says why.
std::optional<nlohmann::json> refuse_key_value(AgentBridgeClient& client) {
    const std::uint64_t secret = client.send_act("row-groq.api_key", "set_value", "gsk-from-an-agent");
    auto refused = client.wait_for_ack(secret, 20s);
    EXPECT_TRUE(refused && (*refused)["status"] == "ignored");
    return client.wait_for(
        [](const nlohmann::json& m) {
            return is_snapshot(m) &&
                   node_value(m, "status-line") == "a key is typed by the person at the keyboard, never by an agent";
        },
        20s);
}

TEST(AgentUnderTmux, AKeyIsConfirmedByTheNextSnapshotAndTheEditorIsRefused) {
    AgentRun run;
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    auto hello = client->read_message(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["app_label"], "parlox");
    auto first = client->wait_for(is_snapshot, 20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(screen_label(*first), "Config");
    EXPECT_FALSE(first->contains("after_input"));
    EXPECT_EQ((*first)["root"]["children"].back()["id"], "quit");

    const std::uint64_t keys = client->send_key("?");
    auto shown = client->wait_for_snapshot_after(keys, 20s);
    ASSERT_TRUE(shown);
    const nlohmann::json* dialog = find_json_node((*shown)["root"], "dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ((*dialog)["label"], "Keys");
    EXPECT_TRUE(tmux.wait_for_text("┏ keys ")) << tmux.last_capture();

    const std::uint64_t esc = client->send_key("esc");
    auto closed = client->wait_for_snapshot_after(esc, 20s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(find_json_node((*closed)["root"], "dialog"), nullptr);

    const std::uint64_t edit = client->send_key("e");
    auto ack = client->wait_for_ack(edit, 20s);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["status"], "ignored");
    auto refused = client->wait_for(
        [](const nlohmann::json& m) {
            if (!is_snapshot(m)) return false;
            const nlohmann::json* line = find_json_node(m["root"], "status-line");
            return line && (*line)["value"] == kRefusal;
        },
        20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*find_json_node((*refused)["root"], "status-line"))["label"], "warning");
    EXPECT_TRUE(tmux.wait_for_text(std::string(kRefusal))) << tmux.last_capture();

    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("status=0")) << tmux.last_capture();
    EXPECT_FALSE(fs::exists(run.socket)) << "the socket goes with the interface";
}

TEST(AgentUnderTmux, AFloodWhileTheLoopIsBusyIsCountedAtExit) {
    TempDir scripts;
    // The person's editor holds the loop until a line is typed into it.
    const fs::path editor = scripts.path() / "wait-for-a-line";
    write_file(editor, "#!/bin/sh\necho 'editor ready'\nread line\n");
    fs::permissions(editor, fs::perms::owner_all);
    AgentRun run({"EDITOR=" + editor.string()});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for(is_snapshot, 20s));
    tmux.send_keys({"e"});
    ASSERT_TRUE(tmux.wait_for_text("editor ready")) << tmux.last_capture();

    // 5,000 requests of 4 KB each, never reading: once they are all written,
    // all but what the socket buffers hold have been read by the bridge.
    const std::string text(4000, 'x');
    std::string flood;
    for (int i = 0; i < 5000; ++i) {
        flood += nlohmann::json({{"type", "input"}, {"id", 100 + i}, {"input", {{"kind", "text"}, {"text", text}}}}).dump();
        flood += '\n';
    }
    ASSERT_TRUE(client->send_raw(flood));

    tmux.send_text("done");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("config ·")) << tmux.last_capture();
    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE", 30s)) << tmux.last_capture();
    EXPECT_NE(run.err().find(" agent input(s) dropped, sent faster than the TUI took them\n"), std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().rfind("parlox: ", 0), 0u) << run.err();
}

TEST(AgentUnderTmux, TenThousandRequestsAtOnceAreAnsweredOrDroppedAndTheInterfaceDraws) {
    AgentRun run;
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for(is_snapshot, 20s));

    // Requests of a kind the interface cannot apply, each answered "ignored",
    // or "dropped" when the queue of 1,024 is full; the last opens the keys.
    constexpr std::uint64_t kLast = 10'000;
    std::string flood;
    for (std::uint64_t id = 1; id < kLast; ++id) {
        flood += nlohmann::json({{"type", "input"}, {"id", id}, {"input", {{"kind", "nope"}}}}).dump() + "\n";
    }
    flood += nlohmann::json({{"type", "input"}, {"id", kLast}, {"input", {{"kind", "key"}, {"key", "?"}}}}).dump() + "\n";
    std::thread writer([&] { EXPECT_TRUE(client->send_raw(flood)); });
    std::set<std::uint64_t> acked;
    std::vector<std::string> odd;
    const auto shown = client->wait_for(
        [&](const nlohmann::json& m) {
            if (m.value("type", "") == "ack") {
                const std::string status = m.value("status", "");
                if ((status != "ignored" && status != "dropped") || !acked.insert(m["id"].get<std::uint64_t>()).second) {
                    odd.push_back(m.dump());
                }
            }
            return is_snapshot(m) && m.value("after_input", std::uint64_t{0}) == kLast;
        },
        60s);
    writer.join();
    ASSERT_TRUE(shown) << acked.size() << " acks\n" << tmux.last_capture();
    EXPECT_EQ(odd, std::vector<std::string>{});
    ASSERT_NE(find_json_node((*shown)["root"], "dialog"), nullptr);
    EXPECT_TRUE(tmux.wait_for_text("┏ keys ")) << tmux.last_capture();

    // The keys closed (an Escape typed right before the q would read as Alt+q), then the way out.
    client->send_key("esc");
    ASSERT_TRUE(client->wait_for(
        [](const nlohmann::json& m) { return is_snapshot(m) && find_json_node(m["root"], "dialog") == nullptr; }, 20s));
    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE", 30s)) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("status=0")) << tmux.last_capture();
    // Every answer that did not reach the peer is counted as lost.
    std::uint64_t lost = 0;
    const std::string err = run.err();
    if (const auto at = err.find(" answer(s) to agent inputs lost"); at != std::string::npos) {
        const auto from = err.rfind("parlox: ", at) + 8;
        lost = std::stoull(err.substr(from, at - from));
    }
    EXPECT_EQ(acked.size() + lost, kLast - 1) << err;
}

// The value of the node `id` in a snapshot, or "" without one.

TEST(AgentUnderTmux, ActionsSetToggleAndSaveThroughThePersonsKeys) {
    const std::string original =
        "# parlox, kept by hand\n"
        "[general]\n"
        "# how long a pause ends a dictation\n"
        "silence_timeout_ms = 2000\n"
        "language = \"en\"\n"
        "\n"
        "# pop-ups while dictating\n"
        "notify = true\n"
        "# the end\n";
    AgentRun run({}, original);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    ASSERT_TRUE(client->wait_for(is_snapshot, 20s));

    const std::uint64_t set = client->send_act("row-general.silence_timeout_ms", "set_value", "1500");
    auto after_set = client->wait_for_snapshot_after(set, 20s);
    ASSERT_TRUE(after_set);
    EXPECT_EQ(node_value(*after_set, "row-general.silence_timeout_ms"), "1500 ms");
    EXPECT_TRUE(tmux.wait_for_text("1500 ms")) << tmux.last_capture();

    const std::uint64_t toggle = client->send_act("row-general.notify", "toggle");
    auto after_toggle = client->wait_for_snapshot_after(toggle, 20s);
    ASSERT_TRUE(after_toggle);
    const nlohmann::json* notify = find_json_node((*after_toggle)["root"], "row-general.notify");
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ((*notify)["checked"], false);

    // An API key is never typed by an agent, even on the page that lists it.
    const std::uint64_t page = client->send_act("section-backend-keys", "activate");
    auto on_keys = client->wait_for_snapshot_after(page, 20s);
    ASSERT_TRUE(on_keys);
    ASSERT_NE(find_json_node((*on_keys)["root"], "row-groq.api_key"), nullptr);
    auto line = refuse_key_value(*client);
    ASSERT_TRUE(line);
    EXPECT_EQ(find_json_node((*line)["root"], "input"), nullptr) << "no editor was opened";

    const std::uint64_t save = client->send_act("save", "activate");
    ASSERT_TRUE(client->wait_for_snapshot_after(save, 20s));
    std::string written;
    EXPECT_TRUE(eventually([&] { return (written = read_file(run.config)) != original; }, 20s));
    std::string expected = original;
    expected.replace(expected.find("= 2000"), 6, "= 1500");
    expected.replace(expected.find("= true"), 6, "= false");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(fs::status(run.config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(written.find("gsk-from-an-agent"), std::string::npos);

    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

TEST(AgentUnderTmux, AUrlsPasswordIsNeitherShownNorSentWhileItsPageIsBrowsed) {
    const std::string shown = "https://user:***@llm.example/v1/chat/completions";
    AgentRun run({}, "[llm]\napi_url = \"https://user:hunter2-secret@llm.example/v1/chat/completions\"\nmodel = \"m\"\n");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    bool leaked = false;
    std::size_t snapshots = 0;
    std::string last;  // for a failure's message
    // Every message the bridge sends is looked at, not only the awaited one.
    const auto watched = [&](std::uint64_t id) {
        return client->wait_for(
            [&](const nlohmann::json& m) {
                last = m.dump();
                if (last.find("hunter2") != std::string::npos) leaked = true;
                if (!is_snapshot(m)) return false;
                ++snapshots;
                return m.contains("after_input") && m["after_input"] == id;
            },
            20s);
    };
    // Acted on once the first tree is there.
    ASSERT_TRUE(client->wait_for(
        [&](const nlohmann::json& m) {
            if (m.dump().find("hunter2") != std::string::npos) leaked = true;
            return is_snapshot(m);
        },
        20s));
    auto on_llm = watched(client->send_act("section-llm", "activate"));
    ASSERT_TRUE(on_llm) << last << "\n" << tmux.last_capture();
    EXPECT_EQ(node_value(*on_llm, "row-llm.api_url"), shown);
    ASSERT_TRUE(tmux.wait_for_text(shown)) << tmux.last_capture();
    // Up and down the page's rows, a snapshot each time, the pane along.
    const std::uint64_t rows = client->send_key("tab");
    ASSERT_TRUE(watched(rows));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(watched(client->send_key(i % 2 == 0 ? "down" : "up"))) << i;
        if (i % 100 == 0) {
            for (const std::string& line : tmux.lines()) ASSERT_EQ(line.find("hunter2"), std::string::npos) << line;
        }
    }
    EXPECT_GE(snapshots, 1000u);
    EXPECT_FALSE(leaked);
    for (const std::string& line : tmux.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_TRUE(tmux.wait_for_text(shown)) << tmux.last_capture();
    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

TEST(AgentUnderTmux, AnAgentWalksTheWizardsStepsAndIsRefusedTheKey) {
    AgentRun run({}, std::nullopt, "setup");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    const auto on_step = [](std::string place) {
        return [place](const nlohmann::json& m) { return is_snapshot(m) && node_value(m, "step") == place; };
    };
    auto first = client->wait_for(on_step("step 1 of 12"), 20s);
    ASSERT_TRUE(first) << "no config.toml: the run starts at the back end";
    EXPECT_TRUE(screen_label(*first).starts_with("Setup: ")) << screen_label(*first);

    const std::uint64_t next = client->send_act("next", "activate");
    auto second = client->wait_for_snapshot_after(next, 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(node_value(*second, "step"), "step 2 of 12");
    EXPECT_NE(screen_label(*second), screen_label(*first));
    ASSERT_NE(find_json_node((*second)["root"], "row-groq.api_key"), nullptr) << second->dump();

    auto line = refuse_key_value(*client);
    ASSERT_TRUE(line);
    // The step opens the key's masked input itself; the agent's value never
    // reaches it.
    const nlohmann::json* input = find_json_node((*line)["root"], "input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ((*input)["value"], "0 characters") << input->dump();
    EXPECT_EQ((*input)["actions"], nlohmann::json::array({"dismiss"}));

    const std::uint64_t esc = client->send_act("input", "dismiss");
    ASSERT_TRUE(client->wait_for_snapshot_after(esc, 20s));
    const std::uint64_t back = client->send_act("previous", "activate");
    auto again = client->wait_for_snapshot_after(back, 20s);
    ASSERT_TRUE(again);
    EXPECT_EQ(node_value(*again, "step"), "step 1 of 12");
    EXPECT_FALSE(fs::exists(run.config)) << "nothing is written before the review";
}

TEST(AgentUnderTmux, AnAgentRunsTheWholeWizardAndIsRefusedTheSudoFix) {
    if (!can_make_checks_machine()) GTEST_SKIP() << "unshare --mount with a tmpfs on /run is refused here";
    TempDir programs;
    const fs::path script = programs.path() / "machine.sh";
    const fs::path bin = checks_machine_programs(programs.path() / "bin");
    write_file(script, checks_machine_script({bin}));
    AgentRun run({}, std::nullopt, "setup", "unshare --mount sh '" + script.string() + "' ");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture() << run.err();
    const auto pane_at = [&](int step) { return tmux.wait_for_text("setup " + std::to_string(step) + "/12"); };
    ASSERT_TRUE(client->wait_for(
        [](const nlohmann::json& m) { return is_snapshot(m) && node_value(m, "step") == "step 1 of 12"; }, 20s))
        << tmux.last_capture();
    ASSERT_TRUE(pane_at(1)) << tmux.last_capture();

    for (int step = 1; step <= 10; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step == 2) {
            // The key's masked input opens by itself; the agent's value is refused.
            ASSERT_TRUE(refuse_key_value(*client)) << tmux.last_capture();
            ASSERT_TRUE(client->wait_for_snapshot_after(client->send_act("input", "dismiss"), 20s));
        }
        const std::uint64_t sent =
            step >= 7 ? client->send_act("choice-1", "activate") : client->send_act("next", "activate");
        auto after = client->wait_for_snapshot_after(sent, 20s);
        ASSERT_TRUE(after) << tmux.last_capture();
        ASSERT_EQ(node_value(*after, "step"), "step " + std::to_string(step + 1) + " of 12") << tmux.last_capture();
        ASSERT_TRUE(pane_at(step + 1)) << tmux.last_capture();
        // The optional steps show their two choices: the second keeps them
        // off, in the words the person reads.
        if (step + 1 >= 7 && step + 1 <= 10) {
            const nlohmann::json* keep = find_json_node((*after)["root"], "choice-1");
            ASSERT_NE(keep, nullptr) << after->dump();
            EXPECT_EQ((*keep)["label"], "Keep as it is");
        }
    }
    // The review writes config.toml, and the checks probe the machine.
    auto checks = client->wait_for_snapshot_after(client->send_act("next", "activate"), 20s);
    ASSERT_TRUE(checks);
    const nlohmann::json* step = find_json_node((*checks)["root"], "step");
    ASSERT_NE(step, nullptr);
    ASSERT_EQ((*step)["label"], "System checks") << tmux.last_capture();
    EXPECT_EQ((*step)["value"], "step 12 of 12") << "the write put a config.toml there, which counts no step";
    ASSERT_TRUE(pane_at(12)) << tmux.last_capture();
    EXPECT_TRUE(eventually([&] { return fs::exists(run.config); }, 20s));
    const auto check_is = [&](std::string id, std::string value) {
        return client->wait_for(
            [id, value](const nlohmann::json& m) { return is_snapshot(m) && node_value(m, id) == value; }, 20s);
    };
    auto probed = check_is("check-service", "to do");
    ASSERT_TRUE(probed) << tmux.last_capture();
    ASSERT_EQ(node_value(*probed, "check-uinput"), "to do") << "/dev/uinput reads as denied";
    EXPECT_TRUE(tmux.wait_for_text("not installed: space installs the systemd service")) << tmux.last_capture();

    // The service check installs the unit through systemctl and comes back done.
    ASSERT_TRUE(client->wait_for_snapshot_after(client->send_act("check-service", "activate"), 20s))
        << tmux.last_capture();
    ASSERT_TRUE(check_is("check-service", "done")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("running ")) << tmux.last_capture();
    const std::string calls = read_file(bin / "systemctl.log");
    EXPECT_NE(calls.find("systemctl --user enable --now parlox.service\n"), std::string::npos) << calls;
    EXPECT_TRUE(fs::exists(run.dir.path() / "home/.config/systemd/user/parlox.service"));

    // The uinput fix runs sudo: the agent is refused, and sudo never runs.
    const std::uint64_t fix = client->send_act("check-uinput", "activate");
    auto refused = client->wait_for_ack(fix, 20s);
    ASSERT_TRUE(refused && (*refused)["status"] == "ignored") << tmux.last_capture();
    constexpr std::string_view kSudoRefusal =
        "the uinput fix runs sudo, which asks the person at the keyboard for a password";
    ASSERT_TRUE(client->wait_for(
        [&](const nlohmann::json& m) { return is_snapshot(m) && node_value(m, "status-line") == kSudoRefusal; }, 20s));
    EXPECT_TRUE(tmux.wait_for_text(std::string(kSudoRefusal))) << tmux.last_capture();
    EXPECT_FALSE(fs::exists(bin / "sudo.log")) << read_file(bin / "sudo.log");

    client->send_act("next", "activate");
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("status=0")) << tmux.last_capture() << run.err();
    EXPECT_FALSE(fs::exists(bin / "sudo.log"));
}


// Over a config.toml, the agent and the pane count the same steps, before
// the write and after it, and read the same words on the optional steps.
TEST(AgentUnderTmux, TheAgentAndThePersonReadTheSameStepsAndChoices) {
    AgentRun run({}, "[general]\nlanguage = \"fr\"\n", "setup");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    std::optional<nlohmann::json> here = now_or_next(*client, std::nullopt, at_step("first question"));
    ASSERT_TRUE(here) << "the start choice is before the run";
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();

    here = client->wait_for_snapshot_after(client->send_act("choice-0", "activate"), 20s);  // Start fresh
    for (int step = 1; step <= 10; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        here = now_or_next(*client, std::move(here), at_step("step " + std::to_string(step) + " of 12"));
        ASSERT_TRUE(here) << tmux.last_capture();
        ASSERT_TRUE(tmux.wait_for_text("setup " + std::to_string(step) + "/12")) << tmux.last_capture();
        if (step == 2) {
            // The key row opened by itself; closed, the step goes on as it is.
            here = now_or_next(*client, std::move(here),
                               [](const nlohmann::json& m) { return find_json_node(m["root"], "input") != nullptr; });
            ASSERT_TRUE(here) << tmux.last_capture();
            ASSERT_TRUE(client->wait_for_snapshot_after(client->send_act("input", "dismiss"), 20s));
        }
        if (step >= 7) {
            const nlohmann::json* keep = find_json_node((*here)["root"], "choice-1");
            ASSERT_NE(keep, nullptr) << here->dump();
            EXPECT_EQ((*keep)["label"], "Keep as it is");
            EXPECT_TRUE(tmux.wait_for_text("Keep as it is")) << tmux.last_capture();
        }
        here = client->wait_for_snapshot_after(client->send_act(step >= 7 ? "choice-1" : "next", "activate"), 20s);
    }
    here = now_or_next(*client, std::move(here), at_step("step 11 of 12"));
    ASSERT_TRUE(here) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("setup 11/12")) << tmux.last_capture();
    here = client->wait_for_snapshot_after(client->send_act("next", "activate"), 20s);
    ASSERT_TRUE(now_or_next(*client, std::move(here), at_step("step 12 of 12"))) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("setup 12/12")) << tmux.last_capture();
    EXPECT_EQ(read_file(run.config).find("fr"), std::string::npos) << read_file(run.config);
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// Start fresh over a config.toml with read-aloud on and an agent, read-aloud
// kept as it is and an agent added: the review judges the file the write
// leaves, which keeps [tts] enabled, and the answers read as the pane shows
// them, a space between their pieces.
TEST(AgentUnderTmux, TheReviewJudgesWhatTheWriteLeavesAndSpacesTheAnswers) {
    TempDir project;
    const std::string original = "[general]\nbackend = \"groq\"\n[tts]\nenabled = true\n[[agents]]\nname = \"coder\"\n"
                                 "dir = \"" + project.path().string() + "\"\n";
    AgentRun run({"PARLOX_GROQ_API_KEY=gsk-from-the-shell"}, original, "setup");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    std::optional<nlohmann::json> here = now_or_next(*client, std::nullopt, at_step("first question"));
    ASSERT_TRUE(here) << tmux.last_capture();
    here = client->wait_for_snapshot_after(client->send_act("choice-0", "activate"), 20s);  // Start fresh
    for (int step = 1; step <= 10; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        here = now_or_next(*client, std::move(here), at_step("step " + std::to_string(step) + " of 12"));
        ASSERT_TRUE(here) << tmux.last_capture();
        if (step == 10) {
            // Add one beside coder, in the project folder.
            here = client->wait_for_snapshot_after(client->send_act("choice-0", "activate"), 20s);
            here = now_or_next(*client, std::move(here), [](const nlohmann::json& m) {
                return find_json_node(m["root"], "row-agents.1.dir") != nullptr;
            });
            ASSERT_TRUE(here) << tmux.last_capture();
            ASSERT_TRUE(client->wait_for_snapshot_after(
                client->send_act("row-agents.1.dir", "set_value", project.path().string()), 20s));
        }
        here = client->wait_for_snapshot_after(client->send_act(step >= 7 && step <= 9 ? "choice-1" : "next", "activate"),
                                               20s);
    }
    here = now_or_next(*client, std::move(here), at_step("step 11 of 12"));
    ASSERT_TRUE(here) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("setup 11/12")) << tmux.last_capture();

    EXPECT_EQ(node_value(*here, "answer-key"), "PARLOX_GROQ_API_KEY (this shell)");
    EXPECT_TRUE(tmux.wait_for_text("PARLOX_GROQ_API_KEY (this shell)")) << tmux.last_capture();
    EXPECT_EQ(node_value(*here, "answer-read-aloud"), "skipped: as config.toml has it");
    const std::string dodiru = node_value(*here, "answer-dodiru");
    // Its harness, when one is on PATH, stands between the two.
    EXPECT_TRUE(dodiru.starts_with("set up \u00b7 dodiru \u00b7 ")) << dodiru;
    EXPECT_TRUE(dodiru.ends_with(" \u00b7 " + project.path().string())) << dodiru;
    const nlohmann::json* notes = find_json_node((*here)["root"], "notes");
    ASSERT_NE(notes, nullptr) << here->dump();
    EXPECT_EQ(notes->dump().find("[tts] is not enabled"), std::string::npos) << notes->dump();
    EXPECT_EQ(tmux.last_capture().find("[tts] is not enabled"), std::string::npos) << tmux.last_capture();

    // Written, the file keeps read-aloud on, as the review judged.
    here = client->wait_for_snapshot_after(client->send_act("next", "activate"), 20s);
    ASSERT_TRUE(now_or_next(*client, std::move(here), at_step("step 12 of 12"))) << tmux.last_capture();
    std::string written;
    ASSERT_TRUE(eventually([&] { return (written = read_file(run.config)).find("dodiru") != std::string::npos; }, 20s));
    EXPECT_NE(written.find("[tts]\nenabled = true\n"), std::string::npos) << written;
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// The wizard's own list of speech models: chosen by name, and picked by
// its option in the open picker.
TEST(AgentUnderTmux, AnAgentChoosesTheSpeechModelInTheWizardsPicker) {
    // The models are on disk, so choosing one downloads nothing; were it to,
    // the download would stay on this machine.
    FakeHttpServer nowhere;
    AgentRun run({"PARLOX_MODEL_BASE_URL=" + nowhere.url("/models")}, std::nullopt, "setup");
    const fs::path models = run.dir.path() / "home/data/parlox/models";
    fs::create_directories(models);
    for (const char* name : {"base.en", "tiny.en", "small.en"}) {
        write_file(models / ("ggml-" + std::string(name) + ".bin"), "lmgg");
    }
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    auto client = AgentBridgeClient::connect(run.socket, 20s);
    ASSERT_TRUE(client) << tmux.last_capture();
    ASSERT_TRUE(client->wait_for(
        [](const nlohmann::json& m) { return is_snapshot(m) && node_value(m, "step") == "step 1 of 12"; }, 20s));
    auto local = client->wait_for_snapshot_after(
        client->send_act("row-general.backend", "set_value", "local-whisper"), 20s);
    ASSERT_TRUE(local);
    ASSERT_EQ(node_value(*local, "row-general.backend"), "local-whisper") << local->dump();
    const auto model_is = [](std::string name) {
        return [name](const nlohmann::json& m) { return node_value(m, "model") == name; };
    };
    // On the model step once the models folder is listed.
    auto shown = client->wait_for_snapshot_after(client->send_act("next", "activate"), 20s);
    ASSERT_TRUE(now_or_next(*client, std::move(shown), [](const nlohmann::json& m) {
        const nlohmann::json* model = find_json_node(m["root"], "model");
        return model && (*model)["value"] == "base.en" &&
               (*model)["description"].get<std::string>().ends_with(", downloaded");
    })) << tmux.last_capture();

    shown = client->wait_for_snapshot_after(client->send_act("model", "set_value", "tiny.en"), 20s);
    ASSERT_TRUE(now_or_next(*client, std::move(shown), model_is("tiny.en"))) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("◂ tiny.en ")) << tmux.last_capture();

    auto open = client->wait_for_snapshot_after(client->send_act("model", "activate"), 20s);
    ASSERT_TRUE(open);
    ASSERT_NE(find_json_node((*open)["root"], "opt-4"), nullptr) << open->dump();
    shown = client->wait_for_snapshot_after(client->send_act("opt-4", "activate"), 20s);
    ASSERT_TRUE(now_or_next(*client, std::move(shown), model_is("small.en"))) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("◂ small.en ")) << tmux.last_capture();

    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("Your setup answers are not written yet.")) << tmux.last_capture();
    tmux.send_keys({"d"});
    ASSERT_TRUE(tmux.wait_for_text("home · ")) << tmux.last_capture();
    tmux.send_keys({"q"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

}  // namespace
}  // namespace parlox::testing
