/*
 * Does the structural work behind the edits. resolve walks a path from the root and builds a
 * Place: the table meant, the table whose body its lines render in, the dotted prefix they carry,
 * and the enclosing braces if there are any. Text position is kept apart from the tree, in one
 * series of order numbers for lines and another for headers, so a new line takes the next number
 * while new headers push later ones up. Copies are first rewritten by adopt to fit their new
 * Place, and ensure_body gives an implicit table a header before lines are put under it.
 */
#include "editor.hpp"

#include <algorithm>
#include <set>

#include "tomldoc/format.hpp"

namespace tomldoc::detail {

namespace {

std::string path_text(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& name : path) {
        if (!out.empty()) out += '.';
        out += format_key(name);
    }
    return out.empty() ? "the root" : out;
}

// The sort is stable, so lines with equal orders stay as the tree walk found them.
void sort_by_order(std::vector<Entry*>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
}

void sort_by_order(std::vector<Header*>& headers) {
    std::stable_sort(headers.begin(), headers.end(),
                     [](const Header* a, const Header* b) { return a->order < b->order; });
}

// Takes only the name and its spelling; decor and span stay with the original key.
Key dotted_part(const Entry& entry) {
    Key k;
    k.name = entry.key.name;
    k.raw = entry.key.raw;
    return k;
}

void max_line_order(ItemTable& t, std::uint64_t& max, bool& any);

// Arrays are searched as well, because tables inside them hold entries with order numbers of their
// own.
void max_line_order(Item& item, std::uint64_t& max, bool& any) {
    if (ItemTable* t = Editor::table_of(item)) {
        max_line_order(*t, max, any);
    } else if (item.kind() == ItemKind::Array || item.kind() == ItemKind::ArrayOfTables) {
        for (Item& el : Editor::items_of(item)) max_line_order(el, max, any);
    }
}

// `any` tells a document without entries from one whose highest order is 0, so that numbering can
// start at 0.
void max_line_order(ItemTable& t, std::uint64_t& max, bool& any) {
    for (auto& e : Editor::entries(t)) {
        if (!any || e->order > max) max = e->order;
        any = true;
        max_line_order(e->item, max, any);
    }
}

// Lines of a copied item that render in the body it is copied into (those
// under a dotted table), and every line below it, for fresh orders.
void copied_lines(Item& item, bool outer, std::vector<Entry*>& outer_lines, std::vector<Entry*>& all) {
    ItemTable* t = Editor::table_of(item);
    if (item.kind() == ItemKind::ArrayOfTables) {
        // Each element starts a body of its own, so its lines take no prefix from outside, but
        // they still need fresh orders.
        for (Item& el : Editor::items_of(item)) copied_lines(el, false, outer_lines, all);
        return;
    }
    if (!t || item.kind() != ItemKind::Table) return;
    // Below a header, dotted prefixes are relative to that header, so the destination's prefix
    // must not be added there.
    bool inner_outer = outer && t->style() != TableStyle::Header;
    for (auto& e : Editor::entries(*t)) {
        // The walk stops at the braces: lines inside them are sorted only against each other and
        // can keep their orders.
        if (Editor::is_value(e->item) || Editor::is_inline_dotted(e->item)) {
            all.push_back(e.get());
            if (inner_outer) outer_lines.push_back(e.get());
        } else {
            copied_lines(e->item, inner_outer, outer_lines, all);
        }
    }
}

}  // namespace

// ---- kinds -----------------------------------------------------------------

bool Editor::is_value(const Item& item) {
    // A value is what stands whole to the right of `=`. In `{a.b = 1}` the table a comes only from
    // the dotted key, has no text of its own, and is therefore no value.
    if (item.is_scalar() || item.kind() == ItemKind::Array) return true;
    return item.kind() == ItemKind::InlineTable && item.as_table()->style() == TableStyle::Inline;
}

bool Editor::is_inline_dotted(const Item& item) {
    return item.kind() == ItemKind::InlineTable && item.as_table()->style() == TableStyle::Dotted;
}

std::size_t Editor::index_of(ItemTable& t, std::string_view name) {
    // Returns the number of entries when the name is absent; remove relies on that.
    auto& es = entries(t);
    for (std::size_t i = 0; i < es.size(); ++i)
        if (es[i]->key.name == name) return i;
    return es.size();
}

// ---- places ----------------------------------------------------------------

Place Editor::root_place() {
    Place p;
    p.table = &doc.root_;
    p.owner = &doc.root_;
    p.region = &doc.root_;
    return p;
}

// Derives a table's Place from its parent's, or nullopt when the entry holds no single table.
std::optional<Place> Editor::child_place(const Place& parent, Entry& entry) {
    ItemTable* t = table_of(entry.item);
    if (!t) return std::nullopt;
    Place p;
    p.table = t;
    p.path = parent.path;
    p.path.push_back(entry.key.name);
    // The region is the nearest enclosing table with a header, or the root. end_of uses it to keep
    // new headers close to related ones.
    p.region = t->style() == TableStyle::Header ? t : parent.region;
    if (entry.item.kind() == ItemKind::Table) {
        // Lines of a dotted table render in the parent's body with a longer prefix. For `b.c = 1`
        // under [a], the Place of b has path {a, b}, owner a and dotted {b}.
        if (t->style() == TableStyle::Dotted) {
            p.dotted = parent.dotted;
            p.dotted.push_back(dotted_part(entry));
            p.owner = parent.owner;
            p.owner_path = parent.owner_path;
        } else {
            // An implicit table also owns its lines, though it has no header yet; ensure_body
            // makes one when a line is to be added.
            p.owner = t;
            p.owner_path = p.path;
        }
        return p;
    }
    // From here on the table lies inside braces. A dotted one shares its parent's braces, while a
    // table with braces of its own starts again with an empty prefix.
    p.owner = parent.owner;
    p.owner_path = parent.owner_path;
    if (t->style() == TableStyle::Dotted) {
        p.inline_root = parent.inline_root;
        p.dotted = parent.dotted;
        p.dotted.push_back(dotted_part(entry));
    } else {
        p.inline_root = t;
    }
    return p;
}

std::optional<Place> Editor::element_place(const Place& parent, Entry& entry, std::size_t index) {
    if (entry.item.kind() != ItemKind::ArrayOfTables && entry.item.kind() != ItemKind::Array) return std::nullopt;
    auto& items = items_of(entry.item);
    if (index >= items.size()) return std::nullopt;
    Item& el = items[index];
    ItemTable* t = table_of(el);
    if (!t) return std::nullopt;
    Place p;
    p.table = t;
    p.path = parent.path;
    // The position is left out of the path, as it is in header lines: every element under [[a]]
    // has the path {a}.
    p.path.push_back(entry.key.name);
    if (entry.item.kind() == ItemKind::ArrayOfTables) {
        p.owner = t;
        p.owner_path = p.path;
        p.region = t;
        p.element = true;
    } else {
        p.owner = parent.owner;
        p.owner_path = parent.owner_path;
        p.region = parent.region;
        p.inline_root = t;
    }
    return p;
}

// A key and a position right after it are taken as one step. For {"a", 1, "b"} element_place
// handles a and 1 together, then child_place handles b. A position at the start, or after another
// position, is an error.
std::expected<Place, std::string> Editor::resolve(const TablePath& path) {
    Place place = root_place();
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto* key = std::get_if<std::string>(&path[i]);
        if (!key) return std::unexpected("an array position must follow a key, at " + path_text(place.path));
        Entry* e = find(*place.table, *key);
        // Includes the key being looked up, so that error texts name the full path.
        std::vector<std::string> at = place.path;
        at.push_back(*key);
        if (!e) return std::unexpected("no entry at " + path_text(at));
        std::optional<Place> next;
        if (i + 1 < path.size() && std::holds_alternative<std::size_t>(path[i + 1])) {
            next = element_place(place, *e, std::get<std::size_t>(path[i + 1]));
            ++i;
            if (!next) return std::unexpected("no table element at " + path_text(at));
        } else {
            next = child_place(place, *e);
            if (!next) return std::unexpected("no table at " + path_text(at));
        }
        place = std::move(*next);
    }
    return place;
}

// Follows child_place one level down in the source: the path grows by one, while the dotted count
// grows only for a dotted table and otherwise restarts at 0.
SourcePlace Editor::child_source(SourcePlace parent, const Item& item) {
    const ItemTable* t = item.as_table();
    if (t && t->style() == TableStyle::Dotted) return {parent.path_len + 1, parent.dotted_len + 1};
    return {parent.path_len + 1, 0};
}

// ---- lines and headers -------------------------------------------------------

std::vector<Entry*> Editor::inline_lines(ItemTable& inline_root) {
    // Collects the key-value pairs of one pair of braces in text order, looking through dotted
    // tables. `{a.b = 1, c = 2}` gives b and c; a nested table in braces counts as one line.
    std::vector<Entry*> out;
    auto walk = [&](auto& self, ItemTable& t) -> void {
        for (auto& e : entries(t)) {
            if (is_inline_dotted(e->item))
                self(self, *table_of(e->item));
            else
                out.push_back(e.get());
        }
    };
    walk(walk, inline_root);
    sort_by_order(out);
    return out;
}

std::vector<Entry*> Editor::body_lines(ItemTable& body) {
    std::vector<Entry*> out;
    auto walk = [&](auto& self, ItemTable& t) -> void {
        for (auto& e : entries(t)) {
            if (e->item.kind() == ItemKind::Table) {
                ItemTable& sub = *table_of(e->item);
                // Dotted and implicit tables have no header to end the body, so their lines count
                // as part of it. A table with a header starts another body and is left out.
                if (sub.style() == TableStyle::Dotted || sub.style() == TableStyle::Implicit) self(self, sub);
            } else if (e->item.kind() != ItemKind::ArrayOfTables) {
                out.push_back(e.get());
            }
        }
    };
    walk(walk, body);
    sort_by_order(out);
    return out;
}

// Collects headers in tree order, not text order, so callers sort them or take the minimum or
// maximum. The pointers lead into the tables and hold only as long as those tables stay alive.
void Editor::headers_in(ItemTable& t, std::vector<Header*>& out) {
    if (t.header_) out.push_back(&*t.header_);
    for (auto& e : entries(t))
        if (e->item.kind() == ItemKind::Table || e->item.kind() == ItemKind::ArrayOfTables) headers_in(e->item, out);
}

void Editor::headers_in(Item& item, std::vector<Header*>& out) {
    if (item.kind() == ItemKind::Table) {
        headers_in(*table_of(item), out);
    } else if (item.kind() == ItemKind::ArrayOfTables) {
        for (Item& el : items_of(item)) headers_in(el, out);
    }
}

// True when neither a header nor a value exists at or below the table, so that no text would
// mention it. A header further down is enough to keep it, since its path spells the name.
bool Editor::renders_nothing(ItemTable& t) {
    if (t.header_) return false;
    for (auto& e : entries(t)) {
        if (e->item.kind() == ItemKind::Table || is_inline_dotted(e->item)) {
            if (!renders_nothing(*table_of(e->item))) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::uint64_t Editor::next_line_order() {
    // The tree is scanned once per Editor and counted up from there: with a highest order of 7,
    // the calls give 8, then 9. Lines numbered in any other way while this Editor is in use could
    // collide.
    if (!next_line_) {
        std::uint64_t max = 0;
        bool any = false;
        max_line_order(doc.root_, max, any);
        next_line_ = any ? max + 1 : 0;
    }
    return (*next_line_)++;
}

// Opens a gap in the header numbering and fills it in the sequence given. With orders 0, 1, 2 and
// two headers moving to 1, the old 1 and 2 become 3 and 4, and the moving ones get 1 and 2.
void Editor::place_headers(const std::vector<Header*>& moving, std::uint64_t before) {
    if (moving.empty()) return;
    // Moving headers may already hang in the document, and must not be shifted along with the
    // others.
    std::set<const Header*> set(moving.begin(), moving.end());
    std::vector<Header*> all;
    headers_in(doc.root_, all);
    const std::uint64_t n = moving.size();
    for (Header* h : all)
        if (!set.count(h) && h->order >= before) h->order += n;
    for (std::size_t k = 0; k < moving.size(); ++k) moving[k]->order = before + k;
}

// Gives the order just after the last header in the table, or failing that in its region, or in
// the whole document; 0 when there are no headers. The region's own header counts, so a new header
// lands below it.
std::uint64_t Editor::end_of(const Place& place) {
    auto last_in = [](ItemTable& t) -> std::optional<std::uint64_t> {
        std::vector<Header*> hs;
        headers_in(t, hs);
        if (hs.empty()) return std::nullopt;
        std::uint64_t max = 0;
        for (const Header* h : hs) max = std::max(max, h->order);
        return max;
    };
    if (auto last = last_in(*place.table)) return *last + 1;
    if (place.region && place.region != place.table)
        if (auto last = last_in(*place.region)) return *last + 1;
    if (auto last = last_in(doc.root_)) return *last + 1;
    return 0;
}

std::uint64_t Editor::insert_point(const Place& place, const std::vector<std::string>& source_keys,
                                   std::size_t index) {
    // Walks back from the sibling just before the copied one: with keys a, b, c and index 2 it
    // tries b, then a. The test comes before the decrement, so index 0 skips the loop and the
    // unsigned counter never wraps inside it.
    for (std::size_t j = std::min(index, source_keys.size()); j-- > 0;) {
        Entry* e = find(*place.table, source_keys[j]);
        if (!e) continue;
        std::vector<Header*> hs;
        headers_in(e->item, hs);
        // Siblings without headers, such as plain values, give no position.
        if (hs.empty()) continue;
        std::uint64_t max = 0;
        for (const Header* h : hs) max = std::max(max, h->order);
        return max + 1;
    }
    return end_of(place);
}

// Compares orders, so place_headers has to run first. A header that opens the text loses its
// leading line breaks; any other gets one blank line, unless its leading text holds a comment,
// which is kept as it is.
void Editor::style_new_header(Header& header) {
    bool first = body_lines(doc.root_).empty();
    if (first) {
        std::vector<Header*> all;
        headers_in(doc.root_, all);
        for (const Header* h : all)
            if (h != &header && h->order < header.order) first = false;
    }
    if (first) {
        header.leading.erase(0, header.leading.find_first_not_of("\r\n"));
    } else if (header.leading.find('#') == std::string::npos) {
        header.leading = "\n";
    }
}

std::vector<Key> Editor::header_keys(const std::vector<std::string>& path) {
    std::vector<Key> out;
    out.reserve(path.size());
    for (const std::string& name : path) {
        Key k;
        k.name = name;
        k.raw = format_key(name);
        out.push_back(std::move(k));
    }
    return out;
}

// ---- edits -----------------------------------------------------------------

void Editor::remove(Place& place, std::string_view key, bool move_comment) {
    auto& es = entries(*place.table);
    const std::size_t idx = index_of(*place.table, key);
    if (idx == es.size()) return;
    // This reference dies with the erase below, so whatever is needed from the entry is copied
    // before that.
    Entry& e = *es[idx];
    if (place.inline_root) {
        // The space before "}" belongs to the last line; it stays with the
        // line that is last afterwards.
        std::vector<Entry*> before = inline_lines(*place.inline_root);
        Entry* last = before.empty() ? nullptr : before.back();
        bool last_goes = last == &e;
        // The last line can lie inside the removed dotted table. Removing b from `{ a = 1, b.c = 2
        // }` takes c away, and its closing space passes to a, giving `{ a = 1 }`.
        if (!last_goes && last && is_inline_dotted(e.item)) {
            std::vector<Entry*> inner = inline_lines(*table_of(e.item));
            last_goes = std::find(inner.begin(), inner.end(), last) != inner.end();
        }
        std::string closing = last_goes ? last->item.decor().suffix : std::string();
        es.erase(es.begin() + static_cast<std::ptrdiff_t>(idx));
        reindex(*place.table);
        // The lines are collected again, because the old list may point to erased entries. With
        // none left, there is no line to carry the space.
        if (last_goes) {
            std::vector<Entry*> after = inline_lines(*place.inline_root);
            if (!after.empty())
                decor_of(after.back()->item).suffix = std::move(closing);
            else
                preamble_of(*place.inline_root).clear();
        }
        return;
    }
    if (move_comment && is_value(e.item) && e.leading.find('#') != std::string::npos) {
        // The comment lines, without the indentation of the removed key.
        std::string moved = e.leading.substr(0, e.leading.rfind('\n') + 1);
        // The comment goes above the next value in the same table, passing over tables in between,
        // and before any comment already there.
        for (std::size_t j = idx + 1; j < es.size(); ++j) {
            if (is_value(es[j]->item)) {
                es[j]->leading = moved + es[j]->leading;
                break;
            }
        }
    }
    es.erase(es.begin() + static_cast<std::ptrdiff_t>(idx));
    reindex(*place.table);
}

// Keeps the source's spelling, such as its quotes, but resets the spacing to a single space before
// `=`.
Key Editor::new_key(const Key& from) {
    Key k;
    k.name = from.name;
    k.raw = from.raw.empty() ? format_key(from.name) : from.raw;
    k.decor = Decor{"", " "};
    return k;
}

void Editor::append_line(Place& place, Key key, Item item, std::string leading) {
    key.span.reset();
    std::string line_leading;
    // Inside braces the former last line hands its closing space to the new one: adding b to `{ a
    // = 1 }` gives `{ a = 1, b = 2 }`.
    if (place.inline_root) {
        std::vector<Entry*> lines = inline_lines(*place.inline_root);
        line_leading = " ";
        key.decor = Decor{"", " "};
        std::string closing = " ";
        if (!lines.empty()) {
            closing = lines.back()->item.decor().suffix;
            decor_of(lines.back()->item).suffix.clear();
        } else {
            preamble_of(*place.inline_root).clear();
        }
        decor_of(item) = Decor{" ", std::move(closing)};
    } else {
        // Has to come first: it can make the place's table the owner of its own lines and clear
        // the dotted prefix, both of which are read further down.
        ensure_body(place);
        // A document without lines or headers can still hold comments as trailing text; they move
        // into the first line so that they stay above it.
        if (blank_document()) leading = take_trailing() + leading;
        if (place.owner == &doc.root_ && body_lines(doc.root_).empty()) {
            // The first root line goes above the first header: keep a blank
            // line between them.
            std::vector<Header*> all;
            headers_in(doc.root_, all);
            sort_by_order(all);
            if (!all.empty() && all.front()->leading.empty()) all.front()->leading = "\n";
        }
        line_leading = std::move(leading);
        // A suffix with a line break is kept, and an end-of-line comment in it along with it.
        // Otherwise the line is ended here.
        std::string suffix = item.decor().suffix;
        if (suffix.find('\n') == std::string::npos) suffix = "\n";
        decor_of(item) = Decor{" ", std::move(suffix)};
    }
    // The fresh order is higher than all others, so the line sorts last in its body.
    place.table->append(Entry{.key = std::move(key),
                              .dotted = place.dotted,
                              .leading = std::move(line_leading),
                              .order = next_line_order(),
                              .item = std::move(item)});
}

// Gives an implicit table a header just before the first header below it. If [a.b] has order 3 and
// [a.c] order 5, [a] gets 3 and the others become 4 and 6. Tables of any other style are left
// unchanged.
void Editor::clear_implicit(Place& place) {
    ItemTable& t = *place.table;
    if (t.style() != TableStyle::Implicit) return;
    std::vector<Header*> below;
    headers_in(t, below);
    std::uint64_t at = 0;
    if (below.empty()) {
        at = end_of(place);
    } else {
        at = below.front()->order;
        for (const Header* h : below) at = std::min(at, h->order);
    }
    t.header_ = Header{"\n", header_keys(place.path), "\n", 0};
    t.style_ = TableStyle::Header;
    place_headers({&*t.header_}, at);
    style_new_header(*t.header_);
    // The table now owns its lines, and they need no prefix, so the Place is brought in line for
    // the caller.
    place.dotted.clear();
    place.owner = &t;
    place.owner_path = place.path;
    place.region = &t;
}

bool Editor::blank_document() {
    if (!body_lines(doc.root_).empty()) return false;
    std::vector<Header*> all;
    headers_in(doc.root_, all);
    return all.empty();
}

void Editor::trim_start() {
    std::string* leading = nullptr;
    // Root lines render above all headers, so the first header matters only when there are no root
    // lines.
    if (std::vector<Entry*> lines = body_lines(doc.root_); !lines.empty()) {
        leading = &lines.front()->leading;
    } else {
        std::vector<Header*> all;
        headers_in(doc.root_, all);
        sort_by_order(all);
        if (!all.empty()) leading = &all.front()->leading;
    }
    if (leading) leading->erase(0, leading->find_first_not_of("\r\n"));
}

void Editor::ensure_body(Place& place) {
    if (!place.owner || place.owner->style() != TableStyle::Implicit) return;
    if (place.owner == place.table) {
        clear_implicit(place);
        return;
    }
    // The place is a dotted table within an implicit one. The header belongs to that owner, so a
    // Place for the owner is built and the caller's prefix stays valid.
    Place body;
    body.table = place.owner;
    body.path = place.owner_path;
    body.owner = place.owner;
    body.owner_path = place.owner_path;
    body.region = place.region;  // no header lies between the body and the place
    clear_implicit(body);
}

// Spans refer to the text an item was parsed from and mean nothing elsewhere. They are cleared at
// all depths: items, keys, dotted prefixes and header paths.
void Editor::clear_spans(Item& item) {
    item.span_.reset();
    if (ItemTable* t = item.table_mut()) {
        if (t->header_)
            for (Key& k : t->header_->path) k.span.reset();
        for (auto& e : t->entries_) {
            e->key.span.reset();
            for (Key& k : e->dotted) k.span.reset();
            clear_spans(e->item);
        }
    } else if (ItemArray* a = item.array_mut()) {
        for (Item& el : a->items_) clear_spans(el);
    }
}

// Keeps the decor of the old value, so the spacing and any end-of-line comment stay in place while
// only the value changes.
void Editor::replace_value(Entry& entry, const Item& source) {
    Item copy = source;
    clear_spans(copy);
    copy.decor_ = entry.item.decor_;
    entry.item = std::move(copy);
}

// Fits a detached copy to its destination: new path prefixes, new dotted prefixes and fresh line
// orders. Copying b from a into x turns [a.b.c] into [x.b.c], because path_len 1 drops a and the
// destination's path {x} goes in front.
void Editor::adopt(Item& copy, const Place& dest, SourcePlace source_place) {
    clear_spans(copy);
    std::vector<Header*> hs;
    headers_in(copy, hs);
    const std::vector<Key> prefix = header_keys(dest.path);
    for (Header* h : hs) {
        std::vector<Key> path = prefix;
        for (std::size_t i = std::min(source_place.path_len, h->path.size()); i < h->path.size(); ++i)
            path.push_back(h->path[i]);
        h->path = std::move(path);
    }
    std::vector<Entry*> outer, all;
    copied_lines(copy, true, outer, all);
    // The same swap for lines that render in the destination's body: from dotted table p into q,
    // the prefix {p, b} becomes {q, b}.
    for (Entry* e : outer) {
        std::vector<Key> dotted = dest.dotted;
        for (std::size_t i = std::min(source_place.dotted_len, e->dotted.size()); i < e->dotted.size(); ++i)
            dotted.push_back(e->dotted[i]);
        e->dotted = std::move(dotted);
    }
    // Sorted by their old orders first, so the lines keep their relative order under the new
    // numbers.
    sort_by_order(all);
    for (Entry* e : all) e->order = next_line_order();
}

EditResult Editor::append_copy(Place& place, const Entry& source, SourcePlace source_place,
                               const std::vector<std::string>& source_keys, std::size_t index) {
    const Item& si = source.item;
    Key key = new_key(source.key);
    // These forms become one key-value line; everything else keeps its tables and headers and
    // takes the path below.
    const bool as_line = is_value(si) || is_inline_dotted(si) || place.inline_root;
    if (as_line) {
        Item item = si;
        if (!is_value(si)) {
            // Inside braces everything is written inline.
            auto made = make_item(si.to_value());
            if (!made) return std::unexpected(made.error());
            item = std::move(*made);
        }
        clear_spans(item);
        append_line(place, std::move(key), std::move(item), place.inline_root ? std::string(" ") : source.leading);
        return {};
    }
    // The lines of a dotted table render in the destination's body, which therefore needs a
    // header. This must precede adopt, since it can change the prefix that adopt reads.
    if (si.kind() == ItemKind::Table && si.as_table()->style() == TableStyle::Dotted) ensure_body(place);
    // Asked before the copy goes in, because afterwards the document is no longer blank.
    const bool blank = blank_document();
    Item copy = si;
    adopt(copy, place, source_place);
    std::vector<Header*> hs;
    headers_in(copy, hs);
    // place_headers numbers the headers as listed, so they must be in text order.
    sort_by_order(hs);
    place_headers(hs, insert_point(place, source_keys, index));
    place.table->append(Entry{.key = std::move(key), .item = std::move(copy)});
    // Done after the append, because the styling looks at the document's lines and headers to find
    // out which header comes first.
    for (Header* h : hs) style_new_header(*h);
    if (blank && !hs.empty()) hs.front()->leading = take_trailing() + hs.front()->leading;
    return {};
}

EditResult Editor::replace_with_copy(Place& place, const Entry& source, SourcePlace source_place,
                                     const std::vector<std::string>& source_keys, std::size_t index) {
    Entry* t = find(*place.table, source.key.name);
    const Item& si = source.item;
    // A value stays a value where it stands: inside braces, and for a static
    // array that the source holds as an array of tables.
    if (t && is_value(t->item) &&
        (is_value(si) || place.inline_root ||
         (t->item.kind() == ItemKind::Array && si.kind() == ItemKind::ArrayOfTables))) {
        if (is_value(si)) {
            replace_value(*t, si);
        } else {
            auto made = make_item(si.to_value());
            if (!made) return std::unexpected(made.error());
            replace_value(*t, *made);
        }
        return {};
    }
    // Any other pairing cannot be swapped in place, so the old entry goes and the copy is added as
    // a new one.
    remove(place, source.key.name, true);
    return append_copy(place, source, source_place, source_keys, index);
}

// Gives a dotted or implicit table that has lost its last content some text of its own, so that it
// still exists when the document is read back. Inside braces it becomes an empty inline table,
// elsewhere it gets a header line.
void Editor::keep_visible(Place& parent, Entry& entry, const std::vector<std::string>& source_keys,
                          std::size_t index) {
    ItemTable* t = table_of(entry.item);
    if (!t || (t->style() != TableStyle::Dotted && t->style() != TableStyle::Implicit) || !renders_nothing(*t))
        return;
    if (entry.item.kind() == ItemKind::InlineTable) {
        // Built before the removal, which destroys the entry and its key.
        Key key = new_key(entry.key);
        remove(parent, entry.key.name, false);
        append_line(parent, std::move(key), empty_table_item(ItemKind::InlineTable, TableStyle::Inline), " ");
        return;
    }
    std::vector<std::string> path = parent.path;
    path.push_back(entry.key.name);
    // Puts the header after the nearest earlier sibling that has headers, or else where end_of
    // says.
    const std::uint64_t at = insert_point(parent, source_keys, index);
    t->header_ = Header{"\n", header_keys(path), "\n", 0};
    t->style_ = TableStyle::Header;
    // The header path spells the full name, so the old prefix no longer applies.
    entry.dotted.clear();
    entry.leading.clear();
    place_headers({&*t->header_}, at);
    style_new_header(*t->header_);
}

// Uses the parent's own key order as the source order, so the table keeps its position among its
// siblings.
void Editor::keep_visible(Place& parent, std::string_view key) {
    Entry* e = find(*parent.table, key);
    if (!e) return;
    std::vector<std::string> names;
    for (const Entry& sibling : *parent.table) names.push_back(sibling.key.name);
    keep_visible(parent, *e, names, index_of(*parent.table, key));
}

}  // namespace tomldoc::detail
