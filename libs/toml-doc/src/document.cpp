/*
 * Holds a TOML document as a tree and turns it back into text. An item carries a scalar, an array
 * or a table; a table owns a list of entries and, once it is large, a name index that has to agree
 * with that list. The tree groups keys by table while the text may interleave them, so rendering
 * flattens the tree into lists and sorts them by stored order numbers. The root's key lines go
 * first, then each header with its table's lines, then the trailing text. Stored spellings are
 * written back unchanged, and format.hpp supplies text where there is none.
 */
#include "tomldoc/document.hpp"

#include <algorithm>
#include <unordered_map>

#include "tomldoc/format.hpp"

namespace tomldoc {

namespace detail {
// Maps a key name to its slot in the table's entry list. The slots are plain positions, so
// removing, reordering or renaming entries makes them stale until rebuild_index runs.
struct KeyIndex {
    std::unordered_map<std::string, std::size_t> positions;
};
}  // namespace detail

namespace {
// Small tables are searched linearly; an index pays off beyond this.
constexpr std::size_t index_threshold = 32;
}  // namespace

std::string_view kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::String: return "string";
        case ItemKind::Integer: return "integer";
        case ItemKind::Float: return "float";
        case ItemKind::Boolean: return "boolean";
        case ItemKind::OffsetDateTime: return "offset date-time";
        case ItemKind::LocalDateTime: return "local date-time";
        case ItemKind::LocalDate: return "local date";
        case ItemKind::LocalTime: return "local time";
        case ItemKind::Array: return "array";
        case ItemKind::InlineTable: return "inline table";
        case ItemKind::Table: return "table";
        case ItemKind::ArrayOfTables: return "array of tables";
    }
    // Reached only when the value matches none of the enumerators above.
    return "item";
}

// ---- Item ------------------------------------------------------------------

Item::Item(ItemKind kind, Value scalar) : kind_(kind), data_(std::move(scalar)) {}
Item::Item(ItemKind kind, ItemArray array) : kind_(kind), data_(detail::Box<ItemArray>(std::move(array))) {}
Item::Item(ItemKind kind, ItemTable table) : kind_(kind), data_(detail::Box<ItemTable>(std::move(table))) {}
Item::Item(const Item&) = default;
Item::Item(Item&&) noexcept = default;
Item& Item::operator=(const Item&) = default;
Item& Item::operator=(Item&&) noexcept = default;
Item::~Item() = default;

const std::string* Item::as_string() const { return scalar() ? scalar()->as_string() : nullptr; }
const std::int64_t* Item::as_integer() const { return scalar() ? scalar()->as_integer() : nullptr; }
const double* Item::as_float() const { return scalar() ? scalar()->as_float() : nullptr; }
const bool* Item::as_boolean() const { return scalar() ? scalar()->as_boolean() : nullptr; }

const ItemTable* Item::as_table() const {
    auto* b = std::get_if<detail::Box<ItemTable>>(&data_);
    return b ? &**b : nullptr;
}

const ItemArray* Item::as_array() const {
    auto* b = std::get_if<detail::Box<ItemArray>>(&data_);
    return b ? &**b : nullptr;
}

// Gives the canonical text, not the spelling in the source: a zero offset comes out as "Z" however
// it was written. Other scalars, arrays and tables give nullopt.
std::optional<std::string> Item::date_time_text() const {
    const Value* v = scalar();
    if (!v) return std::nullopt;
    if (auto* x = v->as_offset_date_time()) return format_date_time(*x);
    if (auto* x = v->as_local_date_time()) return format_date_time(*x);
    if (auto* x = v->as_local_date()) return format_date_time(*x);
    if (auto* x = v->as_local_time()) return format_date_time(*x);
    return std::nullopt;
}

// The const lookup is reused; the cast only drops the const it added, since this method runs on a
// mutable item.
ItemArray* Item::array_mut() { return const_cast<ItemArray*>(as_array()); }
ItemTable* Item::table_mut() { return const_cast<ItemTable*>(as_table()); }

// An item is a scalar, a table or an array, so once the first two are ruled out as_array() cannot
// be null. An array of tables becomes a plain array, and decoration and order numbers are lost.
Value Item::to_value() const {
    if (const Value* v = scalar()) return *v;
    if (const ItemTable* t = as_table()) return t->to_table();
    Array out;
    const ItemArray& a = *as_array();
    out.reserve(a.size());
    for (const Item& e : a) out.push_back(e.to_value());
    return out;
}

// ---- ItemTable -------------------------------------------------------------

ItemTable::ItemTable(TableStyle style) : style_(style) {}

namespace {
// Clones each entry into an allocation of its own, so the copy shares nothing with the original
// through these pointers.
std::vector<std::unique_ptr<Entry>> copy_entries(const std::vector<std::unique_ptr<Entry>>& from) {
    std::vector<std::unique_ptr<Entry>> out;
    out.reserve(from.size());
    for (const auto& e : from) out.push_back(std::make_unique<Entry>(*e));
    return out;
}
}  // namespace

ItemTable::ItemTable(const ItemTable& o)
    : style_(o.style_), entries_(copy_entries(o.entries_)), header_(o.header_), preamble_(o.preamble_) {
    // The index is held by a unique_ptr and cannot be copied along, so it is built anew from the
    // copied entries.
    rebuild_index();
}

// Moves carry the list and its index over together, so the positions stay right. They are
// defaulted here because the index's unique_ptr needs the complete KeyIndex, defined above, to
// delete it; the destructor does too.
ItemTable::ItemTable(ItemTable&&) noexcept = default;

ItemTable& ItemTable::operator=(const ItemTable& o) {
    if (this != &o) {
        style_ = o.style_;
        entries_ = copy_entries(o.entries_);
        header_ = o.header_;
        preamble_ = o.preamble_;
        rebuild_index();
    }
    return *this;
}

ItemTable& ItemTable::operator=(ItemTable&&) noexcept = default;
ItemTable::~ItemTable() = default;

void ItemTable::rebuild_index() {
    index_.reset();
    // With 32 entries there is no index and find scans the list; with 33 one is built.
    if (entries_.size() <= index_threshold) return;
    index_ = std::make_unique<detail::KeyIndex>();
    index_->positions.reserve(entries_.size() * 2);
    // emplace keeps the first position of a repeated name, which is also the entry the linear scan
    // in find would return.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->positions.emplace(entries_[i]->key.name, i);
}

const Entry* ItemTable::find(std::string_view name) const {
    if (index_) {
        auto it = index_->positions.find(std::string(name));
        return it == index_->positions.end() ? nullptr : entries_[it->second].get();
    }
    for (const auto& e : entries_)
        if (e->key.name == name) return e.get();
    return nullptr;
}

Entry* ItemTable::find_mut(std::string_view name) { return const_cast<Entry*>(find(name)); }

const Item* ItemTable::get(std::string_view name) const {
    const Entry* e = find(name);
    return e ? &e->item : nullptr;
}

// Does not check for an existing entry of that name: a second one is stored, but find keeps
// returning the first. The returned reference survives later appends, because growing the list
// moves only the pointers and not the entries.
Entry& ItemTable::append(Entry&& entry) {
    entries_.push_back(std::make_unique<Entry>(std::move(entry)));
    if (index_)
        index_->positions.emplace(entries_.back()->key.name, entries_.size() - 1);
    else if (entries_.size() > index_threshold)
        rebuild_index();
    return *entries_.back();
}

Table ItemTable::to_table() const {
    Table out;
    // The end hint makes insertion cheap when keys already come in byte order; in another order
    // the map still sorts them correctly. For a repeated name the first entry wins.
    for (const auto& e : entries_) out.emplace_hint(out.end(), e->key.name, e->item.to_value());
    return out;
}

// ---- Document rendering ----------------------------------------------------

namespace {

struct Renderer {
    std::string& out;
    std::size_t start;  // output size before the first line (after a byte order mark)

    // A line starts on a fresh line of its own, even when the text before it
    // was built without a line end.
    void begin_line() {
        // Comparing with start keeps a byte order mark from counting as an unfinished line: with
        // the mark, size and start are both 3, so no blank line is put before the first key.
        if (out.size() > start && out.back() != '\n') out += '\n';
    }

    void key(const Key& k) {
        out += k.decor.prefix;
        // An empty raw can only mean that no spelling is stored, since even the empty key takes
        // two quote characters in TOML text.
        if (k.raw.empty())
            out += format_key(k.name);
        else
            out += k.raw;
        out += k.decor.suffix;
    }

    void key_path(const std::vector<Key>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += '.';
            key(parts[i]);
        }
    }

    // The key-value lines of a body: its values, and the values of the
    // implicit and dotted tables under it, by order.
    static void collect_lines(const ItemTable& t, std::vector<const Entry*>& lines) {
        for (const Entry& e : t) {
            if (e.item.kind() == ItemKind::Table) {
                const ItemTable& sub = *e.item.as_table();
                // Tables of these styles have their values written as part of the enclosing body.
                // Any other sub-table is passed over here, because headers() writes its body under
                // its own header line.
                if (sub.style() == TableStyle::Dotted || sub.style() == TableStyle::Implicit)
                    collect_lines(sub, lines);
            } else if (e.item.kind() != ItemKind::ArrayOfTables) {
                lines.push_back(&e);
            }
        }
    }

    static void sort_lines(std::vector<const Entry*>& lines) {
        // Restores interleaved dotted keys. For a.x, c, a.y with orders 0, 1, 2 the tree walk
        // yields a.x, a.y, c, and sorting puts c back in the middle. Being stable, it leaves equal
        // orders in tree order.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const Entry* a, const Entry* b) { return a->order < b->order; });
    }

    void entry_line(const Entry& e) {
        out += e.leading;
        key_path(e.dotted);
        if (!e.dotted.empty()) out += '.';
        key(e.key);
        // No spaces are added around the sign: in "a = 1" the first belongs to the key's suffix
        // and the second to the value's prefix.
        out += '=';
        value(e.item);
    }

    void body(const ItemTable& t) {
        std::vector<const Entry*> lines;
        collect_lines(t, lines);
        sort_lines(lines);
        for (const Entry* e : lines) {
            begin_line();
            entry_line(*e);
        }
    }

    // Calls itself for array elements and, through entry_line, for inline table entries, so each
    // nested value brings its own prefix and suffix.
    void value(const Item& item) {
        out += item.decor().prefix;
        switch (item.kind()) {
            case ItemKind::Array: {
                const ItemArray& a = *item.as_array();
                out += '[';
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (i) out += ',';
                    value(a[i]);
                }
                if (a.trailing_comma()) out += ',';
                out += a.trailing();
                out += ']';
                break;
            }
            case ItemKind::InlineTable: {
                const ItemTable& t = *item.as_table();
                std::vector<const Entry*> lines;
                collect_inline(t, lines);
                sort_lines(lines);
                out += '{';
                // Only an empty table needs this text between its braces; otherwise the spacing
                // comes from the decoration of the entries.
                if (lines.empty()) out += t.preamble();
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    if (i) out += ',';
                    entry_line(*lines[i]);
                }
                out += '}';
                break;
            }
            default:
                // Stored text wins over the typed value, so 0x10 is not rewritten as 16. Code that
                // changes a scalar must also replace or clear its raw text, or the old value is
                // rendered.
                if (item.raw().empty() && item.scalar())
                    out += format_inline(*item.scalar());
                else
                    out += item.raw();
        }
        out += item.decor().suffix;
    }

    // Flattens dotted keys only: in { a.b = 1, c = 2 } the lines are a.b and c. A nested inline
    // table stays one entry, which value() then writes with its own braces.
    static void collect_inline(const ItemTable& t, std::vector<const Entry*>& lines) {
        for (const Entry& e : t) {
            const ItemTable* sub = e.item.as_table();
            if (sub && sub->style() == TableStyle::Dotted)
                collect_inline(*sub, lines);
            else
                lines.push_back(&e);
        }
    }

    struct HeaderRef {
        const ItemTable* table;
        bool array_element;
    };

    static void collect_headers(const ItemTable& t, std::vector<HeaderRef>& headers) {
        for (const Entry& e : t) {
            if (e.item.kind() == ItemKind::Table) {
                const ItemTable& sub = *e.item.as_table();
                if (sub.header()) headers.push_back({&sub, false});
                // The walk goes on below a table without a header too: for a lone [a.b], a has
                // none but its child b does.
                collect_headers(sub, headers);
            } else if (e.item.kind() == ItemKind::ArrayOfTables) {
                for (const Item& el : *e.item.as_array()) {
                    const ItemTable& sub = *el.as_table();
                    if (sub.header()) headers.push_back({&sub, true});
                    collect_headers(sub, headers);
                }
            }
        }
    }

    void headers(const ItemTable& root) {
        std::vector<HeaderRef> list;
        collect_headers(root, list);
        // Sorting covers the whole document rather than one level, so the sequence [a], [b], [a.c]
        // survives although the tree holds c under a.
        std::stable_sort(list.begin(), list.end(), [](const HeaderRef& a, const HeaderRef& b) {
            return a.table->header()->order < b.table->header()->order;
        });
        for (const HeaderRef& h : list) {
            // The dereference relies on collect_headers listing only tables that have a header.
            const Header& hd = *h.table->header();
            begin_line();
            out += hd.leading;
            out += h.array_element ? "[[" : "[";
            key_path(hd.path);
            out += h.array_element ? "]]" : "]";
            out += hd.trailing;
            body(*h.table);
        }
    }
};

}  // namespace

Document::Document() : root_(TableStyle::Root) {}

std::string Document::render() const {
    std::string out;
    if (bom_) out += "\xEF\xBB\xBF";
    // The size is taken after the mark is written, so start is 3 with a mark and 0 without.
    Renderer r{out, out.size()};
    // The root's values must come before the first header, as TOML would otherwise read them as
    // keys of that header's table.
    r.body(root_);
    r.headers(root_);
    // Appended exactly as stored, with no begin_line before it, so any line break it needs must
    // already be in the text.
    out += trailing_;
    return out;
}

}  // namespace tomldoc
