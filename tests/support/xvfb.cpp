/*
 * Starts an Xvfb process and learns its display from the line it prints. announced_display does
 * the waiting and takes any child process, with the server's name used only in the error.
 */
#include "support/xvfb.hpp"

#include <stdexcept>

namespace parlox::testing {

bool Xvfb::available() { return have_program("Xvfb"); }

Xvfb::Xvfb(std::chrono::milliseconds limit) : Xvfb(Options{}, limit) {}

Xvfb::Xvfb(const Options& options, std::chrono::milliseconds limit) {
    // The server writes its display number to our pipe once it accepts clients.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp"};
    if (!options.screen.empty()) argv.insert(argv.end(), {"-screen", "0", options.screen});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = std::move(argv), .capture_stdout = true});
    display_ = announced_display(*process_, "Xvfb", limit);
}

std::string announced_display(ChildProcess& process, const std::string& server, std::chrono::milliseconds limit) {
    auto line = process.read_line(limit);
    // Stops the process before throwing, because an Xvfb whose constructor throws never reaches
    // its destructor.
    if (!line || line->empty()) {
        process.stop();
        throw std::runtime_error(server + " did not announce a display within the time limit");
    }
    // The server prints the bare number: "99" becomes ":99".
    return ":" + *line;
}

Xvfb::~Xvfb() { process_->stop(); }

}  // namespace parlox::testing
