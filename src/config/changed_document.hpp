// What a rewritten config.toml says: the entries of the new configuration
// that the file must spell (those it already spells, and those that differ
// from what it, or without it the defaults, gives and from the section
// defaults), the serialised configuration pruned to them, the table that
// text must read back as, and the pruned document laid onto the user's own
// so that comments, layout and ignored keys survive.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/document.hpp>
#include <tomldoc/overlay.hpp>
#include <tomldoc/value.hpp>

#include "config/key_path.hpp"
#include "config/round_trip.hpp"
#include "util/error.hpp"

namespace parlox::config {

// Every section header and one [[llm_commands]] entry with its three keys:
// read as a configuration it gives each section's defaults, and an
// [[llm_commands]] entry's keys that a file always spells.
std::string_view config_section_skeleton();

// The keys of a user's file that the configuration ignores, as a tree. It
// tells the in-place edit which entries to keep although the new
// configuration lacks them.
class IgnoredKeyTree : public tomldoc::KeepRule {
public:
    struct KeyChild {
        std::unique_ptr<IgnoredKeyTree> node;
        bool whole = false;  // the whole table at the key is ignored
    };

    std::set<std::string> leaves;
    std::map<std::string, KeyChild> key_children;
    std::map<std::size_t, std::unique_ptr<IgnoredKeyTree>> index_children;

    bool empty() const { return leaves.empty() && key_children.empty() && index_children.empty(); }
    // Adds one ignored key path (a last array position adds nothing).
    void insert(const KeyPath& path);

    // A value or array of tables whose key is a leaf; a table or inline
    // table that is ignored whole, not empty, and whose entries are all kept
    // by the child (entries that hold only empty tables aside).
    bool keeps(const tomldoc::Entry& entry) const override;
    const tomldoc::KeepRule* child(std::string_view key) const override;
    const tomldoc::KeepRule* element(std::size_t index) const override;
};

// The tree for a file's text: the round trip's ignored paths, with `whole`
// set where a table is made only of ignored keys and removing it leaves
// the configuration unchanged. A failed round trip comes back as its verdict.
std::expected<IgnoredKeyTree, RoundTripVerdict> collect_ignored_keys(std::string_view text);

// What the selection is computed against, one table at a time.
struct MergeContext {
    const tomldoc::ItemTable* existing = nullptr;  // the user's table (or inline table)
    const tomldoc::Table* previous = nullptr;      // the old configuration, or the defaults
    const tomldoc::Table* defaults = nullptr;      // the section defaults
};

// The selection: the entries of `new_table` to write, in the shape of the
// table form (one element per array-of-tables element). `keep` names keys
// written even when they equal the defaults (inside [[llm_commands]]).
tomldoc::Table merge_into_document(const tomldoc::Table& new_table, const MergeContext& context,
                                   std::string_view parent_path, const tomldoc::Table& skeleton_keys,
                                   const std::vector<std::string>& keep);

// The new table without the tables that neither the selection nor the
// previous table has: an optional section that the file leaves out reads
// back as absent.
tomldoc::Table expected_table(const tomldoc::Table& new_table, const tomldoc::Table* previous,
                              const tomldoc::Table* selection);

struct ChangedDocument {
    tomldoc::Document document;  // the new document pruned to the selection
    tomldoc::Table expected;     // what its text must read back as
};

// `previous` is the old file's configuration in table form, or the default
// table without a usable file; `existing_root` the user's document when it
// is edited in place.
Result<ChangedDocument> build_changed_document(const tomldoc::Document& new_document,
                                               const tomldoc::Table& new_table, const tomldoc::Table& previous,
                                               const tomldoc::ItemTable* existing_root);

// The document's text without the line ends at its very start.
std::string render_document(const tomldoc::Document& document);

// A copy of the user's document with `source` laid onto it, as text. An
// entry spelled under an alias (`local`, `asr`, `vibevoice`, `read` in
// [hotkeys]) is renamed in place to its canonical name first, so that its
// comments and ignored keys come along.
std::string apply_document(const tomldoc::Document& existing, const IgnoredKeyTree& ignored,
                           const tomldoc::Document& source);

}  // namespace parlox::config
