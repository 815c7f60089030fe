#include <gtest/gtest.h>

#include "config/key_path.hpp"

namespace parlox::config {
namespace {

TEST(KeyPath, TextJoinsKeysAndBracketsPositions) {
    EXPECT_EQ(key_path_text({std::string("agents"), std::uint64_t{0}, std::string("name")}), "agents[0].name");
    EXPECT_EQ(key_path_text({std::string("a"), std::uint64_t{1}, std::uint64_t{12}}), "a[1][12]");
    EXPECT_EQ(key_path_text({}), "");
}

TEST(KeyPath, SegmentTexts) {
    EXPECT_EQ(key_path_segment_texts({std::string("agents"), std::uint64_t{0}, std::string("12"), std::uint64_t{12}}),
              (std::vector<std::string>{"agents", "0", "12", "12"}));
    EXPECT_TRUE(key_path_segment_texts({}).empty());
}

}  // namespace
}  // namespace parlox::config
