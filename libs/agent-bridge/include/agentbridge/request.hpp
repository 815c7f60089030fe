// What a peer asks of the interface, and the key specs of its key requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agentbridge/node.hpp"

namespace agentbridge {

namespace request {
struct Key {
    std::string spec;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Act {
    std::string node;
    NodeAction action;
    std::optional<std::string> value;
    friend bool operator==(const Act&, const Act&) = default;
};
// A kind this build cannot read; answered ignored.
struct Other {
    std::string kind;
    friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace request
using AgentRequest = std::variant<request::Key, request::Text, request::Act, request::Other>;

// One request as the loop takes it: the peer's id and the connection it came on.
struct Input {
    std::uint64_t id = 0;
    std::uint64_t connection = 0;
    AgentRequest request;
};

enum class Outcome : std::uint8_t { Delivered = 0, Dropped = 1, Ignored = 2 };
std::string_view outcome_word(Outcome outcome);

// A key spec turned into a terminal key: a character or a named key, with
// the modifiers held.
struct KeySpec {
    enum class Code : std::uint8_t {
        Char,
        Enter,
        Esc,
        Tab,
        BackTab,
        Backspace,
        Delete,
        Up,
        Down,
        Left,
        Right,
        Home,
        End,
        PageUp,
        PageDown,
        Function,
    };
    Code code = Code::Char;
    char32_t ch = 0;            // Char
    std::uint8_t function = 0;  // Function: 1..12
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    friend bool operator==(const KeySpec&, const KeySpec&) = default;
};
// A single space, or modifiers (ctrl/control, alt, shift) and a key joined by
// "+": one character, or enter/return, esc/escape, tab (with shift a back-tab),
// backtab, backspace, del/delete, the arrows, home, end, pageup, pagedown,
// space, f1..f12, names and modifiers in any letter case. None for anything else.
std::optional<KeySpec> parse_key_spec(std::string_view spec);

}  // namespace agentbridge
