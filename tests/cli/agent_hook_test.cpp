// Standard input read so that a deadline can end it, and `parlox agent-hook`,
// which must stay silent and within its budget whatever the agent and the
// daemon do.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "cli/commands/agent_hook.hpp"
#include "cli/input_reader.hpp"
#include "command_fixture.hpp"
#include "ipc/command.hpp"
#include "support/fake_daemon.hpp"
#include "util/json_reader.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;
using parlox::testing::FakeDaemon;
using testing::InputPipe;

TEST(InputReader, ReadsToTheEndOrTheLimit) {
    const std::string big(200'000, 'x');  // more than a pipe holds at once
    {
        InputPipe pipe;
        pipe.feed(big);
        EXPECT_EQ(InputReader(pipe.read_end()).read_all({}), big);
    }
    InputPipe pipe;
    pipe.feed(big);
    // Reaching the limit is a success: the first 70,000 characters come back although the pipe had
    // more to give.
    EXPECT_EQ(InputReader(pipe.read_end()).read_all({}, 70'000), big.substr(0, 70'000));
}

TEST(InputReader, AStopEndsAWaitOnAnInputThatNeverEnds) {
    // Declared first so that it is destroyed last. The future of std::async waits for its task
    // when destroyed, and if an assertion ends the test early, the pipe must already be gone for
    // the read to end.
    std::future<std::expected<std::string, std::string>> reading;
    InputPipe pipe;  // its writing end stays open (until it goes, before `reading`)
    std::stop_source stop;
    reading = std::async(std::launch::async, [&] { return InputReader(pipe.read_end()).read_all(stop.get_token()); });
    // Shows that the read is really waiting before the stop is asked for; otherwise the test could
    // pass without interrupting anything.
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    const auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "stopped");
}

TEST(InputReader, AClosedDescriptorIsAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The number no longer names an open file, so the system's own error text is expected.
    const auto read = InputReader(fds[0]).read_all({});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Bad file descriptor");
}

class AgentHook : public testing::CommandTest {};

// Exit code 0 and no output are required in every case, even when the daemon answers with an
// error. The table varies whether the event reaches the daemon and whether the run lasts until the
// deadline. Malformed input must be dropped early, while a missing end of input or a missing
// answer uses up the full time.
TEST_F(AgentHook, SilentAndZeroWhateverHappensWithinTheDeadline) {
    struct Case {
        const char* name;
        std::optional<std::string> input;  // none: the agent keeps standard input open
        FakeDaemon::OnClient daemon;
        bool forwarded;
        bool at_deadline;
    };
    const std::string event = R"({"hook_event_name":"Stop","n":[1,2.5]})";
    // Reads the request first, so it still counts as forwarded, then keeps the client waiting
    // without a reply.
    const auto never_answers = [](int fd, FakeDaemon& d) {
        d.read_request(fd);
        d.hold_until_stopped();
    };
    const std::vector<Case> cases = {
        {"forwarded, refused", event, FakeDaemon::answering(R"({"status":"error","message":"no"})"), true, false},
        {"malformed", "{not json", FakeDaemon::answering(R"({"status":"ok","state":"idle"})"), false, false},
        {"input never ends", std::nullopt, FakeDaemon::answering(R"({"status":"ok","state":"idle"})"), false, true},
        {"daemon never answers", event, never_answers, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held in an optional so that each round can end its daemon before the next one starts on
        // the same socket path.
        std::optional<FakeDaemon> daemon;
        daemon.emplace(dir / "hook.sock", c.daemon);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(cmd::AgentHook{(dir / "hook.sock").string()}, c.input), 0);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(out.str() + err.str(), "");
        if (c.at_deadline) {
            // Both bounds matter: ending early would mean the hook gave up too soon, and ending
            // late would hold up the agent.
            EXPECT_GE(took, kHookDeadline);
            EXPECT_LT(took, kHookDeadline + 700ms);
        } else {
            EXPECT_LT(took, 1s);
        }
        // Copied before the daemon is destroyed, since the checks below still need the requests.
        const auto requests = daemon->requests();
        daemon.reset();
        if (!c.forwarded) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        const auto sent = std::get<ipc::cmd::AgentEvent>(ipc::decode_command(requests[0]).value());
        // Compared as parsed JSON, so the payload has to match in content and not in spacing.
        EXPECT_EQ(sent.payload, json::parse(event).value());
    }
}

}  // namespace
}  // namespace parlox::cli
