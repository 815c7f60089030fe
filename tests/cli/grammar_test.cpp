/*
 * Feeds whole argument lists to the command-line parser and compares the ParseOutcome that comes
 * back: the parsed command, the exit status and the texts for the two output streams. Lines
 * written as one string pass through words(), which puts a program path in front and splits at
 * blanks; arguments with inner blanks, broken UTF-8 or another program name are passed as ready
 * lists instead. Two parameterized suites hold the tables of accepted and refused lines. The other
 * tests pin down suggestions, help pages, wrapping and the version text, and share no state
 * between them.
 */
#include "cli/grammar.hpp"
#include "cli/similar_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace parlox::cli {
namespace {

// Element 0 is the program path, as in a real argv, so an empty line gives a list of one.
// Splitting is at runs of whitespace with no quoting, which means an argument holding blanks
// cannot be written this way. The wrapping test also uses it to reduce a help page to its words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out{"/usr/local/bin/parlox"};
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

ParseOutcome parse(const std::string& line) { return evaluate_cli_args(words(line)); }

// One row of the accepted table: a line without the program name, and the command it has to
// compare equal to, every field included.
struct Accepted {
    std::string line;
    Cli expected;
};

// Holds nothing itself; it ties the parameter type to the suite, so each row of the table runs as
// a separate test.
class AcceptedLines : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLines, ParseToTheirCommand) {
    const auto& c = GetParam();
    const ParseOutcome outcome = parse(c.line);
    // ASSERT and not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(outcome.cli.has_value()) << c.line << "\nstatus " << outcome.exit_status << "\n" << outcome.err;
    EXPECT_EQ(*outcome.cli, c.expected) << c.line;
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

// The shortcut for a command named alone gives what the grammar gives.
TEST(Grammar, ACommandNamedAloneIsWhatTheWholeGrammarMakesOfIt) {
    for (const auto& [name, cli] : bare_commands()) {
        SCOPED_TRACE(std::string(name));
        // The full grammar is called directly here, so the entry of bare_commands() is held
        // against a result that was not read from that same table.
        const ParseOutcome grammar = evaluate_with_grammar(words(std::string(name)));
        ASSERT_TRUE(grammar.cli.has_value()) << grammar.err;
        EXPECT_EQ(*grammar.cli, cli);
        EXPECT_EQ(grammar.exit_status, 0);
        // Joining the two texts is enough: the sum is empty only when both are.
        EXPECT_EQ(grammar.out + grammar.err, "");
        // The usual entry point must agree as well, whichever of the two routes it takes for a
        // lone word.
        EXPECT_EQ(parse(std::string(name)).cli, grammar.cli);
    }
}

using namespace cmd;
using std::nullopt;

// The rows fix the normal form as well as the acceptance: `pt-br` becomes `pt-BR`, `EN_us` becomes
// `en-US` and `Auto` becomes `auto`, while the profile name `Work` keeps its case. Values may be
// attached (`-lde`), joined by `=` or separate, and `--text` takes even a word that starts with a
// dash. 18446744073709551615 is 2^64 - 1, the largest limit that fits; a bare `log` gets 20.
INSTANTIATE_TEST_SUITE_P(
    Grammar, AcceptedLines,
    ::testing::Values(
        Accepted{"setup", {Setup{}}}, Accepted{"config", {Config{}}}, Accepted{"toggle", {Toggle{nullopt}}},
        Accepted{"toggle -l pt-br", {Toggle{"pt-BR"}}}, Accepted{"toggle --language EN_us", {Toggle{"en-US"}}},
        Accepted{"toggle --language=Auto", {Toggle{"auto"}}}, Accepted{"toggle -lde", {Toggle{"de"}}},
        Accepted{"toggle -l zh-Hant-TW", {Toggle{"zh-Hant-TW"}}}, Accepted{"toggle -l MULTI", {Toggle{"multi"}}},
        Accepted{"cancel", {Cancel{}}}, Accepted{"status", {Status{}}}, Accepted{"profile", {Profile{nullopt}}},
        Accepted{"profile next", {Profile{"next"}}}, Accepted{"profile Work", {Profile{"Work"}}},
        // A word that names another subcommand is still the target.
        Accepted{"profile toggle", {Profile{"toggle"}}}, Accepted{"log", {Log{20, false}}},
        Accepted{"log -n 5 --clear", {Log{5, true}}}, Accepted{"log --limit +7", {Log{7, false}}},
        Accepted{"log --limit=0", {Log{0, false}}},
        Accepted{"log -n 18446744073709551615", {Log{18446744073709551615ULL, false}}},
        Accepted{"transcribe-recovery", {TranscribeRecovery{nullopt, nullopt}}},
        Accepted{"transcribe-recovery last -l de", {TranscribeRecovery{"last", "de"}}},
        Accepted{"transcribe-recovery ./saved/a.wav", {TranscribeRecovery{"./saved/a.wav", nullopt}}},
        Accepted{"command", {Command{}}}, Accepted{"llm-command polish", {LlmCommand{"polish"}}},
        Accepted{"llm-command-set polish", {LlmCommandSet{"polish"}}}, Accepted{"speak", {Speak{nullopt}}},
        Accepted{"speak --text hello", {Speak{"hello"}}}, Accepted{"read --text hello", {Speak{"hello"}}},
        Accepted{"speak --text -", {Speak{"-"}}}, Accepted{"speak --text -x", {Speak{"-x"}}},
        Accepted{"agent", {Agent{}}}, Accepted{"agent claude", {Agent{"claude", nullopt, false, false, false}}},
        Accepted{"agent claude --text -v", {Agent{"claude", "-v", false, false, false}}},
        Accepted{"agent claude --new --text fix", {Agent{"claude", "fix", true, false, false}}},
        Accepted{"agent --reset", {Agent{nullopt, nullopt, false, true, false}}},
        Accepted{"agent claude --stop", {Agent{"claude", nullopt, false, false, true}}},
        Accepted{"agent-hook", {cmd::AgentHook{nullopt}}},
        Accepted{"agent-hook --socket /run/x.sock", {cmd::AgentHook{"/run/x.sock"}}}, Accepted{"restart", {Restart{}}},
        Accepted{"recording status", {Recording{rec::Status{}}}},
        Accepted{"recording start --title x", {Recording{rec::Start{"x", {}, nullopt, {}}}}},
        Accepted{"mcp", {Mcp{}}}));

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Accepted. A failing row is then reported as the command line and not as a dump of bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << "parlox " << c.line; }

// One row of the refused table. The message is searched for anywhere in the report, so a row can
// name just the option or word that must be mentioned.
struct Refused {
    std::string line;
    std::string message;  // part of the report on standard error
};

void PrintTo(const Refused& c, std::ostream* os) { *os << "parlox " << c.line; }

class RefusedLines : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedLines, AreUsageErrorsWithStatus2) {
    const auto& c = GetParam();
    const ParseOutcome outcome = parse(c.line);
    EXPECT_FALSE(outcome.cli.has_value()) << c.line;
    EXPECT_EQ(outcome.exit_status, 2) << c.line;
    EXPECT_EQ(outcome.out, "") << c.line;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.line << "\n" << outcome.err;
    // rfind with position 0 can match only at the very start, which makes it a starts-with test
    // that does not scan the text.
    EXPECT_EQ(outcome.err.rfind("error: ", 0), 0u) << outcome.err;
    // The leading newline demands that the usage begins a line of its own.
    EXPECT_NE(outcome.err.find("\nUsage: parlox"), std::string::npos) << outcome.err;
}

// Shared by three rows, so the long option, the short one and another subcommand must all give the
// same wording.
const std::string kLanguageMessage =
    "invalid language 'english': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'";

// Conflicting options of `agent` are tried in both orders, since the refusal must not depend on
// which came first. The limits surround what the accepted table allows: `+7` is fine but `++7` is
// not, and 18446744073709551616 is one more than 2^64 - 1. An option given twice, an option
// without its value and `-V` after a subcommand are refused too.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RefusedLines,
    ::testing::Values(Refused{"toggle --language english", kLanguageMessage},
                      Refused{"toggle -l english", kLanguageMessage},
                      Refused{"transcribe-recovery -l english", kLanguageMessage},
                      Refused{"toggle -l en--US", "invalid language 'en--US'"},
                      Refused{"toggle -l", "--language"}, Refused{"log -n ten", "--limit"},
                      Refused{"log -n -5", "--limit"}, Refused{"log -n ++7", "--limit"},
                      Refused{"log -n 0x10", "--limit"}, Refused{"log -n 1e3", "--limit"},
                      Refused{"log -n 18446744073709551616", "--limit"}, Refused{"log -n", "--limit"},
                      Refused{"agent claude --reset --text x", "--reset"},
                      Refused{"agent claude --text x --reset", "--reset"},
                      Refused{"agent claude --reset --stop", "--reset"},
                      Refused{"agent claude --reset --new", "--reset"},
                      Refused{"agent claude --stop --new", "--stop"},
                      Refused{"agent claude --new --stop", "--stop"},
                      Refused{"agent claude --stop --text x", "--stop"}, Refused{"llm-command", "name"},
                      Refused{"llm-command-set", "name"}, Refused{"toggle extra", "extra"},
                      Refused{"bogus", "bogus"}, Refused{"-x", "-x"}, Refused{"speak --text", "--text"},
                      Refused{"status --json", "--json"}, Refused{"toggle -V", "-V"},
                      Refused{"recording bogus", "bogus"}, Refused{"help nope", "unrecognized subcommand 'nope'"},
                      Refused{"toggle cancel", "cancel"}, Refused{"speak --text a --text b", "--text"}));

// A mistyped subcommand or option is named, first of the words not taken,
// with the nearest names (two edits at most) of the level it was typed at.
TEST(Grammar, AMistypedWordIsNamedWithTheNearestSubcommandOrOption) {
    struct Case {
        std::string line;
        std::string error;  // the first line
        std::string tip;    // "" for none
    };
    // Worked distances: `stat` is one insertion from `start` but two from `status`, so only
    // `start` is offered; `shop` is one replacement from both `stop` and `show`, so both are. For
    // `--langauge=de` the error repeats the whole word, while only the part before `=` is
    // compared. `agent-huk` is two edits from `agent-hook`, near enough, and still gets no tip
    // because that subcommand is hidden.
    const Case cases[] = {
        {"stauts", "unrecognized subcommand 'stauts'", "tip: a similar subcommand exists: 'status'"},
        {"tgogle -l de", "unrecognized subcommand 'tgogle'", "tip: a similar subcommand exists: 'toggle'"},
        {"help stauts", "unrecognized subcommand 'stauts'", "tip: a similar subcommand exists: 'status'"},
        // The nearest wins; equally near ones are all named, in the help's order.
        {"recording stat", "unrecognized subcommand 'stat'", "tip: a similar subcommand exists: 'start'"},
        {"recording shop", "unrecognized subcommand 'shop'", "tip: some similar subcommands exist: 'stop', 'show'"},
        {"--hepl", "unexpected argument '--hepl' found", "tip: a similar argument exists: '--help'"},
        {"log --clera", "unexpected argument '--clera' found", "tip: a similar argument exists: '--clear'"},
        {"log --limt 5", "unexpected argument '--limt' found", "tip: a similar argument exists: '--limit'"},
        {"toggle --langauge=de", "unexpected argument '--langauge=de' found",
         "tip: a similar argument exists: '--language'"},
        {"recording list --jsno", "unexpected argument '--jsno' found", "tip: a similar argument exists: '--json'"},
        // Nothing near enough, a short option, a level with nothing to choose,
        // a hidden subcommand.
        {"bogus", "unrecognized subcommand 'bogus'", ""},
        {"status --josn", "unexpected argument '--josn' found", ""},
        {"-x", "unexpected argument '-x' found", ""},
        {"toggle extra", "unexpected argument 'extra' found", ""},
        {"agent-huk", "unrecognized subcommand 'agent-huk'", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ParseOutcome outcome = parse(c.line);
        EXPECT_FALSE(outcome.cli);
        EXPECT_EQ(outcome.exit_status, 2);
        // The blank line belongs to the expected text, so nothing may be added to the end of the
        // error line.
        const std::string first = "error: " + c.error + "\n\n";
        // substr cuts at the end of a shorter report, so a missing message shows as a mismatch and
        // does not throw.
        EXPECT_EQ(outcome.err.substr(0, first.size()), first) << outcome.err;
        const std::size_t tip = outcome.err.find("tip: ");
        if (c.tip.empty()) {
            EXPECT_EQ(tip, std::string::npos) << outcome.err;
        } else {
            // One search fixes the order and the spacing: the error, the tip indented by two
            // blanks, a blank line, then the usage.
            EXPECT_NE(outcome.err.find(first + "  " + c.tip + "\n\nUsage: "), std::string::npos) << outcome.err;
        }
    }
    // One report is compared in full, which also covers the closing hint that the searches above
    // leave unchecked.
    EXPECT_EQ(parse("stauts").err,
              "error: unrecognized subcommand 'stauts'\n\n"
              "  tip: a similar subcommand exists: 'status'\n\n"
              "Usage: parlox <COMMAND>\n\n"
              "For more information, try '--help'.\n");
}

TEST(SimilarNames, ASwapOfNeighboursIsOneEditAndEachOtherEditCountsOnce) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    // The last row tells two definitions apart. With further edits allowed inside a swapped pair,
    // `ca` would become `ac` and then `abc` in 2 steps; here the swap closes the pair, so the
    // distance is 3.
    const Case cases[] = {
        {"status", "status", 0}, {"stauts", "status", 1}, {"", "log", 3},       {"log", "", 3},
        {"lgo", "log", 1},       {"stat", "start", 1},    {"kitten", "sitting", 3},
        // A swap is not followed by an edit of the swapped pair.
        {"ca", "abc", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " -> " << c.b;
        // Both directions are checked, because the distance must not depend on which word was
        // typed and which is known.
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " -> " << c.a;
    }
    // `stauts` is in the list at distance 0 and is left out. `start` is two edits away, within
    // reach, but loses to `status` at one.
    EXPECT_EQ(nearest_names("stauts", {"status", "stauts", "start"}), std::vector<std::string>{"status"})
        << "the word itself is no suggestion";
    EXPECT_EQ(nearest_names("xyzzy", {"status", "start"}), std::vector<std::string>{});
}

TEST(Grammar, NoArgumentsPrintTheHelpAsAnError) {
    // The list holds just the program path, as argv does when the user types nothing more.
    const ParseOutcome outcome = evaluate_cli_args({"/usr/bin/parlox"});
    EXPECT_FALSE(outcome.cli);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    // Only the beginning is compared, so the list of subcommands that follows can grow without
    // touching this test.
    EXPECT_EQ(outcome.err.rfind("Linux-first voice-to-text dictation tool\n\n"
                                "Run `parlox setup` first. Most commands talk to parloxd, the daemon, which must\n"
                                "be running: the user service that setup installs, or `parloxd &`.\n\n"
                                "Usage: parlox <COMMAND>\n",
                                0),
              0u)
        << outcome.err;
}

TEST(Grammar, RecordingAloneShowsItsHelpAsAnError) {
    const ParseOutcome outcome = parse("recording");
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Usage: parlox recording <COMMAND>"), std::string::npos) << outcome.err;
    // The two blanks match an indented entry of the subcommand list, which shows that the help
    // came and not just a usage line.
    EXPECT_NE(outcome.err.find("  summarize"), std::string::npos);
}

TEST(Grammar, VersionLineOnStdout) {
    for (const char* flag : {"-V", "--version"}) {
        const ParseOutcome outcome = parse(flag);
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.err, "");
        // long_version() starts with a newline, so the first line of the output is `parlox ` with
        // its trailing blank and the banner starts below it.
        EXPECT_EQ(outcome.out, "parlox " + long_version() + "\n");
    }
    const std::string v = long_version();
    EXPECT_EQ(v,
              "\n"
              "   _ __   __ _ _ __| | _____  __\n"
              "  | '_ \\ / _` | '__| |/ _ \\ \\/ /\n"
              "  | |_) | (_| | |  | | (_) >  < \n"
              "  | .__/ \\__,_|_|  |_|\\___/_/\\_\\\n"
              "  |_|   \n"
              "\n"
              "  speak. type. done.\n"
              "\n"
              "0.2.3");
    // Counted after escapes are resolved, so each `\\` is one character. A version number of
    // another length changes this count along with the literal above.
    EXPECT_EQ(v.size(), 170u);
}

TEST(Grammar, HelpOnStdoutWithStatus0) {
    const ParseOutcome top = parse("--help");
    EXPECT_EQ(top.exit_status, 0);
    EXPECT_EQ(top.err, "");
    // The three spellings of the request must give the same text, byte for byte.
    EXPECT_EQ(top.out, parse("-h").out);
    EXPECT_EQ(top.out, parse("help").out);
    // Hidden: the alias and the hook forwarder.
    EXPECT_EQ(top.out.find("\n  read"), std::string::npos) << top.out;
    EXPECT_EQ(top.out.find("agent-hook"), std::string::npos);
    // Listed in the grammar's order, `help` last.
    std::size_t at = 0;
    for (const char* name : {"setup", "config", "toggle", "cancel", "status", "profile", "log", "transcribe-recovery",
                             "command", "llm-command", "llm-command-set", "speak", "agent", "restart", "recording",
                             "mcp", "help"}) {
        // The newline and two blanks in front keep `command` from matching inside `llm-command`,
        // and the blank behind keeps `llm-command` from matching `llm-command-set`. Searching from
        // `at` makes a name that is listed too early count as missing.
        const std::size_t found = top.out.find("\n  " + std::string(name) + " ", at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << top.out;
        // One past the newline just matched, so the same entry cannot be found again, while the
        // newline before the next entry still can.
        at = found + 1;
    }
    EXPECT_NE(top.out.find("  -V, --version  Print version\n"), std::string::npos) << top.out;
}

TEST(Grammar, SubcommandHelpByFlagAndByHelpSubcommand) {
    const ParseOutcome flag = parse("log --help");
    const ParseOutcome sub = parse("help log");
    EXPECT_EQ(flag.exit_status, 0);
    EXPECT_EQ(sub.exit_status, 0);
    EXPECT_EQ(flag.out, sub.out);
    EXPECT_EQ(flag.out,
              "Show recent transcription history\n"
              "\n"
              "Usage: parlox log [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -n, --limit <LIMIT>  Number of entries to show (default: 20)\n"
              "      --clear          Clear all history\n"
              "  -h, --help           Print help\n");
    // Hidden subcommands still have their help, and nested names resolve.
    EXPECT_NE(parse("help agent-hook").out.find("Always exits 0, within two seconds"), std::string::npos);
    EXPECT_NE(parse("agent-hook -h").out.find("--socket <PATH>"), std::string::npos);
    EXPECT_NE(parse("help recording stop").out.find("Usage: parlox recording stop"), std::string::npos);
    EXPECT_NE(parse("recording help start").out.find("Usage: parlox recording start"), std::string::npos);
    // The alias `read` has no page of its own: its help is that of `speak`, under that name.
    EXPECT_NE(parse("help read").out.find("Usage: parlox speak [OPTIONS]"), std::string::npos);
}

// The help pages of every level, as `--help` gives them at `width`.
std::vector<std::pair<std::string, std::string>> help_pages(std::size_t width) {
    std::vector<std::pair<std::string, std::string>> pages;
    // The order matters to the caller, which picks the `toggle` page by index 1. The empty string
    // stands for the top level, since words() then yields only the program path.
    for (const char* line : {"", "toggle", "profile", "log", "transcribe-recovery", "llm-command-set", "speak",
                             "agent", "restart", "mcp", "recording", "recording start", "recording toggle",
                             "recording show", "recording retry", "recording name", "recording delete"}) {
        std::vector<std::string> argv = words(line);
        argv.push_back("--help");
        // Both widths get the same value, so the page has this width whichever of them applies.
        const ParseOutcome outcome = evaluate_cli_args(argv, HelpWidths{width, width});
        pages.emplace_back(line, outcome.out);
    }
    return pages;
}

// Unlike words() this keeps the blanks, which the width and indentation checks need. A final
// newline adds no empty line at the end.
std::vector<std::string> help_page_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Grammar, HelpIsWrappedToTheWidthWithNothingLeftOut) {
    // At 10000 columns the descriptions stay unwrapped, which gives a reference. Both calls list
    // the pages in the same order, so index i names the same page in each.
    const auto wide = help_pages(10000);
    for (const std::size_t width : {std::size_t{40}, std::size_t{80}, std::size_t{132}}) {
        const auto pages = help_pages(width);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const auto& [line, page] = pages[i];
            SCOPED_TRACE("parlox " + line + " --help at " + std::to_string(width));
            ASSERT_FALSE(page.empty());
            // The skip for a single word works by position: in `    --help` the first non-blank is
            // at 4 and the last blank at 3, and 3 + 1 equals 4. With a second word the last blank
            // lies further right and the line is measured.
            for (const std::string& shown : help_page_lines(page)) {
                // Only a usage line or a single word longer than a line may stand out.
                if (shown.starts_with("Usage: ") || shown.find_first_not_of(' ') == shown.rfind(' ') + 1) continue;
                // Counts characters and not bytes: UTF-8 continuation bytes have the form 10xxxxxx
                // and are left out. For `é`, 0xC3 0xA9, the second byte masked with 0xC0 gives
                // 0x80, so the pair counts as one column.
                const std::size_t columns = static_cast<std::size_t>(std::count_if(
                    shown.begin(), shown.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
                EXPECT_LE(columns, width) << shown;
                EXPECT_FALSE(shown.ends_with(" ")) << shown;
            }
            // The same words in the same order as on an endless line.
            EXPECT_EQ(words(page), words(wide[i].second));
        }
    }
    // A long description goes on in its column.
    const std::string toggle = help_pages(80)[1].second;
    // The option part takes 27 columns and the gap two, so the description starts after 29 columns
    // and its next line is indented by 29 blanks.
    EXPECT_NE(toggle.find("  -l, --language <LANGUAGE>  Override the transcription language for this\n"
                          "                             session: an ISO 639-1 code"),
              std::string::npos)
        << toggle;
    // Too narrow for two columns: the text goes under the option.
    const std::string narrow = help_pages(40)[1].second;
    // With 29 columns taken by the option part, a width of 40 would leave 11 for the text; below
    // the option, ten blanks in, it has 30.
    EXPECT_NE(narrow.find("  -l, --language <LANGUAGE>\n          Override the transcription"), std::string::npos)
        << narrow;
}

TEST(Grammar, PositionalsInUsageAndArguments) {
    // The newline at the end of the searched text makes sure that nothing more follows on the
    // usage line. Square brackets mark what may be left out, angle brackets what must be given.
    EXPECT_NE(parse("help profile").out.find("Usage: parlox profile [list|next|base|NAME]\n"), std::string::npos);
    EXPECT_NE(parse("help llm-command").out.find("Usage: parlox llm-command <NAME>\n"), std::string::npos);
    EXPECT_NE(parse("help agent").out.find("Usage: parlox agent [OPTIONS] [NAME]\n"), std::string::npos);
    EXPECT_NE(parse("help help").out.find("Usage: parlox help [COMMAND]...\n"), std::string::npos);
}

TEST(Grammar, UsageLineShowsTheProgramsFileName) {
    const ParseOutcome outcome = evaluate_cli_args({"/opt/tools/px", "toggle", "--bogus"});
    EXPECT_EQ(outcome.exit_status, 2);
    // Only the last part of the path is shown, without its directory.
    EXPECT_NE(outcome.err.find("\nUsage: px toggle [OPTIONS]\n"), std::string::npos) << outcome.err;
    // The version line keeps the program's own name.
    EXPECT_EQ(evaluate_cli_args({"/opt/tools/px", "-V"}).out.rfind("parlox \n", 0), 0u);
}

TEST(Grammar, TextMustBeUtf8ButPathsNeedNot) {
    // 0xC3 opens a two-byte sequence whose second byte is absent here; 0xFF, used below, can occur
    // nowhere in UTF-8.
    EXPECT_EQ(evaluate_cli_args({"parlox", "speak", "--text", "caf\xc3"}).exit_status, 2);
    EXPECT_EQ(evaluate_cli_args({"parlox", "llm-command", "\xff"}).exit_status, 2);
    const ParseOutcome hook = evaluate_cli_args({"parlox", "agent-hook", "--socket", "/tmp/\xff.sock"});
    ASSERT_TRUE(hook.cli);
    // A file name on Linux is a string of bytes, so the value has to come through unchanged.
    EXPECT_EQ(std::get<cmd::AgentHook>(hook.cli->command).socket, "/tmp/\xff.sock");
    // A text given directly keeps its blanks.
    const ParseOutcome spaced = evaluate_cli_args({"parlox", "speak", "--text", "  two words  "});
    ASSERT_TRUE(spaced.cli);
    // This needs the argument list: words() would have split the text and dropped its blanks.
    EXPECT_EQ(std::get<Speak>(spaced.cli->command).text, "  two words  ");
}

}  // namespace
}  // namespace parlox::cli
