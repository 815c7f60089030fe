// The machinery behind edit.hpp and overlay.hpp: access to the document's
// private parts, where a table sits, and the orders by which lines render.
//
// Two kinds of order decide the rendering (document.hpp): key-value lines
// compare only with the lines of their own body (or inline table), headers
// compare with all headers. So a new line takes an order above every line
// (it ends up last in its body), and new headers get a run of orders at the
// wanted place while the headers at and after it move up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tomldoc/document.hpp"
#include "tomldoc/edit.hpp"

namespace tomldoc::detail {

// Where a table sits, which decides what new entries in it look like and
// where they render.
struct Place {
    ItemTable* table = nullptr;
    std::vector<std::string> path;     // key names from the root, as headers spell them
    std::vector<Key> dotted;           // key parts from the body or inline table that renders the lines
    ItemTable* inline_root = nullptr;  // the inline table whose braces hold the lines; none in a body
    // The root, header or implicit table whose body holds the lines (an
    // implicit one gets its header before a line goes there), and its path.
    ItemTable* owner = nullptr;
    std::vector<std::string> owner_path;
    // The nearest table at or above with a header line of its own (or the
    // root): new sections without a sibling to follow go at its end.
    ItemTable* region = nullptr;
    bool element = false;  // an element of an array of tables
};

// Of a table in the source of a copy: how long its header path and its
// dotted prefix are, the parts that the destination's replace.
struct SourcePlace {
    std::size_t path_len = 0;
    std::size_t dotted_len = 0;
};

struct Editor {
    explicit Editor(Document& d) : doc(d) {}
    Document& doc;

    // ---- private parts -----------------------------------------------------
    static std::vector<std::unique_ptr<Entry>>& entries(ItemTable& t) { return t.entries_; }
    static Entry* find(ItemTable& t, std::string_view name) { return t.find_mut(name); }
    static ItemTable* table_of(Item& item) { return item.table_mut(); }
    static std::vector<Item>& items_of(Item& item) { return item.array_mut()->items_; }
    static void set_style(ItemTable& t, TableStyle style) { t.style_ = style; }
    static std::optional<Header>& header_of(ItemTable& t) { return t.header_; }
    static Decor& decor_of(Item& item) { return item.decor_; }
    static std::string& preamble_of(ItemTable& t) { return t.preamble_; }
    static void reindex(ItemTable& t) { t.rebuild_index(); }
    static Item empty_table_item(ItemKind kind, TableStyle style) { return Item(kind, ItemTable(style)); }
    ItemTable& root() { return doc.root_; }

    // ---- kinds -------------------------------------------------------------
    // Renders on a key-value line of its own: scalars, arrays, inline tables.
    static bool is_value(const Item& item);
    // A table made by dotted keys inside an inline table.
    static bool is_inline_dotted(const Item& item);
    static std::size_t index_of(ItemTable& t, std::string_view name);

    // ---- places ------------------------------------------------------------
    Place root_place();
    static std::optional<Place> child_place(const Place& parent, Entry& entry);
    static std::optional<Place> element_place(const Place& parent, Entry& entry, std::size_t index);
    std::expected<Place, std::string> resolve(const TablePath& path);
    static SourcePlace child_source(SourcePlace parent, const Item& item);

    // ---- lines and headers ---------------------------------------------------
    // The lines an inline table renders between its braces, in order.
    static std::vector<Entry*> inline_lines(ItemTable& inline_root);
    // The key-value lines of a body: its values and those of its dotted and
    // implicit tables.
    static std::vector<Entry*> body_lines(ItemTable& body);
    // Every header under a table (its own included) or an item.
    static void headers_in(ItemTable& t, std::vector<Header*>& out);
    static void headers_in(Item& item, std::vector<Header*>& out);
    // Renders nothing: no key-value and no header anywhere below.
    static bool renders_nothing(ItemTable& t);

    std::uint64_t next_line_order();
    // Gives `moving` (in the order wanted) the orders before..before+n-1;
    // every other header at or after `before` moves up by n.
    void place_headers(const std::vector<Header*>& moving, std::uint64_t before);
    // Where a new table for source key `index` goes among `place`'s
    // sections: after the nearest preceding source sibling that `place` has
    // with a header, else at the end of `place`'s part of the file.
    std::uint64_t insert_point(const Place& place, const std::vector<std::string>& source_keys, std::size_t index);
    std::uint64_t end_of(const Place& place);
    // The fixed style of a new header line: one blank line before it (its own
    // comment lines stay), none when it is the first line of the file.
    void style_new_header(Header& header);
    static std::vector<Key> header_keys(const std::vector<std::string>& path);

    // ---- edits -------------------------------------------------------------
    // Removes the entry; `move_comment`: a removed value's comment lines go
    // in front of the next value of the table.
    void remove(Place& place, std::string_view key, bool move_comment);
    // Appends a value line in the fixed style; `leading` is used in bodies.
    void append_line(Place& place, Key key, Item item, std::string leading);
    // An implicit table gets a header line before its sub-tables' headers.
    void clear_implicit(Place& place);
    // The body that `place`'s lines go to has a header line (or is the root).
    void ensure_body(Place& place);
    // Copies a source entry into `place`, which lacks its key.
    EditResult append_copy(Place& place, const Entry& source, SourcePlace source_place,
                           const std::vector<std::string>& source_keys, std::size_t index);
    // Replaces the entry by a copy of the source entry, at its position.
    EditResult replace_with_copy(Place& place, const Entry& source, SourcePlace source_place,
                                 const std::vector<std::string>& source_keys, std::size_t index);
    // The source's value in place of the entry's, keeping the decoration.
    static void replace_value(Entry& entry, const Item& source);
    // Rewrites a copied table's header paths and dotted prefixes for its new
    // place, and gives its lines fresh orders.
    void adopt(Item& copy, const Place& dest, SourcePlace source_place);
    // A dotted or implicit table emptied by an edit would vanish from the
    // file; a header line (or `{}` inside an inline table) keeps it.
    void keep_visible(Place& parent, Entry& entry, const std::vector<std::string>& source_keys, std::size_t index);
    // The same, placed by the parent's own order of keys.
    void keep_visible(Place& parent, std::string_view key);

    // No key-value and no header: all the text is the document's trailing
    // text, which then belongs in front of the first line added.
    bool blank_document();
    // It ends with a line end, or a key after it would be part of a comment.
    std::string take_trailing() {
        std::string text = std::exchange(doc.trailing_, std::string());
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        return text;
    }

    // Removes the blank lines that open the first line of the file.
    void trim_start();

    static void clear_spans(Item& item);
    static Key new_key(const Key& from);

private:
    std::optional<std::uint64_t> next_line_;
};

}  // namespace tomldoc::detail
