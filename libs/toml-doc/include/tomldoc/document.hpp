// The lossless document: every key and value of a parsed text with its byte
// span, its text as written and the decoration around it, so that render()
// gives back the input byte for byte.
//
// How the text is divided:
//  - A key-value line is the Entry's `leading` text (blank lines, comment
//    lines, indentation), its key parts (`dotted` then `key`, each part as
//    decor.prefix + raw + decor.suffix, joined by "."), "=", then the
//    value's decor.prefix + text + decor.suffix. At the top level the
//    suffix holds the trailing white space, the comment and the line end.
//  - A header line is Header::leading, "[" or "[[", the path parts, "]" or
//    "]]", then Header::trailing (white space, comment, line end).
//  - Inside an array each element carries the text before it (prefix) and
//    before its comma (suffix); after the last comma comes trailing().
//  - Inside an inline table an entry's `leading` is the space after "{" or
//    ",", the last value's suffix the space before "}".
//  - Document::trailing() is what follows the last line.
//
// Lines are rendered by their `order`: the key-value lines of each body
// (the root, a header table, an array-of-tables element) by Entry::order,
// the headers by Header::order. Entries keep the order in which their keys
// first appear in the file; key-values reached through dotted keys live in
// Dotted tables but render on their own lines of the body where they were
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tomldoc/location.hpp"
#include "tomldoc/value.hpp"

namespace tomldoc {

class Item;
class ItemArray;
class ItemTable;
class Document;

namespace detail {
class Parser;
struct KeyIndex;
struct Editor;  // the editing operations of edit.hpp and overlay.hpp

// Owning pointer with deep copies, so that the recursive item types stay
// regular values.
template <class T>
class Box {
public:
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};
}  // namespace detail

// Text around a key part or a value (see the top of this file).
struct Decor {
    std::string prefix;
    std::string suffix;
    friend bool operator==(const Decor&, const Decor&) = default;
};

struct Key {
    std::string name;           // the key with quotes and escapes resolved
    std::string raw;            // as written: bare, "basic" or 'literal'
    Decor decor;                // white space around this part of the key
    std::optional<Span> span;   // of `raw`
};

enum class ItemKind {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    InlineTable,
    Table,          // a header table, or one that headers or dotted keys imply
    ArrayOfTables,  // the elements of repeated [[x]] headers
};

// "string", ..., "array", "inline table", "table", "array of tables".
std::string_view kind_name(ItemKind kind);

enum class TableStyle {
    Root,
    Header,    // has its own [x] line, or is one [[x]] element
    Implicit,  // only named by a deeper header ([a.b] implies a)
    Dotted,    // made by dotted keys (a.b = 1 makes a); inside an inline
               // table such a table belongs to the inline table
    Inline,    // { ... }
};

struct Header {
    std::string leading;     // text before "["
    std::vector<Key> path;   // the key parts between the brackets, as written
    std::string trailing;    // after "]": white space, comment, line end
    std::uint64_t order = 0;
};

// A reader that expects a table where a date-time stands sees a table of one
// entry: this key, mapped to the date-time's text. No configuration key can
// collide with it.
inline constexpr std::string_view date_time_marker_key = "$__toml_private_datetime";

// One node of the document: a scalar, an array, an inline table, a table or
// an array of tables.
class Item {
public:
    Item(const Item&);
    Item(Item&&) noexcept;
    Item& operator=(const Item&);
    Item& operator=(Item&&) noexcept;
    ~Item();

    ItemKind kind() const { return kind_; }
    bool is_scalar() const { return kind_ < ItemKind::Array; }
    bool is_table_like() const { return kind_ == ItemKind::Table || kind_ == ItemKind::InlineTable; }
    bool is_array_like() const { return kind_ == ItemKind::Array || kind_ == ItemKind::ArrayOfTables; }

    // The value of a scalar; nullptr for containers.
    const Value* scalar() const { return std::get_if<Value>(&data_); }
    const std::string* as_string() const;
    const std::int64_t* as_integer() const;
    const double* as_float() const;
    const bool* as_boolean() const;
    // Tables and inline tables.
    const ItemTable* as_table() const;
    // Arrays and arrays of tables (whose items are Table items).
    const ItemArray* as_array() const;

    // Scalars: the text as written ("0x10", "'lit'", "1e3"); empty for
    // containers.
    const std::string& raw() const { return raw_; }
    const Decor& decor() const { return decor_; }
    // Scalars, arrays and inline tables: their text. Header tables: the
    // "[...]" header; arrays of tables: the first element's header. Tables
    // that the text only implies have none.
    const std::optional<Span>& span() const { return span_; }

    // Date-times: the canonical text (format_date_time); nothing otherwise.
    std::optional<std::string> date_time_text() const;

    // The plain view of this item (deep).
    Value to_value() const;

private:
    friend class detail::Parser;
    friend struct detail::Editor;
    friend class Document;
    Item(ItemKind kind, Value scalar);
    Item(ItemKind kind, ItemArray array);
    Item(ItemKind kind, ItemTable table);
    ItemArray* array_mut();
    ItemTable* table_mut();

    ItemKind kind_;
    std::variant<Value, detail::Box<ItemArray>, detail::Box<ItemTable>> data_;
    std::string raw_;
    Decor decor_;
    std::optional<Span> span_;
};

class ItemArray {
public:
    const std::vector<Item>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Item& operator[](std::size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    // Inline arrays only: whether a comma follows the last element, and the
    // text after it (or after "[" when empty) up to "]".
    bool trailing_comma() const { return trailing_comma_; }
    const std::string& trailing() const { return trailing_; }

private:
    friend class detail::Parser;
    friend struct detail::Editor;
    friend class Document;
    std::vector<Item> items_;
    bool trailing_comma_ = false;
    std::string trailing_;
};

// One key of a table with what it holds. For an entry made by a key-value
// line, `dotted`, `leading` and `order` describe that line; an entry that
// holds a table made by a header or by dotted keys leaves them empty.
struct Entry {
    Key key;
    std::vector<Key> dotted;   // key parts before `key` on the line ("a.b" of a.b.c = 1)
    std::string leading;
    std::uint64_t order = 0;
    Item item;
};

class ItemTable {
public:
    explicit ItemTable(TableStyle style);
    ItemTable(const ItemTable&);
    ItemTable(ItemTable&&) noexcept;
    ItemTable& operator=(const ItemTable&);
    ItemTable& operator=(ItemTable&&) noexcept;
    ~ItemTable();

    // Iterates the entries in the order in which their keys first appear in
    // the file. Entries are separate nodes: their addresses stay valid while
    // the table grows.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;
        const_iterator() = default;
        reference operator*() const { return **it_; }
        pointer operator->() const { return it_->get(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++it_;
            return old;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        friend class ItemTable;
        using Base = std::vector<std::unique_ptr<Entry>>::const_iterator;
        explicit const_iterator(Base it) : it_(it) {}
        Base it_;
    };

    TableStyle style() const { return style_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }
    const Entry& at(std::size_t i) const { return *entries_.at(i); }
    const Entry* find(std::string_view name) const;
    const Item* get(std::string_view name) const;
    // Header-style tables only; nullptr otherwise.
    const Header* header() const { return header_ ? &*header_ : nullptr; }
    // Inline tables without entries: the text between the braces.
    const std::string& preamble() const { return preamble_; }

    Table to_table() const;

private:
    friend class detail::Parser;
    friend struct detail::Editor;
    friend class Document;
    Entry* find_mut(std::string_view name);
    Entry& append(Entry&& entry);
    void rebuild_index();

    TableStyle style_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::optional<Header> header_;
    std::string preamble_;
    std::unique_ptr<detail::KeyIndex> index_;  // for large tables
};

class Document {
public:
    Document();
    const ItemTable& root() const { return root_; }
    // Text after the last key-value or header line: blank lines, comments.
    const std::string& trailing() const { return trailing_; }
    // The text started with a UTF-8 byte order mark (kept on rendering).
    bool has_bom() const { return bom_; }

    // The document as text; for an unedited document, the parsed input.
    std::string render() const;
    Table to_table() const { return root_.to_table(); }

private:
    friend class detail::Parser;
    friend struct detail::Editor;
    ItemTable root_;
    std::string trailing_;
    bool bom_ = false;
};

}  // namespace tomldoc
