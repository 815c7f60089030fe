// TOML 1.0 reader building the lossless document in one pass. Failures are
// thrown inside the parser and come out of parse_document as a ParseError.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tomldoc/format.hpp"
#include "tomldoc/parse.hpp"
#include "numbers.hpp"
#include "utf8.hpp"

namespace tomldoc {

// value() casts the number of a ValueKind straight to an ItemKind, so both enums must number the
// scalar kinds alike. Comparing LocalTime catches a kind inserted before it in just one of them.
static_assert(static_cast<int>(ItemKind::LocalTime) == static_cast<int>(ValueKind::LocalTime),
              "scalar item kinds mirror the value kinds");

namespace detail {

namespace {

// The character tests take an int because at() returns -1 past the end of the text, a value that
// must not match a character class.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_bare(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}
// Characters that can make up a number, boolean or date-time token.
bool is_token(int c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }
// Tab is the one control character allowed in comments and strings. A line feed does count as one
// here, so callers must test for line ends before calling this.
bool is_control(int c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }
bool ends_value(int c) {
    return c < 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == ',' ||
           c == ']' || c == '}';
}

int digit_value(char c, int radix) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < radix ? v : -1;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not. `month` must already lie in 1 to 12, as it indexes the
    // array; date_time checks it first.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Joins the first `count` keys with dots, quoting names that need it, so a message shows the path
// as it could be typed.
std::string path_text(const std::vector<Key>& path, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '.';
        out += format_key(path[i].name);
    }
    return out;
}

std::string nesting_message() {
    return "nesting is deeper than " + std::to_string(max_nesting_depth) + " levels";
}

}  // namespace

// A recursive descent reader with one cursor, `p_`, over the text. run() picks lines, header_line
// switches the table that following key lines go to, and keyvalue_line reads a value and hands it
// to insert(). Functions that read something start with the cursor on its first character and
// leave it just behind the last. White space, comments and raw spellings are stored next to the
// values, so the document can be written back as it was. An error throws at once, and the
// half-built document is discarded with the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Document run() {
        // The mark is remembered and stepped over instead of being cut from the text, so offsets
        // in spans and errors still count from the true start.
        if (s_.starts_with("\xEF\xBB\xBF")) {
            doc_.bom_ = true;
            p_ = 3;
        }
        // Checking the whole text once lets the string and comment code copy runs of bytes and
        // look only for ASCII characters.
        if (std::size_t bad = utf8::first_invalid(s_, p_); bad != std::string_view::npos)
            fail(bad, "invalid UTF-8");
        body_ = &doc_.root_;
        // Start of the text that no header or key line has claimed yet. Blank lines and comments
        // pile up behind it until the next such line takes them as its leading text; what is left
        // at the end becomes the document's trailing text.
        std::size_t decor = p_;
        while (true) {
            skip_ws();
            int c = cur();
            if (c < 0) break;
            if (c == '#') {
                skip_comment();
            } else if (c == '\n') {
                ++p_;
            } else if (c == '\r') {
                line_break_cr();
            } else {
                if (c == '[')
                    header_line(decor);
                else
                    keyvalue_line(decor);
                decor = p_;
            }
        }
        doc_.trailing_ = text_from(decor);
        // The document is moved out and `body_` points into it, so a parser can run only once.
        return std::move(doc_);
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;
    // Headers and key lines draw from the same counter, so the numbers follow the order of the
    // file.
    std::uint64_t order_ = 0;
    Document doc_;
    ItemTable* body_ = nullptr;   // the table that key-value lines go to
    std::size_t body_depth_ = 0;  // its nesting level
    std::string body_name_;       // its path, for messages ("" for the root)

    // Returning -1 past the end lets lookahead such as at(p_ + 2) go without length checks. The
    // unsigned cast keeps bytes from 0x80 up from being mistaken for that -1.
    int at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
    int cur() const { return at(p_); }
    std::string text_from(std::size_t b) const { return std::string(s_.substr(b, p_ - b)); }

    [[noreturn]] static void fail(std::size_t offset, std::string message) {
        throw Failure{std::move(message), offset};
    }

    std::string describe(std::size_t i) const {
        int c = at(i);
        if (c < 0) return "the end of the text";
        if (c == '\n') return "a line break";
        if (c == '\r') return "a carriage return";
        if (c == '\t') return "a tab";
        if (is_control(c)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "control character U+%04X", static_cast<unsigned>(c));
            return buf;
        }
        // Quotes the whole UTF-8 sequence, as a single byte of it would make the message invalid
        // text.
        std::size_t n = utf8::sequence_length(static_cast<unsigned char>(c));
        return "`" + std::string(s_.substr(i, n)) + "`";
    }

    void skip_ws() {
        while (cur() == ' ' || cur() == '\t') ++p_;
    }

    void line_break_cr() {
        if (at(p_ + 1) != '\n') fail(p_, "a carriage return must be followed by a line feed");
        p_ += 2;
    }

    // From '#' up to (not including) the line end.
    void skip_comment() {
        ++p_;
        while (true) {
            int c = cur();
            if (c < 0 || c == '\n') return;
            if (c == '\r') {
                // Stops before the line break so that the caller consumes it; a carriage return
                // elsewhere in the comment is refused.
                if (at(p_ + 1) == '\n') return;
                fail(p_, "a carriage return in a comment must be followed by a line feed");
            }
            if (is_control(c)) fail(p_, describe(p_) + " is not allowed in a comment");
            ++p_;
        }
    }

    // White space, a comment and the line end that close a line.
    void end_line(const char* what) {
        // The end of the text closes a line as well, so the last line needs no line feed.
        skip_ws();
        if (cur() == '#') skip_comment();
        int c = cur();
        if (c < 0) return;
        if (c == '\n') {
            ++p_;
            return;
        }
        if (c == '\r' && at(p_ + 1) == '\n') {
            p_ += 2;
            return;
        }
        fail(p_, std::string("expected a line break after ") + what + ", found " + describe(p_));
    }

    // ---- keys --------------------------------------------------------------

    std::vector<Key> key_path(std::size_t base_depth) {
        std::vector<Key> parts;
        while (true) {
            std::size_t b = p_;
            skip_ws();
            // White space around a dot is kept with the key it touches: in `a . b` the space
            // before the dot is the suffix of a, and the one after it the prefix of b.
            std::string prefix = text_from(b);
            // Each dotted part opens one more level, so the limit applies to keys as well as
            // brackets. In a body at level 2, the key x.y puts y at level 4.
            if (base_depth + parts.size() + 1 > max_nesting_depth) fail(p_, nesting_message());
            Key k = simple_key();
            std::size_t a = p_;
            skip_ws();
            k.decor.prefix = std::move(prefix);
            k.decor.suffix = text_from(a);
            parts.push_back(std::move(k));
            if (cur() != '.') return parts;
            ++p_;
        }
    }

    Key simple_key() {
        Key k;
        std::size_t b = p_;
        int c = cur();
        if (c == '"' || c == '\'') {
            // Two quotes alone are a valid empty key; a third would open a multi-line string.
            if (at(p_ + 1) == c && at(p_ + 2) == c) fail(p_, "a multi-line string cannot be a key");
            k.name = c == '"' ? basic_string() : literal_string();
        } else if (is_bare(c)) {
            while (is_bare(cur())) ++p_;
            k.name = text_from(b);
        } else {
            fail(p_, "expected a key, found " + describe(p_));
        }
        // `raw` keeps the key as typed, quotes and escapes included, while `name` is the decoded
        // form used for lookups. So "a" and a are the same key but are written back differently.
        k.raw = text_from(b);
        k.span = Span{b, p_};
        return k;
    }

    void expect_equals() {
        if (cur() == '=') {
            ++p_;
            return;
        }
        int c = cur();
        // A line that stops after the key gets a message naming both missing parts, since there is
        // no odd character to point at.
        if (c < 0 || c == '\n' || c == '\r' || c == '#') fail(p_, "expected `=` and a value after the key");
        fail(p_, "expected `=` after the key, found " + describe(p_));
    }

    // ---- lines -------------------------------------------------------------

    void keyvalue_line(std::size_t decor) {
        std::string leading = text_from(decor);
        std::vector<Key> parts = key_path(body_depth_);
        expect_equals();
        std::size_t vb = p_;
        skip_ws();
        std::string prefix = text_from(vb);
        Item v = value(body_depth_ + parts.size());
        std::size_t sb = p_;
        end_line("a value");
        // The suffix runs from behind the value through the comment and line break, so the line
        // can be written back exactly.
        v.decor_ = Decor{std::move(prefix), text_from(sb)};
        // Inserting comes after the whole line is read, so a line with both a malformed value and
        // a duplicate key is reported for the value.
        insert(*body_, std::move(parts), std::move(v), std::move(leading), body_name_, false);
    }

    void header_line(std::size_t decor) {
        std::string leading = text_from(decor);
        std::size_t hb = p_;
        // The two brackets must touch, and so must the closing pair below: `[ [a]]` is read as a
        // plain header and fails at the second bracket.
        bool is_array = at(p_ + 1) == '[';
        p_ += is_array ? 2 : 1;
        // Header paths start at the root whatever table came before, hence a base depth of 0.
        std::vector<Key> path = key_path(0);
        if (cur() != ']')
            fail(p_, std::string("expected `") + (is_array ? "]]" : "]") + "` to close the header, found " +
                         describe(p_));
        ++p_;
        if (is_array) {
            if (cur() != ']') fail(p_, "expected `]]` to close the array-of-tables header, found " + describe(p_));
            ++p_;
        }
        Span span{hb, p_};
        std::size_t tb = p_;
        end_line("a table header");
        Header h{std::move(leading), std::move(path), text_from(tb), order_++};
        open_table(std::move(h), is_array, span);
    }

    // Puts a key-value into `base` (a body table or an inline table),
    // making or entering the tables that its dotted key names.
    // `base_name` is the path of `base` for messages.
    void insert(ItemTable& base, std::vector<Key>&& parts, Item&& v, std::string&& leading,
                const std::string& base_name, bool in_inline) {
        auto name_of = [&](std::size_t count) {
            std::string rel = path_text(parts, count);
            return base_name.empty() ? rel : base_name + "." + rel;
        };
        // Walks down from `base` through all parts but the last. For a.b.c = 1 it makes or enters
        // a and b as dotted tables and adds the entry c to b, with the parts a and b stored on
        // that entry, because each line may spell its prefix its own way.
        ItemTable* t = &base;
        ItemKind table_kind = in_inline ? ItemKind::InlineTable : ItemKind::Table;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const Key& k = parts[i];
            Entry* e = t->find_mut(k.name);
            if (!e) {
                e = &t->append(Entry{.key = k, .item = Item(table_kind, ItemTable(TableStyle::Dotted))});
            } else {
                ItemTable* sub = e->item.table_mut();
                // Dotted keys may extend tables that other dotted keys made, and in a body also
                // those merely implied by longer headers. Tables with a header of their own and
                // finished inline tables are closed to them.
                bool ok = sub && e->item.kind() == table_kind &&
                          (sub->style_ == TableStyle::Dotted || (!in_inline && sub->style_ == TableStyle::Implicit));
                if (!ok) fail(k.span->begin, dotted_conflict(e->item, name_of(i + 1)));
                // Changing an implicit table to a dotted one also shuts out a later header for it,
                // which open_table accepts only for implicit tables.
                sub->style_ = TableStyle::Dotted;
            }
            t = e->item.table_mut();
        }
        // Must run before the last key is moved out of `parts`, since the message is built from
        // the complete path.
        if (t->find(parts.back().name))
            fail(parts.front().span->begin, "duplicate key `" + name_of(parts.size()) + "`");
        Key key = std::move(parts.back());
        parts.pop_back();
        t->append(Entry{.key = std::move(key),
                        .dotted = std::move(parts),
                        .leading = std::move(leading),
                        .order = order_++,
                        .item = std::move(v)});
    }

    static std::string dotted_conflict(const Item& existing, const std::string& name) {
        switch (existing.kind()) {
            // Only tables with a header get here, as insert() has accepted the dotted and implicit
            // ones already.
            case ItemKind::Table:
                return "table `" + name + "` is defined by a header, so dotted keys cannot add to it";
            case ItemKind::InlineTable: return "inline table `" + name + "` cannot be extended";
            case ItemKind::ArrayOfTables:
                return "`" + name + "` is an array of tables, so dotted keys cannot add to it";
            default: return "`" + name + "` already holds a value, not a table";
        }
    }

    // Finds or makes the parents named by the path, then attaches the header to the last part and
    // makes that table the body for the following lines. `h` is moved into the table, so the key
    // and the message name are taken from it beforehand.
    void open_table(Header h, bool is_array, Span span) {
        const std::vector<Key>& path = h.path;
        ItemTable* t = &doc_.root_;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const Key& k = path[i];
            Entry* e = t->find_mut(k.name);
            if (!e) {
                // A parent not seen yet is made implicit: it has no line of its own, and its
                // header may still come later, as in [a.b] followed by [a].
                e = &t->append(Entry{.key = k, .item = Item(ItemKind::Table, ItemTable(TableStyle::Implicit))});
            } else if (e->item.kind() == ItemKind::ArrayOfTables) {
                // A path through an array of tables means its latest element, so [a.b] after the
                // second [[a]] belongs to that second one. The array always has one here, as it is
                // created together with its first element.
                t = e->item.array_mut()->items_.back().table_mut();
                continue;
            } else if (e->item.kind() != ItemKind::Table) {
                fail(k.span->begin, e->item.kind() == ItemKind::InlineTable
                                        ? "inline table `" + path_text(path, i + 1) + "` cannot be extended"
                                        : "`" + path_text(path, i + 1) + "` already holds a value, not a table");
            }
            t = e->item.table_mut();
        }
        Key key = path.back();
        std::string name = path_text(path, path.size());
        Entry* e = t->find_mut(key.name);
        std::size_t depth = path.size();
        if (is_array) {
            if (e && e->item.kind() != ItemKind::ArrayOfTables) {
                const char* what = e->item.kind() == ItemKind::Table         ? "a table"
                                   : e->item.kind() == ItemKind::InlineTable ? "an inline table"
                                   : e->item.kind() == ItemKind::Array       ? "a static array"
                                                                             : "a value";
                fail(span.begin, "`" + name + "` is already " + std::string(what) + ", not an array of tables");
            }
            ItemTable element(TableStyle::Header);
            element.header_ = std::move(h);
            Item element_item(ItemKind::Table, std::move(element));
            element_item.span_ = span;
            // The first [[x]] creates the array together with its first element, and the array's
            // span stays that of this first header.
            if (!e) {
                ItemArray arr;
                arr.items_.push_back(std::move(element_item));
                Item aot(ItemKind::ArrayOfTables, std::move(arr));
                aot.span_ = span;
                e = &t->append(Entry{.key = std::move(key), .item = std::move(aot)});
            } else {
                e->item.array_mut()->items_.push_back(std::move(element_item));
            }
            // Taken again from the vector each time, because appending an element may move the
            // earlier ones in memory.
            body_ = e->item.array_mut()->items_.back().table_mut();
        } else {
            if (!e) {
                ItemTable table(TableStyle::Header);
                table.header_ = std::move(h);
                Item item(ItemKind::Table, std::move(table));
                item.span_ = span;
                e = &t->append(Entry{.key = std::move(key), .item = std::move(item)});
            } else {
                ItemTable* sub = e->item.kind() == ItemKind::Table ? e->item.table_mut() : nullptr;
                // A header may claim a table once, and only while it is implicit. The table keeps
                // the sub-tables it already has, so [a.b] and then [a] works, while a second [a]
                // is refused.
                if (!sub || sub->style_ != TableStyle::Implicit) {
                    std::string why;
                    if (!sub)
                        why = e->item.kind() == ItemKind::InlineTable   ? "`" + name + "` is an inline table"
                              : e->item.kind() == ItemKind::ArrayOfTables ? "`" + name + "` is an array of tables"
                                                                          : "`" + name + "` already holds a value";
                    else if (sub->style_ == TableStyle::Dotted)
                        why = "table `" + name + "` is already defined by dotted keys";
                    else
                        why = "table `" + name + "` is defined twice";
                    fail(span.begin, why);
                }
                sub->style_ = TableStyle::Header;
                sub->header_ = std::move(h);
                e->item.span_ = span;
            }
            body_ = e->item.table_mut();
        }
        body_depth_ = depth;
        // Read from the stored header, since `h` has been moved from by now.
        body_name_ = path_text(body_->header_->path, depth);
    }

    // ---- values ------------------------------------------------------------

    // `depth` is the nesting level of the slot that receives the value.
    Item value(std::size_t depth) {
        std::size_t b = p_;
        int c = cur();
        if (c == '[' || c == '{') {
            // Only containers are tested here; a scalar adds no level, and the recursion is
            // bounded by arrays and inline tables alone.
            if (depth > max_nesting_depth) fail(p_, nesting_message());
            Item item = c == '[' ? array(depth) : inline_table(depth);
            item.span_ = Span{b, p_};
            return item;
        }
        Value v = scalar();
        // Catches text glued to a value, such as "a"b. Text after a space passes here and is
        // refused by whoever reads on, for example end_line.
        if (!ends_value(cur())) fail(p_, "unexpected " + describe(p_) + " after the value");
        auto kind = static_cast<ItemKind>(static_cast<int>(v.kind()));
        Item item(kind, std::move(v));
        // The source spelling is kept beside the value, so 1_000 or 0xFF is written back as typed.
        item.raw_ = text_from(b);
        item.span_ = Span{b, p_};
        return item;
    }

    Value scalar() {
        int c = cur();
        // Three quotes open a multi-line string; two without a third are an empty string, which
        // basic_string reads.
        if (c == '"') return at(p_ + 1) == '"' && at(p_ + 2) == '"' ? ml_basic_string() : basic_string();
        if (c == '\'') return at(p_ + 1) == '\'' && at(p_ + 2) == '\'' ? ml_literal_string() : literal_string();
        // The character after the word must not continue it, or `trueish` would be read as true
        // with rubbish behind it. Such words end up in the invalid value message below.
        if (c == 't' && s_.substr(p_, 4) == "true" && !is_token(at(p_ + 4))) {
            p_ += 4;
            return true;
        }
        if (c == 'f' && s_.substr(p_, 5) == "false" && !is_token(at(p_ + 5))) {
            p_ += 5;
            return false;
        }
        // The letters i and n lead to the number reader because of inf and nan.
        if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number_or_date();
        if (c < 0 || c == '\n' || c == '\r' || c == '#') fail(p_, "expected a value");
        if (is_token(c)) {
            std::size_t b = p_;
            while (is_token(cur())) ++p_;
            fail(b, "invalid value `" + text_from(b) + "`");
        }
        fail(p_, "expected a value, found " + describe(p_));
    }

    Item array(std::size_t depth) {
        ++p_;
        ItemArray arr;
        while (true) {
            // This text becomes the prefix of the element that follows. If the closing bracket
            // follows instead, in an empty array or after a last comma, there is no element to
            // hold it and it becomes the array's trailing text.
            std::string pre = array_space();
            int c = cur();
            if (c == ']') {
                ++p_;
                arr.trailing_ = std::move(pre);
                break;
            }
            // Reached for [,] and for [1,,2], since a regular comma is consumed right after its
            // element.
            if (c == ',') fail(p_, "expected a value before `,`");
            if (c < 0) fail(p_, "the array is not closed with `]`");
            Item v = value(depth + 1);
            v.decor_.prefix = std::move(pre);
            v.decor_.suffix = array_space();
            arr.items_.push_back(std::move(v));
            // Cleared for each element and set again at its comma, so only the last element
            // decides: [1, 2] ends with false and [1, 2,] with true.
            arr.trailing_comma_ = false;
            c = cur();
            if (c == ',') {
                ++p_;
                arr.trailing_comma_ = true;
                continue;
            }
            if (c == ']') {
                ++p_;
                break;
            }
            if (c < 0) fail(p_, "the array is not closed with `]`");
            fail(p_, "expected `,` or `]` after an array element, found " + describe(p_));
        }
        return Item(ItemKind::Array, std::move(arr));
    }

    // White space, comments and line breaks between array elements.
    std::string array_space() {
        std::size_t b = p_;
        while (true) {
            int c = cur();
            if (c == ' ' || c == '\t' || c == '\n')
                ++p_;
            else if (c == '\r')
                line_break_cr();
            else if (c == '#')
                skip_comment();
            else
                break;
        }
        return text_from(b);
    }

    Item inline_table(std::size_t depth) {
        ++p_;
        ItemTable t(TableStyle::Inline);
        std::size_t b = p_;
        skip_ws();
        // The white space after the brace or a comma goes to the next entry as its leading text.
        // An empty table has no entry, so it is kept as the table's preamble.
        std::string lead = text_from(b);
        if (cur() == '}') {
            ++p_;
            t.preamble_ = std::move(lead);
            return Item(ItemKind::InlineTable, std::move(t));
        }
        while (true) {
            int c = cur();
            if (c == '\n' || c == '\r' || c == '#')
                fail(p_, "an inline table must be written on one line");
            // The empty table was dealt with above, so a closing brace at this point can only
            // follow a comma.
            if (c == '}') fail(p_, "a trailing comma is not allowed in an inline table");
            std::vector<Key> parts = key_path(depth);
            expect_equals();
            std::size_t vb = p_;
            skip_ws();
            std::string prefix = text_from(vb);
            Item v = value(depth + parts.size());
            std::size_t sb = p_;
            skip_ws();
            v.decor_ = Decor{std::move(prefix), text_from(sb)};
            // Goes through the same insert() as body lines, so { a.b = 1, a.c = 2 } puts both keys
            // in one table a. The base name is empty, so messages give paths relative to this
            // inline table.
            insert(t, std::move(parts), std::move(v), std::move(lead), std::string(), true);
            c = cur();
            if (c == ',') {
                ++p_;
                b = p_;
                skip_ws();
                lead = text_from(b);
                continue;
            }
            if (c == '}') {
                ++p_;
                break;
            }
            if (c == '\n' || c == '\r' || c == '#')
                fail(p_, "an inline table must be written on one line");
            if (c < 0) fail(p_, "the inline table is not closed with `}`");
            fail(p_, "expected `,` or `}` in an inline table, found " + describe(p_));
        }
        return Item(ItemKind::InlineTable, std::move(t));
    }

    // ---- strings -----------------------------------------------------------

    void string_control(int c, bool literal) {
        if (c == '\r') fail(p_, "a carriage return must be followed by a line feed");
        fail(p_, describe(p_) + (literal ? " is not allowed in a literal string" : " must be escaped in a string"));
    }

    std::string basic_string() {
        ++p_;
        std::string out;
        while (true) {
            int c = cur();
            if (c == '"') {
                ++p_;
                return out;
            }
            // The line feed is tested ahead of is_control, which would match it too, to report an
            // unclosed string instead of a stray control character.
            if (c < 0 || c == '\n') fail(p_, "the string is not closed with `\"` on its line");
            if (c == '\\') {
                escape(out);
            } else if (is_control(c)) {
                string_control(c, false);
            } else {
                std::size_t b = p_;
                while (cur() >= 0 && cur() != '"' && cur() != '\\' && !is_control(cur())) ++p_;
                out.append(s_.substr(b, p_ - b));
            }
        }
    }

    std::string ml_basic_string() {
        p_ += 3;
        skip_first_line_break();
        std::string out;
        while (true) {
            int c = cur();
            if (c < 0) fail(p_, "the multi-line string is not closed with `\"\"\"`");
            if (c == '"') {
                if (close_ml(out, '"')) return out;
            } else if (c == '\\') {
                // Looks ahead with `q` and leaves the cursor alone, because spaces after a
                // backslash count only if a line break follows them. Otherwise escape() starts at
                // the backslash and refuses the sequence.
                std::size_t q = p_ + 1;
                while (at(q) == ' ' || at(q) == '\t') ++q;
                if (at(q) == '\n' || (at(q) == '\r' && at(q + 1) == '\n')) {
                    // A line-ending backslash drops the line break and the
                    // white space after it.
                    p_ = q;
                    while (true) {
                        int d = cur();
                        if (d == ' ' || d == '\t' || d == '\n')
                            ++p_;
                        else if (d == '\r' && at(p_ + 1) == '\n')
                            p_ += 2;
                        else
                            break;
                    }
                } else {
                    escape(out);
                }
            } else if (c == '\n') {
                out += '\n';
                ++p_;
            } else if (c == '\r' && at(p_ + 1) == '\n') {
                // Line breaks become a plain line feed in the value whichever form the text uses;
                // value() keeps the original bytes in the raw text.
                out += '\n';
                p_ += 2;
            } else if (is_control(c)) {
                string_control(c, false);
            } else {
                std::size_t b = p_;
                while (cur() >= 0 && cur() != '"' && cur() != '\\' && !is_control(cur())) ++p_;
                out.append(s_.substr(b, p_ - b));
            }
        }
    }

    std::string literal_string() {
        ++p_;
        std::size_t b = p_;
        while (true) {
            int c = cur();
            if (c == '\'') break;
            if (c < 0 || c == '\n') fail(p_, "the string is not closed with `'` on its line");
            if (is_control(c)) string_control(c, true);
            ++p_;
        }
        // Taken before the cursor passes the closing quote, so the quote is not part of the value.
        // Backslashes stay as they are, since literal strings have no escapes.
        std::string out = text_from(b);
        ++p_;
        return out;
    }

    std::string ml_literal_string() {
        p_ += 3;
        skip_first_line_break();
        std::string out;
        while (true) {
            int c = cur();
            if (c < 0) fail(p_, "the multi-line string is not closed with `'''`");
            if (c == '\'') {
                if (close_ml(out, '\'')) return out;
            } else if (c == '\n') {
                out += '\n';
                ++p_;
            } else if (c == '\r' && at(p_ + 1) == '\n') {
                out += '\n';
                p_ += 2;
            } else if (is_control(c)) {
                string_control(c, true);
            } else {
                std::size_t b = p_;
                while (cur() >= 0 && cur() != '\'' && !is_control(cur())) ++p_;
                out.append(s_.substr(b, p_ - b));
            }
        }
    }

    // At a run of quotes inside a multi-line string: one or two are text;
    // three or more close it, up to two before the closing three being text.
    bool close_ml(std::string& out, char q) {
        std::size_t n = 0;
        while (at(p_ + n) == q) ++n;
        if (n < 3) {
            out.append(n, q);
            p_ += n;
            return false;
        }
        // Four quotes give one quote of text and then close; five give two. From a run of six,
        // five are used up and the rest makes value() fail.
        std::size_t extra = std::min<std::size_t>(n - 3, 2);
        out.append(extra, q);
        p_ += extra + 3;
        return true;
    }

    void skip_first_line_break() {
        if (cur() == '\n')
            ++p_;
        else if (cur() == '\r' && at(p_ + 1) == '\n')
            p_ += 2;
    }

    void escape(std::string& out) {
        std::size_t b = p_;
        ++p_;
        int c = cur();
        switch (c) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'u':
            case 'U': {
                int n = c == 'u' ? 4 : 8;
                ++p_;
                // Eight hex digits fill exactly 32 bits, so the sum cannot overflow before the
                // range check. That check refuses surrogates, which UTF-8 cannot encode, and
                // numbers above 0x10FFFF.
                std::uint32_t cp = 0;
                for (int i = 0; i < n; ++i) {
                    int d = cur() < 0 ? -1 : digit_value(static_cast<char>(cur()), 16);
                    if (d < 0)
                        fail(b, std::string("the escape \\") + static_cast<char>(c) + " needs " + std::to_string(n) +
                                    " hexadecimal digits");
                    cp = cp * 16 + static_cast<std::uint32_t>(d);
                    ++p_;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    fail(b, "the escape `" + text_from(b) + "` is not a Unicode scalar value");
                utf8::append(out, cp);
                // Returns here because the loop has already passed the last digit; the
                // single-letter escapes still need the step at the end.
                return;
            }
            default:
                if (c < 0) fail(p_, "the string ends inside an escape sequence");
                fail(b, "invalid escape sequence \\" +
                            (is_control(c) || c == ' ' ? describe(p_) : std::string(1, static_cast<char>(c))));
        }
        ++p_;
    }

    // ---- numbers and date-times --------------------------------------------

    Value number_or_date() {
        std::size_t b = p_;
        // Four digits and a hyphen, or two digits and a colon, cannot begin a valid number, so a
        // short look ahead settles the kind. Everything else is taken as one token, so a complaint
        // shows all of it.
        if (is_digit(at(b)) && is_digit(at(b + 1)) && is_digit(at(b + 2)) && is_digit(at(b + 3)) && at(b + 4) == '-')
            return date_time();
        if (is_digit(at(b)) && is_digit(at(b + 1)) && at(b + 2) == ':') return local_time();
        while (is_token(cur())) ++p_;
        return read_number(s_.substr(b, p_ - b), b);
    }

    // Does no checking of its own; digits_at must have confirmed both characters.
    int two_digits(std::size_t i) const { return (at(i) - '0') * 10 + (at(i + 1) - '0'); }
    bool digits_at(std::size_t i, std::size_t n) const {
        for (std::size_t k = 0; k < n; ++k)
            if (!is_digit(at(i + k))) return false;
        return true;
    }
    std::string token_at(std::size_t b) const {
        std::size_t e = b;
        while (is_token(at(e)) || (at(e) == ' ' && e > b && is_digit(at(e + 1)))) ++e;
        return std::string(s_.substr(b, e - b));
    }

    Value date_time() {
        std::size_t b = p_;
        if (!(digits_at(b, 4) && at(b + 4) == '-' && digits_at(b + 5, 2) && at(b + 7) == '-' && digits_at(b + 8, 2)))
            fail(b, "invalid date `" + token_at(b) + "`: expected YYYY-MM-DD");
        LocalDate d{two_digits(b) * 100 + two_digits(b + 2), two_digits(b + 5), two_digits(b + 8)};
        if (d.month < 1 || d.month > 12)
            fail(b, "invalid date `" + std::string(s_.substr(b, 10)) + "`: no such month");
        if (d.day < 1 || d.day > days_in_month(d.year, d.month))
            fail(b, "invalid date `" + std::string(s_.substr(b, 10)) + "`: no such day");
        p_ = b + 10;
        int c = cur();
        bool has_time = c == 'T' || c == 't' ||
                        (c == ' ' && is_digit(at(p_ + 1)) && is_digit(at(p_ + 2)) && at(p_ + 3) == ':');
        if (!has_time) return d;
        ++p_;
        LocalTime t = time_part();
        c = cur();
        if (c == 'Z' || c == 'z') {
            ++p_;
            return OffsetDateTime{d, t, 0};
        }
        if (c == '+' || c == '-') {
            std::size_t o = p_;
            if (!(digits_at(o + 1, 2) && at(o + 3) == ':' && digits_at(o + 4, 2)))
                fail(o, "invalid time offset: expected Z, +HH:MM or -HH:MM");
            int h = two_digits(o + 1), m = two_digits(o + 4);
            if (h > 23 || m > 59) fail(o, "invalid time offset `" + std::string(s_.substr(o, 6)) + "`");
            p_ = o + 6;
            int minutes = h * 60 + m;
            // The offset is stored as signed minutes: -05:30 is 5 * 60 + 30 = 330, kept as -330.
            // Both Z and +00:00 give 0.
            return OffsetDateTime{d, t, c == '-' ? -minutes : minutes};
        }
        return LocalDateTime{d, t};
    }

    Value local_time() { return time_part(); }

    LocalTime time_part() {
        std::size_t b = p_;
        if (!(digits_at(b, 2) && at(b + 2) == ':' && digits_at(b + 3, 2) && at(b + 5) == ':' && digits_at(b + 6, 2)))
            fail(b, "invalid time `" + token_at(b) + "`: expected HH:MM:SS");
        LocalTime t{two_digits(b), two_digits(b + 3), two_digits(b + 6), 0};
        // Second 60 is accepted because a leap second is written that way.
        if (t.hour > 23 || t.minute > 59 || t.second > 60)
            fail(b, "invalid time `" + std::string(s_.substr(b, 8)) + "`");
        p_ = b + 8;
        if (cur() == '.') {
            ++p_;
            if (!is_digit(cur())) fail(p_, "expected digits after the decimal point of the time");
            std::uint32_t ns = 0;
            int n = 0;
            // Digits after the ninth are read but dropped, which cuts the fraction without
            // rounding. Shorter ones are scaled up: .5 gives 5 after one digit, and eight
            // multiplications by ten make it 500000000.
            for (; is_digit(cur()); ++p_, ++n)
                if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(cur() - '0');
            for (; n < 9; ++n) ns *= 10;
            t.nanosecond = ns;
        }
        return t;
    }
};

}  // namespace detail

std::expected<Document, ParseError> parse_document(std::string_view text) {
    try {
        detail::Parser parser(text);
        // The Failure thrown at any depth of the reader is turned into the error result here. Its
        // offset is a byte position in `text`, the form that line_column and render_excerpt take.
        return parser.run();
    } catch (detail::Failure& f) {
        return std::unexpected(ParseError{std::move(f.message), f.offset});
    }
}

std::expected<Table, ParseError> parse_table(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return doc->to_table();
}

std::expected<Document, ParseError> document_from_table(const Table& table) {
    // Going through text lets the parser fill in spans, orders and decoration as for a file that
    // was read. It also means that a table nested beyond the parser's limit comes back as an
    // error.
    return parse_document(render_table(table));
}

}  // namespace tomldoc
