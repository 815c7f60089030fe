#include "support/xvfb.hpp"

#include <stdexcept>

namespace parlox::testing {

bool Xvfb::available() { return have_program("Xvfb"); }

Xvfb::Xvfb(std::chrono::milliseconds limit) {
    // The server writes its display number to our pipe once it accepts clients.
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp"},
        .capture_stdout = true,
    });
    auto line = process_->read_line(limit);
    if (!line || line->empty()) {
        process_->stop();
        throw std::runtime_error("Xvfb did not announce a display within the time limit");
    }
    display_ = ":" + *line;
}

Xvfb::~Xvfb() { process_->stop(); }

}  // namespace parlox::testing
