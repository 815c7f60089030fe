// Whole-document edits: pruning a document to a selection of its keys, and
// laying one document onto another so that the destination says what the
// source says while keeping its own comments, layout and the keys it is
// told to keep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tomldoc/document.hpp"
#include "tomldoc/value.hpp"

namespace tomldoc {

// Keeps only the entries whose keys the selection holds, at every level.
// The selection has the shape of the document's plain table: a table where
// a table is to be pruned further, one element per array-of-tables element
// (element i prunes element i), any other value to keep an entry whole. An
// inline table whose selection is a table keeps the key-values named in it.
// A pruned table left holding only tables loses its header line.
void prune(Document& doc, const Table& selection);

// Which entries of the destination survive although the source lacks them.
// A rule covers one table of the destination; nullptr keeps nothing.
class KeepRule {
public:
    virtual ~KeepRule() = default;
    // Whether `entry`, an entry of the covered table, is kept.
    virtual bool keeps(const Entry& entry) const = 0;
    // The rule for the table (or inline table, or array of tables) at `key`.
    virtual const KeepRule* child(std::string_view key) const = 0;
    // For the rule of an array of tables: the rule for element `index` of
    // the destination array.
    virtual const KeepRule* element(std::size_t index) const = 0;
};

// Lays the source's root table onto the destination's, table by table:
//  - entries the source lacks are removed unless the rule keeps them (a
//    removed value's comment lines move to the next value of its table);
//  - values that differ take the source's value and keep their decoration,
//    equal values keep their text;
//  - tables are laid onto recursively; an inline table stays inline;
//  - arrays of tables are matched element by element (match_elements);
//    a matched element keeps its place and comments, an unmatched one is
//    copied after the element before it, unmatched destination elements
//    go, and the elements end up in the source's order;
//  - entries the destination lacks are copied in, after its own.
// The destination's text after the last line stays.
void overlay(Document& dest, const Document& source, const KeepRule* keep);

// What the matching of array elements knows of an element.
struct MatchCandidate {
    bool is_table = true;             // elements that are not tables are never matched
    std::optional<std::string> name;  // its `name` key when that holds a string
};

// For each new element, the previous element it takes over, or none. In
// order of the new elements: the first previous element not yet taken whose
// name equals the new element's name; else the previous element at the same
// position when it is a table not yet taken; else none.
std::vector<std::optional<std::size_t>> match_elements(const std::vector<MatchCandidate>& new_elements,
                                                       const std::vector<MatchCandidate>& previous);

// The candidate for one plain element, and for one document element.
MatchCandidate match_candidate(const Value& element);
MatchCandidate match_candidate(const Item& element);

}  // namespace tomldoc
