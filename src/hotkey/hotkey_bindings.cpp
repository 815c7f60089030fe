/*
 * Turns the configured hotkey texts into a table of parsed combinations and commands, and tests
 * held modifiers against an entry. hotkey_bindings collects the entries in a Bindings, whose add
 * is the one place where text is parsed; section_key, llm_command and agent_key wrap it with the
 * command and the log line for their kind of source. A text that fails to parse costs only its own
 * entry. folded_modifier and modifiers_match work on key codes alone and need no table.
 */
#include "hotkey/hotkey_bindings.hpp"

#include <string_view>

#include "log/log.hpp"

namespace parlox::hotkey {
namespace {

constexpr const char* kHotkeyBindingsLog = "parloxd::hotkey";

struct Bindings {
    std::vector<HotkeyBinding> table;

    // The combination, or the warning's error text.
    bool add(const std::string& text, ipc::Command command, std::string* error) {
        auto parsed = config::parse_hotkey(text);
        if (!parsed) {
            *error = parsed.error().full_text();
            return false;
        }
        table.push_back({std::move(*parsed), std::move(command)});
        return true;
    }

    void section_key(std::string_view name, const std::optional<std::string>& text, ipc::Command command) {
        if (!text) return;
        std::string error;
        if (add(*text, std::move(command), &error)) {
            log::info(kHotkeyBindingsLog, "hotkey: {} = {}", name, *text);
        } else {
            log::warn(kHotkeyBindingsLog, "invalid {} hotkey '{}': {}", name, *text, error);
        }
    }

    // hotkey is a plain string and is always parsed, while set_hotkey may be unset. The two stand
    // alone: a hotkey that fails to parse does not keep set_hotkey out of the table.
    void llm_command(const config::LlmCommandConfig& c) {
        std::string error;
        if (add(c.hotkey, ipc::cmd::LlmCommand{c.name}, &error)) {
            log::info(kHotkeyBindingsLog, "hotkey: llm-command '{}' = {}", c.name, c.hotkey);
        } else {
            log::warn(kHotkeyBindingsLog, "invalid hotkey '{}' for llm-command '{}': {}", c.hotkey, c.name, error);
        }
        if (!c.set_hotkey) return;
        if (add(*c.set_hotkey, ipc::cmd::SetLlmInstruction{c.name}, &error)) {
            log::info(kHotkeyBindingsLog, "hotkey: llm-command '{}' set-instruction = {}", c.name, *c.set_hotkey);
        } else {
            log::warn(kHotkeyBindingsLog, "invalid set_hotkey '{}' for llm-command '{}': {}", *c.set_hotkey, c.name, error);
        }
    }

    void agent_key(const AgentHotkeys& a, std::string_view key, const std::optional<std::string>& text,
                   bool new_session) {
        if (!text) return;
        std::string error;
        ipc::cmd::Agent command{.action = ipc::AgentAction::Toggle, .name = a.name, .new_session = new_session};
        if (add(*text, std::move(command), &error)) {
            log::info(kHotkeyBindingsLog, "hotkey: agent '{}' {} = {}", a.name, key, *text);
        } else {
            log::warn(kHotkeyBindingsLog, "invalid {} '{}' for agent '{}': {}", key, *text, a.name, error);
        }
    }
};

}  // namespace

AgentHotkeys agent_hotkeys(const config::ResolvedAgent& agent) {
    return {agent.name, agent.hotkey, agent.new_session_hotkey};
}

HotkeySources hotkey_sources(const config::Config& config, std::vector<AgentHotkeys> agents) {
    return {config.hotkeys.value_or(config::HotkeyConfig{}), config.llm_commands, std::move(agents)};
}

// Looks only at whether texts are present, not at whether they parse, so hotkey_bindings can still
// return an empty table after a true here. One llm-command is enough, since its hotkey is not
// optional.
bool has_hotkeys(const HotkeySources& sources) {
    const config::HotkeyConfig& h = sources.hotkeys;
    if (h.toggle || h.cancel || h.command || h.speak || h.recording || h.next_profile) return true;
    if (!sources.llm_commands.empty()) return true;
    for (const AgentHotkeys& a : sources.agents) {
        if (a.hotkey || a.new_session_hotkey) return true;
    }
    return false;
}

std::vector<HotkeyBinding> hotkey_bindings(const HotkeySources& sources) {
    Bindings b;
    const auto& h = sources.hotkeys;
    b.section_key("toggle", h.toggle, ipc::cmd::Toggle{});
    b.section_key("cancel", h.cancel, ipc::cmd::Cancel{});
    b.section_key("command", h.command, ipc::cmd::CommandMode{});
    b.section_key("speak", h.speak, ipc::cmd::Speak{});
    b.section_key("recording", h.recording, ipc::cmd::Recording{.action = ipc::RecordingAction::Toggle});
    b.section_key("next_profile", h.next_profile, ipc::cmd::SwitchProfile{});
    for (const auto& c : sources.llm_commands) b.llm_command(c);
    for (const auto& a : sources.agents) {
        b.agent_key(a, "hotkey", a.hotkey, false);
        b.agent_key(a, "new_session_hotkey", a.new_session_hotkey, true);
    }
    // A member of a local is not moved from implicitly; without std::move the table would be
    // copied.
    return std::move(b.table);
}

std::optional<std::uint16_t> folded_modifier(std::uint16_t code) {
    switch (code) {
        case 29:
        case 97: return 29;  // Ctrl
        case 42:
        case 54: return 42;  // Shift
        case 56:
        case 100: return 56;  // Alt
        case 125:
        case 126: return 125;  // Meta
        default: return std::nullopt;
    }
}

// The held side is folded, but the binding's list is compared as it stands, so it must use the
// left-hand codes. With 97, 42 and 30 held, the folded set is {29, 42}: a binding with 29 and 42
// matches, one with 29 alone does not, and the 30 plays no part.
bool modifiers_match(const HeldKeys& held, const std::vector<std::uint16_t>& modifiers) {
    std::set<std::uint16_t> held_modifiers;
    for (auto code : held) {
        if (auto m = folded_modifier(code)) held_modifiers.insert(*m);
    }
    return held_modifiers == std::set<std::uint16_t>(modifiers.begin(), modifiers.end());
}

}  // namespace parlox::hotkey
