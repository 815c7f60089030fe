/*
 * Turns a key description such as "ctrl+shift+a" into a KeySpec, and an Outcome into the word used
 * for it in an ack. The parser splits the text at its last separating plus, feeds each word before
 * it to the modifier step and the rest to the key step, both of which fill the same KeySpec. One
 * word that neither step knows makes the whole description fail, so a caller never sees a
 * half-filled key.
 */
#include <array>
#include <utility>

#include "agentbridge/request.hpp"
#include "utf8.hpp"

namespace agentbridge {
namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool take_modifier(std::string_view word, KeySpec& key) {
    const std::string w = lower_ascii(word);
    if (w == "ctrl" || w == "control") {
        key.ctrl = true;
    } else if (w == "alt") {
        key.alt = true;
    } else if (w == "shift") {
        key.shift = true;
    } else {
        return false;
    }
    return true;
}

// A single character is tried before the names, so "f" is the letter and "f1" the function key.
// Case is kept for a character ("A" stays U'A') but ignored for names.
bool take_key(std::string_view text, KeySpec& key) {
    using C = KeySpec::Code;
    if (text.empty()) return false;
    if (const auto one = detail::single_scalar(text)) {
        key.code = C::Char;
        key.ch = *one;
        return true;
    }
    static constexpr std::array<std::pair<std::string_view, C>, 18> names = {{
        {"enter", C::Enter},
        {"return", C::Enter},
        {"esc", C::Esc},
        {"escape", C::Esc},
        {"tab", C::Tab},
        {"backtab", C::BackTab},
        {"backspace", C::Backspace},
        {"del", C::Delete},
        {"delete", C::Delete},
        {"up", C::Up},
        {"down", C::Down},
        {"left", C::Left},
        {"right", C::Right},
        {"home", C::Home},
        {"end", C::End},
        {"pageup", C::PageUp},
        {"pagedown", C::PageDown},
        {"space", C::Char},
    }};
    const std::string name = lower_ascii(text);
    for (const auto& [word, code] : names) {
        if (word != name) continue;
        key.code = code;
        // "space" shares the Char code with plain characters, so it must supply the character
        // itself.
        if (word == "space") key.ch = U' ';
        if (code == C::BackTab) key.shift = true;
        return true;
    }
    // Accepts f1 to f12: "f12" gives 1, then 1 * 10 + 2 = 12. "f13" is out of range and "f01" is
    // refused for its leading zero.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
            n = n * 10 + (name[i] - '0');
        }
        if (name[1] == '0' || n < 1 || n > 12) return false;
        key.code = C::Function;
        key.function = static_cast<std::uint8_t>(n);
        return true;
    }
    return false;
}

}  // namespace

std::optional<KeySpec> parse_key_spec(std::string_view spec) {
    KeySpec key;
    if (spec == " ") {
        key.ch = U' ';
        return key;
    }
    if (spec.empty()) return std::nullopt;
    std::string_view mods;
    std::string_view last;
    if (spec.back() == '+') {
        // "+" alone or "ctrl++" name the plus key; "ctrl+" names nothing.
        if (spec.size() == 1) {
            last = spec;
        } else if (spec[spec.size() - 2] == '+') {
            last = spec.substr(spec.size() - 1);
            mods = spec.substr(0, spec.size() - 2);
        } else {
            return std::nullopt;
        }
    } else {
        const auto plus = spec.rfind('+');
        if (plus == std::string_view::npos) {
            last = spec;
        } else {
            last = spec.substr(plus + 1);
            mods = spec.substr(0, plus);
        }
    }
    // The size comparison catches an empty modifier part: "+a" leaves mods empty but last shorter
    // than spec, so the loop runs once, meets an empty word and refuses it.
    if (!mods.empty() || spec.size() > last.size()) {
        std::size_t start = 0;
        for (;;) {
            const auto end = mods.find('+', start);
            const std::string_view word = mods.substr(start, end == std::string_view::npos ? mods.size() - start : end - start);
            if (!take_modifier(word, key)) return std::nullopt;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    if (!take_key(last, key)) return std::nullopt;
    // "shift+tab" and "backtab" thus give the same result, BackTab with shift set.
    if (key.code == KeySpec::Code::Tab && key.shift) key.code = KeySpec::Code::BackTab;
    return key;
}

std::string_view outcome_word(Outcome outcome) {
    switch (outcome) {
    case Outcome::Delivered: return "delivered";
    case Outcome::Dropped: return "dropped";
    case Outcome::Ignored: return "ignored";
    }
    return "ignored";
}

}  // namespace agentbridge
