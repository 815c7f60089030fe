// The dotted-key form: how keys split, how tables and arrays of tables are
// walked and made, the words of every failure, and that a failure changes
// nothing.
#include <gtest/gtest.h>

#include <stdexcept>

#include <tomldoc/parse.hpp>

#include "cli/tui/form.hpp"
#include "config/decode.hpp"
#include "config/serialize.hpp"

namespace parlox::cli::tui {
namespace {

using tomldoc::Table;
using tomldoc::Value;

// Throws instead of returning an error because it fills a namespace-scope constant, where no test
// is running yet to report a failure. An exception there ends the program before the first test.
Table parse(std::string_view text) {
    auto parsed = tomldoc::parse_table(text);
    if (!parsed) throw std::runtime_error("test TOML does not parse");
    return *parsed;
}

// Shared starting point for the walk, failure and read tests. It is const, so tests that write
// take their own copy and compare against this one afterwards. The two agents differ in both name
// and harness, which lets a test tell a moved entry from a renamed one.
const Table kTwoAgents = parse(R"(
[general]
language = "en"
vocabulary = ["one", "two"]

[[agents]]
name = "first"
harness = "claude"

[[agents]]
name = "second"
harness = "codex"
)");

// Joins the agent names in list order, so one string comparison checks count, order and content:
// the fixture gives "first,second". The lookups are dereferenced unchecked, so the table must hold
// an agents array whose entries are tables with a string name.
std::string names(const Table& t) {
    std::string out;
    for (const Value& agent : *toml_get_path(t, "agents")->as_array()) {
        // The parentheses matter: + binds tighter than ?:, so without them the first name would be
        // dropped.
        out += (out.empty() ? "" : ",") + *agent.as_table()->at("name").as_string();
    }
    return out;
}

TEST(FormKeys, SplitAtEveryDot) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(split_key("general.language"), (Parts{"general", "language"}));
    EXPECT_EQ(split_key("overlay.colors.ring"), (Parts{"overlay", "colors", "ring"}));
    // Empty parts are kept, so the number of parts is one more than the number of dots.
    EXPECT_EQ(split_key("a..b"), (Parts{"a", "", "b"}));
    EXPECT_EQ(split_key(".x"), (Parts{"", "x"}));
    EXPECT_EQ(split_key(""), (Parts{""}));
    // Quotes have no special meaning here; the dot between them splits like any other, and each
    // half keeps its quote mark.
    EXPECT_EQ(split_key("\"quoted.key\""), (Parts{"\"quoted", "key\""}));

    EXPECT_EQ(parse_entry_index("0"), 0u);
    EXPECT_EQ(parse_entry_index("+1"), 1u);
    EXPECT_EQ(parse_entry_index("007"), 7u);
    // The largest 64-bit unsigned value still parses. One more, the last item in the list below,
    // must give nullopt and not wrap round to 0.
    EXPECT_EQ(parse_entry_index("18446744073709551615"), 18446744073709551615u);
    // The whole text has to be digits after at most one plus sign, so a leading number as in "1a"
    // is not enough and spaces are not skipped.
    for (const char* bad : {"", "+", "-1", " 1", "1 ", "x", "1a", "++1", "18446744073709551616"}) {
        EXPECT_EQ(parse_entry_index(bad), std::nullopt) << bad;
    }
}

TEST(FormWrites, WalksAndMakes) {
    // An item with a value is a write; nullopt is a removal. Each check looks at the table after
    // the call.
    const struct {
        const char* name;
        std::string key;
        std::optional<Value> item;
        std::function<void(const Table&)> check;
    } cases[] = {
        {"one part inserts at the root", "top", Value("x"),
         [](const Table& t) { EXPECT_EQ(*t.at("top").as_string(), "x"); }},
        {"a value is replaced", "general.language", Value("de"),
         [](const Table& t) { EXPECT_EQ(*toml_get_path(t, "general.language")->as_string(), "de"); }},
        {"missing tables are made", "overlay.colors.ring", Value("#fff"),
         [](const Table& t) { EXPECT_EQ(*toml_get_path(t, "overlay.colors.ring")->as_string(), "#fff"); }},
        {"inside an entry", "agents.1.name", Value("renamed"), [](const Table& t) { EXPECT_EQ(names(t), "first,renamed"); }},
        {"a plus sign addresses the same entry", "agents.+1.name", Value("plus"),
         [](const Table& t) { EXPECT_EQ(names(t), "first,plus"); }},
        {"an entry replaced whole", "agents.0", Value(Table{{"name", Value("new")}}),
         [](const Table& t) { EXPECT_EQ(names(t), "new,second"); }},
        {"removing the first entry moves the next up", "agents.0", std::nullopt,
         [](const Table& t) {
             EXPECT_EQ(names(t), "second");
             // The harness shows that the whole second entry moved to index 0, not only its name.
             EXPECT_EQ(*toml_get_path(t, "agents.0.harness")->as_string(), "codex");
         }},
        {"removing a key", "general.language", std::nullopt,
         [](const Table& t) { EXPECT_EQ(toml_get_path(t, "general.language"), nullptr); }},
        {"a list item by index", "general.vocabulary.1", Value("zwei"),
         [](const Table& t) { EXPECT_EQ(*toml_get_path(t, "general.vocabulary.1")->as_string(), "zwei"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps an earlier write or removal from shifting what a later case
        // sees.
        Table t = kTwoAgents;
        const auto done = set_dotted(t, c.key, c.item);
        ASSERT_TRUE(done) << done.error();
        c.check(t);
    }
}

TEST(FormWrites, FailuresAreWordedAndChangeNothing) {
    // Each message starts with the key exactly as given. A part that is no index is quoted as
    // written, but a valid index past the end is printed as the parsed number, so "+2" is reported
    // as entry 2. With two agents, 2 is the first index out of range, and a scalar in the middle
    // of the path is an error for removals as well as writes.
    const struct {
        std::string key;
        std::optional<Value> item;
        std::string error;
    } cases[] = {
        {"agents.x.name", Value("n"), "agents.x.name: x is not an entry index"},
        {"agents.-1.name", Value("n"), "agents.-1.name: -1 is not an entry index"},
        {"agents.9.name", Value("n"), "agents.9.name: there is no entry 9"},
        {"agents.+2", std::nullopt, "agents.+2: there is no entry 2"},
        {"general.language.x", Value("n"), "general.language.x: not a table"},
        {"general.language.x.y", std::nullopt, "general.language.x.y: not a table"},
        {"general.vocabulary.0.x", Value("n"), "general.vocabulary.0.x: not a table"},
        // Tables made on the way would stay behind if the walk went first.
        {"general.language.deeper", Value(Table{}), "general.language.deeper: not a table"},
    };
    for (const auto& c : cases) {
        Table t = kTwoAgents;
        const auto done = set_dotted(t, c.key, c.item);
        ASSERT_FALSE(done) << c.key;
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(t, kTwoAgents) << c.key;
    }
    Table t = kTwoAgents;
    // The calls below the dotted-key level take parts already split, and their errors carry no key
    // prefix.
    EXPECT_EQ(set_path(t, {}, Value(1)), std::unexpected(std::string("empty path")));
    Value scalar("text");
    const std::string part[] = {"x"};
    EXPECT_EQ(set_in_item(scalar, part, Value(1)), std::unexpected(std::string("not a table")));
    EXPECT_EQ(t, kTwoAgents);
}

TEST(FormWrites, RemovingWhatIsNotThereChangesNothing) {
    // A path that ends early because something is absent counts as already removed and succeeds.
    // That differs from a path blocked by a scalar, which fails above.
    for (const char* key : {"general.missing", "nowhere", "overlay.colors.ring", "agents.0.missing"}) {
        Table t = kTwoAgents;
        EXPECT_TRUE(set_dotted(t, key, std::nullopt)) << key;
        EXPECT_EQ(t, kTwoAgents) << key;  // no empty [overlay] made on the way
    }
}

TEST(FormReads, TomlGetPath) {
    EXPECT_EQ(*toml_get_path(kTwoAgents, "agents.1.name")->as_string(), "second");
    EXPECT_EQ(*toml_get_path(kTwoAgents, "agents.+1.name")->as_string(), "second");
    EXPECT_TRUE(toml_get_path(kTwoAgents, "general")->is_table());
    // Reads give nullptr for every kind of miss, including a bad index and a step through a
    // scalar, where a write would return a worded error. The trailing dot in "general." asks for a
    // key with an empty name.
    for (const char* missing : {"agents.2.name", "agents.x", "general.language.x", "nope", "", "general."}) {
        EXPECT_EQ(toml_get_path(kTwoAgents, missing), nullptr) << missing;
    }
}

// The same serialized table serves as both working table and baseline, so the form starts out with
// no edits.
Form form_of(const config::Config& config) {
    const auto table = config::serialize_config_table(config);
    if (!table) throw std::runtime_error("the config does not serialize");
    return Form{config, *table, *table};
}

TEST(FormEntries, AppendEntryGivesACopy) {
    config::Config config;
    config::AgentConfig agent;
    agent.name = "a";
    agent.dir = "/tmp";
    config.agents = {agent};
    const Form form = form_of(config);

    const Table entry{{"name", Value("b")}};
    const auto appended = append_entry(form, "agents", entry);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(toml_get_path(*appended, "agents")->as_array()->size(), 2u);
    EXPECT_EQ(*toml_get_path(*appended, "agents.1.name")->as_string(), "b");
    EXPECT_EQ(toml_get_path(form.table, "agents")->as_array()->size(), 1u);  // the form itself is unchanged

    const auto first = append_entry(form, "llm_commands", entry);
    ASSERT_TRUE(first);
    EXPECT_EQ(toml_get_path(*first, "llm_commands")->as_array()->size(), 1u);

    // The appending calls return a new table, so a copy of the form is altered here to keep the
    // original usable below.
    Form odd = form;
    odd.table["agents"] = "not a list";
    const auto replaced = append_entry(odd, "agents", entry);
    ASSERT_TRUE(replaced);
    // A value that is not a list is replaced by a new list holding just the entry; the old string
    // is dropped.
    EXPECT_EQ(toml_get_path(*replaced, "agents")->as_array()->size(), 1u);

    const auto failed = append_entry(form, "general.language.x", entry);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "general.language.x: not a table");
}

TEST(FormEntries, ResetGoesBackToTheBaseline) {
    config::Config config;
    config.general.language = "de";
    Form form = form_of(config);
    // Table and config are both edited, since a reset has to restore both.
    ASSERT_TRUE(set_dotted(form.table, "general.language", Value("fr")));
    form.config.general.language = "fr";
    reset_form(form);
    EXPECT_EQ(form.table, form.baseline);
    EXPECT_EQ(form.config.general.language, "de");

    // A string where a section belongs makes the baseline impossible to turn back into a config,
    // which reset_form reports by throwing a logic_error.
    form.baseline["general"] = "not a section";
    try {
        reset_form(form);
        // Reached only when nothing was thrown; without it a missing exception would let the test
        // pass.
        ADD_FAILURE() << "no fault";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the baseline was serialized from a config");
    }
}

}  // namespace
}  // namespace parlox::cli::tui
