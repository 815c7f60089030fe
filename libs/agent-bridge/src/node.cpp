/*
 * Gives view nodes their wire words, finds a node by id and makes ids from text. The words for
 * roles and actions are written into the encoded tree as they are, without escaping, so they must
 * stay plain.
 */
#include "agentbridge/node.hpp"

#include <array>

namespace agentbridge {

std::string_view role_word(NodeRole role) {
    // Indexed by the enum's numeric value: a role added to NodeRole needs its word at the same
    // position, or later roles get the wrong word.
    static constexpr std::array<std::string_view, 29> words = {
        "app",      "pane",  "list",   "list_item", "tree",   "tree_item",    "table",  "row",       "cell",    "text_input",
        "button",   "checkbox", "select", "option", "tabs",   "tab",          "link",   "text",      "log",     "terminal",
        "image",    "chart", "progress_bar", "status", "scrollbar", "dialog", "menu",   "menu_item", "other",
    };
    const auto i = static_cast<std::size_t>(role);
    return i < words.size() ? words[i] : "other";
}

std::string_view action_word(NodeAction::Kind kind) {
    switch (kind) {
    case NodeAction::Kind::Activate: return "activate";
    case NodeAction::Kind::Focus: return "focus";
    case NodeAction::Kind::Select: return "select";
    case NodeAction::Kind::Toggle: return "toggle";
    case NodeAction::Kind::Scroll: return "scroll";
    case NodeAction::Kind::SetValue: return "set_value";
    case NodeAction::Kind::Dismiss: return "dismiss";
    case NodeAction::Kind::Custom: return "";
    }
    return "";
}

std::optional<NodeAction> standard_action(std::string_view word) {
    using K = NodeAction::Kind;
    // Custom is left out because its word is empty; otherwise an empty word would match it.
    for (const K kind : {K::Activate, K::Focus, K::Select, K::Toggle, K::Scroll, K::SetValue, K::Dismiss}) {
        if (action_word(kind) == word) return NodeAction{kind, {}};
    }
    return std::nullopt;
}

// Depth first, a parent before its children; with duplicate ids the first in that order wins.
const ViewNode* find_node(const ViewNode& node, std::string_view id) {
    if (node.id == id) return &node;
    for (const ViewNode& child : node.children) {
        if (const ViewNode* hit = find_node(child, id)) return hit;
    }
    return nullptr;
}

ViewNode* find_node(ViewNode& node, std::string_view id) {
    // Casting const away is sound here because the caller passed a mutable tree.
    return const_cast<ViewNode*>(find_node(static_cast<const ViewNode&>(node), id));
}

std::string id_slug(std::string_view text) {
    std::string out;
    bool in_word = false;
    for (const char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            in_word = false;
            continue;
        }
        // The dash is written only when the next word starts, so none leads or trails: "Hello,
        // World!" gives "hello-world". Non-ASCII bytes separate words too.
        if (!in_word && !out.empty()) out += '-';
        in_word = true;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace agentbridge
