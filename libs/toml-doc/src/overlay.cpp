/*
 * Edits a document to match other data while leaving the text of unaffected lines alone. prune
 * removes keys that a selection lacks, and overlay makes a document hold the source's values,
 * except for keys that a KeepRule protects. Both walk the tables recursively, carrying a Place
 * that tells the Editor where lines and headers belong. Arrays of tables are first paired element
 * by element through match_elements, so that an element which moved keeps its own text.
 */
#include "tomldoc/overlay.hpp"

#include <algorithm>
#include <optional>

#include "editor.hpp"

namespace tomldoc {

using detail::Editor;
using detail::Place;
using detail::SourcePlace;

namespace {

// Returns copies of the names, because the callers remove entries while going through the list and
// references into the table would not survive that.
std::vector<std::string> names_of(const ItemTable& t) {
    std::vector<std::string> out;
    out.reserve(t.size());
    for (const Entry& e : t) out.push_back(e.key.name);
    return out;
}

// Entries missing from `selection` go first, so the at() lookup below finds each key that is left.
// A selection value of a different shape than the entry keeps the entry whole.
void prune_table(Editor& ed, Place& place, const Table& selection) {
    for (const std::string& name : names_of(*place.table))
        if (!selection.count(name)) ed.remove(place, name, false);
    for (auto& e : Editor::entries(*place.table)) {
        const Value& wanted = selection.at(e->key.name);
        Item& item = e->item;
        if (item.kind() == ItemKind::Table && wanted.is_table()) {
            Place sub = *Editor::child_place(place, *e);
            prune_table(ed, sub, *wanted.as_table());
            ItemTable& t = *sub.table;
            // When the selection leaves just sub-tables with headers of their own, the table's
            // header line is dropped: [a] above a remaining [a.b] says nothing more. Its leading
            // comment lines go with it, as they are stored in the header. An empty table keeps its
            // header.
            if (t.style() == TableStyle::Header && !sub.element && !t.empty() && Editor::body_lines(t).empty()) {
                Editor::header_of(t).reset();
                Editor::set_style(t, TableStyle::Implicit);
            }
            ed.keep_visible(place, e->key.name);
        } else if (item.kind() == ItemKind::InlineTable && wanted.is_table()) {
            Place sub = *Editor::child_place(place, *e);
            // Filters the inline table's own keys only; values nested deeper stay whole.
            for (const std::string& name : names_of(*sub.table))
                if (!wanted.as_table()->count(name)) ed.remove(sub, name, false);
        } else if (item.kind() == ItemKind::ArrayOfTables && wanted.is_array()) {
            const Array& elements = *wanted.as_array();
            // Elements pair up by index, and document elements beyond the end of the selection's
            // array are left untouched.
            const std::size_t n = std::min(elements.size(), Editor::items_of(item).size());
            for (std::size_t i = 0; i < n; ++i) {
                if (!elements[i].is_table()) continue;
                Place el = *Editor::element_place(place, *e, i);
                prune_table(ed, el, *elements[i].as_table());
            }
        }
    }
}

class Layer {
public:
    explicit Layer(Editor& ed) : ed_(ed) {}

    // Makes `dest` hold what `source` holds, in two passes: keys unknown to the source are
    // removed, then the source's keys are handled in source order. That order matters because a
    // new section is placed after the nearest earlier sibling already present. A null `rule`
    // protects nothing at this level or below.
    void lay(Place& dest, const ItemTable& source, SourcePlace sp, const KeepRule* rule) {
        for (const std::string& name : names_of(*dest.table)) {
            if (source.find(name)) continue;
            const Entry* e = dest.table->find(name);
            if (rule && rule->keeps(*e)) continue;
            ed_.remove(dest, name, true);
        }
        const std::vector<std::string> source_keys = names_of(source);
        for (std::size_t i = 0; i < source_keys.size(); ++i) {
            const Entry& s = source.at(i);
            Entry* t = Editor::find(*dest.table, s.key.name);
            if (!t) {
                (void)ed_.append_copy(dest, s, sp, source_keys, i);
                continue;
            }
            const KeepRule* child = rule ? rule->child(s.key.name) : nullptr;
            const ItemKind tk = t->item.kind(), sk = s.item.kind();
            if (Editor::is_value(t->item) && Editor::is_value(s.item)) {
                // Values are compared by content, so an equal one keeps its spelling: 0x10 stays
                // when the source says 16.
                if (t->item.to_value() != s.item.to_value()) Editor::replace_value(*t, s.item);
            } else if ((tk == ItemKind::InlineTable || tk == ItemKind::Table) && sk == ItemKind::Table) {
                Place sub = *Editor::child_place(dest, *t);
                lay(sub, *s.item.as_table(), Editor::child_source(sp, s.item), child);
                ed_.keep_visible(dest, *t, source_keys, i);
            } else if (tk == ItemKind::ArrayOfTables && sk == ItemKind::ArrayOfTables) {
                lay_array(dest, *t, s, sp, child);
            } else if (t->item.to_value() != s.item.to_value()) {
                // Other shapes: the source's, unless the value is the same.
                (void)ed_.replace_with_copy(dest, s, sp, source_keys, i);
            }
        }
    }

private:
    void lay_array(Place& dest, Entry& t, const Entry& s, SourcePlace sp, const KeepRule* rule) {
        std::vector<Item>& items = Editor::items_of(t.item);
        const ItemArray& source = *s.item.as_array();
        std::vector<MatchCandidate> wanted, previous;
        for (const Item& el : source) wanted.push_back(match_candidate(el));
        for (const Item& el : items) previous.push_back(match_candidate(el));
        const auto match = match_elements(wanted, previous);
        // An element's header path is the parent's plus the array key, and dotted prefixes start
        // anew under its header. Under [a], the elements [[a.b]] have a path length of 2.
        const SourcePlace esp{sp.path_len + 1, 0};

        // Matched elements are laid onto where they stand, so that the
        // header moves of their edits reach every header of the file.
        for (std::size_t j = 0; j < source.size(); ++j) {
            if (!match[j]) continue;
            Place el = *Editor::element_place(dest, t, *match[j]);
            lay(el, *source[j].as_table(), esp, rule ? rule->element(*match[j]) : nullptr);
        }
        // Remembers where the array starts in the file, before unmatched elements are dropped, so
        // that a new first element can take that place.
        std::optional<std::uint64_t> first;
        for (Item& el : items) {
            std::vector<Header*> hs;
            Editor::headers_in(el, hs);
            for (const Header* h : hs) first = first ? std::min(*first, h->order) : h->order;
        }

        // Copies are adopted while every element still stands in the array:
        // the adopt's walk for fresh line orders must see them all, or a
        // copy's lines could take the orders of a moved element's.
        std::vector<std::optional<Item>> copies(source.size());
        for (std::size_t j = 0; j < source.size(); ++j) {
            if (match[j]) continue;
            copies[j].emplace(source[j]);
            ed_.adopt(*copies[j], dest, sp);
        }
        std::vector<Item> result;
        std::vector<bool> fresh;
        result.reserve(source.size());
        for (std::size_t j = 0; j < source.size(); ++j) {
            fresh.push_back(!match[j]);
            // match_elements gives out each previous index at most once, so no element is moved
            // from twice. Previous elements without a match stay behind and disappear when `items`
            // is replaced.
            result.push_back(match[j] ? std::move(items[*match[j]]) : std::move(*copies[j]));
        }
        items = std::move(result);

        // The file must list the elements in the array's order: an element
        // that stands before the one preceding it, or a copy, goes right
        // after that one.
        std::optional<std::uint64_t> last;
        for (std::size_t j = 0; j < items.size(); ++j) {
            std::vector<Header*> hs;
            Editor::headers_in(items[j], hs);
            // Sorting makes the first header the element's earliest one, and keeps the headers in
            // their relative order when place_headers renumbers them.
            std::stable_sort(hs.begin(), hs.end(), [](const Header* a, const Header* b) { return a->order < b->order; });
            const bool in_place = !fresh[j] && (!last || hs.front()->order > *last);
            if (!in_place) {
                // If the array now lists elements whose headers had orders 5 and 3, the first
                // stays at 5 and the second is placed at 6, pushing up other headers from 6 on.
                const std::uint64_t at = last ? *last + 1 : first ? *first : ed_.end_of(dest);
                ed_.place_headers(hs, at);
                if (fresh[j])
                    for (Header* h : hs) ed_.style_new_header(*h);
            }
            for (const Header* h : hs) last = last ? std::max(*last, h->order) : h->order;
        }
    }

    Editor& ed_;
};

}  // namespace

void prune(Document& doc, const Table& selection) {
    Editor ed(doc);
    Place root = ed.root_place();
    prune_table(ed, root, selection);
}

void overlay(Document& dest, const Document& source, const KeepRule* keep) {
    const std::string before = dest.render();
    // Must be taken before the edits: a blank first line that was there from the start is to be
    // kept.
    const bool started_blank = before.starts_with('\n') || before.starts_with("\r\n");
    Editor ed(dest);
    Place root = ed.root_place();
    Layer(ed).lay(root, source.root(), SourcePlace{}, keep);
    // When the first section goes, the blank line before the next one would
    // open the file.
    if (!started_blank) ed.trim_start();
}

std::vector<std::optional<std::size_t>> match_elements(const std::vector<MatchCandidate>& new_elements,
                                                       const std::vector<MatchCandidate>& previous) {
    std::vector<bool> taken(previous.size(), false);
    std::vector<std::optional<std::size_t>> out(new_elements.size());
    for (std::size_t i = 0; i < new_elements.size(); ++i) {
        const MatchCandidate& n = new_elements[i];
        // A name match wins over position. With previous elements a, b and new ones b, c, the
        // first takes index 1 by name; c then finds its own index taken and stays unmatched, so it
        // is added as a copy.
        if (n.is_table && n.name) {
            for (std::size_t j = 0; j < previous.size(); ++j) {
                if (!taken[j] && previous[j].is_table && previous[j].name == n.name) {
                    out[i] = j;
                    break;
                }
            }
        }
        // An element without a usable name match falls back to the previous element at its own
        // index, if that is a table nobody has claimed. This lets a renamed element keep its
        // formatting.
        if (!out[i] && i < previous.size() && !taken[i] && previous[i].is_table) out[i] = i;
        if (out[i]) taken[*out[i]] = true;
    }
    return out;
}

MatchCandidate match_candidate(const Value& element) {
    MatchCandidate c;
    const Table* t = element.as_table();
    c.is_table = t != nullptr;
    if (t) {
        auto it = t->find("name");
        // A name that is not a string is ignored, leaving position as the only way to match.
        if (it != t->end() && it->second.is_string()) c.name = *it->second.as_string();
    }
    return c;
}

MatchCandidate match_candidate(const Item& element) {
    MatchCandidate c;
    const ItemTable* t = element.as_table();
    c.is_table = t != nullptr;
    if (t)
        if (const Item* name = t->get("name"))
            if (const std::string* s = name->as_string()) c.name = *s;
    return c;
}

}  // namespace tomldoc
