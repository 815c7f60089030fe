// The compiled filler words and replacements: kept for the configuration
// they came from, compiled again only when it differs.
#include "daemon/dictation/cleaning_rules.hpp"

#include <gtest/gtest.h>

#include "fillerremove/filler_remove.hpp"
#include "replacements/replacement_rules.hpp"

namespace parlox::daemon {
namespace {

TEST(CleaningRules, TheSameConfigurationIsCompiledOnceAndAChangedOneAgain) {
    CleaningRules rules;
    const std::map<std::string, std::string> table = {{"cube cuddle", "kubectl"}, {"pull request", "PR"}};
    auto first = rules.replacements(table);
    // Two layers are checked: the result holds no error, and the pointer inside it is not null.
    ASSERT_TRUE(first && *first);
    auto again = rules.replacements(table);
    ASSERT_TRUE(again);
    // Equal addresses show that the compiled rules were handed out again.
    EXPECT_EQ(first->get(), again->get()) << "a second dictation compiled the table again";
    EXPECT_EQ(replacements::apply_replacements(**again, "open a pull request"), "open a PR");

    auto changed = rules.replacements({{"cube cuddle", "kubectl"}});
    ASSERT_TRUE(changed && *changed);
    // The first rules are still held here, so the new ones cannot have landed at the same address
    // by chance.
    EXPECT_NE(changed->get(), first->get());
    EXPECT_EQ(replacements::apply_replacements(**changed, "open a pull request"), "open a pull request");
    // What was handed out earlier stays valid for the session that holds it.
    EXPECT_EQ(replacements::apply_replacements(**first, "cube cuddle"), "kubectl");

    // An empty table is no error. It succeeds with a null pointer, so a caller has to test both
    // layers before it applies the rules.
    auto none = rules.replacements({});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);

    const std::vector<std::string> words = {"well"};
    auto fillers = rules.fillers(words);
    ASSERT_TRUE(fillers && *fillers);
    EXPECT_EQ(rules.fillers(words)->get(), fillers->get());
    // The comma and the space after the filler word go with it.
    EXPECT_EQ(fillerremove::clean_fillers(**fillers, "well, hello"), "hello");
}

TEST(CleaningRules, ABadEntryFailsEveryUseWithTheSameWords) {
    CleaningRules rules;
    // The byte 0xFF occurs in no valid UTF-8 text.
    const std::vector<std::string> words = {"bad\xFF"};
    // The second round shows that a failure is reported again and not mistaken for a finished
    // compilation.
    for (int use = 0; use < 2; ++use) {
        auto fillers = rules.fillers(words);
        ASSERT_FALSE(fillers);
        EXPECT_TRUE(fillers.error().full_text().starts_with("invalid custom filler word in configuration: 'bad\xFF': "))
            << fillers.error().full_text();
    }
    // Mended words compile.
    EXPECT_TRUE(rules.fillers({"well"}));
}

TEST(CleaningRules, WarmingCompilesWhatTheConfigurationAsksFor) {
    CleaningRules rules;
    config::Config cfg;
    cfg.replacements = {{"gonna", "going to"}};
    cfg.general.remove_filler_words = true;
    // The bad filler word sits beside a good replacement table: warm must get past it, and the
    // error comes out when the fillers are asked for.
    cfg.general.filler_words = {"bad\xFF"};
    rules.warm(cfg);
    auto warmed = rules.replacements(cfg.replacements);
    ASSERT_TRUE(warmed && *warmed);
    EXPECT_EQ(replacements::apply_replacements(**warmed, "gonna go"), "going to go");
    EXPECT_FALSE(rules.fillers(cfg.general.filler_words));
}

}  // namespace
}  // namespace parlox::daemon
