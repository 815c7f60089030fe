#pragma once

#include <string>

#include "util/error.hpp"

namespace parlox::daemon {

// A short text for the user about a failed transcription or model request:
// a rejected key, a rate limit or an unreachable service in plain words,
// else the error's own text (without its causes).
std::string friendly_transcription_error(const Error& error);

}  // namespace parlox::daemon
