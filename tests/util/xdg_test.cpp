/*
 * Checks how the XDG base directories are worked out from an environment handed in as a map, so
 * the process's own variables play no part. A table runs four of the lookups over three
 * environments. The other tests cover a missing or empty HOME, and the runtime directory, which
 * may have no answer at all.
 */
#include <gtest/gtest.h>

#include "support/env_map.hpp"

#include <map>

#include "util/xdg.hpp"

using parlox::testing::env_of;
using namespace parlox;


TEST(Xdg, VariableCountsOnlyWhenAbsolute) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> config, state, data, cache;
    };
    const Case cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.local/state", "/home/u/.local/share", "/home/u/.cache"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", "/st"}, {"XDG_DATA_HOME", "/d"},
          {"XDG_CACHE_HOME", "/c"}},
         "/cfg", "/st", "/d", "/c"},
        // relative and empty values are ignored
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel/cfg"}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", "~/d"}},
         "/home/u/.config", "/home/u/.local/state", "/home/u/.local/share", "/home/u/.cache"},
    };
    for (const auto& c : cases) {
        const auto env = env_of(c.env);
        EXPECT_EQ(xdg::config_home(env), c.config);
        EXPECT_EQ(xdg::state_home(env), c.state);
        EXPECT_EQ(xdg::data_home(env), c.data);
        EXPECT_EQ(xdg::cache_home(env), c.cache);
    }
}

TEST(Xdg, HomeFallsBackToTheUserDatabase) {
    // Without HOME the passwd entry of this uid answers (root's is /root on CI).
    const auto home = xdg::home_dir(env_of({}));
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->is_absolute());
    // An empty HOME counts as missing, so the result must build on the same directory that the
    // lookup without HOME gave above.
    EXPECT_EQ(xdg::config_home(env_of({{"HOME", ""}})), *home / ".config");
}

TEST(Xdg, RuntimeDirHasNoFallback) {
    EXPECT_EQ(xdg::runtime_dir(env_of({{"HOME", "/h"}})), std::nullopt);
    // A relative value is refused here too, but with nothing to put in its place.
    EXPECT_EQ(xdg::runtime_dir(env_of({{"XDG_RUNTIME_DIR", "run/user"}})), std::nullopt);
    EXPECT_EQ(xdg::runtime_dir(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}})), "/run/user/1000");
}
