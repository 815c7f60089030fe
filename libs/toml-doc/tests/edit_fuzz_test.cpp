// Random edits on the toml-test corpus. After every edit the text must
// parse, read as the table the edit means (a plain model edited alongside),
// and every key-value line the edit did not touch must keep its bytes (a
// removed neighbour's comment may come in front of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <iostream>
#include <random>

#include "oracle.hpp"
#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

namespace fs = std::filesystem;

// ---- the text of each key-value line, by path --------------------------------

std::string item_text(const Item& item);

// The lines between an inline table's braces, in the order they render.
void inline_lines(const ItemTable& t, std::vector<const Entry*>& out) {
    for (const Entry& e : t) {
        const ItemTable* sub = e.item.as_table();
        // A key such as a.b inside braces is held as a dotted table a with an entry b. That table
        // has no text of its own, so its entries join the same list.
        if (sub && sub->style() == TableStyle::Dotted)
            inline_lines(*sub, out);
        else
            out.push_back(&e);
    }
}

// Builds a string to compare, not TOML to parse: a comma follows the last entry too, and the
// spacing around keys is left out. Values keep theirs through item_text, which calls back here for
// nested tables.
std::string entries_text(const ItemTable& t) {
    std::vector<const Entry*> lines;
    inline_lines(t, lines);
    // The walk groups entries by table, while the text may mix them. For { a.x = 1, b = 2, a.y = 3
    // } it yields a.x, a.y, b, and sorting by `order` puts b back in the middle.
    std::stable_sort(lines.begin(), lines.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::string out;
    for (const Entry* e : lines) {
        out += e->leading;
        for (const Key& k : e->dotted) out += k.raw + ".";
        out += e->key.raw + "=" + item_text(e->item) + ",";
    }
    return out;
}

std::string item_text(const Item& item) {
    std::string out = item.decor().prefix;
    if (const ItemArray* a = item.as_array()) {
        out += '[';
        for (const Item& el : *a) out += item_text(el) + ",";
        out += a->trailing() + "]";
    } else if (const ItemTable* t = item.as_table()) {
        out += "{" + t->preamble() + entries_text(*t) + "}";
    } else {
        out += item.raw();
    }
    return out + item.decor().suffix;
}

// The parts are held apart because check treats them differently: `text` must match exactly, while
// `leading` may gain something in front.
struct Line {
    std::string leading;
    std::string text;  // dotted parts, key and value with their decoration
};

// Records key-value lines only. Headers get no entry, so their bytes are not compared; an array or
// inline table used as a value is one line under its key's path.
void collect_lines(const ItemTable& t, const std::string& path, std::map<std::string, Line>& out) {
    for (const Entry& e : t) {
        const std::string p = path + "/" + e.key.name;
        const ItemTable* sub = e.item.as_table();
        if (e.item.kind() == ItemKind::Table) {
            collect_lines(*sub, p, out);
        } else if (e.item.kind() == ItemKind::ArrayOfTables) {
            const ItemArray& a = *e.item.as_array();
            // The index becomes part of the path, as in /agents/1/name. That stays comparable
            // because the edits in these tests go by key and do not take out or reorder single
            // elements of such an array.
            for (std::size_t i = 0; i < a.size(); ++i) collect_lines(*a[i].as_table(), p + "/" + std::to_string(i), out);
        } else if (sub && sub->style() == TableStyle::Dotted) {
            continue;  // inside an inline table: part of that line
        } else {
            Line line;
            line.leading = e.leading;
            for (const Key& k : e.dotted) line.text += k.decor.prefix + k.raw + k.decor.suffix + ".";
            line.text += e.key.decor.prefix + e.key.raw + e.key.decor.suffix + "=" + item_text(e.item);
            out[p] = std::move(line);
        }
    }
}

std::map<std::string, Line> lines_of(const Document& doc) {
    std::map<std::string, Line> out;
    collect_lines(doc.root(), "", out);
    return out;
}

// The added slash keeps a sibling with a longer name from matching: /a/b is under /a, but /ab is
// not.
bool under(const std::string& path, const std::string& prefix) {
    return path == prefix || path.starts_with(prefix + "/");
}

// ---- tables of a document, with their plain counterparts ---------------------

struct Place {
    TablePath path;
    std::string text;   // "/a/0/b"
    std::string line;   // the inline table's line that holds this table, or ""
};

// Lists the table itself before its children, so the result holds at least the root and a random
// pick from it has something to take.
void collect_places(const ItemTable& t, const Place& at, std::vector<Place>& out) {
    out.push_back(at);
    for (const Entry& e : t) {
        Place next = at;
        next.path.push_back(e.key.name);
        next.text += "/" + e.key.name;
        if (const ItemTable* sub = e.item.as_table()) {
            // The outermost inline table wins. In p = { q = { r = 1 } } both /p and /p/q get the
            // line /p, because an edit in either changes that one line.
            if (e.item.kind() == ItemKind::InlineTable && next.line.empty() && sub->style() == TableStyle::Inline)
                next.line = next.text;
            collect_places(*sub, next, out);
        } else if (const ItemArray* a = e.item.as_array()) {
            for (std::size_t i = 0; i < a->size(); ++i) {
                const ItemTable* el = (*a)[i].as_table();
                if (!el) continue;
                Place elp = next;
                elp.path.push_back(i);
                elp.text += "/" + std::to_string(i);
                // Inline tables in a value array share the array's line: for pts = [{ x = 1 }] the
                // place /pts/0 gets the line /pts. Elements of an array of tables have lines of
                // their own.
                if (e.item.kind() == ItemKind::Array && elp.line.empty()) elp.line = next.text;
                collect_places(*el, elp, out);
            }
        }
    }
}

std::vector<Place> places_of(const Document& doc) {
    std::vector<Place> out;
    collect_places(doc.root(), Place{}, out);
    return out;
}

// An empty path gives the root. A missing key, an index past the end or a last step that is no
// table gives null. The pointer leads into `root`, so writing through it edits the model.
Table* model_at(Table& root, const TablePath& path) {
    Table* t = &root;
    Value* v = nullptr;
    for (const TableStep& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!t) return nullptr;
            auto it = t->find(*key);
            if (it == t->end()) return nullptr;
            v = &it->second;
        } else {
            Array* a = v ? v->as_array() : nullptr;
            std::size_t i = std::get<std::size_t>(step);
            if (!a || i >= a->size()) return nullptr;
            v = &(*a)[i];
        }
        // For the steps a, 0, b: after a, `v` is the array and `t` is null. The index step reads
        // `v`, not `t`, and the table it finds makes `t` usable again for b.
        t = v->as_table();
    }
    return t;
}

// ---- random choices -----------------------------------------------------------

class Chooser {
public:
    // The same seed repeats the same draws within one build. Another standard library may draw
    // differently, as the distribution's algorithm is not fixed by the standard.
    explicit Chooser(std::uint32_t seed) : rng_(seed) {}
    // With n at 0 the bound n - 1 would wrap to the largest size_t, so 0 comes back without a
    // draw. Callers that index with the result must rule out an empty range themselves.
    std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

    // Depths 0 and 1 draw from all eight cases, depth 2 from the first six, which do not nest. So
    // a container may hold containers of plain values and nothing deeper, and the recursion ends.
    Value value(int depth = 0) {
        switch (below(depth > 1 ? 6 : 8)) {
            // The cast comes before the subtraction because size_t is unsigned and 3 - 500 would
            // wrap. The range is -500 to 499.
            case 0: return Value(static_cast<std::int64_t>(below(1000)) - 500);
            // Quarters from 0 to 24.75 have exact binary forms, so a number written and read back
            // can be compared with ==.
            case 1: return Value(0.25 * static_cast<double>(below(100)));
            case 2: return Value(chance(50));
            case 3: {
                // Several of these break the text if written without escapes. The one with
                // [injected] would spill out of its string, which the parse or the comparison in
                // check would show.
                static const char* texts[] = {"plain", "", "quote \" and \\ back", "line\nbreak\ttab",
                                              "]\n[injected]\nx = 1 #", "caf\u00e9 \U0001F600", "'single'",
                                              "\x01\x7f control"};
                return Value(texts[below(std::size(texts))]);
            }
            case 4: return Value(LocalDate{2024, 2, 29});
            case 5: return Value(OffsetDateTime{{1979, 5, 27}, {7, 32, 0, 500000000}, -420});
            case 6: {
                Array a;
                for (std::size_t i = below(3); i > 0; --i) a.push_back(value(depth + 1));
                return Value(std::move(a));
            }
            default: {
                Table t;
                for (std::size_t i = below(3); i > 0; --i) t.emplace(key(), value(depth + 1));
                return Value(std::move(t));
            }
        }
    }

    std::string key() {
        // Several of these need quotes in the text: a.b is one key containing a dot, not b inside
        // a, and the empty string is a valid key.
        static const char* keys[] = {"fresh", "new-key", "with space", "quoted\"key", "ünï", "x_1", "", "a.b"};
        return keys[below(std::size(keys))];
    }

private:
    std::mt19937 rng_;
};

std::optional<Document> parse(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// ---- the test -----------------------------------------------------------------

// EDIT_FUZZ_SEED and EDIT_FUZZ_ROUNDS run other and longer series locally;
// EDIT_FUZZ_TRACE prints every edit and its text.
std::uint32_t seed_offset() {
    const char* v = std::getenv("EDIT_FUZZ_SEED");
    return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}
int rounds(int normal) {
    const char* v = std::getenv("EDIT_FUZZ_ROUNDS");
    return v ? std::atoi(v) : normal;
}

struct Corpus {
    std::vector<fs::path> files;
    std::vector<Document> docs;
};

Corpus load_corpus() {
    Corpus c;
    auto dir = testing::corpus_dir();
    if (!dir) return c;
    for (const fs::path& f : testing::files_with_extension(*dir / "valid", ".toml")) {
        // A file that does not parse is left out of both lists, so files[i] and docs[i] belong
        // together. Seeds come from that index, so a change in what loads shifts the series of
        // later files.
        if (auto doc = parse(testing::read_file(f))) {
            c.files.push_back(f);
            c.docs.push_back(std::move(*doc));
        }
    }
    return c;
}

// Whether the model holds a value at "/a/0/b".
bool model_has(const Table& model, const std::string& path) {
    const Value root(model);
    const Value* v = &root;
    std::size_t at = 1;
    // The test is <= because the last key may be empty. For /a/ the first step is a and `at`
    // becomes 3, the length of the path; one more pass then looks up the empty key. With < the
    // table a alone would count as a hit.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string step = path.substr(at, end - at);
        if (const Table* t = v->as_table()) {
            auto it = t->find(step);
            if (it == t->end()) return false;
            v = &it->second;
        } else if (const Array* a = v->as_array()) {
            const std::size_t i = std::stoul(step);
            if (i >= a->size()) return false;
            v = &(*a)[i];
        } else {
            return false;
        }
        at = end + 1;
    }
    return true;
}

// Checks one edited document against its model and the lines before the
// edit; `touched` are the paths whose lines may have changed.
void check(const Document& doc, const Table& model, const std::map<std::string, Line>& before,
           const std::vector<std::string>& touched, const std::string& what) {
    // A failed ASSERT below returns from this function only, so callers must ask HasFatalFailure
    // before they go on.
    SCOPED_TRACE(what);
    const std::string text = doc.render();
    // The checks read the rendered text, not `doc`, so a tree that is right in memory but written
    // wrongly fails too.
    auto reread = parse_document(text);
    ASSERT_TRUE(reread) << reread.error().message << " at byte " << reread.error().offset << " in:\n" << text;
    ASSERT_TRUE(reread->to_table() == model) << "read:\n"
                                             << render_table(reread->to_table()) << "meant:\n"
                                             << render_table(model) << "text:\n"
                                             << text;
    const auto after = lines_of(*reread);
    for (const auto& [path, line] : before) {
        bool is_touched = false;
        // Matches both ways. A touched /t covers the line /t/k below it; a touched /p/a covers the
        // line /p when p is an inline table, since that line holds the changed key.
        for (const std::string& t : touched) is_touched |= under(path, t) || under(t, path);
        if (is_touched) continue;
        auto it = after.find(path);
        // Lets prune drop lines without naming them. If the model still holds the value, the
        // missing line fails at the next statement instead.
        if (it == after.end() && !model_has(model, path)) continue;  // pruned
        ASSERT_NE(it, after.end()) << "line " << path << " is gone from:\n" << text;
        EXPECT_EQ(it->second.text, line.text) << path;
        // Blank lines may go from the front when the line becomes the first
        // of the file.
        const std::string kept = line.leading.substr(std::min(line.leading.find_first_not_of("\r\n"), line.leading.size()));
        // `kept` starts at the first character that is no line break: "\n\n# c\n" gives "# c\n".
        // If there are only line breaks, min turns npos into the length, `kept` is empty and the
        // test holds for whatever stands there.
        EXPECT_TRUE(it->second.leading.ends_with(kept)) << path;
    }
}

// Document and model start equal and take the same edits, round upon round, so later rounds work
// on text that earlier edits produced. The model is never read back from the edited document.
TEST(EditFuzz, RandomEditsOnTheCorpusKeepTheRestOfTheText) {
    const Corpus corpus = load_corpus();
    if (corpus.docs.empty()) GTEST_SKIP() << "toml-test corpus missing: install " << testing::corpus_package;
    for (std::size_t f = 0; f < corpus.docs.size(); ++f) {
        SCOPED_TRACE(corpus.files[f].string());
        Chooser pick(static_cast<std::uint32_t>(f * 7919 + 1) + seed_offset());
        // A copy, because corpus.docs must stay as loaded: the copy edit below takes its sources
        // from there.
        Document doc = corpus.docs[f];
        Table model = doc.to_table();
        for (int round = 0, n = rounds(24); round < n; ++round) {
            // Lines and places are taken anew in each round, before the edit, because earlier
            // edits add and remove tables.
            const auto before = lines_of(doc);
            const std::vector<Place> places = places_of(doc);
            const Place& at = places[pick.below(places.size())];
            Table* target = model_at(model, at.path);
            ASSERT_NE(target, nullptr) << at.text;
            std::vector<std::string> keys;
            for (const auto& [k, v] : *target) keys.push_back(k);
            // A copy of the name, since the edits may erase the entry. In an empty table it is a
            // random key, and remove and rename skip the round.
            const std::string existing = keys.empty() ? pick.key() : keys[pick.below(keys.size())];
            std::string what;
            std::vector<std::string> touched;
            switch (pick.below(6)) {
                case 0: {
                    // This goes to the next round of the loop, not just out of the switch. Nothing
                    // has been edited yet, so there is nothing to check.
                    if (keys.empty()) continue;
                    what = "remove " + at.text + "/" + existing;
                    ASSERT_TRUE(remove_entry(doc, at.path, existing)) << what;
                    target->erase(existing);
                    // Inside an inline table the edit changes part of a longer line, so that line
                    // is named instead of the key's own path.
                    touched = {at.line.empty() ? at.text + "/" + existing : at.line};
                    break;
                }
                case 1:
                case 2: {
                    // Half the draws aim at a key that exists, so replacing and adding both occur.
                    const std::string key = pick.chance(50) ? existing : pick.key();
                    const Value value = pick.value();
                    what = "set " + at.text + "/" + key;
                    ASSERT_TRUE(set_value(doc, at.path, key, value)) << what;
                    (*target)[key] = value;
                    touched = {at.line.empty() ? at.text + "/" + key : at.line};
                    break;
                }
                case 3: {
                    if (keys.empty()) continue;
                    std::string to = pick.key();
                    if (target->count(to)) continue;
                    what = "rename " + at.text + "/" + existing + " to " + to;
                    ASSERT_TRUE(rename_entry(doc, at.path, existing, to)) << what;
                    // The value has to be moved out before the erase, which destroys the entry it
                    // sits in.
                    Value moved = std::move(target->at(existing));
                    target->erase(existing);
                    target->emplace(to, std::move(moved));
                    touched = {at.line.empty() ? at.text + "/" + existing : at.line, at.text + "/" + to};
                    break;
                }
                case 4: {
                    // May change how a table is written but not what it means. So the model stays
                    // as it is and `touched` stays empty: the key-value lines must survive
                    // whatever the call returns.
                    what = "implicit " + at.text;
                    (void)set_implicit(doc, at.path, pick.chance(50));
                    break;
                }
                default: {
                    const Document& source = corpus.docs[pick.below(corpus.docs.size())];
                    const std::vector<Place> from = places_of(source);
                    const Place& sp = from[pick.below(from.size())];
                    Table plain = source.to_table();
                    Table* sm = model_at(plain, sp.path);
                    if (!sm || sm->empty()) continue;
                    auto it = std::next(sm->begin(), static_cast<std::ptrdiff_t>(pick.below(sm->size())));
                    what = "copy " + sp.text + "/" + it->first + " into " + at.text;
                    ASSERT_TRUE(copy_entry(doc, at.path, source, sp.path, it->first)) << what;
                    (*target)[it->first] = it->second;
                    touched = {at.line.empty() ? at.text + "/" + it->first : at.line};
                    break;
                }
            }
            if (std::getenv("EDIT_FUZZ_TRACE")) std::cerr << what << "\n" << doc.render() << "-----\n";
            check(doc, model, before, touched, what);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// A random selection of the document's keys; inline tables pruned partly
// go to `partial`, since their line changes.
Table random_selection(Chooser& pick, const ItemTable& t, std::vector<std::string>& partial, const std::string& path) {
    // In a selection a table means go on inside, another value means keep the entry whole, and a
    // missing key means drop it. Value(1) is thus a mere marker; pruned reads the selection by the
    // same rules.
    Table sel;
    for (const Entry& e : t) {
        if (!pick.chance(70)) continue;
        const std::string p = path + "/" + e.key.name;
        const ItemTable* sub = e.item.as_table();
        if (sub && pick.chance(60)) {
            Table inner;
            if (e.item.kind() == ItemKind::InlineTable && sub->style() == TableStyle::Inline) {
                // Chooses among the direct entries only, because pruned keeps each chosen entry of
                // an inline table whole.
                for (const Entry& x : *sub)
                    if (pick.chance(60)) inner.emplace(x.key.name, Value(1));
                partial.push_back(p);
            } else if (e.item.kind() == ItemKind::InlineTable) {
                sel.emplace(e.key.name, Value(1));
                continue;
            } else {
                inner = random_selection(pick, *sub, partial, p);
            }
            sel.emplace(e.key.name, std::move(inner));
        } else if (e.item.kind() == ItemKind::ArrayOfTables && pick.chance(60)) {
            Array elements;
            const ItemArray& a = *e.item.as_array();
            for (std::size_t i = 0; i < a.size(); ++i)
                elements.push_back(random_selection(pick, *a[i].as_table(), partial, p + "/" + std::to_string(i)));
            sel.emplace(e.key.name, std::move(elements));
        } else {
            sel.emplace(e.key.name, Value(1));
        }
    }
    return sel;
}

// The plain meaning of prune, following the document's kinds.
Table pruned(const ItemTable& t, const Table& sel) {
    Table out;
    for (const Entry& e : t) {
        auto it = sel.find(e.key.name);
        if (it == sel.end()) continue;
        const Value& s = it->second;
        const ItemTable* sub = e.item.as_table();
        if (sub && s.is_table()) {
            if (e.item.kind() == ItemKind::InlineTable) {
                Table kept;
                for (const Entry& x : *sub)
                    if (s.as_table()->count(x.key.name)) kept.emplace(x.key.name, x.item.to_value());
                out.emplace(e.key.name, std::move(kept));
            } else {
                out.emplace(e.key.name, pruned(*sub, *s.as_table()));
            }
        } else if (e.item.kind() == ItemKind::ArrayOfTables && s.is_array()) {
            Array elements;
            const ItemArray& a = *e.item.as_array();
            for (std::size_t i = 0; i < a.size(); ++i) {
                // Elements are not dropped. One past the end of the selection, or whose selection
                // is no table, is kept whole; an empty table as selection leaves an empty element.
                const Value* es = i < s.as_array()->size() ? &(*s.as_array())[i] : nullptr;
                elements.push_back(es && es->is_table() ? Value(pruned(*a[i].as_table(), *es->as_table()))
                                                        : a[i].to_value());
            }
            out.emplace(e.key.name, std::move(elements));
        } else {
            out.emplace(e.key.name, e.item.to_value());
        }
    }
    return out;
}

// Changes a few values, removes a few keys, adds a few; never a `name` (so
// array elements keep their partners) and never an array element.
void mutate(Chooser& pick, Table& t, const std::string& path, std::vector<std::string>& changed) {
    // The names are copied first because the loop erases from the table it would otherwise be
    // walking.
    std::vector<std::string> keys;
    for (const auto& [k, v] : t) keys.push_back(k);
    for (const std::string& k : keys) {
        if (k == "name") continue;
        Value& v = t.at(k);
        const std::string p = path + "/" + k;
        if (Table* sub = v.as_table()) {
            mutate(pick, *sub, p, changed);
        } else if (Array* a = v.as_array(); a && !a->empty() && (*a)[0].is_table()) {
            // Such an array is entered but not removed or replaced. One whose first element is no
            // table falls to the branches below as a plain value.
            for (std::size_t i = 0; i < a->size(); ++i)
                if (Table* el = (*a)[i].as_table()) mutate(pick, *el, p + "/" + std::to_string(i), changed);
        } else if (pick.chance(10)) {
            t.erase(k);
            changed.push_back(p);
        } else if (pick.chance(10)) {
            // Reached by a tenth of the entries the erase left, so about 9 in 100. The new value
            // may equal the old; the path is listed all the same.
            v = pick.value();
            changed.push_back(p);
        }
    }
    if (pick.chance(10)) {
        std::string k = pick.key();
        if (k != "name" && !t.count(k)) {
            t.emplace(k, pick.value());
            changed.push_back(path + "/" + k);
        }
    }
}

// Prunes to a random selection, and lays a randomly changed copy of the
// document's own table (and another file) onto it.
TEST(EditFuzz, PruneAndOverlayOnTheCorpus) {
    const Corpus corpus = load_corpus();
    if (corpus.docs.empty()) GTEST_SKIP() << "toml-test corpus missing: install " << testing::corpus_package;
    for (std::size_t f = 0; f < corpus.docs.size(); ++f) {
        SCOPED_TRACE(corpus.files[f].string());
        Chooser pick(static_cast<std::uint32_t>(f * 104729 + 3) + seed_offset());
        for (int round = 0, n = rounds(4); round < n; ++round) {
            {
                Document doc = corpus.docs[f];
                const auto before = lines_of(doc);
                std::vector<std::string> partial;
                const Table sel = random_selection(pick, doc.root(), partial, "");
                // Must be worked out before prune runs, as it reads the kinds and values of the
                // uncut document.
                const Table model = pruned(doc.root(), sel);
                prune(doc, sel);
                check(doc, model, before, partial, "prune");
            }
            {
                Document doc = corpus.docs[f];
                const auto before = lines_of(doc);
                std::vector<std::string> changed;
                Table wanted = doc.to_table();
                mutate(pick, wanted, "", changed);
                // `wanted` holds plain values, so the original comments and spacing can reach the
                // result only from `doc`.
                auto source = document_from_table(wanted);
                ASSERT_TRUE(source) << source.error().message;
                overlay(doc, *source, nullptr);
                check(doc, wanted, before, changed, "overlay");
            }
            {
                // Another file entirely: every clash of shapes.
                Document doc = corpus.docs[f];
                const Document& other = corpus.docs[pick.below(corpus.docs.size())];
                overlay(doc, other, nullptr);
                // With no earlier lines passed in, this checks that the text parses and means the
                // other file's table.
                check(doc, other.to_table(), {}, {}, "overlay of another file");
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tomldoc
