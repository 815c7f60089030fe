#pragma once

#include <cstdlib>

// A broken property ends the run as a crash, so libFuzzer keeps the input.
inline void fuzz_check(bool ok) {
    if (!ok) std::abort();
}
