// parloxd with agents.json or config.toml replaced by what is not a file of
// its own: a FIFO nobody writes, a link to /dev/zero, a folder, a sparse
// 300 MB file. Each time it serves at once on what it can use, says once
// which file it did not read, stays small, and a stop ends it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "daemon_fixture.hpp"
#include "support/eventually.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::write_file;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeasured = false;
#else
constexpr bool kRssMeasured = true;
#endif

// The highest resident size the kernel saw, in bytes; none when unknown.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

std::size_t lines_with(const std::string& log, const std::string& a, const std::string& b) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++n;
        start = end + 1;
    }
    return n;
}

struct Hostile {
    std::string what;
    std::function<void(const fs::path&)> make;
};

const std::vector<Hostile>& hostile_files() {
    static const std::vector<Hostile> kinds = {
        {"a FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a sparse 300 MB file",
         [](const fs::path& p) {
             write_file(p, "{\"version\":1,\"agents\":{\"coder\":{\"session_id\":\"");
             fs::resize_file(p, 314572800);
         }},
    };
    return kinds;
}

class StartupFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(project()); }
    fs::path project() const { return home_.root() / "project"; }
    fs::path config_file() const { return home_.root() / "config" / "parlox" / "config.toml"; }
    fs::path agents_file() const { return home_.root() / "data" / "parlox" / "agents.json"; }
    void write_agent_config() {
        fs::create_directories(config_file().parent_path());
        write_file(config_file(), "[[agents]]\nname = \"coder\"\nharness = \"codex\"\ndir = \"" + project().string() +
                                      "\"\ncommand = \"/bin/true\"\n");
    }

    // Starts parloxd, checks it serves and answers, and stops it; the log.
    std::string serve_and_stop(const std::string& agent_listing) {
        auto daemon = start_parloxd(home_.env("info"));
        EXPECT_TRUE(wait_until_serving(home_.socket())) << daemon->read_all_stdout(1s);
        const auto status = run_parlox({"status"}, home_.parlox_env(), 10s);
        EXPECT_TRUE(status && status->exit_code == 0 && status->out == "idle\n")
            << (status ? status->out + status->err : status.error().full_text());
        const auto agents = run_parlox({"agent"}, home_.parlox_env(), 10s);
        EXPECT_TRUE(agents && agents->exit_code == 0 && agents->out == agent_listing)
            << (agents ? agents->out + agents->err : agents.error().full_text());
        const auto peak = peak_resident_bytes(daemon->pid());
        EXPECT_TRUE(peak) << "unknown";
        // An AddressSanitizer build maps its shadow memory: not checked there.
        if (kRssMeasured && peak) {
            EXPECT_LT(*peak, 50'000'000u);
        }
        const auto stopping = std::chrono::steady_clock::now();
        std::string log = stop_parloxd(*daemon);
        // The fault was a stop held for the whole 15 s shutdown limit.
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << log;
        return log;
    }

    DaemonHome home_;
};

TEST_F(StartupFiles, AgentsJsonThatIsNotAFileOfOursIsSaidOnceAndTheAgentsWork) {
    for (const Hostile& kind : hostile_files()) {
        SCOPED_TRACE(kind.what);
        write_agent_config();
        fs::remove_all(agents_file());
        fs::create_directories(agents_file().parent_path());
        kind.make(agents_file());
        const std::string log = serve_and_stop("coder  codex    idle       -\n");
        EXPECT_EQ(lines_with(log, "WARN", "agents: cannot read " + agents_file().string() + ": "), 1u) << log;
        EXPECT_EQ(lines_with(log, agents_file().string(), ""), 1u) << log;
    }
}

TEST_F(StartupFiles, ConfigTomlThatIsNotAFileGivesTheDefaultsSaidOnce) {
    for (const Hostile& kind : hostile_files()) {
        SCOPED_TRACE(kind.what);
        fs::remove_all(config_file());
        fs::create_directories(config_file().parent_path());
        kind.make(config_file());
        const std::string log = serve_and_stop("No agents configured. Add an [[agents]] entry to config.toml.\n");
        EXPECT_EQ(lines_with(log, "Failed to read config at " + config_file().string() + ": ", "using defaults"), 1u)
            << log;
    }
}

TEST_F(StartupFiles, AStopDuringTheStartUpEndsIt) {
    write_agent_config();
    fs::create_directories(agents_file().parent_path());
    ASSERT_EQ(::mkfifo(agents_file().c_str(), 0600), 0);
    auto daemon = start_parloxd(home_.env("info"));
    ASSERT_TRUE(daemon->read_line(10s).has_value());  // it has begun
    daemon->signal(SIGTERM);
    const auto ended = daemon->wait(10s);
    EXPECT_TRUE(ended.has_value()) << daemon->read_all_stdout(1s);
}

}  // namespace
}  // namespace parlox::daemon::testing
