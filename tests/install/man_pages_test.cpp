// The manual pages parlox(1) and parloxd(1) as man shows them: each holds
// every help text its program prints (the program's own and those of every
// subcommand its help lists, down to the recording subcommands), with no
// complaint of the formatter; parloxd's starts the daemon the README's way;
// and an install puts them where man finds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "build_paths.hpp"
#include "install_paths.hpp"
#include "support/readme_lines.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

// A namespace of its own: the unity build puts this file beside
// install_test.cpp.
namespace parlox::testing::man_pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = PARLOX_BUILD_DIR;
const fs::path kSource = PARLOX_SOURCE_DIR;

ProcessResult run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANWIDTH=80"});
    o.env = env;
    o.timeout = 120s;
    auto r = run_process(o);
    if (!r) {
        ADD_FAILURE() << "cannot start " << o.argv.front() << ": " << r.error().full_text();
        return {};
    }
    return *r;
}

bool have(const std::string& tool) { return find_program(tool).has_value(); }

// Blanks, line ends and indents as one blank: man fills and indents, the
// help wraps at 80 columns.
std::string words_of(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Every help page of a program: its own, then one per subcommand its help
// lists (but `help`), and theirs, as "<words>" -> text.
void collect_helps(const std::string& program, const std::vector<std::string>& words,
                   std::vector<std::pair<std::string, std::string>>& out) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--help");
    const ProcessResult help = run(argv);
    ASSERT_TRUE(help.success()) << help.describe() << help.err;
    std::string name;
    for (const std::string& w : words) name += (name.empty() ? "" : " ") + w;
    out.emplace_back(name, help.out);
    std::istringstream lines(help.out);
    bool commands = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:") {
            commands = true;
        } else if (commands && !line.starts_with("  ")) {
            commands = false;
        } else if (commands && line[2] != ' ') {
            const std::string sub = line.substr(2, line.find(' ', 2) - 2);
            if (sub == "help") continue;
            std::vector<std::string> deeper = words;
            deeper.push_back(sub);
            collect_helps(program, deeper, out);
        }
    }
}

// The page as man shows it at 80 columns, with the formatter's warnings.
ProcessResult shown(const fs::path& page) { return run({"man", "--warnings", "-l", page.string()}); }

TEST(ManualPages, EachPageHoldsEveryHelpTextOfItsProgram) {
    if (!have("man")) GTEST_SKIP() << "man is not installed (package man-db)";
    struct Case {
        const char* program;
        const char* page;
        std::set<std::string> some;  // help pages that must be among them
    };
    const Case cases[] = {
        {PARLOX_PATH, "parlox.1", {"", "toggle", "log", "agent", "recording", "recording start", "recording show"}},
        {PARLOXD_PATH, "parloxd.1", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::vector<std::pair<std::string, std::string>> helps;
        collect_helps(c.program, {}, helps);
        std::set<std::string> names;
        for (const auto& [name, text] : helps) names.insert(name);
        for (const std::string& name : c.some) EXPECT_TRUE(names.contains(name)) << "no help for '" << name << "'";

        const ProcessResult page = shown(kBuild / "man" / c.page);
        ASSERT_TRUE(page.success()) << page.describe() << page.err;
        EXPECT_EQ(page.err, "") << "the formatter complains";
        const std::string man = words_of(page.out);
        for (const auto& [name, text] : helps) {
            EXPECT_NE(man.find(words_of(text)), std::string::npos)
                << "the page lacks the help of '" << name << "' as the program prints it:\n"
                << text << "\npage:\n"
                << page.out;
        }
        // A heading per subcommand, in the help's order.
        std::size_t at = 0;
        for (const auto& [name, text] : helps) {
            if (name.empty()) continue;
            const std::string heading = "\n   " + std::string(fs::path(c.program).filename()) + " " + name + "\n";
            const std::size_t found = page.out.find(heading, at);
            EXPECT_NE(found, std::string::npos) << "no heading for " << name;
            if (found != std::string::npos) at = found;
        }
    }
}

TEST(ManualPages, ParloxdsPageStartsItAsTheReadmeDoes) {
    if (!have("man")) GTEST_SKIP() << "man is not installed (package man-db)";
    const std::vector<std::string> start = readme_daemon_start_lines();
    ASSERT_EQ(start.size(), 2u) << "the README makes the log's folder and starts parloxd";
    const ProcessResult page = shown(kBuild / "man" / "parloxd.1");
    ASSERT_TRUE(page.success()) << page.describe() << page.err;
    for (const std::string& line : start) EXPECT_NE(page.out.find(line), std::string::npos) << line << "\n" << page.out;
}

// make install as the README has it, and man looking in that prefix.
TEST(ManualPages, ManFindsThePagesOfAnInstall) {
    if (!have("man")) GTEST_SKIP() << "man is not installed (package man-db)";
    TempDir dir;
    const fs::path prefix = dir / "prefix";
    const ProcessResult installed =
        run({"make", "-C", kSource.string(), "--no-print-directory", "install", "PREFIX=" + prefix.string(),
             "BUILD=" + kBuild.string()},
            {"PARLOX_INSTALL_RECORD=" + (dir / "install-record.txt").string()});
    ASSERT_TRUE(installed.success()) << installed.describe() << installed.out << installed.err;
    for (const char* name : {"parlox", "parloxd"}) {
        SCOPED_TRACE(name);
        const fs::path file = prefix / "share/man/man1" / (std::string(name) + ".1.gz");
        ASSERT_TRUE(fs::is_regular_file(file));
        const ProcessResult page = run({"man", "-M", (prefix / "share/man").string(), name});
        ASSERT_TRUE(page.success()) << page.describe() << page.err;
        std::string title = name;
        for (char& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(page.out.starts_with(title + "(1)")) << page.out;
        // The same page as the build's.
        EXPECT_EQ(run({"gzip", "-dc", file.string()}).out, read_file(kBuild / "man" / (std::string(name) + ".1")));
    }
    EXPECT_NE(run({"man", "-M", (prefix / "share/man").string(), "parlox"}).out.find("parlox recording show"),
              std::string::npos);
}

}  // namespace
}  // namespace parlox::testing::man_pages
