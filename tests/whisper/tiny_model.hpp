#pragma once

// A ggml whisper model with random weights and the smallest sizes the
// whisper.cpp loader takes, so that the real decode path runs without a
// trained model. It transcribes nothing sensible.

#include <cstdint>
#include <filesystem>

namespace parlox::testing {

void write_tiny_whisper_model(const std::filesystem::path& path, std::uint32_t seed = 1);

}  // namespace parlox::testing
