// How often a process's threads woke up, read from /proc: a thread that
// blocks again after each wake-up adds one voluntary context switch, however
// busy the machine is, while one that sleeps adds none.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::testing {

struct ThreadSwitches {
    pid_t tid = 0;
    std::string name;  // as the kernel keeps it: at most 15 bytes
    long long voluntary = 0;
};

// The threads of `pid` whose name is one of `names` (every thread when
// `names` is empty); a thread that ends while they are read is left out.
std::vector<ThreadSwitches> thread_switches(pid_t pid, std::initializer_list<std::string_view> names);

// The voluntary switches of each thread found both in `before` and in
// `after` (by tid), in `after`'s order; a thread only in one of them is
// left out.
std::vector<ThreadSwitches> switches_between(const std::vector<ThreadSwitches>& before,
                                             const std::vector<ThreadSwitches>& after);

}  // namespace parlox::testing
