/*
 * Encodes view trees and the bridge's messages as JSON lines, and cuts a tree down until it fits a
 * byte limit. The same writing functions serve both for producing text and for measuring it, so a
 * measured size equals the length of the real encoding. Preparing a tree goes in a fixed order:
 * actions of disabled nodes are dropped, levels too deep are cut, and only then is the size taken
 * and trimming started if it is over the limit. These steps change the caller's tree in place.
 */
#include "agentbridge/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "utf8.hpp"

namespace agentbridge {
namespace {

// Writes into a string, or only counts the bytes it would write.
struct Out {
    // Null means count only; size grows in both modes.
    std::string* text = nullptr;
    std::size_t size = 0;
    void put(char c) {
        ++size;
        if (text) *text += c;
    }
    void put(std::string_view s) {
        size += s.size();
        if (text) *text += s;
    }
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Plain ASCII is collected into runs and written in one piece, while each special byte first
// flushes the run before it. For a"b the run "a" goes out, then the escaped quote, then "b" as the
// tail.
void put_string(Out& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    std::size_t run = 0;  // start of the plain bytes not yet written
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        out.put(s.substr(run, i - run));
        if (c >= 0x80) {
            const std::size_t n = detail::sequence_length(s, i);
            if (n == 0) {
                // A byte that starts no valid sequence becomes U+FFFD, one per bad byte, so the
                // output stays valid UTF-8 whatever the input holds.
                out.put(kReplacement);
                ++i;
            } else {
                out.put(s.substr(i, n));
                i += n;
            }
        } else {
            switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            case '\b': out.put("\\b"); break;
            case '\f': out.put("\\f"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.put(std::string_view(esc, 6));
            }
            }
            ++i;
        }
        run = i;
    }
    out.put(s.substr(run));
    out.put('"');
}

void put_unsigned(Out& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code is not looked at.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void put_double(Out& out, double v) {
    // JSON has no infinity or NaN, so null stands in for them.
    if (!std::isfinite(v)) {
        out.put("null");
        return;
    }
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double;
    // 32 bytes hold the longest such text.
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Starts with a comma, so it may only follow an earlier member of the object. The key is not
// escaped and must be plain text.
void put_key(Out& out, std::string_view key) {
    out.put(',');
    out.put('"');
    out.put(key);
    out.put("\":");
}

// A custom action is an object and a standard one a bare string, so a custom action named "focus"
// cannot be mistaken for the standard one.
void put_action(Out& out, const NodeAction& a) {
    if (a.kind == NodeAction::Kind::Custom) {
        out.put("{\"custom\":");
        put_string(out, a.name);
        out.put('}');
    } else {
        out.put('"');
        out.put(action_word(a.kind));
        out.put('"');
    }
}

// id and role are written for every node, which is what lets each later member begin with a comma.
// Absent optionals are left out, and relayed and disabled appear only when true, while focused is
// written either way.
void put_node(Out& out, const ViewNode& n) {
    out.put("{\"id\":");
    put_string(out, n.id);
    out.put(",\"role\":\"");
    out.put(role_word(n.role));
    out.put('"');
    const auto text = [&](std::string_view key, const std::optional<std::string>& v) {
        if (!v) return;
        put_key(out, key);
        put_string(out, *v);
    };
    const auto flag = [&](std::string_view key, const std::optional<bool>& v) {
        if (!v) return;
        put_key(out, key);
        out.put(*v ? "true" : "false");
    };
    const auto number = [&](std::string_view key, const std::optional<double>& v) {
        if (!v) return;
        put_key(out, key);
        put_double(out, *v);
    };
    const auto count = [&](std::string_view key, const std::optional<std::uint32_t>& v) {
        if (!v) return;
        put_key(out, key);
        put_unsigned(out, *v);
    };
    text("label", n.label);
    text("value", n.value);
    text("description", n.description);
    out.put(n.focused ? ",\"focused\":true" : ",\"focused\":false");
    if (n.relayed) out.put(",\"relayed\":true");
    flag("selected", n.selected);
    if (n.checked) {
        put_key(out, "checked");
        // Three states share one member: the string "mixed", or a bare true or false.
        out.put(*n.checked == CheckState::Mixed ? "\"mixed\"" : *n.checked == CheckState::True ? "true" : "false");
    }
    flag("expanded", n.expanded);
    if (n.disabled) out.put(",\"disabled\":true");
    number("value_now", n.value_now);
    number("value_min", n.value_min);
    number("value_max", n.value_max);
    count("pos_in_set", n.pos_in_set);
    count("set_size", n.set_size);
    count("row", n.row);
    count("column", n.column);
    count("row_count", n.row_count);
    count("column_count", n.column_count);
    if (!n.actions.empty()) {
        put_key(out, "actions");
        out.put('[');
        for (std::size_t i = 0; i < n.actions.size(); ++i) {
            if (i) out.put(',');
            put_action(out, n.actions[i]);
        }
        out.put(']');
    }
    if (!n.children.empty()) {
        put_key(out, "children");
        out.put('[');
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            if (i) out.put(',');
            put_node(out, n.children[i]);
        }
        out.put(']');
    }
    out.put('}');
}

std::size_t string_size(std::string_view s) {
    Out out;
    put_string(out, s);
    return out.size;
}

void strip_disabled(ViewNode& n) {
    if (n.disabled) n.actions.clear();
    for (ViewNode& c : n.children) strip_disabled(c);
}

// The root is level 1, so max_depth counts levels including it: with 2, the root keeps its
// children and they lose theirs. Returns whether anything was removed.
bool cut_depth(ViewNode& n, std::size_t level, std::size_t max_depth) {
    if (n.children.empty()) return false;
    if (level >= max_depth) {
        n.children.clear();
        return true;
    }
    bool cut = false;
    // The call stands left of the || so that it runs for each child; the other way round, the
    // first cut would end the work for its siblings.
    for (ViewNode& c : n.children) cut = cut_depth(c, level + 1, max_depth) || cut;
    return cut;
}

struct Parent {
    std::size_t depth;
    // Position in a parent-first walk; among parents of equal depth, a larger value lies further
    // right.
    std::size_t order;
    ViewNode* node;
};

void gather(ViewNode& n, std::size_t depth, std::vector<std::optional<std::string>*>& texts,
            std::vector<Parent>& parents) {
    for (std::optional<std::string>* t : {&n.label, &n.value, &n.description}) {
        // A character takes at least one byte, so the cheap byte check rules out short texts
        // before the characters are counted.
        if (*t && (*t)->size() > kTrimmedChars && detail::char_count(**t) > kTrimmedChars) texts.push_back(t);
    }
    if (!n.children.empty()) parents.push_back(Parent{depth, parents.size(), &n});
    for (ViewNode& c : n.children) gather(c, depth + 1, texts, parents);
}

}  // namespace

std::string encode_node(const ViewNode& node) {
    std::string text;
    text.reserve(4096);
    Out out{&text};
    put_node(out, node);
    return text;
}

std::size_t encoded_size(const ViewNode& node) {
    Out out;
    put_node(out, node);
    return out.size;
}

namespace {

// Cuts texts, then nodes, until the tree's encoding of `size` bytes fits.
void trim_to_fit(ViewNode& root, std::size_t size, std::size_t max_bytes);

}  // namespace

// Measures without building any text, unlike fit_and_encode, which encodes at once because it has
// to return the text.
PrepareReport prepare_tree(ViewNode& root, std::size_t max_depth, std::size_t max_bytes) {
    PrepareReport report;
    strip_disabled(root);
    report.depth_cut = cut_depth(root, 1, max_depth);
    const std::size_t size = encoded_size(root);
    if (size <= max_bytes) return report;
    report.trimmed = true;
    trim_to_fit(root, size, max_bytes);
    return report;
}

std::string fit_and_encode(ViewNode& root, PrepareReport& report) {
    report = {};
    strip_disabled(root);
    report.depth_cut = cut_depth(root, 1, kMaxDepth);
    std::string encoded = encode_node(root);
    if (encoded.size() <= kMaxRoot) return encoded;
    report.trimmed = true;
    trim_to_fit(root, encoded.size(), kMaxRoot);
    // Trimming changed the tree, so the first encoding is out of date.
    return encode_node(root);
}

namespace {

void trim_to_fit(ViewNode& root, std::size_t size, std::size_t max_bytes) {

    std::vector<std::optional<std::string>*> texts;
    std::vector<Parent> parents;
    // Both lists point into the tree. Texts are cut before any node is removed, so no text pointer
    // is used after its node is gone.
    gather(root, 1, texts, parents);
    // Longest first, so that few texts need cutting; those of equal length keep their tree order.
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto* a, const auto* b) { return (*a)->size() > (*b)->size(); });
    for (std::optional<std::string>* t : texts) {
        if (size <= max_bytes) break;
        const std::size_t before = string_size(**t);
        (*t)->resize(detail::prefix_bytes(**t, kTrimmedChars));
        **t += "\xE2\x80\xA6";
        // Keeps the size right without encoding the tree again. A text one ASCII character too
        // long loses one byte and gains the three of the ellipsis; the unsigned difference then
        // wraps and size correctly grows by 2.
        size -= before - string_size(**t);
    }

    // The deepest parents first, the last of a level before the earlier:
    // what goes are the leaves at the bottom right of the tree.
    std::sort(parents.begin(), parents.end(), [](const Parent& a, const Parent& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.order > b.order;
    });
    constexpr std::size_t kChildrenMember = std::string_view(",\"children\":[]").size();
    for (const Parent& p : parents) {
        std::vector<ViewNode>& children = p.node->children;
        while (size > max_bytes && !children.empty()) {
            // Besides the child itself, its comma goes too, or with the last child the whole empty
            // member, 14 bytes, since put_node writes no "children" for a childless node.
            size -= encoded_size(children.back()) + (children.size() > 1 ? 1 : kChildrenMember);
            children.pop_back();
        }
        if (size <= max_bytes) break;
    }
}

}  // namespace

std::string hello_line(std::string_view app_label) {
    std::string text;
    Out out{&text};
    out.put("{\"type\":\"hello\",\"app_label\":");
    put_string(out, app_label);
    out.put(",\"protocol_version\":");
    put_unsigned(out, kProtocolVersion);
    out.put(",\"stamps\":true}\n");
    return text;
}

// root must already be encoded JSON, as it is inserted unchanged. after_input is left out entirely
// when there is none, not written as null.
std::string snapshot_line(std::uint64_t seq, std::optional<std::uint64_t> after_input, std::string_view root) {
    std::string text;
    text.reserve(root.size() + 96);
    Out out{&text};
    out.put("{\"type\":\"snapshot\",\"protocol_version\":");
    put_unsigned(out, kProtocolVersion);
    out.put(",\"seq\":");
    put_unsigned(out, seq);
    if (after_input) {
        out.put(",\"after_input\":");
        put_unsigned(out, *after_input);
    }
    out.put(",\"root\":");
    out.put(root);
    out.put("}\n");
    return text;
}

std::string ack_line(std::uint64_t id, Outcome outcome) {
    std::string text;
    Out out{&text};
    out.put("{\"type\":\"ack\",\"id\":");
    put_unsigned(out, id);
    out.put(",\"status\":\"");
    // Needs no escaping, as outcome_word returns only fixed plain words.
    out.put(outcome_word(outcome));
    out.put("\"}\n");
    return text;
}

}  // namespace agentbridge
