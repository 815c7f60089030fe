/*
 * Works out the smallest config.toml that still says what a new configuration means, and lays it
 * over the user's own file. build_changed_document compares the new table with the old
 * configuration, the section defaults and the user's entries, prunes the serialised document to
 * the resulting selection and computes the table its text must read back as. For an edit in place,
 * collect_ignored_keys first turns the user's text into a tree of ignored keys. apply_document
 * then uses that tree to decide what survives when the pruned document is overlaid.
 */
#include "config/changed_document.hpp"

#include <algorithm>
#include <utility>

#include <tomldoc/edit.hpp>
#include <tomldoc/parse.hpp>

#include "config/serialize.hpp"

namespace parlox::config {
namespace {

// Read in two ways: as plain TOML it shows which keys are spelt here, and as a configuration it
// supplies the defaults. The three empty keys must stay directly under [[llm_commands]], since
// TOML assigns keys to the header above them. [[agents]] has no keys, so none of its keys are
// forced into the output.
constexpr std::string_view skeleton_text =
    "[general]\n"
    "[audio]\n"
    "[input]\n"
    "[deepgram]\n"
    "[groq]\n"
    "[openai]\n"
    "[local-whisper]\n"
    "[local-vosk]\n"
    "[local-parakeet]\n"
    "[asr-sidecar]\n"
    "[openai-compatible-realtime]\n"
    "[llm]\n"
    "[tts]\n"
    "[hotkeys]\n"
    "[hooks]\n"
    "[overlay]\n"
    "[agent_overlay]\n"
    "[recording]\n"
    "[[llm_commands]]\n"
    "name = \"\"\n"
    "hotkey = \"\"\n"
    "instruction = \"\"\n"
    "[[agents]]\n";

// Names a file may spell a key under, at the top level and in [hotkeys].
struct Alias {
    std::string_view where;  // "" for the top level
    std::string_view canonical;
    std::string_view alias;
};
// Order matters where a file has several aliases of one section: the first found wins, so "asr"
// goes before "vibevoice".
constexpr Alias aliases[] = {
    {"", "local-whisper", "local"},
    {"", "asr-sidecar", "asr"},
    {"", "asr-sidecar", "vibevoice"},
    {"hotkeys", "speak", "read"},
};

// An inline table holding nothing but (such) inline tables.
bool hollow_inline(const tomldoc::Item& item) {
    // An empty inline table passes because the loop has nothing to refuse: { a = {} } is hollow, {
    // a = 1 } is not.
    if (item.kind() != tomldoc::ItemKind::InlineTable) return false;
    for (const tomldoc::Entry& e : *item.as_table())
        if (!hollow_inline(e.item)) return false;
    return true;
}

// A table holding nothing but (such) tables and hollow inline tables.
bool hollow_table(const tomldoc::Item& item) {
    if (item.kind() != tomldoc::ItemKind::Table) return false;
    for (const tomldoc::Entry& e : *item.as_table())
        if (!hollow_table(e.item) && !hollow_inline(e.item)) return false;
    return true;
}

// The same test on parsed values, where header tables and inline tables are no longer told apart.
// Any array, even an empty one, makes the table not hollow.
bool hollow(const tomldoc::Table& table) {
    for (const auto& [key, value] : table) {
        const tomldoc::Table* sub = value.as_table();
        if (!sub || !hollow(*sub)) return false;
    }
    return true;
}

// Every key-value of the file's table is a leaf of the node, and every
// sub-table is covered by the child of its name or holds only empty tables.
bool covers(const IgnoredKeyTree& node, const tomldoc::Table& table) {
    // With leaf "a" in the node, a table of a = 1 and an empty sub-table is covered; adding b = 2
    // breaks it. An array with ignored keys inside its elements is no leaf of the node, so it also
    // prevents coverage.
    for (const auto& [key, value] : table) {
        if (const tomldoc::Table* sub = value.as_table()) {
            auto child = node.key_children.find(key);
            if (child != node.key_children.end() ? !covers(*child->second.node, *sub) : !hollow(*sub)) return false;
        } else if (!node.leaves.count(key)) {
            return false;
        }
    }
    return true;
}

// Walks the tree and the file's table side by side, extending the path as it goes. Tree keys that
// the table lacks are passed over and keep whole = false.
void mark_whole(IgnoredKeyTree& node, const tomldoc::Table& table, const RoundTripPassed& trip, const KeyPath& path) {
    for (auto& [key, child] : node.key_children) {
        auto it = table.find(key);
        if (it == table.end()) continue;
        KeyPath here = path;
        here.emplace_back(key);
        if (const tomldoc::Table* sub = it->second.as_table()) {
            // Both tests are needed. The mere presence of an optional section can change the
            // configuration even when all its keys are ignored, so key_is_ignored checks the table
            // itself as well.
            child.whole = covers(*child.node, *sub) && key_is_ignored(trip.raw, trip.written, here);
            // Descends even when this table is not whole, because a table nested in it may still
            // be.
            mark_whole(*child.node, *sub, trip, here);
        } else if (const tomldoc::Array* array = it->second.as_array()) {
            for (auto& [index, element] : child.node->index_children) {
                if (index >= array->size() || !(*array)[index].is_table()) continue;
                KeyPath at = here;
                at.emplace_back(std::uint64_t{index});
                mark_whole(*element, *(*array)[index].as_table(), trip, at);
            }
        }
    }
}

// An empty array gives false and is therefore merged as a plain value, not element by element.
bool is_array_of_tables(const tomldoc::Value& value) {
    const tomldoc::Array* array = value.as_array();
    if (!array || array->empty()) return false;
    return std::all_of(array->begin(), array->end(), [](const tomldoc::Value& v) { return v.is_table(); });
}

// Takes a null table, so lookups can be chained through sections that do not exist.
const tomldoc::Value* find_in(const tomldoc::Table* table, const std::string& key) {
    if (!table) return nullptr;
    auto it = table->find(key);
    return it == table->end() ? nullptr : &it->second;
}

const tomldoc::Table* table_in(const tomldoc::Value* value) { return value ? value->as_table() : nullptr; }

// The keys a section spells even at their defaults: a sidecar section
// without its url does not validate, whatever the url's default.
std::vector<std::string> spelt_section_keys(std::string_view section) {
    if (section == "asr-sidecar") return {"url"};
    return {};
}

// The first element's keys of an array of tables, or nothing.
std::vector<std::string> first_element_keys(const tomldoc::Value* value) {
    std::vector<std::string> out;
    const tomldoc::Array* array = value ? value->as_array() : nullptr;
    if (!array || array->empty() || !(*array)[0].is_table()) return out;
    for (const auto& [key, v] : *(*array)[0].as_table()) out.push_back(key);
    return out;
}

// The renames of alias entries: lookups of the canonical name find the
// ignored keys that the tree holds under the alias.
class RenamedRule : public tomldoc::KeepRule {
public:
    // Keeps a reference, so the base tree must outlive the rule. Names are translated at the root
    // only: child() hands out the base tree's own nodes, which know nothing of renames.
    explicit RenamedRule(const IgnoredKeyTree& base) : base_(base) {}
    void renamed(std::string canonical, std::string alias) { names_[std::move(canonical)] = std::move(alias); }

    bool keeps(const tomldoc::Entry& entry) const override { return base_.keeps(entry); }
    const tomldoc::KeepRule* child(std::string_view key) const override {
        auto it = names_.find(std::string(key));
        return base_.child(it == names_.end() ? key : std::string_view(it->second));
    }
    const tomldoc::KeepRule* element(std::size_t index) const override { return base_.element(index); }

private:
    const IgnoredKeyTree& base_;
    std::map<std::string, std::string> names_;
};

}  // namespace

std::string_view config_section_skeleton() { return skeleton_text; }

// ---- the ignored-key tree -----------------------------------------------------

void IgnoredKeyTree::insert(const KeyPath& path) {
    // The path "agents", 0, "x" makes a key child "agents", an index child 0 below it and the leaf
    // "x" in that. Nodes that exist already are reused, so paths with a common start share them.
    IgnoredKeyTree* node = this;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool last = i + 1 == path.size();
        if (const auto* key = std::get_if<std::string>(&path[i])) {
            if (last) {
                node->leaves.insert(*key);
                return;
            }
            auto& child = node->key_children[*key];
            if (!child.node) child.node = std::make_unique<IgnoredKeyTree>();
            node = child.node.get();
        } else {
            if (last) return;
            auto& element = node->index_children[static_cast<std::size_t>(std::get<std::uint64_t>(path[i]))];
            if (!element) element = std::make_unique<IgnoredKeyTree>();
            node = element.get();
        }
    }
}

// Anything but a table is judged by its key alone, not its value. For a table, `whole` must be set
// and each entry is then checked again, nested tables by recursion. An empty table is refused at
// once, since the loop would otherwise accept it without checking anything.
bool IgnoredKeyTree::keeps(const tomldoc::Entry& entry) const {
    const tomldoc::Item& item = entry.item;
    if (item.kind() != tomldoc::ItemKind::Table && item.kind() != tomldoc::ItemKind::InlineTable)
        return leaves.count(entry.key.name) > 0;
    auto it = key_children.find(entry.key.name);
    if (it == key_children.end() || !it->second.whole) return false;
    const tomldoc::ItemTable& table = *item.as_table();
    if (table.empty()) return false;
    const bool is_inline = item.kind() == tomldoc::ItemKind::InlineTable;
    for (const tomldoc::Entry& e : table) {
        if (hollow_inline(e.item) || (!is_inline && hollow_table(e.item))) continue;
        if (!it->second.node->keeps(e)) return false;
    }
    return true;
}

// The pointer belongs to the tree and stays valid only while the tree keeps that node. Null means
// that the tree records nothing below the key.
const tomldoc::KeepRule* IgnoredKeyTree::child(std::string_view key) const {
    auto it = key_children.find(std::string(key));
    return it == key_children.end() ? nullptr : it->second.node.get();
}

const tomldoc::KeepRule* IgnoredKeyTree::element(std::size_t index) const {
    auto it = index_children.find(index);
    return it == index_children.end() ? nullptr : it->second.get();
}

std::expected<IgnoredKeyTree, RoundTripVerdict> collect_ignored_keys(std::string_view text) {
    RoundTripVerdict verdict = config_round_trip_check(text);
    auto* trip = std::get_if<RoundTripPassed>(&verdict);
    // `trip` points into `verdict`, so the verdict is moved out only on the failure path, where
    // `trip` is null.
    if (!trip) return std::unexpected(std::move(verdict));
    IgnoredKeyTree tree;
    for (const KeyPath& path : trip->ignored) tree.insert(path);
    // Has to follow all the insertions: covers() reads the finished set of leaves, and a leaf
    // still missing would make a table look as if it held a used key.
    mark_whole(tree, trip->raw, *trip, {});
    return tree;
}

// ---- the selection ------------------------------------------------------------

tomldoc::Table merge_into_document(const tomldoc::Table& new_table, const MergeContext& context,
                                   std::string_view parent_path, const tomldoc::Table& skeleton_keys,
                                   const std::vector<std::string>& keep) {
    // Goes through the new table key by key: tables recurse, arrays of tables are merged per
    // element, and everything else is compared as one value. Suppose the default is 5 and the file
    // spells 7. Left at 7 the key is selected, changed to 9 it is selected, and changed to 5 it is
    // left out, because its absence already gives 5.
    tomldoc::Table selection;
    for (const auto& [key, n] : new_table) {
        const tomldoc::Value* previous = find_in(context.previous, key);
        const tomldoc::Value* defaults = find_in(context.defaults, key);
        const tomldoc::Entry* existing = context.existing ? context.existing->find(key) : nullptr;
        // The canonical spelling wins over an alias. Without this lookup a [local] section would
        // seem absent from the file, and its unchanged keys would drop out of the selection.
        if (context.existing && !existing) {
            for (const Alias& a : aliases)
                if (!existing && a.where == parent_path && a.canonical == key) existing = context.existing->find(a.alias);
        }
        const std::string path = parent_path.empty() ? key : std::string(parent_path) + "." + key;

        if (const tomldoc::Table* sub = n.as_table()) {
            const tomldoc::ItemTable* existing_sub = existing ? existing->item.as_table() : nullptr;
            // Forced keys apply to top-level sections only; deeper tables get an empty list.
            tomldoc::Table result = merge_into_document(
                *sub, MergeContext{existing_sub, table_in(previous), table_in(defaults)}, path, skeleton_keys,
                parent_path.empty() ? spelt_section_keys(key) : std::vector<std::string>{});
            // A section the file already has is selected even when nothing in it is, so its header
            // stays. One the file lacks appears only when it has something to say.
            if (existing || !result.empty()) selection.emplace(key, std::move(result));
            continue;
        }

        if (is_array_of_tables(n)) {
            // An unchanged array that the file does spell goes on, so that each element's keys are
            // still filtered one by one.
            if (previous && *previous == n && !existing) continue;
            const tomldoc::Array& elements = *n.as_array();
            const tomldoc::Table* element_defaults = nullptr;
            if (const tomldoc::Array* d = defaults ? defaults->as_array() : nullptr; d && !d->empty())
                element_defaults = (*d)[0].as_table();
            // For [[llm_commands]] this gives name, hotkey and instruction, which are then written
            // even when empty.
            const std::vector<std::string> element_keep = first_element_keys(find_in(&skeleton_keys, key));

            std::vector<tomldoc::MatchCandidate> wanted, before;
            for (const tomldoc::Value& v : elements) wanted.push_back(tomldoc::match_candidate(v));
            const tomldoc::Array* previous_elements = previous ? previous->as_array() : nullptr;
            if (previous_elements)
                for (const tomldoc::Value& v : *previous_elements) before.push_back(tomldoc::match_candidate(v));
            // Pairs new elements with old ones by content, not position. After the first of two
            // entries is deleted, new element 0 can be compared with old element 1 and not with
            // the deleted one.
            const auto match = tomldoc::match_elements(wanted, before);

            const tomldoc::ItemArray* existing_elements =
                existing && existing->item.is_array_like() ? existing->item.as_array() : nullptr;
            tomldoc::Array result;
            for (std::size_t i = 0; i < elements.size(); ++i) {
                // An element without a match keeps null for previous and existing, so only the
                // defaults can leave out any of its keys.
                MergeContext element{nullptr, nullptr, element_defaults};
                if (match[i]) {
                    const std::size_t m = *match[i];
                    element.previous = (*previous_elements)[m].as_table();
                    // Position m in the old configuration is taken as position m in the user's
                    // array. The bound covers a file whose array is shorter or absent.
                    if (existing_elements && m < existing_elements->size())
                        element.existing = (*existing_elements)[m].as_table();
                }
                // Added even when the merge comes back empty, so that result[i] stands for
                // elements[i].
                result.emplace_back(
                    merge_into_document(*elements[i].as_table(), element, path, skeleton_keys, element_keep));
            }
            selection.emplace(key, std::move(result));
            continue;
        }

        // Comes before the comparison with the defaults: a key that the file spells at its default
        // value, unchanged, stays in the file.
        if (previous && *previous == n) {
            if (existing) selection.emplace(key, n);
            continue;
        }
        if (defaults && *defaults == n && std::find(keep.begin(), keep.end(), key) == keep.end()) continue;
        selection.emplace(key, n);
    }
    return selection;
}

// Values other than tables are all expected, selected or not, since omitted ones are filled in on
// reading. A table is followed into the selection when chosen, taken whole when only the previous
// configuration has it, and dropped when neither does.
tomldoc::Table expected_table(const tomldoc::Table& new_table, const tomldoc::Table* previous,
                              const tomldoc::Table* selection) {
    tomldoc::Table out;
    for (const auto& [key, n] : new_table) {
        const tomldoc::Table* sub = n.as_table();
        if (!sub) {
            out.emplace(key, n);
            continue;
        }
        const tomldoc::Value* chosen = find_in(selection, key);
        if (chosen && chosen->is_table()) {
            out.emplace(key, expected_table(*sub, table_in(find_in(previous, key)), chosen->as_table()));
        } else if (chosen || find_in(previous, key)) {
            out.emplace(key, n);
        }
    }
    return out;
}

// new_document and new_table must describe the same configuration, because the selection computed
// from the table is used to prune the document. The pruning works on a copy, so the caller's
// document is unchanged. A null existing_root means no key counts as already spelt.
Result<ChangedDocument> build_changed_document(const tomldoc::Document& new_document,
                                               const tomldoc::Table& new_table, const tomldoc::Table& previous,
                                               const tomldoc::ItemTable* existing_root) {
    // None of these three failures depends on the user's file, as only the constant skeleton goes
    // in.
    auto skeleton_keys = tomldoc::parse_table(skeleton_text);
    if (!skeleton_keys) return fail("the section defaults parse");
    auto skeleton = parse_config_text(skeleton_text);
    if (!skeleton) return fail("the section defaults deserialize");
    auto defaults = config_to_toml(*skeleton);
    if (!defaults) return fail("the section defaults deserialize");

    const tomldoc::Table selection =
        merge_into_document(new_table, MergeContext{existing_root, &previous, &*defaults}, "", *skeleton_keys, {});
    ChangedDocument out{new_document, expected_table(new_table, &previous, &selection)};
    tomldoc::prune(out.document, selection);
    return out;
}

std::string render_document(const tomldoc::Document& document) {
    std::string text = document.render();
    // For a text of nothing but line ends the search gives npos, and the erase then clears it all.
    text.erase(0, text.find_first_not_of('\n'));
    return text;
}

std::string apply_document(const tomldoc::Document& existing, const IgnoredKeyTree& ignored,
                           const tomldoc::Document& source) {
    tomldoc::Document copy = existing;
    RenamedRule rule(ignored);
    for (const Alias& a : aliases) {
        tomldoc::TablePath at;
        // Fetched anew for each alias, since a rename in an earlier turn has changed the copy.
        const tomldoc::ItemTable* dest = &copy.root();
        const tomldoc::ItemTable* src = &source.root();
        if (!a.where.empty()) {
            const tomldoc::Item* d = dest->get(a.where);
            const tomldoc::Item* s = src->get(a.where);
            dest = d ? d->as_table() : nullptr;
            src = s ? s->as_table() : nullptr;
            at.emplace_back(std::string(a.where));
        }
        // Renames only when the user's table has the alias but not the canonical name and the
        // source has the canonical one. Once "asr" has become "asr-sidecar", a "vibevoice" section
        // beside it is left alone, which avoids a duplicate key.
        if (!dest || !src || !dest->find(a.alias) || dest->find(a.canonical) || !src->find(a.canonical)) continue;
        if (!tomldoc::rename_entry(copy, at, a.alias, a.canonical)) continue;
        if (a.where.empty()) rule.renamed(std::string(a.canonical), std::string(a.alias));
    }
    // The renames must be done by now, as the overlay would otherwise find no counterpart in the
    // user's file for the source's canonical entry.
    tomldoc::overlay(copy, source, &rule);
    return copy.render();
}

}  // namespace parlox::config
