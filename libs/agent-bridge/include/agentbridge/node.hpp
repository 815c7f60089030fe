// The agent view's node record: what an agent reads of the interface and the
// actions it may ask for. Trees are built bottom-up by value and handed whole
// to the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentbridge {

enum class NodeRole : std::uint8_t {
    App,
    Pane,
    List,
    ListItem,
    Tree,
    TreeItem,
    Table,
    Row,
    Cell,
    TextInput,
    Button,
    Checkbox,
    Select,
    Option,
    Tabs,
    Tab,
    Link,
    Text,
    Log,
    Terminal,
    Image,
    Chart,
    ProgressBar,
    Status,
    Scrollbar,
    Dialog,
    Menu,
    MenuItem,
    Other,
};
// "app", "list_item", ...: the role as the wire writes it.
std::string_view role_word(NodeRole role);

enum class CheckState : std::uint8_t { False, True, Mixed };

struct NodeAction {
    enum class Kind : std::uint8_t { Activate, Focus, Select, Toggle, Scroll, SetValue, Dismiss, Custom };
    Kind kind = Kind::Activate;
    std::string name;  // custom actions only

    static NodeAction custom(std::string name) { return NodeAction{Kind::Custom, std::move(name)}; }
    friend bool operator==(const NodeAction&, const NodeAction&) = default;
};
namespace action {
inline const NodeAction Activate{NodeAction::Kind::Activate, {}};
inline const NodeAction Focus{NodeAction::Kind::Focus, {}};
inline const NodeAction Select{NodeAction::Kind::Select, {}};
inline const NodeAction Toggle{NodeAction::Kind::Toggle, {}};
inline const NodeAction Scroll{NodeAction::Kind::Scroll, {}};
inline const NodeAction SetValue{NodeAction::Kind::SetValue, {}};
inline const NodeAction Dismiss{NodeAction::Kind::Dismiss, {}};
}  // namespace action
// "activate", "set_value", ...; empty for a custom action.
std::string_view action_word(NodeAction::Kind kind);
// The standard action of that word; none for any other text.
std::optional<NodeAction> standard_action(std::string_view word);

struct ViewNode {
    std::string id;
    NodeRole role = NodeRole::Other;
    std::optional<std::string> label;
    std::optional<std::string> value;
    std::optional<std::string> description;
    bool focused = false;
    bool relayed = false;
    std::optional<bool> selected;
    std::optional<CheckState> checked;
    std::optional<bool> expanded;
    bool disabled = false;
    std::optional<double> value_now;
    std::optional<double> value_min;
    std::optional<double> value_max;
    std::optional<std::uint32_t> pos_in_set;
    std::optional<std::uint32_t> set_size;
    std::optional<std::uint32_t> row;
    std::optional<std::uint32_t> column;
    std::optional<std::uint32_t> row_count;
    std::optional<std::uint32_t> column_count;
    std::vector<NodeAction> actions;
    std::vector<ViewNode> children;

    ViewNode() = default;
    ViewNode(std::string id, NodeRole role) : id(std::move(id)), role(role) {}

    ViewNode with_label(std::string text) && {
        label = std::move(text);
        return std::move(*this);
    }
    ViewNode with_value(std::string text) && {
        value = std::move(text);
        return std::move(*this);
    }
    ViewNode with_description(std::string text) && {
        description = std::move(text);
        return std::move(*this);
    }
    ViewNode with_child(ViewNode child) && {
        children.push_back(std::move(child));
        return std::move(*this);
    }
    ViewNode with_action(NodeAction a) && {
        actions.push_back(std::move(a));
        return std::move(*this);
    }
    ViewNode with_actions(std::vector<NodeAction> list) && {
        for (NodeAction& a : list) actions.push_back(std::move(a));
        return std::move(*this);
    }

    friend bool operator==(const ViewNode&, const ViewNode&) = default;
};

// The first node with that id, depth first (a parent before its children).
const ViewNode* find_node(const ViewNode& node, std::string_view id);
ViewNode* find_node(ViewNode& node, std::string_view id);

// The id fragment of a label or key: ASCII letters and digits make words,
// lower-cased and joined by "-"; everything else separates them.
std::string id_slug(std::string_view text);

}  // namespace agentbridge
