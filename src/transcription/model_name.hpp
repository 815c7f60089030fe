#pragma once

// The model a transcription back end asks for, apart from the back ends
// themselves, so that settings screens can name it without them.

#include <string>
#include <string_view>

#include "config/types.hpp"

namespace parlox::transcription {

// The back end's section's model, else its default.
std::string backend_model_name(std::string_view name, const config::Config& config);

}  // namespace parlox::transcription
