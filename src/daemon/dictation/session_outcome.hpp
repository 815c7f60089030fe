#pragma once

#include <string>

#include "util/error.hpp"

namespace parlox::daemon {

// What a dictation delivered: the text handed to the injection (possibly
// empty) and whether the language-model clean-up changed it.
struct SessionText {
    std::string text;
    bool llm_changed = false;
    // False when the text could not be typed: its own notice said where it went.
    bool typed = true;
};

// What either stop road of a dictation yields; a failure's text is shown to
// the user.
using SessionOutcome = Result<SessionText>;

}  // namespace parlox::daemon
