// Whether the transcription hints ([general] prompt and vocabulary) reach the
// recogniser through the configured back end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/types.hpp"

namespace parlox::config {

struct KeytermVerdict {
    enum class Kind : std::uint8_t {
        Carried,           // the model takes keyterms and some term fits, or there is no usable term
        NoneFit,           // the model takes keyterms but no usable term fits the limits
        ModelUnsupported,  // the model takes no keyterms
    };
    Kind kind = Kind::Carried;
    std::size_t terms = 0;  // usable vocabulary terms, for Carried and NoneFit
    friend bool operator==(const KeytermVerdict&, const KeytermVerdict&) = default;
};

KeytermVerdict deepgram_keyterm_verdict(const Config& config);

}  // namespace parlox::config
