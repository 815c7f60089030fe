// An AI agent's requests, applied to the App through the person's own key
// path. Only three things stay with the person: typing an API key, the
// $EDITOR hand-over and the sudo of the uinput fix; those are refused in words.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <agentbridge/bridge.hpp>
#include <agentbridge/request.hpp>

#include "cli/tui/app.hpp"

namespace parlox::cli::tui {

using agentbridge::AgentRequest;
using agentbridge::Outcome;

inline constexpr std::string_view kAgentRefusalSecret = "a key is typed by the person at the keyboard, never by an agent";
inline constexpr std::string_view kAgentRefusalEditor =
    "$EDITOR is for the person at the keyboard: the TUI leaves the screen for it";
inline constexpr std::string_view kAgentRefusalSudo =
    "the uinput fix runs sudo, which asks the person at the keyboard for a password";
// Longer texts and values (in characters) are ignored.
inline constexpr std::size_t kAgentTextLimit = 4096;

// The person is typing an API key's value into a masked input.
bool secret_entry_active(const App& app);
// Why the key may not be pressed for an agent now; none when it may.
std::optional<std::string_view> agent_key_refusal(const App& app, Key key);
// The person's key path the agent's keys take: a terminal key, and a key
// already translated (a text's characters). Tests look at what is pressed.
struct AgentKeyPath {
    std::function<Effect(App&, const tuikit::KeyEvent&)> terminal = handle_terminal_key;
    std::function<Effect(App&, Key)> key = agent_key;
};

// Applies one request; the effects of the keys it pressed are appended.
// Answers delivered or ignored.
Outcome agent_handle_input(App& app, const AgentRequest& request, std::vector<Effect>& effects,
                           const AgentKeyPath& path = {});

// A parsed key spec as the terminal would deliver it.
tuikit::KeyEvent key_event_of(const agentbridge::KeySpec& spec);
// One line from the bridge's peer, read with the strict JSON reader.
agentbridge::Decoded decode_agent_line(std::string_view line);

// The variable that puts the bridge's socket somewhere else.
inline constexpr std::string_view kAgentSocketVariable = "PARLOX_AGENT_SOCKET";
// The bridge on its socket; the error says why agent access is off.
std::expected<std::unique_ptr<agentbridge::Bridge>, std::string> start_agent_bridge(const EnvSnapshot& env);
// "parlox: agent access (agent bridge) is off: " and the reason.
std::string agent_bridge_off_line(std::string_view reason);
// One "parlox: N ..." line per counter that is not 0, for standard error at exit.
std::vector<std::string> bridge_counter_lines(const agentbridge::Counters& counters);

}  // namespace parlox::cli::tui
