#pragma once

// Subcommand handlers run as the entry runs them: on a runtime driven by the
// test's thread, with string streams for the process's output and a pipe for
// its standard input.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "cli/command_env.hpp"
#include "cli/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli::testing {

// A stream standing in for standard input (a socket pair, so that a writer
// whose reader left gets an error instead of SIGPIPE): fed and closed, or
// held open.
class InputPipe {
public:
    InputPipe() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
        read_ = fds[0];
        write_ = fds[1];
    }
    // A reader still waiting sees the end; a writer still blocked gives up.
    ~InputPipe() {
        if (write_ >= 0) ::close(write_);
        ::close(read_);
        if (writer_.joinable()) writer_.join();
    }
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    int read_end() const { return read_; }
    // Writes `bytes` (from a thread: more than the stream holds waits for the
    // reader), then closes the writing end.
    void feed(std::string bytes) {
        writer_ = std::thread([fd = std::exchange(write_, -1), bytes = std::move(bytes)] {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }

private:
    int read_ = -1;
    int write_ = -1;
    std::thread writer_;
};

class CommandTest : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    std::filesystem::path sock = dir / "parlox.sock";
    runtime::Runtime rt{runtime::Runtime::Options{.blocking_threads = 2}};
    std::ostringstream out, err;
    bool styled = false;
    parlox::testing::EnvMap vars;  // the environment the subcommand sees

    // The subcommand's exit status; -1 when it did not end within 10 s.
    // Standard input gives `input` and ends; without it, it never ends.
    int run(CliSubcommand command, std::optional<std::string> input = std::nullopt) {
        InputPipe stdin_pipe;
        if (input) stdin_pipe.feed(std::move(*input));
        const InputReader reader(stdin_pipe.read_end());
        const CommandEnv env{out, err, styled, reader, sock, rt.blocking(), parlox::testing::env_view(vars)};
        auto status = rt.block_on(runtime::with_timeout(std::chrono::seconds(10), run_cli(Cli{std::move(command)}, env)));
        if (!status) {
            ADD_FAILURE() << "the subcommand did not end: " << status.error().full_text();
            return -1;
        }
        return *status;
    }
};

}  // namespace parlox::cli::testing
