// Differential test against Python's tomllib: generated documents, damaged
// copies of them, and the corpus read by both readers must agree.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>

#include <nlohmann/json.hpp>

#include "oracle.hpp"
#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes random valid TOML documents exercising every syntactic form.
// Names carry a running number, so no key or table is defined twice.
class DocumentGenerator {
public:
    // The same seed in the same build repeats the same documents, so a failure can be reproduced.
    // Another compiler or standard library may produce others, since distributions and the order
    // in which operands of + draw numbers are not fixed by the language.
    explicit DocumentGenerator(std::uint32_t seed) : rng_(seed) {}

    // Keys of the root table come first because any key after a header belongs to that header's
    // table. counter_ runs on from one call to the next, so names stay unique across documents
    // too.
    std::string document() {
        out_.clear();
        eol_ = chance(4) ? "\r\n" : "\n";
        int root_keys = pick(0, 4);
        for (int i = 0; i < root_keys; ++i) key_value_line();
        int sections = pick(1, 6);
        for (int i = 0; i < sections; ++i) section();
        if (chance(3)) out_ += "# the end" + eol_;
        if (chance(5)) out_ += eol_;
        return out_;
    }

private:
    std::mt19937 rng_;
    std::string out_;
    std::string eol_;
    int counter_ = 0;
    std::string last_dotted_;  // a dotted prefix of the current body, to extend

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int one_in) { return pick(1, one_in) == 1; }
    template <class T, std::size_t N>
    const T& choose(const T (&items)[N]) {
        return items[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
    }

    std::string fresh() { return "k" + std::to_string(counter_++); }

    // Spells a name bare in two of six draws and quoted in the others. Cases 2 and 3 also add
    // characters, so a second call with the same name can give a different key; code that needs
    // the key again must keep the returned string.
    std::string key(const std::string& name) {
        switch (pick(0, 5)) {
            case 0: return "\"" + name + "\"";
            case 1: return "'" + name + "'";
            case 2: return "\"" + name + " \\u00e9\\t\"";
            case 3: return "'" + name + " \xE2\x82\xAC'";
            default: return name;
        }
    }

    std::string dot() { return choose({".", " . ", ".\t"}); }

    void blank_or_comment() {
        while (chance(4)) out_ += choose({"", "# comment", "  # indented comment \xC3\xA9", "\t"}) + eol_;
    }

    // Writes one pair whose key is plain, starts a dotted path or extends the last one. After
    // `k1.k2 = 1` the prefix `k1` is kept, and a later line may write `k1.k3 = 2` into the same
    // table.
    void key_value_line() {
        blank_or_comment();
        if (chance(4)) out_ += choose({"  ", "\t"});
        std::string k;
        if (!last_dotted_.empty() && chance(3)) {
            k = last_dotted_ + dot() + key(fresh());
        } else if (chance(4)) {
            // The prefix has one or two parts and the line itself adds another, so the prefix
            // stands for a table and never for a value.
            last_dotted_ = key(fresh());
            if (chance(3)) last_dotted_ += dot() + key(fresh());
            k = last_dotted_ + dot() + key(fresh());
        } else {
            k = key(fresh());
        }
        out_ += k + choose({" = ", "=", "  =\t"}) + value(0);
        if (chance(4)) out_ += choose({" # trailing", "\t#", "  "});
        out_ += eol_;
    }

    // Dotted keys are relative to the current header, so a prefix from the table above would name
    // a different table here and is dropped.
    void body() {
        last_dotted_.clear();
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) key_value_line();
    }

    void header(const std::string& path, bool array) {
        blank_or_comment();
        out_ += (array ? "[[" : "[") + path + (array ? "]]" : "]");
        if (chance(4)) out_ += "  # header";
        out_ += eol_;
    }

    // Writes one of four header layouts: a lone table, a table implied by its children, an array
    // of tables, or a table followed by a child. Each starts from a fresh name, so sections never
    // touch each other's tables.
    void section() {
        std::string name = key(fresh());
        switch (pick(0, 3)) {
            case 0:
                header(name, false);
                body();
                break;
            case 1: {
                std::string sub = name + dot() + key(fresh());
                header(name + dot() + key(fresh()) + dot() + key(fresh()), false);  // implies `name`
                body();
                header(sub, false);
                body();
                // `name` may still get a header here because the deeper headers only implied it; a
                // second `[name]` would be a redefinition.
                if (chance(2)) {
                    header(name, false);  // defines the implied table afterwards
                    body();
                }
                break;
            }
            case 2: {
                int elements = pick(1, 3);
                // The child's key is chosen once and reused for every element. `[name.sub]`
                // attaches to the latest `[[name]]` element, so repeating it in the next element
                // defines a new table and is no duplicate.
                std::string sub = key(fresh());
                for (int i = 0; i < elements; ++i) {
                    header(name, true);
                    body();
                    if (chance(2)) {
                        header(name + dot() + sub, false);
                        body();
                    }
                    if (chance(3)) {
                        header(name + dot() + key(fresh()), true);
                        body();
                    }
                }
                break;
            }
            default:
                header(name, false);
                body();
                header(name + dot() + key(fresh()), false);
                body();
        }
    }

    // Depth counts the containers around the value. Below depth 3 all ten draws are open; from
    // there on only the scalar draws 0 to 6 remain, which ends the recursion at three nested
    // containers.
    std::string value(int depth) {
        int kind = pick(0, depth < 3 ? 9 : 6);
        switch (kind) {
            case 0: return integer();
            case 1: return floating();
            case 2: return chance(2) ? "true" : "false";
            case 3:
            case 4: return string();
            case 5:
            case 6: return date_time();
            case 7:
            case 8: return array(depth);
            default: return inline_table(depth);
        }
    }

    std::string integer() {
        std::int64_t v = std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(rng_);
        // One draw in ten swaps in a limit of the 64-bit range, where a reader that builds the
        // number before applying the sign could overflow.
        if (chance(10)) v = chance(2) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        switch (pick(0, 5)) {
            case 0: return grouped(std::to_string(v));
            case 1: {
                // TOML gives a sign to decimal integers only, so negative draws become positive.
                // Here the low four bits are added to a value near the maximum: -1 gives
                // 0x7fff'ffff'ffff'ffff and -16 gives 0x7fff'ffff'ffff'fff0.
                if (v < 0) v = 0x7fff'ffff'ffff'fff0 + (v & 0xf);
                char buf[32];
                std::snprintf(buf, sizeof buf, chance(2) ? "0x%llx" : "0x%llX", static_cast<long long>(v));
                return buf;
            }
            case 2: {
                if (v < 0) v = 7;
                char buf[32];
                std::snprintf(buf, sizeof buf, "0o%llo", static_cast<long long>(v));
                return buf;
            }
            case 3: {
                std::uint64_t u = static_cast<std::uint64_t>(v < 0 ? 5 : v);
                std::string bits;
                // The lowest bit goes in front each time: 5 builds "1", "01", "101". Testing after
                // the step lets zero still yield one digit, "0b0".
                do {
                    bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
                    u >>= 1;
                } while (u);
                return "0b" + bits;
            }
            case 4: return (v >= 0 && chance(2) ? "+" : "") + std::to_string(v);
            default: return std::to_string(v);
        }
    }

    // Underscores between some digits of a decimal text.
    std::string grouped(const std::string& digits) {
        // An underscore needs a digit on both sides, so none can follow the sign or end the text:
        // "-1234" may become "-1_23_4".
        std::string out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            out += digits[i];
            bool between = i + 1 < digits.size() && digits[i] >= '0' && digits[i] <= '9' && digits[i + 1] >= '0' &&
                           digits[i + 1] <= '9';
            if (between && chance(4)) out += '_';
        }
        return out;
    }

    std::string floating() {
        switch (pick(0, 6)) {
            case 0: return choose({"inf", "+inf", "-inf", "nan", "+nan", "-nan"});
            // Signed zeros and the ends of the double range: 1e400 overflows to infinity, 1e-400
            // underflows to zero, and 5e-324 rounds to the smallest subnormal.
            case 1: return choose({"0.0", "-0.0", "+0.0", "0e0", "1e-400", "1e400", "5e-324"});
            case 2: return std::to_string(pick(0, 999)) + "e" + choose({"", "+", "-"}) + std::to_string(pick(0, 30));
            case 3: return grouped(std::to_string(pick(1, 99999))) + "." + grouped(std::to_string(pick(0, 99999)));
            case 4:
                return std::string(chance(2) ? "-" : "") + std::to_string(pick(0, 9)) + "." +
                       std::to_string(pick(0, 999)) + "E" + std::to_string(pick(-20, 20));
            default: {
                std::uniform_real_distribution<double> d(-1e6, 1e6);
                return format_float(d(rng_));
            }
        }
    }

    std::string unicode_char() { return choose({"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", " "}); }

    std::string string() {
        std::string s;
        switch (pick(0, 4)) {
            case 0: {
                s = "\"";
                int n = pick(0, 8);
                for (int i = 0; i < n; ++i) {
                    switch (pick(0, 5)) {
                        case 0: s += choose({"\\t", "\\n", "\\\"", "\\\\", "\\b", "\\f", "\\r"}); break;
                        case 1: s += choose({"\\u00E9", "\\u20ac", "\\U0001F600", "\\u0000", "\\u007F"}); break;
                        case 2: s += unicode_char(); break;
                        case 3: s += "'#="; break;
                        default: s += fresh();
                    }
                }
                return s + "\"";
            }
            case 1: return "'" + fresh() + choose({"\\n", "\"", " # not a comment", ""}) + unicode_char() + "'";
            case 2: {
                s = "\"\"\"";
                if (chance(2)) s += eol_;
                // One or two quotes may stand inside the string. Three in a row would close it, so
                // the third form escapes the first of them.
                s += fresh() + eol_ + choose({"\"", "\"\"", "\\\"\"\"", "x"}) + " line" + eol_;
                // A backslash at the line end removes all whitespace and line breaks up to the
                // next text, so this reads as "joined here".
                if (chance(2)) s += "joined \\" + eol_ + "   \t" + eol_ + "  here";
                // Up to two quotes may touch the closing three: five in a row are two of content
                // and the end.
                s += choose({"", "\"", "\"\""});
                return s + "\"\"\"";
            }
            case 3: {
                s = "'''";
                if (chance(2)) s += eol_;
                s += fresh() + " \\ raw" + eol_ + choose({"'", "''", "\""}) + "x";
                s += choose({"", "'", "''"});
                return s + "'''";
            }
            default: return "\"\"";
        }
    }

    static std::string two(int v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d", v);
        return buf;
    }

    std::string date_time() {
        int year = pick(1, 9999), month = pick(1, 12);
        static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The day is drawn within the real length of the month, since TOML requires a date that
        // exists: 2000 and 2024 have a 29 February, 1900 has none.
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        int day = pick(1, month == 2 && leap ? 29 : days[month - 1]);
        if (chance(8)) {
            year = choose({2000, 2024, 1996});
            month = 2;
            day = 29;
        }
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
        // Seconds stop at 59: TOML's grammar allows 60, but Python refuses it.
        std::string time = two(pick(0, 23)) + ":" + two(pick(0, 59)) + ":" + two(pick(0, 59));
        if (chance(2)) {
            time += ".";
            int digits = pick(1, 9);
            for (int i = 0; i < digits; ++i) time += static_cast<char>('0' + pick(0, 9));
        }
        switch (pick(0, 3)) {
            case 0: return date;
            case 1: return time;
            case 2: return std::string(date) + choose({"T", "t", " "}) + time;
            default: {
                std::string offset = chance(3) ? std::string(choose({"Z", "z"}))
                                               : std::string(chance(2) ? "+" : "-") + two(pick(0, 23)) + ":" +
                                                     two(pick(0, 59));
                return std::string(date) + choose({"T", "t", " "}) + time + offset;
            }
        }
    }

    // Arrays may span lines and hold comments. The comment form must carry its line end, or it
    // would swallow the comma or bracket that follows.
    std::string array_gap() {
        switch (pick(0, 5)) {
            case 0: return eol_ + "  ";
            case 1: return " # note" + eol_;
            case 2: return "";
            default: return " ";
        }
    }

    std::string array(int depth) {
        std::string s = "[";
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) {
            s += array_gap() + value(depth + 1) + array_gap();
            if (i + 1 < n || chance(3)) s += ",";
        }
        return s + array_gap() + "]";
    }

    // TOML 1.0 allows neither a line break nor a trailing comma between the braces themselves, so
    // the spacing is fixed here; a nested array or multi-line string may still bring breaks of its
    // own.
    std::string inline_table(int depth) {
        int n = pick(0, 3);
        if (n == 0) return choose({"{}", "{ }"});
        std::string s = "{";
        std::string dotted = key(fresh());
        for (int i = 0; i < n; ++i) {
            s += i ? ", " : " ";
            s += (chance(3) ? dotted + dot() : "") + key(fresh()) + " = " + value(depth + 1);
        }
        return s + " }";
    }
};

// A small edit that usually makes a document invalid.
std::string damage(const std::string& text, std::mt19937& rng) {
    // Empty text has no byte to pick, and pick(0) would wrap n - 1 to the largest size_t. A lone =
    // is invalid TOML.
    if (text.empty()) return "=";
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const char* const inserts[] = {"\"", "'", "=", "[", "]", "{", "}", ",", ".", "#", "\\", " ", "\n",
                                          "\r", "\t", "0", "_", "e", ":", "-", "+", "T", "z", "x", "\x7f", "\x01"};
    std::string s = text;
    std::size_t at = pick(s.size());
    switch (pick(5)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, inserts[pick(std::size(inserts))]); break;
        // Duplicates the line around `at`, which may define a key or table twice. In "a=1\nb=2"
        // with at 5, begin is 4 and end is 7; "b=2" has no line end, so a break goes in front and
        // the copy starts its own line. When `at` is itself a line break, the range is empty and
        // one blank line is added.
        case 2: {
            std::size_t begin = s.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::size_t end = s.find('\n', at);
            end = end == std::string::npos ? s.size() : end + 1;
            std::string line = s.substr(begin, end - begin);
            if (!line.ends_with('\n')) line = "\n" + line;
            s.insert(end, line);
            break;
        }
        case 3:
            // At the last byte, or between equal bytes, the document stays as it was, so a damaged
            // copy can still be valid.
            if (at + 1 < s.size()) std::swap(s[at], s[at + 1]);
            break;
        default: s[at] = inserts[pick(std::size(inserts))][0];
    }
    return s;
}

// Searches nested arrays and tables as well, because one such time anywhere makes Python refuse
// the whole document.
bool has_leap_second(const Value& v) {
    if (const LocalTime* t = v.as_local_time()) return t->second == 60;
    if (const LocalDateTime* t = v.as_local_date_time()) return t->time.second == 60;
    if (const OffsetDateTime* t = v.as_offset_date_time()) return t->time.second == 60;
    if (const Array* a = v.as_array())
        for (const Value& e : *a)
            if (has_leap_second(e)) return true;
    if (const Table* t = v.as_table())
        for (const auto& [k, e] : *t)
            if (has_leap_second(e)) return true;
    return false;
}

// Owns a temporary directory for its lifetime: the constructor makes it, the destructor removes it
// with its files. ok() must be checked before write(), since a failed creation leaves the path
// empty.
class Workspace {
public:
    Workspace() {
        std::string tmpl = (fs::temp_directory_path() / "tomldoc-diff-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the final name
        // only after the call succeeds.
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~Workspace() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    bool ok() const { return !dir_.empty(); }
    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return p;
    }

private:
    fs::path dir_;
};

// GoogleTest builds a new fixture for each test, so each has its own directory. Skipping in SetUp
// also skips the test body.
class AgainstPython : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::python_tomllib_available())
            GTEST_SKIP() << "python3 with tomllib (Python 3.11 or later) is not available";
        ASSERT_TRUE(workspace_.ok());
    }

    // Hands all files over in one call and expects one result per file in the same order. After a
    // failure it returns an empty list, and the size check in each test stops it before results
    // are indexed.
    std::vector<json> python(const std::vector<fs::path>& files) {
        std::string failure;
        auto results = testing::python_parse_files(files, &failure);
        if (!results) {
            ADD_FAILURE() << failure;
            return {};
        }
        return *results;
    }

    Workspace workspace_;
};

TEST_F(AgainstPython, GeneratedDocumentsReadTheSame) {
    DocumentGenerator gen(7);
    std::vector<std::string> texts;
    std::vector<fs::path> files;
    for (int i = 0; i < 400; ++i) {
        texts.push_back(gen.document());
        files.push_back(workspace_.write("gen" + std::to_string(i) + ".toml", texts.back()));
    }
    auto results = python(files);
    ASSERT_EQ(results.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("document:\n" + texts[i]);
        auto doc = parse_document(texts[i]);
        ASSERT_TRUE(doc) << doc.error().message << " at " << doc.error().offset;
        ASSERT_TRUE(results[i].contains("ok")) << "python: " << results[i]["error"];
        EXPECT_EQ(testing::compare_tagged(doc->to_table(), results[i]["ok"], true), "");
        EXPECT_EQ(doc->render(), texts[i]);
    }
}

TEST_F(AgainstPython, DamagedDocumentsAreRefusedOrReadTheSame) {
    DocumentGenerator gen(11);
    std::mt19937 rng(13);
    std::vector<std::string> texts;
    std::vector<fs::path> files;
    for (int i = 0; i < 300; ++i) {
        std::string base = gen.document();
        for (int j = 0; j < 4; ++j) {
            texts.push_back(damage(base, rng));
            // The number is the size after the push, so texts[i] is in bad(i+1).toml, from bad1 to
            // bad1200.
            files.push_back(workspace_.write("bad" + std::to_string(texts.size()) + ".toml", texts.back()));
        }
    }
    auto results = python(files);
    ASSERT_EQ(results.size(), texts.size());
    int both_refused = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("document:\n" + texts[i]);
        auto doc = parse_document(texts[i]);
        bool python_ok = results[i].contains("ok");
        // This exception depends on the wording of the parser's message: rewording "64-bit range"
        // would turn these cases into failures.
        if (!doc && python_ok && doc.error().message.find("64-bit range") != std::string::npos)
            continue;  // Python's integers have no size limit
        if (doc && !python_ok && has_leap_second(doc->to_table())) continue;  // Python refuses second 60
        if (!doc) {
            EXPECT_FALSE(python_ok) << "refused here (" << doc.error().message << " at " << doc.error().offset
                                    << ") but read by Python";
            both_refused += python_ok ? 0 : 1;
            continue;
        }
        EXPECT_TRUE(python_ok) << "read here but refused by Python: " << results[i]["error"];
        if (python_ok) {
            EXPECT_EQ(testing::compare_tagged(doc->to_table(), results[i]["ok"], true), "");
        }
        EXPECT_EQ(doc->render(), texts[i]);
    }
    std::printf("damaged: %d refused by both of %zu\n", both_refused, texts.size());
    // Guards against damage that has become too mild to test refusals: more than 100 of the 1200
    // texts must fail in both readers.
    EXPECT_GT(both_refused, 100) << "the damage should break most documents";
}

TEST_F(AgainstPython, CorpusDocumentsReadTheSame) {
    auto dir = testing::corpus_dir();
    if (!dir) GTEST_SKIP() << "toml-test corpus missing: install " << testing::corpus_package;
    std::vector<fs::path> files;
    for (const fs::path& f : testing::files_with_extension(*dir / "valid", ".toml"))
        if (f.filename() != "escape-esc.toml") files.push_back(f);  // a later TOML version's escape
    auto results = python(files);
    ASSERT_EQ(results.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        // This test reads through parse_table directly, while the two above go through
        // parse_document and to_table.
        auto table = parse_table(testing::read_file(files[i]));
        ASSERT_TRUE(table) << table.error().message;
        ASSERT_TRUE(results[i].contains("ok")) << results[i]["error"];
        EXPECT_EQ(testing::compare_tagged(*table, results[i]["ok"], true), "");
    }
}

}  // namespace
}  // namespace tomldoc
