/*
 * Pins fnv1a64 to fixed results, over a table at run time and once at compile time.
 */
#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <string>

using parlox::fnv1a64;

TEST(Fnv1a64, KnownVectors) {
    struct Case {
        std::string bytes;
        std::uint64_t hash;
    };
    // The explicit length 2 keeps the zero byte in the last input.
    const Case cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
        {std::string("\xff\x00", 2), 0x0a99a607b6f60beaULL},
    };
    for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.bytes), c.hash) << c.bytes;
    static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
}
