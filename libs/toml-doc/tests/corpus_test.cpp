// The toml-test corpus: every valid file reads to the expected values and
// renders back byte for byte; every invalid file is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "oracle.hpp"
#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

namespace fs = std::filesystem;
using testing::corpus_dir;
using testing::files_with_extension;
using testing::read_file;

// Cases of later TOML versions that the corpus ships beside the 1.0 ones.
bool beyond_toml_1_0(const fs::path& file) { return file.filename() == "escape-esc.toml"; }

fs::path require_corpus() {
    auto dir = corpus_dir();
    if (!dir) return {};
    return *dir;
}

TEST(TomlTestCorpus, ValidFilesReadToTheExpectedValuesAndRenderBackUnchanged) {
    fs::path dir = require_corpus();
    if (dir.empty()) GTEST_SKIP() << "toml-test corpus missing: install " << testing::corpus_package;
    auto files = files_with_extension(dir / "valid", ".toml");
    ASSERT_FALSE(files.empty());
    int checked = 0;
    for (const fs::path& file : files) {
        if (beyond_toml_1_0(file)) continue;
        SCOPED_TRACE(file.string());
        std::string text = read_file(file);
        auto doc = parse_document(text);
        if (!doc) {
            ADD_FAILURE() << "refused: " << doc.error().message << " at byte " << doc.error().offset;
            continue;
        }
        fs::path expected_path = file;
        expected_path.replace_extension(".json");
        auto expected = nlohmann::json::parse(read_file(expected_path));
        Table table = doc->to_table();
        EXPECT_EQ(testing::compare_tagged(table, expected), "");
        EXPECT_EQ(doc->render(), text);

        // The canonical text of the plain view reads back to the same table.
        std::string canonical = render_table(table);
        auto again = parse_table(canonical);
        if (!again)
            ADD_FAILURE() << "canonical text refused: " << again.error().message << "\n" << canonical;
        else
            EXPECT_TRUE(*again == table) << canonical;
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

TEST(TomlTestCorpus, InvalidFilesAreRefused) {
    fs::path dir = require_corpus();
    if (dir.empty()) GTEST_SKIP() << "toml-test corpus missing: install " << testing::corpus_package;
    auto files = files_with_extension(dir / "invalid", ".toml");
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::string text = read_file(file);
        auto doc = parse_document(text);
        EXPECT_FALSE(doc.has_value()) << "accepted; renders as:\n" << (doc ? doc->render() : "");
        if (!doc) {
            EXPECT_LE(doc.error().offset, text.size());
        }
    }
}

}  // namespace
}  // namespace tomldoc
