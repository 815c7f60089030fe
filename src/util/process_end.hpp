#pragma once

namespace parlox {

// Flushes the standard streams and ends the process at once: other threads
// may still run, so no destructors or exit handlers run. Only the programs'
// entry points call it.
[[noreturn]] void end_process(int status);

}  // namespace parlox
