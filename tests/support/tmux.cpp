/*
 * Drives a private tmux server by running one short-lived tmux client per request, all through the
 * same helper and the same socket. The constructor starts the session and asks for the server's
 * process id, recording an error instead of throwing when a step it checks fails. Keys and text go
 * in through clients, and the screen comes back as captured lines. The waiting calls poll those
 * captures and keep the latest one for failure messages. The destructor shuts the server down
 * before removing its folder.
 */
#include "support/tmux.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.hpp"
#include "util/process.hpp"

namespace parlox::testing {

using namespace std::chrono_literals;

TmuxServer::TmuxServer(const Options& options) {
    if (!have_program("tmux")) {
        error_ = "tmux is not installed";
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "parlox-tmux-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        error_ = "cannot make a folder for the tmux socket";
        return;
    }
    folder_ = pattern;
    // Set only once the folder exists; the destructor takes an empty path to mean there is no
    // server to ask to quit.
    socket_ = folder_ / "socket";
    std::vector<std::string> args = {"new-session", "-d", "-x", std::to_string(options.width), "-y",
                                     std::to_string(options.height)};
    for (const std::string& e : options.env) {
        args.push_back("-e");
        args.push_back(e);
    }
    // Several words are run as they are, with no shell of tmux's in between.
    args.insert(args.end(), {"/bin/sh", "-c", options.command});
    // A lone ";" argument separates tmux commands, so the session and its options go out in a
    // single client call rather than leaving a gap between clients in which a short program could
    // end before remain-on-exit is set.
    args.insert(args.end(), {";", "set-option", "-s", "escape-time", "0"});
    args.insert(args.end(), {";", "set-option", "-g", "status", "off"});
    args.insert(args.end(), {";", "set-option", "-g", "remain-on-exit", "on"});
    run(args);
    // The result of new-session is not looked at; whether the server answers this query decides if
    // the start worked.
    const std::string pid = run({"display-message", "-p", "#{pid}"});
    if (pid.empty()) {
        error_ = "the tmux server did not start";
        return;
    }
    server_pid_ = static_cast<pid_t>(std::stol(pid));
}

TmuxServer::~TmuxServer() {
    if (!socket_.empty()) run({"kill-server"});
    // The id stays -1 when the start failed, and kill with -1 would signal every process the
    // caller may signal. Signal 0 in the loop delivers nothing and only tests that the process
    // exists.
    if (server_pid_ > 0) {
        // Gone within a few seconds, else stopped by its process id.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (::kill(server_pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (::kill(server_pid_, 0) == 0) ::kill(server_pid_, SIGKILL);
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

// Needs at least one argument, as the first picks the output mode. A client that could not be run
// gives an empty string, the same as one that printed nothing. Trailing line ends are cut off, so
// blank rows at the bottom of a captured pane are lost.
std::string TmuxServer::run(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"tmux", "-u", "-S", socket_.string(), "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 20s;
    // The server started by new-session lives on after the client: only the
    // client is waited for.
    o.output = args.front() == "new-session" ? OutputMode::Discard : OutputMode::Capture;
    const auto result = run_process(o);
    if (!result) return {};
    std::string out = result->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void TmuxServer::send_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
}

void TmuxServer::send_text(const std::string& text) { run({"send-keys", "-l", text}); }

std::vector<std::string> TmuxServer::lines(bool escapes) {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (escapes) args.push_back("-e");
    const std::string out = run(args);
    std::vector<std::string> result;
    std::size_t start = 0;
    // Reaching the end still counts as a line: "a\n\nb" gives "a", "" and "b", and empty output
    // gives one empty line.
    while (start <= out.size()) {
        const std::size_t end = out.find('\n', start);
        result.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

std::string TmuxServer::display(const std::string& format) { return run({"display-message", "-p", format}); }

void TmuxServer::resize(std::uint16_t width, std::uint16_t height) {
    run({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
}

// The pane is captured before the clock is checked, so even a limit of zero looks once. A slow
// capture can carry the wait past the limit, since each client has its own time-out.
bool TmuxServer::wait_for_line(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        last_ = lines();
        for (const std::string& line : last_) {
            if (match(line)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool TmuxServer::wait_for_text(const std::string& text, std::chrono::milliseconds limit) {
    // Lines are matched one at a time, so text that wraps onto a second row is not found.
    return wait_for_line([&](const std::string& line) { return line.find(text) != std::string::npos; }, limit);
}

std::string TmuxServer::last_capture() const {
    std::string out;
    for (const std::string& line : last_) out += line + "\n";
    return out;
}

// An empty LC_ALL counts as unset, which lets LANG decide the locale even if the surrounding
// environment had set LC_ALL.
std::vector<std::string> private_home_env(const std::filesystem::path& home) {
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "LANG=C.UTF-8",
            "LC_ALL=",
            "NO_COLOR=1",
            "VISUAL=",
            "EDITOR="};
}

}  // namespace parlox::testing
