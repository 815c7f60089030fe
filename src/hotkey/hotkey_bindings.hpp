// The table of global hotkeys: each combination with the control command it
// sends, built from [hotkeys], [[llm_commands]] and [[agents]].
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/agent_config.hpp"
#include "config/hotkey.hpp"
#include "config/types.hpp"
#include "ipc/command.hpp"

namespace parlox::hotkey {

struct HotkeyBinding {
    config::Hotkey hotkey;
    ipc::Command command;
    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// One usable agent's combinations, trimmed; none when unset or blank.
struct AgentHotkeys {
    std::string name;
    std::optional<std::string> hotkey;
    std::optional<std::string> new_session_hotkey;
    friend bool operator==(const AgentHotkeys&, const AgentHotkeys&) = default;
};
AgentHotkeys agent_hotkeys(const config::ResolvedAgent& agent);

// What the table is built from.
struct HotkeySources {
    config::HotkeyConfig hotkeys;  // all absent when the section is
    std::vector<config::LlmCommandConfig> llm_commands;
    std::vector<AgentHotkeys> agents;
};
// `agents` are the agents that resolved (validate_agents): an entry that was
// refused binds nothing, so no press asks for an agent the daemon lacks.
HotkeySources hotkey_sources(const config::Config& config, std::vector<AgentHotkeys> agents);

// Whether anything is there to bind.
bool has_hotkeys(const HotkeySources& sources);

// The six [hotkeys] keys, then per llm-command its `hotkey` and `set_hotkey`,
// then per agent its `hotkey` and `new_session_hotkey`. Each binding is
// logged at info level, each text that does not parse at warn level (and
// left out). Duplicates stay: one press fires them all.
std::vector<HotkeyBinding> hotkey_bindings(const HotkeySources& sources);

// Key codes held down on one keyboard.
using HeldKeys = std::set<std::uint16_t>;

// Right Ctrl, Shift, Alt and Meta as their left-hand codes; none for a key
// that is no modifier.
std::optional<std::uint16_t> folded_modifier(std::uint16_t code);

// True when the held modifiers, folded, are exactly the binding's (repeats
// in the binding count once); other held keys do not matter.
bool modifiers_match(const HeldKeys& held, const std::vector<std::uint16_t>& modifiers);

}  // namespace parlox::hotkey
