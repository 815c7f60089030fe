#pragma once

// What the benchmarks read of a process's weight in /proc.
#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace parlox::bench {

// kB of one field of a /proc file ("VmRSS:", "Private_Dirty:"...); -1 when
// it is not there.
inline double proc_kb(const std::string& file, std::string_view field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size()));
    }
    return -1;
}

// Private_Clean + Private_Dirty of `pid`, in kB.
inline double private_kb(pid_t pid) {
    const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    return proc_kb(rollup, "Private_Clean:") + proc_kb(rollup, "Private_Dirty:");
}

}  // namespace parlox::bench
