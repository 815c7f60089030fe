/*
 * Implements the key-level edits on a document: set, remove, rename, copy, and adding or dropping
 * a table's header line. Each function wraps the document in an Editor, resolves the table path to
 * a Place and works through that Place, so the rest of the text keeps its layout. Setting,
 * removing, renaming and set_implicit finish their checks before the first change, so an error
 * from them leaves the document as it was.
 */
#include "tomldoc/edit.hpp"

#include "editor.hpp"
#include "tomldoc/format.hpp"
#include "tomldoc/parse.hpp"

namespace tomldoc {

using detail::Editor;
using detail::Place;
using detail::SourcePlace;

// Prints the value as a line `v = ...` and parses it back, so the item has the same structure as
// one read from a file. Spans and decor belong to that scratch line and are dropped; the caller
// supplies the spacing.
std::expected<Item, std::string> make_item(const Value& value) {
    const std::string text = "v = " + format_inline(value) + "\n";
    auto doc = parse_document(text);
    if (!doc) return std::unexpected("the value has no TOML text: " + doc.error().message);
    // Copied out, because the scratch document is destroyed on return.
    Item item = doc->root().find("v")->item;
    Editor::clear_spans(item);
    Editor::decor_of(item) = Decor{};
    return item;
}

EditResult remove_entry(Document& doc, const TablePath& table, std::string_view key) {
    Editor ed(doc);
    auto place = ed.resolve(table);
    if (!place) return std::unexpected(place.error());
    if (!place->table->find(key)) return std::unexpected("no entry `" + std::string(key) + "` to remove");
    ed.remove(*place, key, true);
    // A dotted or implicit table left empty would vanish from the text.
    if (!table.empty() && std::holds_alternative<std::string>(table.back())) {
        // Dropping the last step gives the parent: for {"a", "b"} it is {"a"}, and keep_visible
        // then looks at "b". The path is resolved afresh after the removal.
        auto parent = ed.resolve(TablePath(table.begin(), table.end() - 1));
        if (parent) ed.keep_visible(*parent, std::get<std::string>(table.back()));
    }
    return {};
}

EditResult set_value(Document& doc, const TablePath& table, std::string_view key, const Value& value) {
    Editor ed(doc);
    auto place = ed.resolve(table);
    if (!place) return std::unexpected(place.error());
    auto item = make_item(value);
    if (!item) return std::unexpected(item.error());
    Entry* existing = Editor::find(*place->table, key);
    if (existing && Editor::is_value(existing->item)) {
        // An equal value is left alone, so its present spelling survives.
        if (existing->item.to_value() != value) Editor::replace_value(*existing, *item);
        return {};
    }
    Key k;
    k.name = std::string(key);
    k.raw = format_key(key);
    k.decor = Decor{"", " "};
    // What exists here is some form of table, not a value. The entry is erased, so `existing` must
    // not be used after this.
    if (existing) ed.remove(*place, key, true);
    ed.append_line(*place, std::move(k), std::move(*item), std::string());
    return {};
}

// A name is stored in the entry's key, in the path of each header at or below the item, and in the
// dotted prefix of lines below it. All of them have to change together.
EditResult rename_entry(Document& doc, const TablePath& table, std::string_view from, std::string_view to) {
    Editor ed(doc);
    auto place = ed.resolve(table);
    if (!place) return std::unexpected(place.error());
    Entry* e = Editor::find(*place->table, from);
    if (!e) return std::unexpected("no entry `" + std::string(from) + "` to rename");
    if (from == to) return {};
    if (place->table->find(to)) return std::unexpected("an entry `" + std::string(to) + "` exists already");
    const std::string name(to);
    e->key.name = name;
    e->key.raw = format_key(name);
    std::vector<Header*> hs;
    Editor::headers_in(e->item, hs);
    // Header paths hold names without array positions, so the length of the table's path is the
    // index of the renamed name. Renaming b in table a gives depth 1, and [a.b.c] changes at
    // path[1].
    const std::size_t depth = place->path.size();
    for (Header* h : hs) {
        if (h->path.size() > depth) {
            h->path[depth].name = name;
            h->path[depth].raw = format_key(name);
        }
    }
    // Lines under a dotted table spell the name in their dotted prefix.
    const std::size_t dotted_depth = place->dotted.size();
    auto rename_lines = [&](auto& self, Item& item) -> void {
        ItemTable* t = Editor::table_of(item);
        if (!t || t->style() != TableStyle::Dotted) return;
        for (auto& sub : Editor::entries(*t)) {
            if (Editor::is_value(sub->item)) {
                if (sub->dotted.size() > dotted_depth) {
                    sub->dotted[dotted_depth].name = name;
                    sub->dotted[dotted_depth].raw = format_key(name);
                }
            } else {
                self(self, sub->item);
            }
        }
    };
    rename_lines(rename_lines, e->item);
    // Entries are found by name, so this follows the change of name.
    Editor::reindex(*place->table);
    return {};
}

EditResult set_implicit(Document& doc, const TablePath& table, bool implicit) {
    Editor ed(doc);
    auto place = ed.resolve(table);
    if (!place) return std::unexpected(place.error());
    ItemTable& t = *place->table;
    if (table.empty()) return std::unexpected("the root has no header line");
    if (!implicit) {
        if (t.style() == TableStyle::Header) return {};
        if (t.style() != TableStyle::Implicit) return std::unexpected("only an implicit table can get a header line");
        ed.clear_implicit(*place);
        return {};
    }
    if (t.style() == TableStyle::Implicit) return {};
    // The header of an array element marks the element itself, so it cannot be dropped.
    if (t.style() != TableStyle::Header || place->element)
        return std::unexpected("only a table with a header line of its own can become implicit");
    // Without the header, key-value lines would fall under whatever header stands before them, and
    // an empty table would leave no text.
    if (t.empty() || !Editor::body_lines(t).empty())
        return std::unexpected("a table with key-values of its own, or none at all, needs its header line");
    Editor::header_of(t).reset();
    Editor::set_style(t, TableStyle::Implicit);
    return {};
}

EditResult copy_entry(Document& dest, const TablePath& dest_table, const Document& source,
                      const TablePath& source_table, std::string_view key) {
    Editor ed(dest);
    auto place = ed.resolve(dest_table);
    if (!place) return std::unexpected(place.error());
    // Resolving needs the mutable view; the source is only read.
    Editor reader(const_cast<Document&>(source));
    auto from = reader.resolve(source_table);
    if (!from) return std::unexpected(from.error());
    const Entry* s = from->table->find(key);
    if (!s) return std::unexpected("no entry `" + std::string(key) + "` to copy");
    // The source's key order tells insert_point which siblings came before the copied entry, so
    // its headers can go after the nearest one that the destination also has.
    std::vector<std::string> source_keys;
    std::size_t index = 0;
    for (const Entry& e : *from->table) {
        if (e.key.name == key) index = source_keys.size();
        source_keys.push_back(e.key.name);
    }
    // Counts the leading names that belong to the source table in header paths and dotted
    // prefixes; adopt swaps those for the destination's.
    const SourcePlace sp{from->path.size(), from->dotted.size()};
    if (place->table->find(key)) return ed.replace_with_copy(*place, *s, sp, source_keys, index);
    return ed.append_copy(*place, *s, sp, source_keys, index);
}

}  // namespace tomldoc
