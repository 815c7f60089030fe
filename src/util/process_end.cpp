/*
 * Ends the process through _exit, which drops unwritten stdio buffers, hence the flushes.
 */
#include "util/process_end.hpp"

#include <unistd.h>

#include <cstdio>

namespace parlox {

void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace parlox
