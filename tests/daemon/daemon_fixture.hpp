#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {

using namespace std::chrono_literals;

// Private XDG folders and HOME for one test, so that nothing of the machine's
// user is read or written.
class DaemonHome {
public:
    DaemonHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path runtime_dir() const { return dir_ / "run"; }
    std::filesystem::path socket() const { return runtime_dir() / "parlox.sock"; }
    // NAME=value pairs for the daemon's environment.
    std::vector<std::string> env(const std::string& log_filter = "info") const;
    // NAME=value pairs for a parlox run against that daemon.
    std::vector<std::string> parlox_env() const;

private:
    parlox::testing::TempDir dir_;
};

// A parloxd started with `env` set in place of the inherited values.
std::unique_ptr<parlox::testing::ChildProcess> start_parloxd(const std::vector<std::string>& env);

// Runs `parlox <args>` with exactly `env`, within the limit.
Result<ProcessResult> run_parlox(const std::vector<std::string>& args, std::vector<std::string> env,
                                 std::chrono::milliseconds limit);

// Stops the daemon with SIGTERM and returns what it logged since the last read.
std::string stop_parloxd(parlox::testing::ChildProcess& daemon);

// Polls until the daemon answers `status` on `socket`, within the limit.
bool wait_until_serving(const std::filesystem::path& socket, std::chrono::milliseconds limit = 10s);

// Starts a parloxd with `env`, waits until it serves, stops it with SIGTERM
// and returns its whole log.
std::string run_until_serving(const std::vector<std::string>& env, const std::filesystem::path& socket);

// Reads stdout lines until one contains `text`; returns it.
std::optional<std::string> wait_for_line(parlox::testing::ChildProcess& p, const std::string& text,
                                         std::chrono::milliseconds limit = 10s);

// A blocking client connection with read and write limits.
class Client {
public:
    explicit Client(const std::filesystem::path& socket, std::chrono::milliseconds limit = 5s);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send_raw(const std::string& bytes);
    void shutdown_write();
    // Everything until the daemon closes (or the limit).
    std::string read_all();

private:
    int fd_ = -1;
};

// One request body, framed; the whole raw reply (prefix included) or none.
std::optional<std::string> exchange(const std::filesystem::path& socket, const std::string& body,
                                    std::chrono::milliseconds limit = 5s);
// The reply's body, when the reply is one well-formed frame.
std::optional<std::string> request(const std::filesystem::path& socket, const std::string& body,
                                   std::chrono::milliseconds limit = 5s);

std::string frame(const std::string& body);

}  // namespace parlox::daemon::testing
