// Whole-document edits: pruning to a selection, laying one document onto
// another, matching array elements.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "parse_ok.hpp"
#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

// Keeps the entries named in `keys`, at each level.
struct Keep : KeepRule {
    // Virtual functions rule out aggregate initialisation, so the braces in the cases need
    // constructors: {} takes this one and keeps nothing, while Keep{{"mine"}, ...} takes the next.
    Keep() = default;
    Keep(std::set<std::string> k, std::map<std::string, Keep> c, std::map<std::size_t, Keep> e)
        : keys(std::move(k)), children(std::move(c)), elements(std::move(e)) {}
    std::set<std::string> keys;
    std::map<std::string, Keep> children;
    std::map<std::size_t, Keep> elements;

    bool keeps(const Entry& e) const override { return keys.count(e.key.name) > 0; }
    // The pointer leads into this object's own map, so the rule must outlive its use. Null means
    // there is no rule for what lies below the key. The lookup needs a std::string because the
    // map's default comparison takes no string_view.
    const KeepRule* child(std::string_view key) const override {
        auto it = children.find(std::string(key));
        return it == children.end() ? nullptr : &it->second;
    }
    // The index is the element's position in the destination, not in the source. In the last array
    // case B stands at 1 in the destination and at 0 in the source, and the rule for 1 is what
    // keeps its extra = 2.
    const KeepRule* element(std::size_t index) const override {
        auto it = elements.find(index);
        return it == elements.end() ? nullptr : &it->second;
    }
};

struct OverlayCase {
    const char* name;
    const char* dest;
    const char* source;
    const char* after;
    Keep keep;
};

// The text is the golden one, and it reads as the source's table (with what
// the rule kept on top).
void run(const std::vector<OverlayCase>& cases) {
    for (const OverlayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Document dest = parse_ok(c.dest);
        const Document source = parse_ok(c.source);
        overlay(dest, source, &c.keep);
        const std::string text = dest.render();
        EXPECT_EQ(text, c.after);
        auto reread = parse_table(text);
        ASSERT_TRUE(reread) << reread.error().message;
        // Ties the tree in memory to its text: both must mean the same after the edit, with or
        // without a keep rule.
        EXPECT_EQ(*reread, dest.to_table());
        // Kept entries are missing from the source, so the result can equal the source's table
        // only when the rule names none.
        if (c.keep.keys.empty() && c.keep.children.empty()) {
            EXPECT_EQ(*reread, source.to_table());
        }
    }
}

// An equal value is not rewritten: backend keeps 'groq' in single quotes although the source
// spells it with double ones. The comment above a removed key stays and then stands before the
// next key, as "# filler" does, whereas "# old" above a removed section goes with it.
TEST(Overlay, ValuesChangeInPlaceAndCommentsSurvive) {
    // The destination's style wins where it has one: an [overlay] section in the source is written
    // into the existing braces, and [t] into the existing t.k lines. A new section gets a blank
    // line in front, as in "x = 1\n\n[t]\n", but not at the very start of the text.
    run({
        {"changed, equal, removed and new keys",
         "# my settings\n[general]\n# language of speech\nlanguage = \"en\"   # two letters\n# filler\n"
         "remove_filler_words = true\nbackend = 'groq'\n\n[audio]\ndevice = \"x\"\n",
         "[general]\nlanguage = \"de\"\nbackend = \"groq\"\nnotify = false\n\n[audio]\ndevice = \"x\"\n",
         "# my settings\n[general]\n# language of speech\nlanguage = \"de\"   # two letters\n# filler\n"
         "backend = 'groq'\nnotify = false\n\n[audio]\ndevice = \"x\"\n",
         {}},
        {"sections come and go; a new one lands after its source sibling",
         "[general]\nlanguage = \"en\"\n\n# old\n[audio]\ndevice = \"x\"\n\n[zzz]\nq = 1\n",
         "[general]\nlanguage = \"en\"\n\n[tts]\nvoice = \"v\"\n\n[zzz]\nq = 1\n",
         "[general]\nlanguage = \"en\"\n\n[tts]\nvoice = \"v\"\n\n[zzz]\nq = 1\n", {}},
        {"kept keys stay with their comments", "[general]\n# typo\nlangauge = \"x\"\nlanguage = \"en\"\n[mine]\na = 1\n",
         "[general]\nlanguage = \"de\"\n",
         "[general]\n# typo\nlangauge = \"x\"\nlanguage = \"de\"\n[mine]\na = 1\n",
         Keep{{"mine"}, {{"general", Keep{{"langauge"}, {}, {}}}}, {}}},
        {"an inline table stays inline", "overlay = { theme = \"a\", width = 3 }  # mine\n",
         "[overlay]\ntheme = \"b\"\nheight = 4\n[overlay.colors]\nring = \"#f\"\n",
         "overlay = { theme = \"b\", height = 4, colors = { ring = \"#f\" } }  # mine\n", {}},
        {"an implicit table that gets a value gets a header", "[a.b]\nk = 1\n", "[a]\nv = 1\n[a.b]\nk = 1\n",
         "[a]\nv = 1\n[a.b]\nk = 1\n", {}},
        {"a dotted table emptied by the edit stays as a header", "x = 1\nt.k = 1\n", "x = 1\n[t]\n",
         "x = 1\n\n[t]\n", {}},
        {"an implicit table emptied by the edit stays as a header", "x = 1\n[t.u]\nk = 1\n", "x = 1\n[t]\n",
         "x = 1\n\n[t]\n", {}},
        {"dotted keys take new values in their own style", "t.k = 1\nt.j = 2\n", "[t]\nk = 5\nm = 6\n",
         "t.k = 5\nt.m = 6\n", {}},
        {"a value and a table swap shapes", "a = 1\n[b]\nk = 1\n", "b = 2\n[a]\nk = 1\n", "b = 2\n\n[a]\nk = 1\n",
         {}},
        {"text after the last line stays", "[a]\nk = 1\n\n# the end\n", "[a]\nk = 2\nn = 3\n",
         "[a]\nk = 2\nn = 3\n\n# the end\n", {}},
        {"an empty file gets no blank first line", "", "\n[general]\nlanguage = \"de\"\n",
         "[general]\nlanguage = \"de\"\n", {}},
    });
}

// Comments belong to the destination element, not to the name. In the first case C matches no name
// and takes position 0, so "# A's comment" and "# keep" now stand in C's element, and A moves on
// to the element that was B's.
TEST(Overlay, ArraysOfTablesMatchByNameThenPosition) {
    // In the reordering case the blank line belonged to B's header and is dropped when B comes
    // first; A had none, so the two elements end up without a gap. Elements split by [t] keep
    // their places, and the new N follows B, the last of them, even though the source lists it
    // before [t].
    run({
        {"C, A, B onto A, B: C takes over A, A takes over B, B is new",
         "# commands\n[[llm_commands]]\n# A's comment\nname = \"A\"\ninstruction = \"a\"  # keep\n\n"
         "[[llm_commands]]\nname = \"B\"\ninstruction = \"b\"\n",
         "[[llm_commands]]\nname = \"C\"\ninstruction = \"c\"\n\n[[llm_commands]]\nname = \"A\"\ninstruction = "
         "\"a\"\n\n[[llm_commands]]\nname = \"B\"\ninstruction = \"b\"\n",
         "# commands\n[[llm_commands]]\n# A's comment\nname = \"C\"\ninstruction = \"c\"  # keep\n\n"
         "[[llm_commands]]\nname = \"A\"\ninstruction = \"a\"\n\n[[llm_commands]]\nname = \"B\"\ninstruction = "
         "\"b\"\n",
         {}},
        {"a name match keeps its element's comments", "[[c]]\nname = \"x\"\n\n[[c]]\n# mine\nname = \"y\"\nv = 1\n",
         "[[c]]\nname = \"y\"\nv = 2\n",
         "[[c]]\n# mine\nname = \"y\"\nv = 2\n", {}},
        {"reordered elements are listed in the new order", "[[c]]\nname = \"A\"\n\n[[c]]\nname = \"B\"\n[c.sub]\nk = 1\n",
         "[[c]]\nname = \"B\"\n[c.sub]\nk = 1\n\n[[c]]\nname = \"A\"\n",
         "[[c]]\nname = \"B\"\n[c.sub]\nk = 1\n[[c]]\nname = \"A\"\n", {}},
        {"elements keep their place among other sections", "[[c]]\nname = \"A\"\n\n[t]\nk = 1\n\n[[c]]\nname = \"B\"\n",
         "[[c]]\nname = \"A\"\nx = 1\n\n[[c]]\nname = \"B\"\n\n[[c]]\nname = \"N\"\n\n[t]\nk = 1\n",
         "[[c]]\nname = \"A\"\nx = 1\n\n[t]\nk = 1\n\n[[c]]\nname = \"B\"\n\n[[c]]\nname = \"N\"\n", {}},
        {"kept keys inside an element follow its destination position",
         "[[c]]\nname = \"A\"\nextra = 1\n[[c]]\nname = \"B\"\nextra = 2\n", "[[c]]\nname = \"B\"\n",
         "[[c]]\nname = \"B\"\nextra = 2\n",
         Keep{{}, {{"c", Keep{{}, {}, {{1, Keep{{"extra"}, {}, {}}}}}}}, {}}},
    });
}

// [overlay] loses its header when only its colors are selected, since [overlay.colors] implies it.
// [audio] with an empty selection keeps its header, as the table would otherwise vanish from the
// text. Unlike overlay onto an empty file, prune leaves the blank line before a header that has
// become the first.
TEST(Prune, KeepsTheSelectionAndDropsHeadersOfTablesHoldingOnlyTables) {
    const Document base = parse_ok(
        "llm_commands = []\n\n[general]\nlanguage = \"de\"\nnotify = true\n\n[audio]\ndevice = \"d\"\n\n"
        "[overlay]\ntheme = \"t\"\n\n[overlay.colors]\nring = \"r\"\n\n[[agents]]\nname = \"a\"\ndir = \"d\"\n\n"
        "[[agents]]\nname = \"b\"\n\n[inline]\np = { a = 1, b = 2 }\n");
    struct Case {
        const char* name;
        // A nested table selects inside an entry, while another value, here Value(1), keeps the
        // entry whole, as with overlay and its colors in the last case.
        Table selection;
        const char* after;
    };
    const Case cases[] = {
        {"nothing", {}, ""},
        {"one key", Table{{"general", Table{{"language", Value(1)}}}}, "\n[general]\nlanguage = \"de\"\n"},
        {"an empty table keeps its header", Table{{"audio", Table{}}}, "\n[audio]\n"},
        {"a table left with only tables", Table{{"overlay", Table{{"colors", Table{{"ring", Value(1)}}}}}},
         "\n[overlay.colors]\nring = \"r\"\n"},
        {"arrays of tables element by element", Table{{"agents", Array{Table{{"name", Value(1)}}, Table{}}}},
         "\n[[agents]]\nname = \"a\"\n\n[[agents]]\n"},
        {"inline table key-values", Table{{"inline", Table{{"p", Table{{"b", Value(1)}}}}}},
         "\n[inline]\np = { b = 2 }\n"},
        {"a value kept whole", Table{{"llm_commands", Value(1)}, {"overlay", Value(1)}},
         "llm_commands = []\n\n[overlay]\ntheme = \"t\"\n\n[overlay.colors]\nring = \"r\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case cuts its own copy, so `base` stays whole for the next.
        Document doc = base;
        prune(doc, c.selection);
        const std::string text = doc.render();
        EXPECT_EQ(text, c.after);
        auto reread = parse_table(text);
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(*reread, doc.to_table());
    }
}

// Elements are matched in order, each by the first free equal name, else by its own position if
// that is a free table. For C, A, B onto A, B: C takes 0, A finds its name taken and gets 1, B
// finds 1 taken and has no position 2.
TEST(MatchElements, GreedyByNameThenByFreePosition) {
    auto named = [](const char* n) { return MatchCandidate{true, std::string(n)}; };
    const MatchCandidate unnamed{true, std::nullopt};
    const MatchCandidate not_table{false, std::nullopt};
    using Out = std::vector<std::optional<std::size_t>>;
    struct Case {
        const char* name;
        std::vector<MatchCandidate> wanted, previous;
        // One slot for each wanted element: the index of the previous element it takes over, or
        // nullopt if it is new.
        Out expected;
    };
    const Case cases[] = {
        {"C, A, B onto A, B", {named("C"), named("A"), named("B")}, {named("A"), named("B")}, {0, 1, std::nullopt}},
        {"swapped names", {named("B"), named("A")}, {named("A"), named("B")}, {1, 0}},
        {"unnamed by position", {unnamed, unnamed}, {named("A")}, {0, std::nullopt}},
        {"the first equal name wins", {named("A"), named("A")}, {named("A"), named("A")}, {0, 1}},
        {"positions that are no tables are free for none", {unnamed, unnamed}, {not_table, unnamed}, {std::nullopt, 1}},
        {"a taken position is not matched again", {named("B"), unnamed}, {unnamed, named("B")}, {1, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(match_elements(c.wanted, c.previous), c.expected) << c.name;

    // A name counts only if it is a string: name = 1 leaves the candidate unnamed, so it can match
    // by position alone.
    EXPECT_EQ(match_candidate(Value(Table{{"name", Value("x")}})).name, "x");
    EXPECT_FALSE(match_candidate(Value(Table{{"name", Value(1)}})).name);
    EXPECT_FALSE(match_candidate(Value(1)).is_table);
}

}  // namespace
}  // namespace tomldoc
