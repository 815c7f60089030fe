// The language list parlox carries is whisper.cpp's own, code for code and
// in its order, with the English names in capitals.
#include <gtest/gtest.h>

#include <whisper.h>

#include "config/whisper_languages.hpp"
#include "util/utf8.hpp"

namespace {

TEST(WhisperLanguages, MatchTheLibrary) {
    const auto list = parlox::config::whisper_languages();
    ASSERT_EQ(static_cast<std::size_t>(whisper_lang_max_id()) + 1, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int id = static_cast<int>(i);
        EXPECT_EQ(list[i].code, whisper_lang_str(id)) << i;
        EXPECT_EQ(parlox::utf8::to_lower(list[i].name), whisper_lang_str_full(id)) << i;
    }
}

}  // namespace
