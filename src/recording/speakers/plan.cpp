/*
 * Decides from the settings and the back end how voices will be separated, and answers questions
 * about that decision. chosen_plan picks the method and assign_speakers adds the `shared_mic` flag
 * to it. The query functions then read the finished plan and look at no settings. A mode named
 * outright does not fall back to another method; "auto" tries the sidecar first, then Deepgram's
 * labels.
 */
#include "recording/speakers/plan.hpp"

#include "config/validate_recording.hpp"
#include "log/log.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

constexpr const char* kSpeakersPlanLog = "parlox::recording::speakers";

SpeakerPlan backend_plan(const config::SpeakerSource& source) {
    SpeakerPlan plan;
    plan.kind = SpeakerPlan::Kind::BackendLabels;
    plan.label = source.name;
    // Labels are asked for in the requests when the source is Deepgram; any other source is used
    // without asking.
    plan.request_labels = source.deepgram;
    return plan;
}

SpeakerPlan chosen_plan(const config::Config& config, std::string_view backend) {
    const config::RecordingConfig recording = config::recording_config(config);
    std::string url;
    // Trimming first makes a blank setting count as no URL, and meets what sidecar_plan expects of
    // its argument.
    if (recording.diarization_url) url = std::string(utf8::trim(*recording.diarization_url));
    switch (recording.diarization) {
        case config::DiarizationMode::Off:
            return {};
        case config::DiarizationMode::Sidecar:
            if (!url.empty()) return sidecar_plan(url);
            log::warn(kSpeakersPlanLog,
                      "[recording] diarization = \"sidecar\" without a diarization_url; each track stays one speaker");
            return {};
        case config::DiarizationMode::Backend:
            if (auto source = config::backend_separates_speakers(backend, config)) return backend_plan(*source);
            log::warn(kSpeakersPlanLog,
                      "[recording] diarization = \"backend\", but the {} backend does not label speakers; each track "
                      "stays one speaker",
                      backend);
            return {};
        case config::DiarizationMode::Auto:
            break;
    }
    // In "auto" a configured URL wins over back-end labels, and finding neither is no cause for a
    // warning.
    if (!url.empty()) return sidecar_plan(url);
    // The ASR sidecar labels its segments too, but only when asked for by
    // mode "backend": in "auto" only Deepgram's labels are taken.
    if (backend == "deepgram" || backend == "deepgram-streaming") {
        if (auto source = config::backend_separates_speakers(backend, config)) return backend_plan(*source);
    }
    return {};
}

}  // namespace

SpeakerPlan assign_speakers(const config::Config& config, std::string_view backend, bool shared_mic) {
    SpeakerPlan plan = chosen_plan(config, backend);
    // Set on an empty plan too, where it has no effect because plan_covers_track looks at the kind
    // first.
    plan.shared_mic = shared_mic;
    return plan;
}

SpeakerPlan sidecar_plan(std::string_view url) {
    SpeakerPlan plan;
    plan.kind = SpeakerPlan::Kind::Sidecar;
    plan.url = std::string(url);
    plan.label = "sidecar";
    // A host "box" with port 9000 gives "sidecar:box:9000". The full URL stays in `plan.url` for
    // the request.
    if (auto parsed = parse_url(url); parsed && parsed->host && !parsed->host->empty()) {
        plan.label += ":" + *parsed->host;
        if (parsed->port) plan.label += ":" + std::to_string(*parsed->port);
    }
    return plan;
}

bool plan_covers_track(const SpeakerPlan& plan, bool system_track) {
    if (plan.kind == SpeakerPlan::Kind::None) return false;
    // The system track is covered by any plan that separates voices, the microphone only when it
    // is marked as shared.
    return system_track || plan.shared_mic;
}

bool plan_requests_labels(const SpeakerPlan& plan, bool system_track) {
    return plan.kind == SpeakerPlan::Kind::BackendLabels && plan.request_labels && plan_covers_track(plan, system_track);
}

std::string plan_description(const SpeakerPlan& plan) {
    return plan.kind == SpeakerPlan::Kind::None ? std::string("off") : plan.label;
}

}  // namespace parlox::recording
