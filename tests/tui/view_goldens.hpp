// Node trees as text for the agent-view goldens: one node a line, children
// indented below, and the lookups the tests share.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <agentbridge/wire.hpp>

#include "build_paths.hpp"
#include "cli/tui/tree.hpp"
#include "util/xdg.hpp"

namespace parlox::cli::tui::testing {

inline void render(const ViewNode& node, std::size_t depth, std::string& out) {
    ViewNode alone = node;
    alone.children.clear();
    out += std::string(depth * 2, ' ') + agentbridge::encode_node(alone) + "\n";
    for (const ViewNode& child : node.children) render(child, depth + 1, out);
}

inline std::string render(const std::vector<ViewNode>& nodes) {
    std::string out;
    for (const ViewNode& node : nodes) render(node, 0, out);
    return out;
}

// Defaults drawn from the process's own environment (the whisper model's
// path lies in the user's data folder) differ from one developer to the next:
// a golden holds the folder as a placeholder.
inline std::string with_placeholders(std::string text) {
    const std::string data = xdg::data_home().value_or("~/.local/share").string();
    const std::string placeholder = "<data home>";
    for (std::size_t at = text.find(data); at != std::string::npos; at = text.find(data, at + placeholder.size())) {
        text.replace(at, data.size(), placeholder);
    }
    return text;
}

// PARLOX_UPDATE_GOLDENS=1 rewrites a golden that differs.
inline void expect_golden(const std::string& name, const std::string& shown) {
    const std::string rendered = with_placeholders(shown);
    const std::filesystem::path path = std::filesystem::path(PARLOX_TUI_TEST_DATA) / "agent_views" / (name + ".txt");
    std::stringstream golden;
    golden << std::ifstream(path).rdbuf();
    if (rendered != golden.str() && std::getenv("PARLOX_UPDATE_GOLDENS")) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << rendered;
        return;
    }
    EXPECT_EQ(rendered, golden.str()) << "set PARLOX_UPDATE_GOLDENS=1 to rewrite " << path;
}

inline std::string words(const std::vector<agentbridge::NodeAction>& actions) {
    std::string out;
    for (const agentbridge::NodeAction& a : actions) {
        if (!out.empty()) out += " ";
        out += a.kind == agentbridge::NodeAction::Kind::Custom ? a.name : std::string(agentbridge::action_word(a.kind));
    }
    return out;
}

inline const ViewNode* find(const std::vector<ViewNode>& nodes, std::string_view id) {
    for (const ViewNode& node : nodes) {
        if (const ViewNode* hit = agentbridge::find_node(node, id)) return hit;
    }
    return nullptr;
}

// Whether any node of the tree offers an action, or is focused.
inline bool any_action(const ViewNode& node) {
    if (!node.actions.empty()) return true;
    for (const ViewNode& child : node.children) {
        if (any_action(child)) return true;
    }
    return false;
}
inline bool any_focus(const ViewNode& node) {
    if (node.focused) return true;
    for (const ViewNode& child : node.children) {
        if (any_focus(child)) return true;
    }
    return false;
}

}  // namespace parlox::cli::tui::testing
