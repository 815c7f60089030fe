#include "ipc/features.hpp"

#include <array>

namespace parlox::ipc {

namespace {

struct Feature {
    const char* name;
    bool built;
};

}  // namespace

std::vector<std::string> compiled_features(bool local_whisper) {
    // Only what this build holds: a client must not offer what is not there.
    const std::array<Feature, 9> candidates{{
        {"local-whisper", local_whisper},
        {"tray", true},
        {"overlay", true},
        {"hooks", true},
        {"recording", true},
        {"mcp", true},
        {"vulkan", false},
        {"cuda", false},
        {"hipblas", false},
    }};
    std::vector<std::string> out;
    for (const Feature& f : candidates) {
        if (f.built) out.emplace_back(f.name);
    }
    return out;
}

}  // namespace parlox::ipc
