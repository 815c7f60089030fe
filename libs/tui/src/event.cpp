/*
 * Turns key, paste, mouse, focus and resize events into short readable text. The overload for a
 * whole Event picks a formatter by the type the variant holds, and key events go on to the
 * KeyEvent overload, which puts modifiers, key and kind together in that order. Nothing is kept
 * between calls.
 */
#include "tuikit/event.hpp"

#include <array>
#include <string_view>

#include "unitext/utf8.hpp"

namespace tuikit {
namespace {

std::string_view code_name(KeyCode code) {
    // Indexed by the numeric value of KeyCode, so the order here must follow the enum; a value of
    // 17 or more would read past the end.
    static constexpr std::array<std::string_view, 17> names{
        "Char",     "Backspace", "Enter", "Left",   "Right",  "Up",       "Down",     "Home", "End",
        "PageUp",   "PageDown",  "Tab",   "BackTab", "Delete", "Insert", "Function", "Esc",
    };
    return names[static_cast<std::size_t>(code)];
}

}  // namespace

std::string describe(const KeyEvent& key) {
    std::string out;
    // The modifiers come in a fixed order: ctrl and shift with function key 5 give
    // "Ctrl+Shift+F5".
    if (key.modifiers.ctrl) out += "Ctrl+";
    if (key.modifiers.alt) out += "Alt+";
    if (key.modifiers.shift) out += "Shift+";
    if (key.code == KeyCode::Char) {
        if (key.ch == U' ') {
            out += "Space";
        } else {
            out += '\'';
            unitext::append_utf8(out, key.ch);
            out += '\'';
        }
    } else if (key.code == KeyCode::Function) {
        out += "F" + std::to_string(key.function);
    } else {
        out += code_name(key.code);
    }
    if (key.kind == KeyKind::Repeat) out += " (repeat)";
    if (key.kind == KeyKind::Release) out += " (release)";
    return out;
}

std::string describe(const Event& event) {
    struct Visitor {
        std::string operator()(const KeyEvent& k) const { return describe(k); }
        std::string operator()(const PasteEvent& p) const {
            // The byte count stands in for the pasted text, which stays out of the description.
            return "Paste(" + std::to_string(p.text.size()) + " bytes)";
        }
        std::string operator()(const MouseEvent& m) const {
            static constexpr std::array<std::string_view, 8> kinds{
                "Press", "Release", "Drag", "Move", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
            return "Mouse(" + std::string(kinds[static_cast<std::size_t>(m.kind)]) + " " +
                   std::to_string(m.column) + "," + std::to_string(m.row) + ")";
        }
        std::string operator()(const FocusEvent& f) const { return f.gained ? "FocusGained" : "FocusLost"; }
        std::string operator()(const ResizeEvent& r) const {
            return "Resize(" + std::to_string(r.width) + "x" + std::to_string(r.height) + ")";
        }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace tuikit
