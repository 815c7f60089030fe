#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace parlox::testing {

// A private tmux server for tests that drive a program in a real terminal:
// its own socket in a temporary folder, no configuration file (-f /dev/null),
// a window of a fixed size with no status line, and an escape time of 0
// (tmux 3.3a otherwise holds a lone Escape for 500 ms). The pane stays after
// its program ends, so what it left can be read. Stopped on its socket, and
// its server by process id should it linger.
class TmuxServer {
public:
    struct Options {
        std::uint16_t width = 80;
        std::uint16_t height = 24;
        // Run in the pane by /bin/sh -c.
        std::string command;
        // NAME=value set for the pane's program.
        std::vector<std::string> env;
    };

    explicit TmuxServer(const Options& options);
    ~TmuxServer();
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // Empty when the server runs, else why it does not.
    const std::string& error() const { return error_; }
    // For a client of its own: tmux -S <socket> attach-session.
    const std::filesystem::path& socket() const { return socket_; }

    // tmux key names ("C-c", "M-q", "Escape", "S-Left", "NPage", "BTab", "F5").
    void send_keys(const std::vector<std::string>& keys);
    // Text typed as it is (send-keys -l).
    void send_text(const std::string& text);
    // The pane's lines as shown (capture-pane -p), or with their colours and
    // attributes as escape sequences (-e).
    std::vector<std::string> lines(bool escapes = false);
    // A tmux format for the pane ("#{alternate_on}", "#{cursor_flag}").
    std::string display(const std::string& format);
    void resize(std::uint16_t width, std::uint16_t height);

    // Waits up to `limit` for a line of the pane that `match` accepts; false
    // on time-out. last_capture() holds the lines looked at last. Generous:
    // a program started in a pane on a busy machine can take many seconds
    // to draw.
    bool wait_for_line(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The captured lines joined by line feeds, for failure messages.
    std::string last_capture() const;

private:
    std::string run(std::vector<std::string> args);

    std::filesystem::path folder_;
    std::filesystem::path socket_;
    pid_t server_pid_ = -1;
    std::string error_;
    std::vector<std::string> last_;
};

// What a parlox under test runs with so that it keeps to a private home:
// HOME and the XDG folders under `home`, a UTF-8 locale, no colours and no
// editor.
std::vector<std::string> private_home_env(const std::filesystem::path& home);

}  // namespace parlox::testing
