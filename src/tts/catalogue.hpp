#pragma once

#include <span>
#include <string_view>

namespace parlox::tts {

struct CatalogueVoice {
    std::string_view id;
    std::string_view description;
};

// The voices known for a model served through OpenRouter, in the order the
// settings list them (the first is the model's default voice); empty for any
// other id. The id is compared exactly.
std::span<const CatalogueVoice> tts_model_catalogue(std::string_view model);

}  // namespace parlox::tts
