#pragma once

// What the benchmarks read of a process's weight in /proc.
#include <sys/types.h>

#include <cctype>
#include <fstream>
#include <sstream>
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

// Private memory by where it lies: the program's own file (code and data
// paged in, relocated data), mappings of no file (heap, stacks), and the
// shared libraries. A library's clean pages are private only while no other
// process maps that library, so the last part depends on what else runs.
struct PrivateSplit {
    double program_kb = 0, no_file_kb = 0, libraries_kb = 0;
};

inline PrivateSplit private_split(pid_t pid, std::string_view program) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    PrivateSplit split;
    double* into = &split.no_file_kb;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A mapping's first line starts with its address range ("55d0-55e0 r-xp ...").
        const auto dash = line.find('-');
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && dash < line.find(' ')) {
            // address perms offset device inode [path]
            std::istringstream fields(line);
            std::string skip, path;
            for (int i = 0; i < 5; ++i) fields >> skip;
            fields >> path;
            if (path.empty() || path.starts_with('[')) {
                into = &split.no_file_kb;
            } else if (path.ends_with("/" + std::string(program))) {
                into = &split.program_kb;
            } else {
                into = &split.libraries_kb;
            }
        } else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            *into += std::stod(line.substr(14));
        }
    }
    return split;
}

}  // namespace parlox::bench
