// The table of global hotkeys: each combination with the control command it
// sends, built from [hotkeys], [[llm_commands]] and [[agents]].
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "config/hotkey.hpp"
#include "config/types.hpp"
#include "ipc/command.hpp"

namespace parlox::hotkey {

struct HotkeyBinding {
    config::Hotkey hotkey;
    ipc::Command command;
    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// What the table is built from.
struct HotkeySources {
    config::HotkeyConfig hotkeys;  // all absent when the section is
    std::vector<config::LlmCommandConfig> llm_commands;
    std::vector<config::AgentConfig> agents;
};
HotkeySources hotkey_sources(const config::Config& config);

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
