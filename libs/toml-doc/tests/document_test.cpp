// The lossless document: spans, text as written, decoration, file order,
// and rendering back unchanged.
#include <gtest/gtest.h>

#include <ostream>

#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

// A missing span gives an empty view, so a comparison with the text as written fails instead of
// reading an empty optional.
std::string_view slice(std::string_view text, const std::optional<Span>& span) {
    return span ? text.substr(span->begin, span->size()) : std::string_view();
}

// Records a failure and returns an empty document for refused text, so the calling test runs on
// and may report further failures from the missing entries.
Document parse_ok(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) {
        ADD_FAILURE() << doc.error().message << " at " << doc.error().offset;
        return Document();
    }
    return std::move(*doc);
}

// Throws because a reference cannot stand for a missing entry; GoogleTest reports the exception as
// a failure of the test. The reference is valid only while the document lives.
const Entry& entry(const ItemTable& t, std::string_view name) {
    const Entry* e = t.find(name);
    if (!e) throw std::runtime_error("no entry " + std::string(name));
    return *e;
}

// The entry must be a table of some form, since the result of as_table() is dereferenced at once.
const ItemTable& table(const ItemTable& t, std::string_view name) { return *entry(t, name).item.as_table(); }

// Spacing and comments here are part of the expected values: the tests below quote them exactly
// and locate keys by searching this text, so a change here needs matching changes there.
const std::string sample =
    "# leading comment\n"
    "\n"
    "title = 'lit'  # trailing\n"
    "[server]   # the server\n"
    "port = 0x10\n"
    "  ratio\t= 1e3\n"
    "name . \"first\" = \"x\"\n"
    "list = [ 1, # one\n"
    "  2 ,\n"
    "]\n"
    "point = { x = 1, y.z = 2 }\n"
    "empty = {  }\n"
    "\n"
    "# before job\n"
    "[[job]]\n"
    "id = 1\n"
    "[job.sub]\n"
    "[[job]]\n"
    "# end\n";

// Every key's span holds its text as written; every scalar's span its raw
// text; containers' spans their brackets.
void check_spans(std::string_view text, const ItemTable& t) {
    for (const Entry& e : t) {
        SCOPED_TRACE(e.key.name);
        ASSERT_TRUE(e.key.span);
        EXPECT_EQ(slice(text, e.key.span), e.key.raw);
        for (const Key& k : e.dotted) EXPECT_EQ(slice(text, k.span), k.raw);
        const Item& item = e.item;
        if (item.is_scalar()) {
            EXPECT_EQ(slice(text, item.span()), item.raw());
        } else if (item.kind() == ItemKind::Array) {
            std::string_view s = slice(text, item.span());
            EXPECT_TRUE(s.starts_with("[") && s.ends_with("]")) << s;
        } else if (item.kind() == ItemKind::InlineTable && item.as_table()->style() == TableStyle::Inline) {
            // Dotted tables inside an inline table also have kind InlineTable but no braces of
            // their own, which is why the style is tested too.
            std::string_view s = slice(text, item.span());
            EXPECT_TRUE(s.starts_with("{") && s.ends_with("}")) << s;
        }
        if (item.kind() == ItemKind::Table) {
            const ItemTable& sub = *item.as_table();
            // A header's span starts at its bracket. Tables made by implication or by dotted keys
            // have no header and so no span.
            if (sub.header())
                EXPECT_TRUE(slice(text, item.span()).starts_with("[")) << slice(text, item.span());
            else
                EXPECT_FALSE(item.span()) << "a table the text only implies has no span";
        }
        if (item.is_table_like()) check_spans(text, *item.as_table());
        if (item.kind() == ItemKind::ArrayOfTables) {
            // The array has no text of its own and takes the span of its first header; front()
            // relies on an array of tables having at least one element.
            EXPECT_EQ(item.span(), item.as_array()->items().front().span());
            for (const Item& el : *item.as_array()) {
                EXPECT_TRUE(slice(text, el.span()).starts_with("[[")) << slice(text, el.span());
                check_spans(text, *el.as_table());
            }
        }
    }
}

TEST(DocumentSpans, CoverTheTextOfEveryKeyAndValue) {
    Document doc = parse_ok(sample);
    check_spans(sample, doc.root());
}

TEST(DocumentSpans, AreTheBytesOfTheSource) {
    Document doc = parse_ok(sample);
    const Entry& title = entry(doc.root(), "title");
    EXPECT_EQ(title.key.span, (Span{sample.find("title"), sample.find("title") + 5}));
    std::size_t lit = sample.find("'lit'");
    EXPECT_EQ(title.item.span(), (Span{lit, lit + 5}));

    const Item& server = entry(doc.root(), "server").item;
    std::size_t hdr = sample.find("[server]");
    EXPECT_EQ(server.span(), (Span{hdr, hdr + 8}));

    const Item& job = entry(doc.root(), "job").item;
    std::size_t second = sample.rfind("[[job]]");
    EXPECT_EQ(job.as_array()->items().at(1).span(), (Span{second, second + 7}));
}

TEST(DocumentItems, KeepTheirTextAsWrittenBesideTheirValue) {
    Document doc = parse_ok(sample);
    const ItemTable& server = table(doc.root(), "server");
    const Item& port = entry(server, "port").item;
    EXPECT_EQ(port.raw(), "0x10");
    EXPECT_EQ(*port.as_integer(), 16);
    const Item& ratio = entry(server, "ratio").item;
    EXPECT_EQ(ratio.raw(), "1e3");
    EXPECT_EQ(*ratio.as_float(), 1000.0);
    const Item& title = entry(doc.root(), "title").item;
    EXPECT_EQ(title.raw(), "'lit'");
    EXPECT_EQ(*title.as_string(), "lit");

    // `name . "first"` puts the entry in table `name` under its last part, while dotted keeps the
    // parts before it as written.
    const Entry& first = entry(table(server, "name"), "first");
    EXPECT_EQ(first.key.raw, "\"first\"");
    EXPECT_EQ(first.key.name, "first");
    ASSERT_EQ(first.dotted.size(), 1u);
    EXPECT_EQ(first.dotted[0].raw, "name");
}

TEST(DocumentDecoration, SitsOnTheItemsItSurrounds) {
    Document doc = parse_ok(sample);
    const Entry& title = entry(doc.root(), "title");
    // Comments and blank lines before a key go to its entry, the space around the key and value to
    // each of them, and the comment and line end after a value to that value. Joined in this order
    // with the raw text and the =, they give back the line.
    EXPECT_EQ(title.leading, "# leading comment\n\n");
    EXPECT_EQ(title.key.decor, (Decor{"", " "}));
    EXPECT_EQ(title.item.decor(), (Decor{" ", "  # trailing\n"}));

    const ItemTable& server = table(doc.root(), "server");
    ASSERT_NE(server.header(), nullptr);
    EXPECT_EQ(server.header()->leading, "");
    EXPECT_EQ(server.header()->trailing, "   # the server\n");

    const Entry& ratio = entry(server, "ratio");
    // Indentation counts as the entry's leading text, not as space before the key.
    EXPECT_EQ(ratio.leading, "  ");
    EXPECT_EQ(ratio.key.decor, (Decor{"", "\t"}));

    const Entry& first = entry(table(server, "name"), "first");
    // The space before the dot belongs to `name`, the one after it to `"first"`.
    EXPECT_EQ(first.dotted[0].decor, (Decor{"", " "}));
    EXPECT_EQ(first.key.decor, (Decor{" ", " "}));

    const ItemArray& list = *entry(server, "list").item.as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].decor(), (Decor{" ", ""}));
    // The text after a comma goes to the next element, so `# one` sits before 2 although it was
    // written beside 1. After the last comma there is no element left, and the line break becomes
    // the array's trailing text.
    EXPECT_EQ(list[1].decor(), (Decor{" # one\n  ", " "}));
    EXPECT_TRUE(list.trailing_comma());
    EXPECT_EQ(list.trailing(), "\n");

    // With no entry between the braces, the two spaces have only the table to hold them.
    EXPECT_EQ(table(server, "empty").preamble(), "  ");
    const Entry& x = entry(table(server, "point"), "x");
    EXPECT_EQ(x.leading, " ");
    EXPECT_EQ(x.item.decor(), (Decor{" ", ""}));

    const ItemArray& jobs = *entry(doc.root(), "job").item.as_array();
    // The blank line and comment above `[[job]]` belong to that header, not to the table before
    // it; only text after the last item goes to the document.
    EXPECT_EQ(jobs[0].as_table()->header()->leading, "\n# before job\n");
    EXPECT_EQ(doc.trailing(), "# end\n");
}

TEST(DocumentItems, GiveDateTimesAsCanonicalText) {
    Document doc = parse_ok("a = 1979-05-27 07:32:00.500-07:00\nb = 07:32:00\nc = 'x'\n");
    // The canonical form uses T as separator and drops trailing zeros of the fraction, .500 to .5,
    // while raw() keeps both.
    EXPECT_EQ(doc.root().get("a")->date_time_text(), "1979-05-27T07:32:00.5-07:00");
    EXPECT_EQ(doc.root().get("a")->raw(), "1979-05-27 07:32:00.500-07:00");
    EXPECT_EQ(doc.root().get("b")->date_time_text(), "07:32:00");
    EXPECT_EQ(doc.root().get("c")->date_time_text(), std::nullopt);
}

TEST(DocumentItems, HaveKindsAndStylesForEveryWayATableIsMade) {
    Document doc = parse_ok("a.b = 1\n[c.d]\n[[e]]\nf = {}\ng = []\nh = { i.j = 1 }\n");
    const ItemTable& root = doc.root();
    EXPECT_EQ(root.style(), TableStyle::Root);
    auto kind_style = [](const Item& i) { return std::pair(i.kind(), i.as_table()->style()); };
    EXPECT_EQ(kind_style(*root.get("a")), std::pair(ItemKind::Table, TableStyle::Dotted));
    EXPECT_EQ(kind_style(*root.get("c")), std::pair(ItemKind::Table, TableStyle::Implicit));
    EXPECT_EQ(kind_style(*table(root, "c").get("d")), std::pair(ItemKind::Table, TableStyle::Header));
    EXPECT_EQ(root.get("e")->kind(), ItemKind::ArrayOfTables);
    // f, g and h follow `[[e]]`, so they belong to its first element and not to the root.
    const ItemTable& e0 = *root.get("e")->as_array()->items().at(0).as_table();
    EXPECT_EQ(e0.style(), TableStyle::Header);
    EXPECT_EQ(kind_style(*e0.get("f")), std::pair(ItemKind::InlineTable, TableStyle::Inline));
    EXPECT_EQ(e0.get("g")->kind(), ItemKind::Array);
    const ItemTable& h = *e0.get("h")->as_table();
    // A table made by a dotted key inside braces keeps kind InlineTable; only its style tells it
    // apart.
    EXPECT_EQ(kind_style(*h.get("i")), std::pair(ItemKind::InlineTable, TableStyle::Dotted));
}

TEST(DocumentOrder, EntriesComeInFileOrderWhileThePlainViewSortsByBytes) {
    const std::string text =
        "zebra = 1\n"
        "apple = 2\n"
        "[b]\n"
        "[a]\n"
        "x = 1\n"
        "[b.c]\n"
        "[replacements]\n"
        "zebra = \"z\"\n"
        "apple = \"a\"\n"
        "Zoo = \"Z\"\n";
    Document doc = parse_ok(text);
    auto names = [](const ItemTable& t) {
        std::vector<std::string> out;
        for (const Entry& e : t) out.push_back(e.key.name);
        return out;
    };
    using V = std::vector<std::string>;
    // `[b.c]` comes after `[a]` but adds no second root entry; `b` keeps its first place.
    EXPECT_EQ(names(doc.root()), (V{"zebra", "apple", "b", "a", "replacements"}));
    EXPECT_EQ(names(table(doc.root(), "replacements")), (V{"zebra", "apple", "Zoo"}));

    Table plain = doc.to_table();
    V sorted;
    for (const auto& [k, v] : *plain.at("replacements").as_table()) sorted.push_back(k);
    // Uppercase Z (0x5A) sorts before lowercase a (0x61) in byte order.
    EXPECT_EQ(sorted, (V{"Zoo", "apple", "zebra"}));

    // A sub-table named by a later header still belongs to the entries of
    // its table, at the place where its key first appears.
    EXPECT_EQ(names(table(doc.root(), "b")), (V{"c"}));
}

TEST(DocumentLookup, FindsEveryKeyOfLargeTablesAndOfTheirCopies) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    Document doc = parse_ok(text);
    Document copy = doc;
    for (const Document* d : {&doc, &copy}) {
        for (int i = 0; i < 300; ++i) {
            const Item* item = d->root().get("k" + std::to_string(i));
            ASSERT_NE(item, nullptr) << i;
            EXPECT_EQ(*item->as_integer(), i);
        }
        EXPECT_EQ(d->root().get("k300"), nullptr);
    }
    auto dup = parse_document(text + "k150 = 1\n");
    ASSERT_FALSE(dup);
    // The duplicate starts right where the original text ended, so the error must point at the
    // second k150 and not at the first.
    EXPECT_EQ(dup.error().offset, text.size());
}

class RoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, RendersTheTextByteForByte) {
    const std::string& text = GetParam();
    Document doc = parse_ok(text);
    EXPECT_EQ(doc.render(), text);
    Document copy = doc;
    Document moved = std::move(doc);
    EXPECT_EQ(copy.render(), text);
    EXPECT_EQ(moved.render(), text);
    // Compares two ways to the plain view: through a copied document and straight from the text.
    EXPECT_TRUE(copy.to_table() == *parse_table(text));
}

// The layouts cover places where bytes are easily lost: empty text, a missing final line end,
// CRLF, a byte order mark, headers out of order. In `a.b = 1`, `c = 2`, `a.d = 3` the table `a` is
// split, so rendering must return c to its place between a's two entries.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RoundTrip,
    ::testing::Values(std::string(), std::string("# only a comment"), std::string("\n\n  \n\t"),
                      std::string("a = 1"), std::string("a = 1 # no line end"), sample,
                      std::string("a = 1\r\nb = 'x'\r\n\r\n[t]\r\nc = [\r\n  1, # c\r\n]\r\n"),
                      std::string("a.b = 1\nc = 2\na.d = 3\n"), std::string("p = { a.b = 1, c = 2, a.d = 3 }\n"),
                      std::string("[a.b]\nx = 1\n[z]\n[a]\ny = 2\n[a.b.c]\n"),
                      std::string("[[x]]\n[x.y]\n[[x]]\n  [x.y]\n  k = 'v' # c\n\n\n# tail\n"),
                      std::string("\ta\t=\t1\t#\tc\t\n"), std::string("[ a . 'b' ]\n[[ c ]]\n[[ c ]] # again\n"),
                      std::string("s = \"\"\"\nmulti\r\nline \\\n  cont\"\"\"\nt = '''\n'''\n"),
                      std::string("x = [ [ 1 , 2 ] , [ ] , { } , {a=[1,{b=2}]} ]  \n"),
                      std::string("k=\"v\"#c\n\"q k\".'l'=1\n"), std::string("\xEF\xBB\xBF# bom\na = 1\n"),
                      std::string("[x.y.z]\n[x]\ny.w = 1\n"), std::string("a = [\n\n# c\n\n]\n"),
                      std::string("t = 1979-05-27 07:32:00.5-07:00\nd = 1979-05-27 # d\n")));

TEST(DocumentCopy, IsIndependentOfItsSource) {
    // The optional allows the source to be destroyed first; a copy that still pointed into it
    // could then show wrong text or spans.
    std::optional<Document> original = parse_ok(sample);
    Document copy = *original;
    std::string before = original->render();
    original.reset();
    EXPECT_EQ(copy.render(), before);
    check_spans(sample, copy.root());
}

}  // namespace
}  // namespace tomldoc
