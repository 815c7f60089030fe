// Checking a switch target and cycling to the next profile that loads, over
// real files in a private tree.
#include <gtest/gtest.h>

#include "config/profile_names.hpp"
#include "config/profile_switch.hpp"
#include "profile_tree.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::config::testing::ProfileTree;
using Names = std::vector<std::string>;

namespace {

// groq (the default back end) has its key, so the base itself is valid.
constexpr const char* kGoodBase = "[groq]\napi_key = \"gsk-base\"\n";
// The bracket is never closed. The text has eight characters before the line ends, so the parser
// stops at column 9.
constexpr const char* kBrokenBase = "[general\n";
constexpr const char* kSyntaxError = "[general]\nkey @ 1\n";
// Valid TOML with valid types, so it gets past parsing and decoding and fails only at validation,
// for want of a key.
constexpr const char* kNoDeepgramKey = "[general]\nbackend = \"deepgram\"\n";

class ProfileSwitch : public ::testing::Test {
protected:
    // An empty target means the base. An empty result means the switch can go ahead; otherwise it
    // holds the refusal.
    std::optional<std::string> check(const std::optional<std::string>& target) {
        return check_switch_target(tree_.paths, target, false, tree_.env);
    }
    // Success with an empty target means the base comes next. An error means that there is nothing
    // to switch to.
    std::expected<NextProfile, std::string> next(const Names& profiles, const std::optional<std::string>& current) {
        return next_loadable_profile(tree_.paths, profiles, current, false, tree_.env);
    }
    ProfileTree tree_;
};

}  // namespace

TEST_F(ProfileSwitch, CheckingATarget) {
    tree_.write_config(kGoodBase);
    tree_.write_profile("good", "[general]\nlanguage = \"fr\"\n");
    tree_.write_profile("bad", kSyntaxError);
    tree_.write_profile("keyless", kNoDeepgramKey);
    EXPECT_EQ(check(std::nullopt), std::nullopt);
    EXPECT_EQ(check("good"), std::nullopt);
    EXPECT_EQ(check("gone"), "cannot switch to gone: profiles/gone.toml does not exist");
    EXPECT_EQ(check("bad"), "cannot switch to bad: profiles/bad.toml is not valid TOML (line 2, column 5)");
    EXPECT_EQ(check("keyless"),
              "cannot switch to keyless: the config with profiles/keyless.toml is not valid: configuration error: "
              "Deepgram backend selected but no API key configured.\nSet PARLOX_DEEPGRAM_API_KEY or add [deepgram] "
              "api_key to config.toml.\nRun 'parlox setup' to get started.");

    // The base is read for every target, so a profile that passed a moment ago is refused now, and
    // the message blames config.toml instead of the profile.
    tree_.write_config(kBrokenBase);
    EXPECT_EQ(check(std::nullopt), "cannot switch to base: config.toml is not valid TOML (line 1, column 9)");
    EXPECT_EQ(check("good"), "cannot switch to good: config.toml is not valid TOML (line 1, column 9)");

    std::filesystem::remove(tree_.paths.config);
    // A directory in place of the file exists but cannot be read, which gives a different message
    // from a syntax error. The file has to be removed first to free the path.
    std::filesystem::create_directory(tree_.paths.config);
    EXPECT_EQ(check(std::nullopt), "cannot switch to base: cannot read config.toml: Is a directory (os error 21)");
}

TEST_F(ProfileSwitch, NextCyclesThroughTheProfilesAndTheBase) {
    tree_.write_config(kGoodBase);
    for (const char* name : {"a", "b", "c"}) tree_.write_profile(name, "");
    const Names profiles{"a", "b", "c"};
    struct Case {
        std::optional<std::string> current;
        std::optional<std::string> target;
    };
    // The position is found by sort order, not by looking the name up: bb falls between b and c,
    // so c is next, and z falls after c, so the base is.
    const Case cases[] = {
        {std::nullopt, "a"},
        {"a", "b"},
        {"c", std::nullopt},  // from the last profile to the base
        {"bb", "c"},          // a current profile no longer listed
        {"z", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = next(profiles, c.current);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->target, c.target) << c.current.value_or("base");
        EXPECT_TRUE(r->skipped.empty());
    }
    // With no profiles at all the call fails, even though the base could be named as a target.
    EXPECT_EQ(next({}, std::nullopt).error(),
              "no profiles to switch to: add one as profiles/<name>.toml next to config.toml");
}

TEST_F(ProfileSwitch, NextSkipsProfilesThatDoNotLoad) {
    tree_.write_config(kGoodBase);
    tree_.write_profile("a", kSyntaxError);
    tree_.write_profile("b", kNoDeepgramKey);
    tree_.write_profile("c", "");

    auto r = next({"a", "b", "c"}, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target, "c");
    // The skipped names are listed in the order they were tried, and the search stops at c, the
    // first that loads.
    EXPECT_EQ(r->skipped, (Names{"a", "b"}));
    EXPECT_EQ(switch_notice(*r->target, r->skipped), "switching to c (skipped a, b: they do not load)");

    // Two skipped before the base; a listed profile whose file is gone too.
    r = next({"a", "b", "x"}, "0old");
    ASSERT_TRUE(r) << r.error();
    // 0old sorts before a, so all three are tried. x has no file and counts as one that does not
    // load. The base ends the search as a success with an empty target.
    EXPECT_EQ(r->target, std::nullopt);
    EXPECT_EQ(r->skipped, (Names{"a", "b", "x"}));
    EXPECT_EQ(switch_notice("base", {"a", "b"}), "switching to base (skipped a, b: they do not load)");
}

TEST_F(ProfileSwitch, OneSkippedProfile) {
    tree_.write_config(kGoodBase);
    tree_.write_profile("a", "");
    tree_.write_profile("c", kSyntaxError);
    // b is neither listed nor on disk; it only marks the place to start. The profile a would load,
    // but the base comes before it in the cycle and is taken.
    auto r = next({"a", "c"}, "b");  // after "b": c, then the base
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target, std::nullopt);
    EXPECT_EQ(r->skipped, Names{"c"});
    EXPECT_EQ(switch_notice("base", r->skipped), "switching to base (skipped c: it does not load)");
}

TEST_F(ProfileSwitch, NoOtherProfileLoads) {
    tree_.write_config(kGoodBase);
    tree_.write_profile("a", kSyntaxError);
    tree_.write_profile("b", kNoDeepgramKey);
    // From the base: both profiles fail, and the base is where it started.
    EXPECT_EQ(next({"a", "b", "c"}, std::nullopt).error(),
              "no other profile loads: a (not valid TOML), b (Deepgram backend selected but no API key configured), "
              "c (does not exist)");
    // From a profile: every other candidate, the base among them, is tried.
    tree_.write_config(kBrokenBase);
    // After b comes the base and then, wrapping round, a; b itself is left out as the current
    // profile. Although a has a syntax error of its own, the reason given is config.toml's,
    // because the broken base is found first.
    EXPECT_EQ(next({"a", "b"}, "b").error(),
              "no other profile loads: base (config.toml is not valid TOML), a (config.toml is not valid TOML)");
}
