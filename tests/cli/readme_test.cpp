// The README as a newcomer uses it: one page; its quick start's shell lines
// run as written in a sandbox (those that need a person at the keyboard or
// the microphone are at least commands parlox knows), the daemon they start
// logs into its file and not to the terminal, and its TOML loads in parloxd
// without a complaint; its table of commands is the list of `parlox
// --help`; and every link of the README and of docs/ leads somewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "build_paths.hpp"
#include "daemon_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox::testing::read_file;

const fs::path kReadme = fs::path(PARLOX_SOURCE_DIR) / "README.md";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    s.erase(0, first);
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
}

// The lines under a "## <title>" heading, up to the next one.
std::vector<std::string> section(const std::string& title) {
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& line : lines_of(read_file(kReadme))) {
        if (line.starts_with("## ")) {
            inside = line == "## " + title;
            continue;
        }
        if (inside) out.push_back(line);
    }
    return out;
}

// The fenced blocks of `language` in those lines, each as its lines.
std::vector<std::vector<std::string>> fences(const std::vector<std::string>& lines, const std::string& language) {
    std::vector<std::vector<std::string>> blocks;
    std::optional<std::vector<std::string>> open;
    bool wanted = false;
    for (const std::string& raw : lines) {
        const std::string line = trimmed(raw);
        if (line.starts_with("```")) {
            if (open) {
                if (wanted) blocks.push_back(*open);
                open.reset();
            } else {
                open.emplace();
                wanted = line == "```" + language;
            }
            continue;
        }
        if (open) open->push_back(line);
    }
    return blocks;
}

TEST(Readme, FitsOnOnePage) {
    const auto lines = lines_of(read_file(kReadme));
    EXPECT_LE(lines.size(), 150u) << "the README is the one page a newcomer reads: move detail into docs/";
    EXPECT_FALSE(section("Quick start").empty());
}

// How the sandbox takes a quick-start line.
enum class Way {
    Run,         // runs there and succeeds
    Background,  // `... &`: started, and the daemon it starts serves
    Person,      // needs the person (a full-screen program, the microphone): parlox knows the command
};

Way way_of(const std::string& line) {
    if (line.ends_with("&")) return Way::Background;
    static const std::set<std::string> person = {"parlox setup", "parlox config", "parlox toggle"};
    return person.contains(line) ? Way::Person : Way::Run;
}

// What a person types, as the sandbox runs it: a shell with the built
// programs on PATH and the sandbox's folders.
std::vector<std::string> sandbox_env(const daemon::testing::DaemonHome& home, const fs::path& bin) {
    std::vector<std::string> env = home.env();
    env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    return env;
}

TEST(Readme, TheQuickStartRunsAsWrittenInASandbox) {
    daemon::testing::DaemonHome home;
    parlox::testing::TempDir programs;
    const fs::path bin = programs / "bin";
    fs::create_directories(bin);
    fs::create_symlink(PARLOX_PATH, bin / "parlox");
    fs::create_symlink(PARLOXD_PATH, bin / "parloxd");
    const std::vector<std::string> quick_start = section("Quick start");

    // The configuration the quick start shows, in place before the daemon
    // starts (the README restarts it after the edit).
    std::string config;
    for (const auto& block : fences(quick_start, "toml")) {
        for (const std::string& line : block) config += line + "\n";
    }
    ASSERT_FALSE(config.empty()) << "the quick start shows the [hotkeys] binding";
    fs::create_directories(home.root() / "config/parlox");
    std::ofstream(home.root() / "config/parlox/config.toml") << config;

    std::unique_ptr<parlox::testing::ChildProcess> daemon;
    std::size_t ran = 0;
    for (const auto& block : fences(quick_start, "sh")) {
        for (const std::string& text : block) {
            const std::string line = trimmed(text.substr(0, text.find(" #")));
            if (line.empty() || line.starts_with("#")) continue;
            SCOPED_TRACE(line);
            switch (way_of(line)) {
            case Way::Person: {
                // The command exists as written: its help is there.
                ProcessOptions o{.argv = {"sh", "-c", line + " --help"}, .env = sandbox_env(home, bin), .cwd = home.root()};
                auto r = run_process(o);
                ASSERT_TRUE(r && r->success()) << (r ? r->describe() + r->out + r->err : r.error().full_text());
                break;
            }
            case Way::Background: {
                ASSERT_FALSE(daemon) << "one daemon is enough";
                parlox::testing::ChildProcess::Options o;
                o.argv = {"env"};
                for (const auto& e : sandbox_env(home, bin)) o.argv.push_back(e);
                o.argv.insert(o.argv.end(), {"sh", "-c", "exec " + trimmed(line.substr(0, line.size() - 1))});
                o.capture_stdout = true;
                o.capture_stderr = true;
                daemon = std::make_unique<parlox::testing::ChildProcess>(o);
                ASSERT_TRUE(daemon::testing::wait_until_serving(home.socket(), 20s)) << daemon->read_all_stderr(1s);
                break;
            }
            case Way::Run: {
                ProcessOptions o{.argv = {"sh", "-c", line}, .env = sandbox_env(home, bin), .cwd = home.root(),
                                 .timeout = 20s};
                auto r = run_process(o);
                ASSERT_TRUE(r && r->success()) << (r ? r->describe() + r->out + r->err : r.error().full_text());
                ++ran;
                break;
            }
            }
        }
    }
    EXPECT_GT(ran, 0u) << "the quick start has a line the sandbox can check";
    ASSERT_TRUE(daemon) << "the quick start starts parloxd";
    daemon->signal(SIGTERM);
    const std::string printed = daemon->read_all_stdout(10s);
    const std::string printed_err = daemon->read_all_stderr(1s);
    daemon->stop();
    // Its log went to the file the OpenRC service writes too, and nothing
    // of it to the terminal it was started from.
    const fs::path log_file = home.root() / "state/parlox/parloxd.log";
    ASSERT_TRUE(fs::is_regular_file(log_file)) << printed << printed_err;
    const std::string log = read_file(log_file);
    EXPECT_EQ(printed + printed_err, "");
    // The daemon took the quick start's configuration as it is.
    for (const char* complaint : {"not valid TOML", "does not load", "Unknown keys", "invalid [^\n]*hotkey"}) {
        EXPECT_FALSE(std::regex_search(log, std::regex(complaint))) << complaint << "\n" << log;
    }
    EXPECT_NE(log.find("hotkey: toggle = "), std::string::npos) << log;
}

TEST(Readme, TheCommandsTableIsTheListOfTheHelp) {
    ProcessOptions o{.argv = {PARLOX_PATH, "--help"}};
    auto help = run_process(o);
    ASSERT_TRUE(help && help->success());
    std::set<std::string> listed;
    bool in_commands = false;
    for (const std::string& line : lines_of(help->out)) {
        if (line == "Commands:") {
            in_commands = true;
            continue;
        }
        if (in_commands && !line.starts_with("  ")) break;
        if (in_commands && !line.starts_with("   ")) {
            const std::string name = trimmed(line).substr(0, trimmed(line).find(' '));
            if (name != "help") listed.insert(name);
        }
    }
    ASSERT_FALSE(listed.empty()) << help->out;

    std::set<std::string> documented;
    const std::regex row(R"(^\| `parlox ([a-z-]+)[^`]*` \|)");
    for (const std::string& line : section("Commands")) {
        std::smatch m;
        if (std::regex_search(line, m, row)) documented.insert(m[1]);
    }
    EXPECT_EQ(documented, listed);
}

// GitHub's anchor of a heading: lower case, punctuation gone, spaces as '-'.
std::string anchor_of(const std::string& heading) {
    std::string out;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
            out += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            out += '-';
        }
    }
    return out;
}

std::set<std::string> anchors_of(const fs::path& file) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    bool fenced = false;
    for (const std::string& line : lines_of(read_file(file))) {
        if (trimmed(line).starts_with("```")) fenced = !fenced;
        if (fenced || !line.starts_with("#")) continue;
        const std::string text = trimmed(line.substr(line.find_first_not_of('#')));
        const std::string base = anchor_of(text);
        const int n = seen[base]++;
        anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
    }
    return anchors;
}

// [text](target) and ![alt](target) outside code, with their line numbers.
std::vector<std::pair<int, std::string>> links_of(const fs::path& file) {
    std::vector<std::pair<int, std::string>> links;
    const std::regex link(R"(\]\(([^)\s]+)\))");
    bool fenced = false;
    int number = 0;
    for (const std::string& raw : lines_of(read_file(file))) {
        ++number;
        if (trimmed(raw).starts_with("```")) {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        const std::string line = std::regex_replace(raw, std::regex("`[^`]*`"), "");
        for (auto it = std::sregex_iterator(line.begin(), line.end(), link); it != std::sregex_iterator(); ++it) {
            links.emplace_back(number, (*it)[1]);
        }
    }
    return links;
}

TEST(Docs, EveryLinkOfTheReadmeAndTheDocsLeadsSomewhere) {
    std::vector<fs::path> files = {kReadme};
    for (const auto& e : fs::recursive_directory_iterator(fs::path(PARLOX_SOURCE_DIR) / "docs")) {
        if (e.path().extension() == ".md") files.push_back(e.path());
    }
    std::size_t checked = 0;
    for (const fs::path& file : files) {
        for (const auto& [number, target] : links_of(file)) {
            SCOPED_TRACE(file.string() + ":" + std::to_string(number) + ": " + target);
            if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:")) {
                continue;  // nothing leaves this machine
            }
            const auto hash = target.find('#');
            const std::string path = target.substr(0, hash);
            const fs::path linked = path.empty() ? file : file.parent_path() / path;
            ASSERT_TRUE(fs::exists(linked)) << "no such file";
            ++checked;
            if (hash != std::string::npos) {
                ASSERT_EQ(linked.extension(), ".md");
                const std::string anchor = target.substr(hash + 1);
                EXPECT_TRUE(anchors_of(linked).contains(anchor)) << "no heading for #" << anchor;
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace parlox::cli
