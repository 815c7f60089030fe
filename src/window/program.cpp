#include "window/program.hpp"

#include "util/process.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"
#include "window/tracker.hpp"

namespace parlox::window {

Result<ProgramOutput> run_tracker_program(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = limit;
    auto run = run_process(options);
    if (!run) return std::unexpected(std::move(run.error()));
    // A killed client never answered: the caller reports it as one that could not run.
    if (run->timed_out) return std::unexpected(Error(timed_out_text(limit), ErrorKind::Timeout));
    return ProgramOutput{run->success(), utf8::decode_lossy(run->out), cut_quoted_text(utf8::decode_lossy(run->err))};
}

}  // namespace parlox::window
