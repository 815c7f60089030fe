/*
 * Gives PlaceholderBackend the name "Parakeet", which its failure messages then carry.
 */
#pragma once

#include "transcription/local_vosk.hpp"

namespace parlox::transcription {

class LocalParakeetBackend final : public PlaceholderBackend {
public:
    LocalParakeetBackend() : PlaceholderBackend("Parakeet") {}
};

}  // namespace parlox::transcription
