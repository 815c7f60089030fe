#pragma once

// For tests of caches keyed by a file's times: the file system stamps a
// change with its coarse clock, so two changes within one tick can carry the
// same time. Waiting for that clock to pass the file's change time makes the
// next change carry a later one.

#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "support/eventually.hpp"

namespace parlox::testing {

inline bool wait_past_change_time(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    return eventually([&] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    });
}

}  // namespace parlox::testing
