#pragma once

// How one recording's voices are told apart: not at all, by the labels the
// transcription back end returns, or by the diarization sidecar. Decided once
// per processing run from the settings, the back end and `shared_mic`.

#include <string>
#include <string_view>

#include "config/types.hpp"

namespace parlox::recording {

struct SpeakerPlan {
    enum class Kind { None, BackendLabels, Sidecar };
    Kind kind = Kind::None;
    // "asr-sidecar", "deepgram:latest", "sidecar:<host>[:<port>]"; empty for none.
    std::string label;
    bool request_labels = false;  // back-end labels only: ask for them in each request
    std::string url;              // sidecar only, trimmed
    bool shared_mic = false;      // the microphone track is separated too
};

// Never fails; a mode that cannot be used is a warning and the plan none.
SpeakerPlan assign_speakers(const config::Config& config, std::string_view backend, bool shared_mic);

// `url` trimmed and not empty. The label shows the URL's host and its port
// (when it names one other than the scheme's default), never credentials or
// a query; "sidecar" alone when the URL has no host or does not parse.
SpeakerPlan sidecar_plan(std::string_view url);

bool plan_covers_track(const SpeakerPlan& plan, bool system_track);
bool plan_requests_labels(const SpeakerPlan& plan, bool system_track);

// The plan's label, "off" for none.
std::string plan_description(const SpeakerPlan& plan);

}  // namespace parlox::recording
