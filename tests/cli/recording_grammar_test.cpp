// `parlox recording` command lines: what each becomes, and what is refused
// while parsing, before anything is sent or read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace parlox::cli {
namespace {

using namespace cmd;
using std::nullopt;
using Words = std::vector<std::string>;

// Puts the program name and `recording` in front, so {"show", "last"} is evaluated as `parlox
// recording show last`. Taking the words by value leaves the caller's row unchanged for its
// failure message.
ParseOutcome parse_words(Words args) {
    args.insert(args.begin(), {"parlox", "recording"});
    return evaluate_cli_args(args);
}

// Parentheses select the count-and-character constructor; braces would ask for a list of
// characters. The tables use it on both sides of the label limit, 64 and 65.
std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// Accepted lines, each with the whole record it must become. Language tags are normalised (`EN_us`
// to `en-US`, `Auto` to `auto`), and names and labels lose the blanks around them. `delete last`
// also parses, although the help says `last` is never an id there.
TEST(RecordingGrammar, LinesAndTheirRecords) {
    struct Case {
        Words args;
        RecordingSubcommand parsed;
    };
    // All members unset. An option left out must stay distinct from one given a plain value:
    // `--shared-mic=false` stores false, `--num-speakers 0` stores 0 and `--with ""` stores an
    // empty list, and none of these equals this record.
    const rec::SpeakerArgs none;
    // The records are filled by position, so reordering their members changes what a row means. A
    // language triple holds `--language`, `--mic-language` and `--system-language`, in that order.
    const Case cases[] = {
        {{"start"}, rec::Start{}},
        {{"start", "-t", "Weekly sync", "-l", "EN_us", "--mic-language", "de", "--system-language", "Auto"},
         rec::Start{"Weekly sync", {"en-US", "de", "auto"}, nullopt, none}},
        {{"start", "--shared-mic"}, rec::Start{nullopt, {}, nullopt, {true, nullopt, nullopt}}},
        {{"start", "--shared-mic=false"}, rec::Start{nullopt, {}, nullopt, {false, nullopt, nullopt}}},
        {{"start", "--shared-mic=true"}, rec::Start{nullopt, {}, nullopt, {true, nullopt, nullopt}}},
        {{"start", "--num-speakers", "0"}, rec::Start{nullopt, {}, nullopt, {nullopt, 0u, nullopt}}},
        {{"start", "--num-speakers", "20"}, rec::Start{nullopt, {}, nullopt, {nullopt, 20u, nullopt}}},
        {{"start", "--with", ""}, rec::Start{nullopt, {}, nullopt, {nullopt, nullopt, std::vector<std::string>{}}}},
        {{"start", "--with", " Maren ,  Joss"},
         rec::Start{nullopt, {}, nullopt, {nullopt, nullopt, std::vector<std::string>{"Maren", "Joss"}}}},
        {{"start", "--others", "  Video "}, rec::Start{nullopt, {}, "Video", none}},
        {{"start", "--others", repeated('x', 64)}, rec::Start{nullopt, {}, repeated('x', 64), none}},
        {{"toggle", "--title", "x", "--language", "de"}, rec::Toggle{"x", {"de", nullopt, nullopt}, nullopt, none}},
        {{"stop"}, rec::Stop{}},
        {{"cancel"}, rec::Cancel{}},
        {{"status"}, rec::Status{}},
        {{"list"}, rec::List{false}},
        {{"list", "--json"}, rec::List{true}},
        {{"show", "last"}, rec::Show{"last", rec::TranscriptFormat::Md}},
        {{"show", "2024", "-f", "txt"}, rec::Show{"2024", rec::TranscriptFormat::Txt}},
        {{"show", "--format", "json", "2024"}, rec::Show{"2024", rec::TranscriptFormat::Json}},
        {{"path", "last"}, rec::Path{"last"}},
        {{"copy", "2025-03"}, rec::Copy{"2025-03"}},
        {{"retry", "last", "-l", "de", "--with", ""},
         rec::Retry{"last", {"de", nullopt, nullopt}, {nullopt, nullopt, std::vector<std::string>{}}}},
        {{"retry", "last"}, rec::Retry{"last", {}, none}},
        {{"name", "last", "S2", "Team", "Lead"}, rec::Name{"last", "S2", {"Team", "Lead"}}},
        {{"name", "last", "S2", ""}, rec::Name{"last", "S2", {""}}},
        {{"summarize", "last"}, rec::Summarize{"last"}},
        {{"delete", "2025-03-07", "-y"}, rec::Delete{"2025-03-07", true}},
        {{"delete", "last"}, rec::Delete{"last", false}},
    };
    for (const Case& c : cases) {
        const ParseOutcome outcome = parse_words(c.args);
        const std::string line = ::testing::PrintToString(c.args);
        // Fatal, because the next check dereferences the parsed command.
        ASSERT_TRUE(outcome.cli.has_value()) << line << "\n" << outcome.err;
        // Comparing the wrapped command checks which subcommand was chosen as well as its fields,
        // so `stop` parsed as `cancel` would fail here.
        EXPECT_EQ(outcome.cli->command, CliSubcommand(Recording{c.parsed})) << line;
        EXPECT_EQ(outcome.exit_status, 0) << line;
    }
}

// Refused lines, each with a fragment its report must contain. A value for `--shared-mic` has to
// be joined with `=`; in `--shared-mic false` the second word is left over and gets reported.
// Names are compared without regard to case, so `Joss, joss` is a repeat, quoted in its later
// spelling. An empty piece beside a comma is an error, while a wholly empty `--with` is accepted
// above.
TEST(RecordingGrammar, RefusedWithTheChecksOwnWords) {
    struct Case {
        Words args;
        std::string text;  // in the report on standard error
    };
    const Case cases[] = {
        {{"start", "--shared-mic", "false"}, "false"},
        {{"start", "--shared-mic=yes"}, "expected true or false"},
        {{"start", "--num-speakers", "21"}, "--num-speakers"},
        {{"start", "--num-speakers", "-1"}, "--num-speakers"},
        {{"start", "--num-speakers", "two"}, "--num-speakers"},
        {{"start", "--with", "Maren,,Joss"}, "participants: a name is empty; separate names with commas, e.g. \"Maren, Joss\""},
        {{"start", "--with", "Maren,"}, "participants: a name is empty"},
        {{"start", "--with", "Joss, joss"}, "participants: \"joss\" is listed twice"},
        {{"start", "--others", ""}, "the others label is empty: name the system track, e.g. 'Video'"},
        {{"start", "--others", repeated('x', 65)}, "the others label is 65 characters long: use at most 64"},
        {{"toggle", "--others", "a\nb"}, "the others label must be a single line of text"},
        {{"start", "-l", "xyz1"}, "invalid language 'xyz1'"},
        {{"start", "--title", "\xFF"}, "UTF-8"},
        {{"show"}, "id"},
        {{"show", "2024", "--format", "pdf"}, "pdf"},
        {{"retry", "last", "--title", "x"}, "--title"},
        {{"retry", "last", "--others", "x"}, "--others"},
        {{"name", "last", "S2"}, "name"},
        {{"path"}, "id"},
        {{"delete"}, "id"},
        {{"list", "extra"}, "extra"},
        {{"bogus"}, "bogus"},
    };
    for (const Case& c : cases) {
        const ParseOutcome outcome = parse_words(c.args);
        const std::string line = ::testing::PrintToString(c.args);
        EXPECT_FALSE(outcome.cli.has_value()) << line;
        EXPECT_EQ(outcome.exit_status, 2) << line;
        EXPECT_EQ(outcome.out, "") << line;
        EXPECT_NE(outcome.err.find(c.text), std::string::npos) << line << "\n" << outcome.err;
        // With a start position of 0, `rfind` can match nowhere but at the beginning, so this
        // tests that the report opens with `error: `.
        EXPECT_EQ(outcome.err.rfind("error: ", 0), 0u) << line << "\n" << outcome.err;
    }
}

// Without a subcommand the help goes to standard error with status 2, whereas `--help` writes to
// standard output and exits with 0. The text opens with the description, not with the `error: ` of
// a refusal.
TEST(RecordingGrammar, AloneItsHelpOnStandardError) {
    const ParseOutcome outcome = parse_words({});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("Record your mic and the system audio, then turn them into a transcript\n\n"
                                "Usage: parlox recording <COMMAND>\n",
                                0),
              0u)
        << outcome.err;
}

TEST(RecordingGrammar, HelpTexts) {
    const ParseOutcome show = parse_words({"show", "--help"});
    EXPECT_EQ(show.exit_status, 0);
    // The page is compared whole, so alignment, wrapping and the order of the options count too.
    EXPECT_EQ(show.out,
              "Print a recording's transcript\n"
              "\n"
              "Usage: parlox recording show [OPTIONS] <ID>\n"
              "\n"
              "Arguments:\n"
              "  <ID>  Recording id, a unique id prefix, or `last`\n"
              "\n"
              "Options:\n"
              "  -f, --format <FORMAT>  Output format [default: md]\n"
              "                         Possible values:\n"
              "                         - md: The rendered Markdown transcript (`<id>.md`)\n"
              "                         - json: The raw `recording.json`\n"
              "                         - txt: Plain text, one line per utterance\n"
              "  -h, --help             Print help\n");
    EXPECT_EQ(parse_words({"show", "-h"}).out, show.out);
    const ParseOutcome start = parse_words({"help", "start"});
    // The six leading spaces stand where other rows have their indent and a short option such as
    // `-f, `, which keeps long names in one column. The brackets mark the value as optional.
    EXPECT_NE(start.out.find("      --shared-mic[=<BOOL>]  "), std::string::npos) << start.out;
    EXPECT_NE(start.out.find("      --with <NAMES>  "), std::string::npos);
    // Each command says what --with does there: only retry replaces stored names.
    for (const auto& [command, replaces] :
         std::vector<std::pair<std::string, bool>>{{"start", false}, {"toggle", false}, {"retry", true}}) {
        // On one line, whatever the wrapping.
        std::string help;
        // Folds each run of spaces and line feeds into one space and drops any at the start, so
        // `a\n      b` becomes `a b` and a wrapped phrase can still be found.
        for (const char c : parse_words({command, "--help"}).out) {
            const bool blank = c == ' ' || c == '\n';
            if (!blank || (!help.empty() && help.back() != ' ')) help += blank ? ' ' : c;
        }
        EXPECT_NE(help.find("Who the recording is with"), std::string::npos) << command;
        // Comparing with the flag tests both directions: the sentence must appear for `retry` and
        // be absent for `start` and `toggle`.
        EXPECT_EQ(help.find("On `retry` it replaces the stored names") != std::string::npos, replaces) << help;
    }
    const ParseOutcome del = parse_words({"delete", "-h"});
    EXPECT_NE(del.out.find("Recording id, or a unique id prefix (never `last`)"), std::string::npos) << del.out;
    // The dots allow a name of several words, which the parser keeps apart, as in {"Team",
    // "Lead"}.
    EXPECT_NE(parse_words({"name", "-h"}).out.find("Usage: parlox recording name <ID> <SPEAKER> <NAME>...\n"),
              std::string::npos);
}

}  // namespace
}  // namespace parlox::cli
