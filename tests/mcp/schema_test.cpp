// The JSON Schemas of the tool list, byte for byte against the published
// forms in schemas/, and made once.
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "mcp/schema_json.hpp"
#include "support/temp_dir.hpp"

namespace parlox::mcp {
namespace {

TEST(McpSchema, ThePublishedSchemasByteForByte) {
    struct Case {
        // The specs are held by reference, so the table names the very objects that
        // published_schema is given.
        const RecordSpec& record;
        const char* file;
    };
    const Case cases[] = {
        {kListParams, "list_recordings.input.json"},        {kListOutput, "list_recordings.output.json"},
        {kRecordingParams, "get_recording.input.json"},     {kRecordingInfo, "get_recording.output.json"},
        {kSearchParams, "search_transcripts.input.json"},   {kSearchOutput, "search_transcripts.output.json"},
        {kTranscriptParams, "get_transcript.input.json"},   {kTranscriptOutput, "get_transcript.output.json"},
    };
    for (const Case& c : cases) {
        const std::string golden = parlox::testing::read_file(std::string(PARLOX_MCP_TEST_DIR "/schemas/") + c.file);
        // The dump has no indent and no line end, so the newline that closes each stored file is
        // added before the comparison. Any difference in spacing fails too.
        EXPECT_EQ(published_schema(c.record)->dump() + "\n", golden) << c.file;
    }
}

// The full form keeps the title and description at its root and the published form drops both.
// Inside `$defs` a description stays, but a title does not.
TEST(McpSchema, TheRootTextsStayOutOfThePublishedFormOnly) {
    const nlohmann::json full = record_schema(kRecordingInfo);
    EXPECT_EQ(full["title"], "RecordingInfo");
    EXPECT_EQ(full["description"], "`get_recording` result.");
    const auto published = published_schema(kRecordingInfo);
    EXPECT_FALSE(published->contains("title"));
    EXPECT_FALSE(published->contains("description"));
    const nlohmann::json& defs = (*published)["$defs"];
    EXPECT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs["SpeakerInfo"]["description"], "A speaker in `get_recording`.");
    EXPECT_FALSE(defs["SpeakerInfo"].contains("title"));
    // A nested record appears as a bare reference into `$defs`, without its fields being repeated
    // in place.
    EXPECT_EQ((*published)["properties"]["files"], (nlohmann::json{{"$ref", "#/$defs/RecordingFiles"}}));
    // Members with nothing to say are left out, not published as an empty `required` list or an
    // empty `$defs`.
    EXPECT_FALSE(published_schema(kListParams)->contains("required"));
    EXPECT_FALSE(published_schema(kTranscriptOutput)->contains("$defs"));
    // One shared object per record.
    EXPECT_EQ(published_schema(kRecordingInfo).get(), published.get());
}

}  // namespace
}  // namespace parlox::mcp
