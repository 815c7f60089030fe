/*
 * Fixes the exact bytes of the JSON lines and the way prepare_tree shrinks a tree before it is
 * encoded. Nodes are built by hand, encoded and compared as whole strings, so key order counts as
 * well as content. The size tests go further: prepare_tree changes the tree in place and returns a
 * report, and the tests then look at both the report and what is left of the tree. encoded_size is
 * checked against real encodings, since the limits depend on it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentbridge/wire.hpp"
#include "big_tree.hpp"

namespace agentbridge {
namespace {

TEST(Wire, NodeGoldens) {
    struct Case {
        const char* name;
        ViewNode node;
        const char* json;
    };
    // The rows separate "not set" from "false": selected and checked are written even when false,
    // yet left out when never assigned, while focused appears in every golden. A mixed check state
    // becomes the string "mixed", the other one a plain JSON boolean.
    ViewNode mixed("c", NodeRole::Checkbox);
    mixed.checked = CheckState::Mixed;
    ViewNode checked("c", NodeRole::Checkbox);
    checked.checked = CheckState::False;
    ViewNode flags("n", NodeRole::Text);
    flags.relayed = true;
    flags.disabled = true;
    flags.focused = true;
    flags.selected = false;
    ViewNode numbers("p", NodeRole::ProgressBar);
    numbers.value_now = 0.5;
    numbers.value_min = 0;
    numbers.value_max = 100;
    numbers.pos_in_set = 2;
    numbers.set_size = 3;
    const Case cases[] = {
        {"new node", ViewNode("a", NodeRole::Button), R"({"id":"a","role":"button","focused":false})"},
        {"mixed", mixed, R"({"id":"c","role":"checkbox","focused":false,"checked":"mixed"})"},
        {"unchecked", checked, R"({"id":"c","role":"checkbox","focused":false,"checked":false})"},
        {"flags", flags, R"({"id":"n","role":"text","focused":true,"relayed":true,"selected":false,"disabled":true})"},
        {"numbers", numbers,
         R"({"id":"p","role":"progress_bar","focused":false,"value_now":0.5,"value_min":0,"value_max":100,"pos_in_set":2,"set_size":3})"},
        {"texts and actions",
         ViewNode("b", NodeRole::ListItem)
             .with_label("L")
             .with_value("V")
             .with_description("D")
             .with_action(action::Activate)
             .with_action(NodeAction::custom("test"))
             .with_child(ViewNode("k", NodeRole::Text)),
         R"({"id":"b","role":"list_item","label":"L","value":"V","description":"D","focused":false,"actions":["activate",{"custom":"test"}],"children":[{"id":"k","role":"text","focused":false}]})"},
        {"escapes and bad UTF-8", ViewNode("e", NodeRole::Text).with_value("a\"\\\n\x01\xff\xc3\xa9"),
         "{\"id\":\"e\",\"role\":\"text\",\"value\":\"a\\\"\\\\\\n\\u0001\xEF\xBF\xBD\xC3\xA9\",\"focused\":false}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_node(c.node), c.json) << c.name;
        EXPECT_EQ(encoded_size(c.node), std::string(c.json).size()) << c.name;
        // With exceptions turned off, parse reports bad JSON as a discarded value, so a broken row
        // fails by name and the loop goes on.
        EXPECT_FALSE(nlohmann::json::parse(encode_node(c.node), nullptr, false).is_discarded()) << c.name;
    }
}

// push_back stores a copy of the button, so the result is read from root.children[0] and not from
// the local. Losing actions sets neither flag in the report: those stand for cut levels and for
// trimming to size.
TEST(Wire, DisabledButtonLosesItsActions) {
    ViewNode root("app", NodeRole::App);
    ViewNode button("save", NodeRole::Button);
    button.disabled = true;
    button.actions.push_back(action::Activate);
    root.children.push_back(button);
    const PrepareReport report = prepare_tree(root);
    EXPECT_FALSE(report.depth_cut || report.trimmed);
    EXPECT_EQ(encode_node(root.children[0]), R"({"id":"save","role":"button","focused":false,"disabled":true})");
}

// Each message ends in a newline, which marks the end of the line. The root is passed as text that
// is already encoded and appears unquoted, and after_input is left out altogether when there is no
// value.
TEST(Wire, Messages) {
    EXPECT_EQ(hello_line("parlox"), "{\"type\":\"hello\",\"app_label\":\"parlox\",\"protocol_version\":1,\"stamps\":true}\n");
    EXPECT_EQ(snapshot_line(3, std::nullopt, "{}"), "{\"type\":\"snapshot\",\"protocol_version\":1,\"seq\":3,\"root\":{}}\n");
    EXPECT_EQ(snapshot_line(4, 17, "{}"),
              "{\"type\":\"snapshot\",\"protocol_version\":1,\"seq\":4,\"after_input\":17,\"root\":{}}\n");
    EXPECT_EQ(ack_line(5, Outcome::Delivered), "{\"type\":\"ack\",\"id\":5,\"status\":\"delivered\"}\n");
    EXPECT_EQ(ack_line(6, Outcome::Dropped), "{\"type\":\"ack\",\"id\":6,\"status\":\"dropped\"}\n");
    EXPECT_EQ(ack_line(7, Outcome::Ignored), "{\"type\":\"ack\",\"id\":7,\"status\":\"ignored\"}\n");
}

// Counts levels with the node itself included, so a leaf has depth 1.
std::size_t depth_of(const ViewNode& n) {
    std::size_t deepest = 0;
    for (const ViewNode& c : n.children) deepest = std::max(deepest, depth_of(c));
    return deepest + 1;
}

TEST(Wire, DeepTreeIsCutTo32Levels) {
    ViewNode chain("n39", NodeRole::Text);
    // Built from the leaf upwards: each turn moves the chain so far into a new parent. The leaf
    // n39 and the 39 panes n38 to n0 make 40 levels, with n0 as the root.
    for (int i = 38; i >= 0; --i) chain = ViewNode("n" + std::to_string(i), NodeRole::Pane).with_child(std::move(chain));
    ASSERT_EQ(depth_of(chain), 40u);
    EXPECT_TRUE(prepare_tree(chain).depth_cut);
    EXPECT_EQ(depth_of(chain), 32u);
    ViewNode flat("a", NodeRole::Pane);
    EXPECT_FALSE(prepare_tree(flat).depth_cut);
}

TEST(Wire, LongTextsAreCutLongestFirst) {
    ViewNode root("app", NodeRole::App);
    root.children.push_back(ViewNode("a", NodeRole::Text).with_value(std::string(2000, 'a')));
    root.children.push_back(ViewNode("b", NodeRole::Text).with_value(std::string(1000, 'b')));
    root.children.push_back(ViewNode("c", NodeRole::Text).with_value(std::string(300, 'c')));
    // Room for everything once the longest text is cut.
    const std::size_t limit = encoded_size(root) - 2000 + 400;
    // The limit is 1600 bytes under the full size. Cutting the first text from 2000 bytes to 256
    // plus a three-byte ellipsis saves 1741, which is enough alone, so the other two must stay
    // whole.
    const PrepareReport report = prepare_tree(root, kMaxDepth, limit);
    EXPECT_TRUE(report.trimmed);
    EXPECT_EQ(*root.children[0].value, std::string(256, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(root.children[1].value->size(), 1000u);
    EXPECT_EQ(root.children[2].value->size(), 300u);
    EXPECT_LE(encoded_size(root), limit);
}

// The cut counts characters, not bytes: 300 two-byte characters become 256, which is 512 bytes,
// plus the ellipsis. A limit one byte below the full size is enough to force it.
TEST(Wire, CutTextKeepsWholeCharacters) {
    std::string word;
    for (int i = 0; i < 300; ++i) word += "\xC3\xA9";
    ViewNode root("app", NodeRole::App);
    root.children.push_back(ViewNode("a", NodeRole::Text).with_value(word));
    EXPECT_TRUE(prepare_tree(root, kMaxDepth, encoded_size(root) - 1).trimmed);
    ASSERT_EQ(root.children.size(), 1u);
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += "\xC3\xA9";
    EXPECT_TRUE(*root.children[0].value == expected + "\xE2\x80\xA6");
}

TEST(Wire, ThreeMegabyteTreeFitsOneLine) {
    ViewNode root("app", NodeRole::App);
    root.children.push_back(testing::big_list());
    root.children.push_back(ViewNode("quit", NodeRole::Button).with_label("Quit"));
    // Guards the test itself: a smaller tree might fit without trimming and prove nothing.
    ASSERT_GT(encoded_size(root), 3'000'000u);
    EXPECT_TRUE(prepare_tree(root).trimmed);
    const std::string encoded = encode_node(root);
    EXPECT_LE(encoded.size(), kMaxRoot);
    EXPECT_EQ(encoded.size(), encoded_size(root));
    // The envelope around the root adds bytes of its own, so the finished line is held to kMaxLine
    // separately from the root's kMaxRoot.
    const std::string line = snapshot_line(1, 99, encoded);
    EXPECT_LT(line.size(), kMaxLine);
    const auto parsed = nlohmann::json::parse(line);
    // The deepest leaves go first, from the end: the rows stay and the late
    // rows lost their children, while the quit button at the top is kept.
    EXPECT_EQ(parsed["root"]["children"][1]["id"], "quit");
    // A node without children is encoded without the "children" key, so finding the key shows that
    // the first row still has at least one.
    EXPECT_TRUE(parsed["root"]["children"][0]["children"][0].contains("children"));
}

}  // namespace
}  // namespace agentbridge
