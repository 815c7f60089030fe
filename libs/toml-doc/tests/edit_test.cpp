// Editing operations on single entries: golden before/after texts.
#include <gtest/gtest.h>

#include <functional>

#include "parse_ok.hpp"
#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

// One golden row: edit gets the document parsed from before, and after is the exact text it must
// then render. The lambda hands back the library's own result, so a row can chain several edits
// and return the first one that fails.
struct Case {
    const char* name;
    const char* before;
    // A std::function rather than a plain function pointer, because the rows of the copy test
    // capture their source document.
    std::function<EditResult(Document&)> edit;
    const char* after;
};

// Each edit gives exactly the expected text, which parses to the same
// table as the expected text's own parse (so nothing is only rendered right).
void run(const std::vector<Case>& cases) {
    // Every row parses its own document, so no edit sees the effect of an earlier row.
    for (const Case& c : cases) {
        // Adds the row's name to any failure reported inside this turn of the loop, including the
        // one parse_ok raises for a bad before text.
        SCOPED_TRACE(c.name);
        Document doc = parse_ok(c.before);
        auto r = c.edit(doc);
        // ASSERT leaves run at once, so a refused edit also skips the rows after it. The macro
        // needs a function returning void, which is why run returns nothing.
        ASSERT_TRUE(r) << r.error();
        const std::string text = doc.render();
        EXPECT_EQ(text, c.after);
        // Matching text alone would not show that the document's own table followed the edit.
        // Parsing the rendered text again and comparing it with to_table() catches a document
        // whose text and values have drifted apart.
        auto reread = parse_table(text);
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(*reread, doc.to_table());
    }
}

// A comment above a removed key passes to the next key of the same table: without x, "# about x"
// stands above y. When no key follows, as with y before [b], the comment goes too, but the blank
// line before [b] stays. Taking away the last entry does not take away the table itself: "[a.b]"
// without b becomes "[a]", and "{ x = 1 }" becomes "{}". Removing a whole table also takes its
// sub-tables or all its array elements.
TEST(EditRemove, CommentsMoveToTheNextValueAndTheRestKeepsItsBytes) {
    run({
        {"comment moves to the next key", "[a]\n# about x\nx = 1\ny = 2  # why\n",
         [](Document& d) { return remove_entry(d, {"a"}, "x"); }, "[a]\n# about x\ny = 2  # why\n"},
        {"blank line without comment is dropped", "[a]\nx = 1\n\ny = 2\nz = 3\n",
         [](Document& d) { return remove_entry(d, {"a"}, "y"); }, "[a]\nx = 1\nz = 3\n"},
        {"indented key: the comment moves without the indentation", "[a]\n  # c\n  x = 1\n  y = 2\n",
         [](Document& d) { return remove_entry(d, {"a"}, "x"); }, "[a]\n  # c\n  y = 2\n"},
        {"last value: its comment goes with it", "[a]\nx = 1\n# last\ny = 2\n\n[b]\n",
         [](Document& d) { return remove_entry(d, {"a"}, "y"); }, "[a]\nx = 1\n\n[b]\n"},
        {"a table goes with its sub-tables", "top = 1\n[a]\nx = 1\n[a.b]\ny = 2\n[c]\nz = 3\n",
         [](Document& d) { return remove_entry(d, {}, "a"); }, "top = 1\n[c]\nz = 3\n"},
        {"an array of tables goes whole", "[[j]]\nn = 1\n[[j]]\nn = 2\n[k]\n",
         [](Document& d) { return remove_entry(d, {}, "j"); }, "[k]\n"},
        {"dotted key", "a.b = 1\na.c = 2\n", [](Document& d) { return remove_entry(d, {"a"}, "b"); },
         "a.c = 2\n"},
        {"inline table: last entry hands on the space before the brace", "p = { x = 1, y = 2 }\n",
         [](Document& d) { return remove_entry(d, {"p"}, "y"); }, "p = { x = 1 }\n"},
        {"inline table: first entry", "p = { x = 1, y = 2 }\n",
         [](Document& d) { return remove_entry(d, {"p"}, "x"); }, "p = { y = 2 }\n"},
        {"inline table: only entry", "p = { x = 1 }\n", [](Document& d) { return remove_entry(d, {"p"}, "x"); },
         "p = {}\n"},
        {"inline table: dotted entry", "p = { a.b = 1, c = 2 }\n",
         [](Document& d) { return remove_entry(d, {"p"}, "c"); }, "p = { a.b = 1 }\n"},
        {"the last key of a dotted table leaves the empty table", "x = 1\na.b = 1\n",
         [](Document& d) { return remove_entry(d, {"a"}, "b"); }, "x = 1\n\n[a]\n"},
        {"the last table of an implicit table leaves the empty table", "[a.b]\nk = 1\n",
         [](Document& d) { return remove_entry(d, {"a"}, "b"); }, "[a]\n"},
        {"the last dotted key inside an inline table", "p = { a.b = 1, c = 2 }\n",
         [](Document& d) { return remove_entry(d, {"p", "a"}, "b"); }, "p = { c = 2, a = {} }\n"},
        {"element of an array of tables", "[[j]]\nn = 1\nm = 2\n[[j]]\nn = 3\n",
         [](Document& d) { return remove_entry(d, {"j", std::size_t{0}}, "m"); }, "[[j]]\nn = 1\n[[j]]\nn = 3\n"},
    });
}

// The rows cover two paths. An existing key has only its value text exchanged, so spacing and the
// trailing comment survive. A new key is placed where TOML will assign it to the right table: a
// root key must stand above the first header, since below "[a]" it would belong to a. The
// surrounding form decides how it is written, as "a.c = 2" beside "a.b = 1", or as "y = 2" inside
// braces.
TEST(EditSetValue, ReplacesKeepingDecorationOrAppendsInTheFixedStyle) {
    run({
        {"changed value keeps spacing and trailing comment", "[a]\nx   =   1   # one\n",
         [](Document& d) { return set_value(d, {"a"}, "x", Value(2)); }, "[a]\nx   =   2   # one\n"},
        {"equal value keeps its text", "[a]\nx = 0x10\ns = 'lit'\n",
         [](Document& d) {
             // 0x10 is 16 and 'lit' is the same string as "lit", so both calls set what is already
             // there and the hexadecimal and single-quoted spellings must stay. The second call
             // runs only if the first succeeded.
             auto r = set_value(d, {"a"}, "x", Value(16));
             return r ? set_value(d, {"a"}, "s", Value("lit")) : r;
         },
         "[a]\nx = 0x10\ns = 'lit'\n"},
        {"new key after the table's own key-values", "[a]\nx = 1\n\n# b\n[b]\n",
         [](Document& d) { return set_value(d, {"a"}, "y", Value("t")); }, "[a]\nx = 1\ny = \"t\"\n\n# b\n[b]\n"},
        {"new root key goes above the first header", "[a]\nx = 1\n",
         [](Document& d) { return set_value(d, {}, "top", Value(true)); }, "top = true\n\n[a]\nx = 1\n"},
        {"string is encoded, never spliced", "[a]\nx = 1\n",
         [](Document& d) { return set_value(d, {"a"}, "x", Value("\"]\n[evil]\nk = 1 #\\")); },
         "[a]\nx = \"\\\"]\\n[evil]\\nk = 1 #\\\\\"\n"},
        {"first key of a file of comments only", "# mine\n", [](Document& d) { return set_value(d, {}, "a", Value(1)); },
         "# mine\na = 1\n"},
        {"a last comment without a line end stays a comment", "# mine",
         [](Document& d) { return set_value(d, {}, "a", Value(1)); }, "# mine\na = 1\n"},
        {"odd key is quoted", "", [](Document& d) { return set_value(d, {}, "a b", Value(1)); }, "\"a b\" = 1\n"},
        {"table value is written inline", "",
         [](Document& d) { return set_value(d, {}, "t", Value(Table{{"k", Value(1)}})); }, "t = { k = 1 }\n"},
        {"into an inline table", "p = { x = 1 }  # c\n",
         [](Document& d) { return set_value(d, {"p"}, "y", Value(2)); }, "p = { x = 1, y = 2 }  # c\n"},
        {"into an empty inline table", "p = {}\n", [](Document& d) { return set_value(d, {"p"}, "y", Value(2)); },
         "p = { y = 2 }\n"},
        {"into a dotted table", "a.b = 1\n[z]\n", [](Document& d) { return set_value(d, {"a"}, "c", Value(2)); },
         "a.b = 1\na.c = 2\n[z]\n"},
        {"into an implicit table: it gets its header before its sub-tables", "x = 1\n\n[a.b]\nk = 1\n",
         [](Document& d) { return set_value(d, {"a"}, "v", Value(3)); }, "x = 1\n\n[a]\nv = 3\n\n[a.b]\nk = 1\n"},
        {"into an array-of-tables element", "[[j]]\nn = 1\n[[j]]\nn = 2\n",
         [](Document& d) { return set_value(d, {"j", std::size_t{0}}, "m", Value(5)); },
         "[[j]]\nn = 1\nm = 5\n[[j]]\nn = 2\n"},
        {"a dotted table under an implicit one: the implicit table gets its header first", "[f]\nm.n.k = 1\n",
         [](Document& d) {
             // Three chained edits bring about a state where neither f nor f.m has a line of its
             // own and only the header [f.m.n] is left. Setting v in f.m must then bring back [f]
             // and write m.v below it.
             auto r = remove_entry(d, {"f", "m", "n"}, "k");  // leaves [f.m.n], f.m without lines
             // Allowed only because f holds no key-values of its own at this point. Making a table
             // implicit while it still has some is refused, as the refused list further down
             // checks.
             if (r) r = set_implicit(d, {"f"}, true);
             return r ? set_value(d, {"f", "m"}, "v", Value(1)) : r;
         },
         "[f]\nm.v = 1\n\n[f.m.n]\n"},
        {"an emptied implicit table in an array element gets its header inside that element",
         "[[p]]\nn = 1\n[p.a.b.c]\nk = 1\n[[p]]\nn = 2\n",
         [](Document& d) { return set_value(d, {"p", std::size_t{0}, "a", "b"}, "c", Value(5)); },
         "[[p]]\nn = 1\n\n[p.a.b]\nc = 5\n[[p]]\nn = 2\n"},
        {"line without a line end before it", "[a]\nx = 1",
         [](Document& d) { return set_value(d, {"a"}, "y", Value(2)); }, "[a]\nx = 1\ny = 2\n"},
        {"value replacing a table takes its place among the keys", "[a]\nk = 1\n[a.t]\nz = 1\n",
         [](Document& d) { return set_value(d, {"a"}, "t", Value(9)); }, "[a]\nk = 1\nt = 9\n"},
    });
}

// A rename has to reach each place where the name is spelled: the table's own header, the headers
// of its sub-tables, each dotted key and each [[a]] line. Comments, order and values stay as they
// were.
TEST(EditRename, HeadersAndDottedKeysFollow) {
    run({
        {"header table with a sub-table", "# mine\n[local]  # c\nm = 1\n[local.x]\ny = 2\n",
         [](Document& d) { return rename_entry(d, {}, "local", "local-whisper"); },
         "# mine\n[local-whisper]  # c\nm = 1\n[local-whisper.x]\ny = 2\n"},
        {"dotted table", "local.m = 1\nlocal.n.o = 2\n",
         [](Document& d) { return rename_entry(d, {}, "local", "w"); }, "w.m = 1\nw.n.o = 2\n"},
        {"value keeps its comment and place", "[h]\n# speak key\nread = \"F9\"\nz = 1\n",
         [](Document& d) { return rename_entry(d, {"h"}, "read", "speak"); },
         "[h]\n# speak key\nspeak = \"F9\"\nz = 1\n"},
        {"array of tables", "[[a]]\nn = 1\n[[a]]\nn = 2\n", [](Document& d) { return rename_entry(d, {}, "a", "b"); },
         "[[b]]\nn = 1\n[[b]]\nn = 2\n"},
    });
    // The new name b is already taken by a sibling, so the rename is refused, and the unchanged
    // rendering shows that nothing was half done.
    Document doc = parse_ok("a = 1\nb = 2\n");
    EXPECT_FALSE(rename_entry(doc, {}, "a", "b"));
    EXPECT_EQ(doc.render(), "a = 1\nb = 2\n");
}

// An implicit table exists only through the headers of its sub-tables: "[a.b]" alone already
// defines a. Adding or dropping "[a]" therefore changes the text but not the values.
TEST(EditImplicit, HeadersComeAndGoWithoutChangingTheTable) {
    run({
        {"a table holding only tables loses its header", "x = 1\n[a]\n[a.b]\nk = 1\n",
         [](Document& d) { return set_implicit(d, {"a"}, true); }, "x = 1\n[a.b]\nk = 1\n"},
        {"an implicit table gets one", "[a.b]\nk = 1\n", [](Document& d) { return set_implicit(d, {"a"}, false); },
         "[a]\n[a.b]\nk = 1\n"},
        {"an implicit table in an array element", "[[j]]\nn = 1\n[j.s.t]\nk = 1\n",
         [](Document& d) { return set_implicit(d, {"j", std::size_t{0}, "s"}, false); },
         "[[j]]\nn = 1\n\n[j.s]\n[j.s.t]\nk = 1\n"},
    });
    struct Refused {
        const char* name;
        const char* text;
        // A path mixes keys and array positions, so {"a", 0} means the first element of the array
        // of tables a.
        TablePath path;
    };
    // In each of these the table cannot do without its present form. Key-values need their header
    // above them, an empty table would vanish with its header, "[[a]]" is what creates the array
    // element, and a dotted table has no header to drop.
    const Refused refused[] = {
        {"a table with key-values", "[a]\nk = 1\n[a.b]\n", {"a"}},
        {"an empty table", "[a]\n", {"a"}},
        {"an array element", "[[a]]\n[a.b]\n", {"a", std::size_t{0}}},
        {"a dotted table", "a.b = 1\n", {"a"}},
    };
    // A refusal must also leave the document untouched, so the text is compared after the failed
    // call.
    for (const Refused& r : refused) {
        Document doc = parse_ok(r.text);
        EXPECT_FALSE(set_implicit(doc, r.path, true)) << r.name;
        EXPECT_EQ(doc.render(), r.text) << r.name;
    }
}

// Placement follows the order of the source, not of the target. audio comes after general in the
// source, so it lands behind the target's [general] and before [zzz]. For tts the target has
// neither general nor audio, so it goes to the end.
TEST(EditCopy, SubtreesLandAfterTheirPrecedingSibling) {
    // Shared by all rows below, which capture it by reference. It is const, so no row can change
    // what a later one copies.
    const Document source = parse_ok(
        "[general]\nlanguage = \"de\"\n\n[audio]\ndevice = \"mic\"\n\n[tts]\nvoice = \"v\"\n[tts.extra]\nk = 1\n"
        "\n[[cmd]]\nname = \"a\"\n");
    run({
        {"after the sibling that precedes it in the source", "[general]\nlanguage = \"en\"\n\n[zzz]\nq = 1\n",
         [&](Document& d) { return copy_entry(d, {}, source, {}, "audio"); },
         "[general]\nlanguage = \"en\"\n\n[audio]\ndevice = \"mic\"\n\n[zzz]\nq = 1\n"},
        {"with its sub-tables, at the end when no sibling precedes", "# mine\n[zzz]\nq = 1\n",
         [&](Document& d) { return copy_entry(d, {}, source, {}, "tts"); },
         "# mine\n[zzz]\nq = 1\n\n[tts]\nvoice = \"v\"\n\n[tts.extra]\nk = 1\n"},
        {"into a file of comments only: they stay in front", "# my settings\n\n",
         [&](Document& d) { return copy_entry(d, {}, source, {}, "general"); },
         "# my settings\n\n[general]\nlanguage = \"de\"\n"},
        {"into an empty file: no blank first line", "",
         [&](Document& d) { return copy_entry(d, {}, source, {}, "general"); }, "[general]\nlanguage = \"de\"\n"},
        {"array of tables", "x = 1\n", [&](Document& d) { return copy_entry(d, {}, source, {}, "cmd"); },
         "x = 1\n\n[[cmd]]\nname = \"a\"\n"},
        {"a table into an inline table is written inline", "p = { a = 1 }\n",
         [&](Document& d) { return copy_entry(d, {"p"}, source, {}, "audio"); },
         "p = { a = 1, audio = { device = \"mic\" } }\n"},
        {"a value into a dotted table", "tts.model = \"m\"\n",
         [&](Document& d) { return copy_entry(d, {"tts"}, source, {"tts"}, "voice"); },
         "tts.model = \"m\"\ntts.voice = \"v\"\n"},
        {"a sub-table under a dotted table gets the full header", "tts.model = \"m\"\n",
         [&](Document& d) { return copy_entry(d, {"tts"}, source, {"tts"}, "extra"); },
         "tts.model = \"m\"\n\n[tts.extra]\nk = 1\n"},
        {"replacing a value by a table", "audio = 1\n[general]\n",
         [&](Document& d) { return copy_entry(d, {}, source, {}, "audio"); },
         "[general]\n\n[audio]\ndevice = \"mic\"\n"},
    });
}

// Covers values a program can build but TOML cannot express or the library does not accept:
// strings that are not UTF-8, and nesting beyond the limit.
TEST(EditMakeItem, ValuesWithoutTomlTextAreRefused) {
    // The byte 0xff occurs nowhere in valid UTF-8.
    EXPECT_FALSE(make_item(Value(std::string("\xff"))));
    Value deep = Value(1);
    // The <= makes this run max_nesting_depth + 1 times, which wraps the 1 in one array more than
    // the constant's value.
    for (std::size_t i = 0; i <= max_nesting_depth; ++i) deep = Value(Array{deep});
    EXPECT_FALSE(make_item(deep));
    Document doc = parse_ok("a = 1\n");
    // 0xc3 opens a two-byte sequence whose second byte is absent. The refusal must come before the
    // old value is touched, so a = 1 is still rendered below.
    EXPECT_FALSE(set_value(doc, {}, "a", Value(std::string("\xc3"))));
    EXPECT_EQ(doc.render(), "a = 1\n");
}

// The three messages tell apart how a path can break: a key that does not exist, an entry that is
// no table (a is an integer), and a position past the end, as j has one element and 3 is asked
// for. The message for the last names the array without the position.
TEST(EditPaths, MissingTablesAreReported) {
    Document doc = parse_ok("a = 1\n[t]\n[[j]]\n");
    EXPECT_EQ(remove_entry(doc, {"nope"}, "x").error(), "no entry at nope");
    EXPECT_EQ(remove_entry(doc, {"a"}, "x").error(), "no table at a");
    EXPECT_EQ(remove_entry(doc, {"j", std::size_t{3}}, "x").error(), "no table element at j");
    // Here the path itself is good and t is a table, but it has no x. Only the refusal is checked,
    // not its wording.
    EXPECT_FALSE(remove_entry(doc, {"t"}, "x"));
}

}  // namespace
}  // namespace tomldoc
