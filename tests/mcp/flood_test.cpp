// The real `parlox mcp` under floods: requests and empty lines written all at
// once are all answered in bounded memory, and a client that stops reading
// does not keep the process alive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace parlox::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kFloodInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"flood","version":"1"}}})";
constexpr const char* kFloodInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string flood_ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

std::string flood_list(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"list_recordings","arguments":{"limit":5}}})";
}

// `parlox mcp` on a small store, its standard input and output pipes ours.
class McpChild {
public:

    explicit McpChild(const parlox::testing::TempDir& dir) {
        const fs::path home = dir / "home", root = dir / "rec";
        for (int i = 0; i < 3; ++i) {
            testing::Record r{.id = "2026-10-1" + std::to_string(i) + "_1000", .started_at = "2026-10-1" + std::to_string(i) + "T10:00:00Z"};
            r.segments = {{0, 2000, "S1", "Good morning."}};
            testing::put(root, r);
        }
        fs::create_directories(home / "config" / "parlox");
        parlox::testing::write_file(home / "config" / "parlox" / "config.toml",
                                    "[recording]\ndir = " + Json(root.string()).dump() + "\n");
        err_ = dir / "err";
        std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {PARLOX_PATH, "mcp"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, PARLOX_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~McpChild() {
        close_input();
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;

    int input() const { return input_; }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // Writes all of `bytes`; false when the program no longer reads.
    bool write_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(input_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The lines written until the program closes its output or `want` came, within `limit`.
    std::vector<std::string> read_lines(std::chrono::milliseconds limit, std::size_t want = SIZE_MAX) {
        std::vector<std::string> lines;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            std::size_t start = 0;
            for (std::size_t nl; lines.size() < want && (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
                lines.push_back(buffer_.substr(start, nl - start));
            }
            buffer_.erase(0, start);
            if (lines.size() >= want) return lines;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "the output did not end within the limit";
                return lines;
            }
            char chunk[65536];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return lines;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The most memory the running program has held (its own, not what the
    // spawning test held, as the resource usage at exit would count).
    long peak_rss_kib() const {
        const std::string status = parlox::testing::read_file("/proc/" + std::to_string(pid_) + "/status");
        const auto at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }
    // The end of the program, within `limit`.
    // Its wait status.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                ended_ = true;
                return status;
            }
            if (got < 0 || Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::string err() const { return fs::exists(err_) ? parlox::testing::read_file(err_) : std::string(); }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int input_ = -1, output_ = -1;
    std::string buffer_;
    fs::path err_;
};

// A few times what either flood takes (7 MiB at most): the reading stays
// ahead of the answers by the session's limits, not by the flood's size.
// An AddressSanitizer build holds freed memory back on purpose: not checked there.
constexpr long kPeakRssLimitKib = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeasured = false;
#else
constexpr bool kRssMeasured = true;
#endif

TEST(McpFlood, EverythingWrittenAtOnceIsAnsweredInBoundedMemory) {
    struct Case {
        std::string name;
        std::string input;
        int requests;  // ids 1..requests, each answered once
    };
    std::string mixed, blanks;
    for (int id = 1; id <= 10'000; ++id) mixed += (id % 2 ? flood_list(id) : flood_ping(id)) + "\n";
    for (int i = 0; i < 200'000; ++i) blanks += "\n";
    blanks += flood_ping(1) + "\n";
    const Case cases[] = {
        {"10,000 requests, half list_recordings and half pings", mixed, 10'000},
        {"200,000 empty lines, then a ping", blanks, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signal(SIGPIPE, SIG_IGN);
        parlox::testing::TempDir dir;
        McpChild child(dir);
        const std::string all = std::string(kFloodInitialize) + "\n" + kFloodInitialized + "\n" + c.input;
        // The writing waits whenever the program reads no further: on a thread of its own.
        std::thread writer([&] { EXPECT_TRUE(child.write_all(all)); });
        std::vector<std::string> lines = child.read_lines(120s, static_cast<std::size_t>(c.requests) + 1);
        writer.join();
        // Every line taken and answered: the peak of the whole flood.
        const long peak = child.peak_rss_kib();
        child.close_input();
        for (std::string& more : child.read_lines(30s)) lines.push_back(std::move(more));
        const auto status = child.wait(30s);
        ASSERT_TRUE(status) << "parlox mcp did not exit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << child.err();
        EXPECT_EQ(child.err(), "");

        std::map<int, int> answered;
        for (const std::string& line : lines) {
            const Json m = Json::parse(line, nullptr, false);
            ASSERT_TRUE(m.is_object() && m["id"].is_number_integer()) << line;
            EXPECT_TRUE(m.contains("result")) << line;
            if (m.contains("result") && m["result"].contains("isError")) {
                EXPECT_EQ(m["result"]["isError"], false) << line;
            }
            ++answered[m["id"].get<int>()];
        }
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(c.requests) + 1);  // and the initialize
        for (int id = 0; id <= c.requests; ++id) {
            if (answered[id] != 1) {
                ADD_FAILURE() << "request " << id << " was answered " << answered[id] << " time(s)";
                break;
            }
        }
        EXPECT_GT(peak, 0);
        if (kRssMeasured) {
            EXPECT_LT(peak, kPeakRssLimitKib);
        }
        std::cout << c.name << ": peak RSS " << peak << " KiB\n";
    }
}

TEST(McpFlood, AClientThatNeverReadsAndClosesItsInputEndsTheProcess) {
    signal(SIGPIPE, SIG_IGN);
    parlox::testing::TempDir dir;
    McpChild child(dir);
    ASSERT_TRUE(child.write_all(std::string(kFloodInitialize) + "\n" + kFloodInitialized + "\n"));
    // Calls until the program takes no more for now, none of their answers read.
    ASSERT_EQ(::fcntl(child.input(), F_SETFL, ::fcntl(child.input(), F_GETFL) | O_NONBLOCK), 0);
    std::string calls;
    for (int id = 1; id <= 20'000; ++id) calls += flood_list(id) + "\n";
    std::string_view rest = calls;
    while (!rest.empty()) {
        const ssize_t n = ::write(child.input(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    child.close_input();
    const auto closed = Clock::now();
    // Once the input has ended, an output that takes nothing for 5 s ends it.
    // How soon it ends on a busy machine is a benchmark's question: the limit
    // here only tells "ends" from "runs on".
    const auto status = child.wait(60s);
    ASSERT_TRUE(status) << "parlox mcp still runs with a client that does not read";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    std::cout << "parlox mcp ended " << took.count() << " ms after its input closed\n";
    // The client went away: the orderly end of an initialized session.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << child.err();
    EXPECT_EQ(child.err(), "");
}

}  // namespace
}  // namespace parlox::mcp
