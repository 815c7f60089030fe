/*
 * Carries a stopped recording from its loaded record to a saved transcript with named speakers.
 * process_recording drives the run: it fills in the record, measures the tracks, picks the back
 * end and the way voices are told apart, removes the speaker echo, transcribes the tracks one
 * after the other, then merges, names and saves. The helpers work on the same RecordingMeta
 * through the references in Run, so notes and speakers set by one step are seen by the next. Echo
 * removal has to come before transcription, which takes over its cleaned audio and mask, and
 * separation by the sidecar comes after it, since it needs the speech regions found there. The
 * cache is cleared last, once the result is saved.
 */
#include "recording/pipeline.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/backend_names.hpp"
#include "config/choices.hpp"
#include "config/validate_recording.hpp"
#include "fillerremove/filler_remove.hpp"
#include "log/log.hpp"
#include "recording/chunk_cache.hpp"
#include "recording/naming/llm_naming.hpp"
#include "recording/naming/reanchor.hpp"
#include "recording/naming/rules.hpp"
#include "recording/speakers/merge.hpp"
#include "recording/speakers/plan.hpp"
#include "recording/speakers/sidecar.hpp"
#include "recording/speech_plan.hpp"
#include "recording/store.hpp"
#include "recording/track_quality.hpp"
#include "recording/track_read.hpp"
#include "replacements/replacement_rules.hpp"
#include "runtime/blocking_step.hpp"
#include "transcription/factory.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;
using transcription::Segment;

namespace {

constexpr const char* kPipelineLog = "parlox::recording::process";
// This text and the next are also the keys by which remove_notes finds the notes of an earlier run
// in a stored record, so a note must begin with the exact prefix to be removable later.
constexpr std::string_view kSpeakersNotSeparated = "speakers were not separated: ";
constexpr std::string_view kCachesRefused = "nothing was cached and the speaker echo was not removed: ";

using runtime::flatten;

Error over(std::string message, Error cause) {
    Error e(std::move(message));
    e.with_cause(std::move(cause));
    return e;
}

// Matches by prefix because the rest of a note, such as the cause of a failure, differs from run
// to run.
void remove_notes(std::vector<std::string>& errors, std::string_view prefix) {
    std::erase_if(errors, [prefix](const std::string& e) { return e.starts_with(prefix); });
}

// Compares the whole note, so a track that is still missing on a second run is not listed twice.
void add_note_once(std::vector<std::string>& errors, std::string note) {
    if (std::find(errors.begin(), errors.end(), note) == errors.end()) errors.push_back(std::move(note));
}

// Uses the overloads that report through an error code instead of throwing. Any error while
// asking, such as a folder that may not be searched, counts as absent.
bool file_present(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec && fs::exists(path, ec);
}

// A cleaned microphone track to transcribe instead of the recorded one.
struct EchoAudio {
    fs::path audio;
    std::vector<std::uint8_t> near_end_mask;  // one flag per block
};

// Turns the packed bits into one byte per block, which is what TrackRequest takes: {true, false,
// true} becomes {1, 0, 1}.
std::vector<std::uint8_t> mask_flags(const std::vector<bool>& mask) {
    return {mask.begin(), mask.end()};
}

// A back end that refused to tell speakers apart (Deepgram's 400 naming
// diarization).
bool refused_separation(const Error& error) {
    // Looks at every level of the cause chain, so a wrapper put around the API error does not hide
    // it. A level counts only if its text begins with the 400 message and also holds "diariz" in
    // any letter case; a 400 about another option gives false and stays an ordinary failure.
    for (const Error* e = &error; e; e = e->cause()) {
        const std::string text = e->full_text();
        if (!text.starts_with("Deepgram API error (400")) continue;
        std::string lower = text;
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a plain char of a non-ASCII byte can have.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("diariz") != std::string::npos) return true;
    }
    return false;
}

// A chunk's final failure after the retries gave up (rate limit, server
// errors, no network, no answer) says that a retry resumes where it stopped;
// other failures pass as they are.
Error chunk_failure(Error error) {
    if (!error.detail<transcription::RateLimitExhausted>() && !error.find_detail<transcription::NetworkUnavailable>() &&
        !error.find_detail<transcription::ServiceNotAnswering>()) {
        return error;
    }
    return over("chunks finished before the failure are saved; retry resumes from the failed chunk", std::move(error));
}

// What step 7 keeps of a track for the speaker steps. The turns stay empty unless
// separate_with_sidecar fills them, and they are emptied again when it fails.
struct TrackResult {
    TrackTranscript transcript;
    TrackChannel kind = TrackChannel::Mic;
    fs::path audio;           // the file transcribed (the mic's perhaps echo-cancelled)
    std::vector<Turn> turns;  // the sidecar's, on the track's time line
};

// Holds references to the locals and parameters of process_recording, so it must not outlive that
// coroutine. The back end is null until step 3 sets it.
struct Run {
    const fs::path& folder;
    const config::Config& config;
    ProcessingDeps& deps;
    RecordingMeta& meta;
    std::shared_ptr<const transcription::TranscriptionBackend> backend;
    config::VadKind vad = config::VadKind::Earshot;
};

}  // namespace

// Marks the speech, plans chunks within the back end's request limit, then takes each chunk from
// the cache or sends it, strictly in order. The parameters are references used across suspensions,
// so the caller has to keep them alive until the task has finished.
runtime::Task<Result<TrackTranscript>> transcribe_track(const TrackRequest& job,
                                                        const transcription::TranscriptionBackend& backend,
                                                        const ProcessingDeps& deps) {
    const std::string_view name = wire_name(job.kind);
    runtime::BlockingPool& pool = *deps.pool;
    const silencegate::GateConfig settings = track_detector_settings(job.kind, job.vad);
    auto marked = co_await runtime::blocking_step(pool, "track read panicked", [&](std::stop_token stop) {
        return track_speech_marks(job.audio, settings, std::move(stop));
    });
    // The blocking step wraps the reader's own Result in another one for a failure of the step
    // itself; flatten joins the two, so one test covers both.
    auto marks = flatten(std::move(marked));
    if (!marks) co_return std::unexpected(std::move(marks.error()));
    // Only the speech flags are moved out of the marks here; the sample count and the block levels
    // are still read below.
    const std::vector<std::uint8_t> flags = combine_speech_masks(job.near_end_mask, std::move(marks->speech), name);
    TrackTranscript result{{}, detect_speech(flags, marks->samples), std::nullopt};
    // Silence is a success without segments: nothing is sent, and process_recording still counts
    // the track as found.
    if (result.speech.empty()) {
        log::debug(kPipelineLog, "{} track holds no speech; skipping", name);
        co_return result;
    }
    const std::vector<Chunk> chunks =
        plan_chunks(result.speech, marks->block_levels, flags, backend.max_request_secs());
    std::uint64_t speech_samples = 0;
    // A region whose end is not past its start adds zero, as a negative difference would wrap in
    // this unsigned sum. Regions 0 to 16000 and 32000 to 40000 give 16000 + 8000 = 24000 samples.
    for (const SpeechRegion& r : result.speech) speech_samples += r.end > r.start ? r.end - r.start : 0;
    log::info(kPipelineLog, "{} track: {:.1f} s of speech in {} region(s) of {:.1f} s, {} chunk(s)", name,
              static_cast<double>(speech_samples) / kTrackRate, result.speech.size(),
              static_cast<double>(marks->samples) / kTrackRate, chunks.size());
    *marks = TrackSpeechMarks{};  // only one chunk's audio is held from here on

    const ChunkContext& context = job.context;
    // Set by the first chunk whose speaker separation is refused and kept for the rest of the
    // track: later chunks go out without the request at once, instead of each being refused first.
    std::optional<Error> refusal;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        const Chunk& chunk = chunks[index];
        std::optional<std::vector<Segment>> segments;
        if (context.cached) {
            auto looked_up = co_await runtime::blocking_step(pool, "track read panicked",
                                                             [&] { return load_cached_chunk(context, chunk); });
            // A lookup that fails is treated like a miss and the chunk is transcribed again. A
            // cached answer with no segments is still a hit, because the optional is tested and
            // not the vector in it.
            if (looked_up) segments = std::move(*looked_up);
        }
        if (segments) {
            log::debug(kPipelineLog, "reusing a cached {} chunk from sample {}", name, chunk.front().start);
        } else {
            // The audio is cut only on a cache miss, so a resumed run does not read the samples of
            // finished chunks again.
            auto cut = co_await runtime::blocking_step(pool, "track read panicked", [&](std::stop_token stop) {
                return chunk_wav_bytes(job.audio, chunk, std::move(stop));
            });
            auto wav = flatten(std::move(cut));
            if (!wav) co_return std::unexpected(std::move(wav.error()));
            // A copy for each chunk, so that switching off separation leaves the track's context
            // as it was.
            transcription::TranscribeOptions options = context.options;
            if (refusal) options.diarize = false;
            // Captures by reference: the second call below sees the changed options and sends the
            // same audio again, with a full set of retries of its own.
            const auto send = [&] {
                return transcription::retry_transcription(
                    [&] { return backend.transcribe_timed(*wav, options); }, deps.sleep, deps.retry);
            };
            auto answer = co_await send();
            // Only a refusal of separation earns a second send, and at most once per track, since
            // the refusal is then set. Any other failure falls through to the return below.
            if (!answer && context.diarize && !refusal && refused_separation(answer.error())) {
                log::warn(kPipelineLog, "{} track: Deepgram refused speaker separation: {}", name,
                          answer.error().full_text());
                // Copied before the second answer overwrites the first, because its text is needed
                // for the note.
                refusal = answer.error();
                options.diarize = false;
                answer = co_await send();
                if (answer) result.refusal = refusal->full_text();
            }
            if (!answer) co_return std::unexpected(chunk_failure(std::move(answer.error())));
            // Once separation was refused, answers are not cached: the context still asks for
            // labels, so a later run would take the unlabelled segments for labelled ones.
            if (!refusal && context.cached) {
                auto saved = co_await runtime::blocking_step(pool, "track read panicked", [&] {
                    return save_cached_chunk(context, chunk, *answer);
                });
                // A failed save is only logged. The answer is in hand, and the cost is at most
                // that a later run transcribes this chunk again.
                if (Status s = flatten(std::move(saved)); !s) {
                    log::warn(kPipelineLog, "could not cache a transcribed chunk: {}", s.error().full_text());
                }
            }
            segments = std::move(*answer);
        }
        // The back end labels voices within one request, so label 0 in two chunks may mean two
        // people. With several chunks the chunk's index goes into the label to keep them apart;
        // with a single chunk the label stays as it came.
        const bool labelled = chunks.size() >= 2;
        for (const Segment& answer_segment : *segments) {
            // One answer segment can yield several here, as the pauses left out of the chunk are
            // put back on the track's time line.
            for (Segment& s : speech_windows(chunk, answer_segment)) {
                if (labelled) {
                    if (s.speaker) s.speaker = chunk_speaker_label(index, *s.speaker);
                    if (s.words) {
                        // Words carry labels of their own, which must change along with the
                        // segment's, or the two would no longer agree.
                        for (auto& w : *s.words) {
                            if (w.speaker) w.speaker = chunk_speaker_label(index, *w.speaker);
                        }
                    }
                }
                result.segments.push_back(std::move(s));
            }
        }
    }
    log::info(kPipelineLog, "recording {}: {} track ({}) gave {} segment(s)", job.id, name, context.options.language,
              result.segments.size());
    co_return result;
}

namespace {

// Replacements work on what the filler removal leaves, so text they insert is not searched for
// fillers. The trim comes last because either step may leave space at the ends. With neither rule
// set, only the trim remains.
std::string clean_text(const TextRules& rules, std::string text) {
    if (rules.fillers) text = fillerremove::clean_fillers(*rules.fillers, text);
    if (rules.replacements) text = replacements::apply_replacements(*rules.replacements, text);
    return std::string(utf8::trim(text));
}

// The voices of one track from the sidecar, carried to the track's time line:
// all its speech goes up as one chunk.
runtime::Task<Result<std::vector<Turn>>> sidecar_turns(Run& run, const TrackResult& track, const SpeakerPlan& plan,
                                                       net::HttpClient& client) {
    const std::vector<Chunk> chunks = plan_chunks(track.transcript.speech, {}, {}, std::nullopt);
    // A track without speech has no chunk to send, which counts as no turns rather than as a
    // failure.
    if (chunks.empty()) co_return std::vector<Turn>{};
    const Chunk& chunk = chunks.front();
    auto cut = flatten(co_await runtime::blocking_step(*run.deps.pool, "track read panicked", [&](std::stop_token stop) {
        return chunk_wav_bytes(track.audio, chunk, std::move(stop));
    }));
    if (!cut) co_return std::unexpected(std::move(cut.error()));
    const SidecarTrack request{run.meta.id, run.folder / kCacheFolder, plan.url,
                               num_speakers_for_track(run.meta, track.kind), track.kind};
    auto asking = diarize_track(request, *cut, client, run.deps.sleep, run.deps.retry);
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    // The sidecar's times refer to the cut audio, so they have to be carried back with the same
    // chunk the audio was cut from.
    co_return carry_turns(*asked, chunk);
}

// Sends each separated track that has segments to the sidecar, one after the
// other. The first failure ends the separation for the whole recording: the
// turns already found are dropped, the note says why, and the plan is none.
runtime::Task<void> separate_with_sidecar(Run& run, std::vector<TrackResult>& tracks, SpeakerPlan& plan) {
    // The shared pointer keeps a client made here alive across all the awaits of the loop.
    std::shared_ptr<net::HttpClient> client =
        run.deps.http ? run.deps.http : std::make_shared<net::HttpClient>(net::ClientOptions{run.deps.env});
    std::optional<std::string> failure;
    for (TrackResult& t : tracks) {
        // Tracks passed over here keep their empty turns.
        if (!plan_covers_track(plan, t.kind == TrackChannel::System) || t.transcript.segments.empty()) continue;
        auto asking = sidecar_turns(run, t, plan, *client);
        auto turns = co_await std::move(asking);
        if (!turns) {
            failure = fmt::format("the diarization sidecar failed on the {} track: {}", wire_name(t.kind),
                                  turns.error().full_text());
            break;
        }
        log::info(kPipelineLog, "recording {}: the diarization sidecar found {} turn(s) on the {} track", run.meta.id,
                  turns->size(), wire_name(t.kind));
        t.turns = std::move(*turns);
    }
    if (!failure) co_return;
    log::warn(kPipelineLog, "recording {}: {}; each track stays one speaker", run.meta.id, *failure);
    // Pushed after process_recording has removed the old notes with this prefix, so the record
    // tells of this run only.
    run.meta.errors.push_back(std::string(kSpeakersNotSeparated) + *failure);
    // The plan is the caller's own, so build_transcript then sees no separation, gives each track
    // the default source and reports "off".
    plan = SpeakerPlan{};
    for (TrackResult& t : tracks) t.turns.clear();
}

// Moves the turns out of the track, so it can be called only once for each. A default source means
// the track's voices are not told apart.
SpeakerSource source_for(const SpeakerPlan& plan, TrackResult& track) {
    if (!plan_covers_track(plan, track.kind == TrackChannel::System)) return {};
    if (plan.kind == SpeakerPlan::Kind::Sidecar) return {SpeakerSource::Kind::Turns, std::move(track.turns)};
    // A back end that refused to label went without on this track.
    if (track.transcript.refusal) return {};
    return {SpeakerSource::Kind::BackendLabels, {}};
}

// The speakers and the merged transcript; the `diarization` text.
std::string build_transcript(Run& run, std::vector<TrackResult>& tracks, const SpeakerPlan& plan,
                             const TextRules& rules, const std::optional<std::string>& prompt) {
    RecordingMeta& meta = run.meta;
    std::vector<TrackSegments> labelled;
    labelled.reserve(tracks.size());
    for (TrackResult& t : tracks) {
        SpeakerSource source = source_for(plan, t);
        labelled.push_back({t.kind, std::move(t.transcript.segments), std::move(source)});
    }
    // Asks the record and not the results, so a track whose audio is missing still counts as part
    // of the recording.
    const auto has_track = [&](TrackChannel kind) {
        return std::any_of(meta.tracks.begin(), meta.tracks.end(), [kind](const TrackMeta& t) { return t.kind == kind; });
    };
    SpeakerContext context;
    context.user_name = user_display_name(config::recording_config(run.config), run.deps.env, run.deps.account_comment);
    context.others_label = meta.others_label ? *meta.others_label : std::string("Others");
    context.has_mic = has_track(TrackChannel::Mic);
    context.has_system = has_track(TrackChannel::System);
    context.mic_covered = plan_covers_track(plan, false);
    context.system_covered = plan_covers_track(plan, true);
    MergeRules merge_rules;
    merge_rules.prompt = prompt;
    // Holds the rules by reference, which is sound because the merge below runs to its end while
    // they are alive.
    merge_rules.clean = [&rules](std::string text) { return clean_text(rules, std::move(text)); };
    MergedTranscript merged = merge_transcript(std::move(labelled), merge_rules, context);
    if (merged.echoes_dropped > 0) {
        log::info(kPipelineLog, "recording {}: dropped {} mic segment(s) echoing the system audio", meta.id,
                  merged.echoes_dropped);
    }
    meta.speakers = std::move(merged.speakers);
    meta.segments = std::move(merged.segments);
    // A plan alone is not enough: if the merge reports nothing labelled, for example after a
    // refusal on the only covered track, the record says "off".
    return merged.labelled && plan.kind != SpeakerPlan::Kind::None ? plan.label : std::string("off");
}

}  // namespace

// The strings of the entry point into the buffer, so the comment is copied before the buffer goes.
// The call can return 0 and still find no account, which is why the pointer is tested too; a
// buffer too small for the entry is an error and gives no comment.
std::optional<std::string> passwd_comment() {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos) {
        return std::nullopt;
    }
    return std::string(found->pw_gecos);
}

// A source that is absent or blank after trimming passes on to the next, so the result is never
// empty.
std::string user_display_name(const config::RecordingConfig& recording, const EnvLookup& env,
                              const AccountComment& account_comment) {
    if (recording.user_name) {
        const std::string_view name = utf8::trim(*recording.user_name);
        if (!name.empty()) return std::string(name);
    }
    if (account_comment) {
        if (auto comment = account_comment()) {
            // Without a comma, find gives npos and substr keeps the whole text. "Maren,Room 4"
            // gives "Maren", while ",Room 4" gives an empty name and falls through to USER.
            const std::string_view full = utf8::trim(std::string_view(*comment).substr(0, comment->find(',')));
            if (!full.empty()) return std::string(full);
        }
    }
    if (auto user = env("USER")) {
        const std::string_view name = utf8::trim(*user);
        if (!name.empty()) return std::string(name);
    }
    return "Me";
}

// process_recording saves the filled record before any long work, so a retry keeps the options of
// the first run even if the configuration has changed since.
void fill_recording_defaults(RecordingMeta& meta, const config::Config& config) {
    const config::RecordingConfig recording = config::recording_config(config);
    if (!meta.mic_language) {
        meta.mic_language =
            config::recording_track_language(recording, config::RecordingTrack::Mic, config.general.language);
    }
    if (!meta.system_language) {
        meta.system_language =
            config::recording_track_language(recording, config::RecordingTrack::System, config.general.language);
    }
    if (!meta.shared_mic) meta.shared_mic = recording.shared_mic;
    if (!meta.num_speakers) meta.num_speakers = recording.num_speakers;
}

// The folder and the dependencies are taken by value and live in the coroutine, but the
// configuration is a reference that the caller must keep alive until the task ends. deps.pool must
// not be null.
runtime::Task<Result<RecordingMeta>> process_recording(fs::path folder, const config::Config& config,
                                                       ProcessingDeps deps) {
    runtime::BlockingPool& pool = *deps.pool;
    // 1. The record, marked processing with its options filled.
    auto loaded = flatten(co_await runtime::blocking_step(pool, "recording bookkeeping panicked",
                                                          [&] { return load_meta(folder); }));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    RecordingMeta meta = std::move(*loaded);
    meta.status = RecordingPhase::Processing;
    meta.error.reset();
    fill_recording_defaults(meta, config);
    // A `.cache` that is a link is not written through: the run goes without
    // its caches and without the echo removal, which works in it.
    const std::optional<Error> cache_link = link_inside(folder, kCacheFolder);
    // Removed before the link is looked at, so the note disappears once the cache folder is an
    // ordinary one again.
    remove_notes(meta.errors, kCachesRefused);
    if (cache_link) {
        log::warn(kPipelineLog, "recording {}: {}{}", meta.id, kCachesRefused, cache_link->full_text());
        meta.errors.push_back(std::string(kCachesRefused) + cache_link->full_text());
    }
    // Saved before the long steps, so that the processing state, the filled options and the note
    // are on disk even if the process dies during the run.
    if (Status s = flatten(co_await runtime::blocking_step(pool, "recording bookkeeping panicked",
                                                           [&] { return save_meta(folder, meta); }));
        !s) {
        co_return std::unexpected(std::move(s.error()));
    }
    Run run{folder, config, deps, meta, nullptr, config::vad_kind(config.audio)};

    // 2. Measures of the tracks that have none.
    for (TrackMeta& track : meta.tracks) {
        // Measures that name their detector are complete and stay; those without one are taken
        // again.
        if (track.quality && !track.quality->vad.empty()) continue;
        auto path = track_path(folder, track);
        // Files that can't be used are passed over silently here, as step 7 writes the notes about
        // them.
        if (!path || track_link(folder, track.kind) || !file_present(*path)) continue;
        auto measured = flatten(co_await runtime::blocking_step(pool, "track read panicked", [&](std::stop_token stop) {
            return measure_track_file(*path, track.kind, run.vad, std::move(stop));
        }));
        // Measures are not needed to transcribe, so a failure leaves the track as it was and the
        // run goes on.
        if (!measured) {
            log::warn(kPipelineLog, "recording {}: could not measure the {} track: {}", meta.id, wire_name(track.kind),
                      measured.error().full_text());
            continue;
        }
        TrackQuality quality = build_track_quality(track.kind, *measured);
        // The warnings of the former measures are carried into the new ones before these replace
        // them on the next line.
        if (track.quality) merge_track_warnings(quality, track.quality->warnings);
        track.quality = std::move(quality);
    }

    // 3. The back end: the dictation's when the names agree.
    auto named = config::recording_backend_name(config);
    if (!named) co_return std::unexpected(std::move(named.error()));
    const std::string backend_name = *named;
    // Canonical names are compared, so two spellings of one back end share the instance already
    // built, and a local engine's model is not loaded twice.
    if (deps.dictation_backend &&
        config::canonical_backend_name(backend_name) == config::canonical_backend_name(config.general.backend)) {
        run.backend = deps.dictation_backend;
    } else {
        auto built = co_await runtime::blocking_step(pool, "backend construction panicked",
                                                     [&] { return deps.make_backend(backend_name, config); });
        if (!built) co_return std::unexpected(std::move(built.error()));
        run.backend = std::move(*built);
        // The factory may also return a null pointer without throwing. Step 6 onwards uses the
        // back end untested, so the run ends here.
        if (!run.backend) co_return fail("backend construction panicked");
    }

    // 4. How the voices are told apart; each track's context.
    SpeakerPlan plan = assign_speakers(config, backend_name, meta.shared_mic.value_or(false));
    const std::string mic_language = meta.mic_language.value_or(config.general.language);
    const std::string system_language = meta.system_language.value_or(config.general.language);
    ChunkContext mic_context = chunk_context(folder, backend_name, config, mic_language,
                                             plan_requests_labels(plan, false), TrackChannel::Mic, deps.env);
    ChunkContext system_context = chunk_context(folder, backend_name, config, system_language,
                                                plan_requests_labels(plan, true), TrackChannel::System, deps.env);
    // Switches off both the lookup and the saving of chunks in transcribe_track when the cache
    // folder is a link.
    mic_context.cached = system_context.cached = !cache_link;
    const std::string model_label =
        transcription::recording_model_label(backend_name, config, mic_context.options, deps.env);

    // 5. The start line and the clean-up rules.
    log::info(kPipelineLog,
              "processing recording {} with {} (model {}, mic in {}, system audio in {}, speakers {})", meta.id,
              backend_name, model_label, mic_language, system_language, plan_description(plan));
    TextRules rules;
    // Without a source the rules stay empty, and clean_text only trims.
    if (deps.text_rules) {
        auto compiled = deps.text_rules(config);
        if (!compiled) co_return std::unexpected(std::move(compiled.error()));
        rules = std::move(*compiled);
    }
    std::optional<std::string> prompt;
    if (run.backend->supports_prompt(mic_context.options)) prompt = mic_context.options.prompt;

    // 6. The speaker echo in the microphone track.
    const auto first_of = [&](TrackChannel kind) -> const TrackMeta* {
        // Returns a pointer into meta.tracks, valid only while no track is added or removed.
        for (const TrackMeta& t : meta.tracks) {
            if (t.kind == kind) return &t;
        }
        return nullptr;
    };
    std::optional<EchoAudio> echo;
    std::optional<float> echo_path_db;
    const TrackMeta* mic_track = first_of(TrackChannel::Mic);
    const TrackMeta* system_track = first_of(TrackChannel::System);
    if (mic_track && system_track && deps.echo && !cache_link) {
        auto mic_path = track_path(folder, *mic_track);
        auto system_path = track_path(folder, *system_track);
        // A linked track is left out here as in step 7, so the echo step never reads through a
        // link.
        const bool linked = track_link(folder, TrackChannel::Mic) || track_link(folder, TrackChannel::System);
        if (mic_path && system_path && !linked && file_present(*mic_path) && file_present(*system_path)) {
            const fs::path cache_path = folder / kCacheFolder / echo::kEchoCacheFile;
            // The difference of the start offsets in milliseconds becomes samples at 16000 per
            // second: a system track at 250 ms and a microphone at 100 ms give 150 * 16000 / 1000
            // = 2400.
            EchoRequest request{meta.id, *mic_path, *system_path,
                                (system_track->offset_ms - mic_track->offset_ms) * 16000 / 1000, cache_path};
            auto removed = flatten(co_await runtime::blocking_step(
                pool, "echo cancellation panicked", [&](std::stop_token stop) { return deps.echo(request, stop); }));
            // With echo left empty, step 7 falls back to the recorded microphone file.
            if (!removed) {
                log::warn(kPipelineLog, "recording {}: echo cancellation failed, transcribing the mic as recorded: {}",
                          meta.id, removed.error().full_text());
            } else if (auto* reused = std::get_if<echo::EchoReused>(&*removed)) {
                log::info(kPipelineLog, "recording {}: reusing the echo-cancelled mic track", meta.id);
                echo = EchoAudio{cache_path, mask_flags(reused->near_end_mask)};
                // The level the removal learned, so that a resumed or retried
                // run records the same quality and warnings as one that ran through.
                echo_path_db = reused->figures.echo_path_db;
            } else if (auto* removal = std::get_if<echo::EchoRemoval>(&*removed)) {
                log::info(kPipelineLog,
                          "recording {}: removed the speaker echo from the mic track (lag {} ms, drift {} ms over {} "
                          "block(s), echo path {} dB)",
                          meta.id, removal->lag_samples * 1000 / 16000, removal->drift_samples * 1000 / 16000,
                          removal->blocks, removal->echo_path_db);
                echo = EchoAudio{cache_path, mask_flags(removal->near_end_mask)};
                echo_path_db = removal->echo_path_db;
            } else {
                log::info(kPipelineLog, "recording {}: no speaker echo to remove: {}", meta.id,
                          echo::no_echo_text(std::get<echo::NoEchoReason>(*removed)));
            }
        }
    }
    if (echo_path_db) {
        // Only the first microphone track gets the level, the same one first_of picked for the
        // removal. If it could not be measured there is nothing to set it on.
        for (TrackMeta& t : meta.tracks) {
            if (t.kind != TrackChannel::Mic) continue;
            if (t.quality) set_echo_path_level(*t.quality, *echo_path_db);
            break;
        }
    }

    // 7. Each track, in the record's order.
    std::vector<TrackResult> results;
    std::size_t found = 0;
    const std::vector<TrackMeta> tracks = meta.tracks;
    for (const TrackMeta& track : tracks) {
        const std::string_view name = wire_name(track.kind);
        auto path = track_path(folder, track);
        std::optional<std::string> missing;
        // Only the folder's own track files are read.
        if (!path) {
            missing = fmt::format("{} audio missing: {} is not a track file of this recording", name, track.file);
        } else if (auto link = track_link(folder, track.kind)) {
            missing = fmt::format("{} audio missing: {}", name, link->full_text());
        } else if (!file_present(*path)) {
            missing = fmt::format("{} audio missing: {}", name, path->string());
        }
        if (missing) {
            log::warn(kPipelineLog, "recording {}: {}", meta.id, *missing);
            add_note_once(meta.errors, std::move(*missing));
            continue;
        }
        ++found;
        // The context is copied into the job, so the changed fingerprint below does not reach
        // mic_context.
        TrackRequest job{meta.id,      track.kind,  *path, track.kind == TrackChannel::Mic ? mic_context : system_context,
                         std::nullopt, run.vad};
        if (track.kind == TrackChannel::Mic && echo) {
            job.audio = echo->audio;
            // The cleaned audio needs a fingerprint of its own, or chunks cached from the recorded
            // microphone would be reused for it, and the other way round.
            job.context.fingerprint = echo_cancelled_fingerprint(job.context.fingerprint);
            job.near_end_mask = echo->near_end_mask;
        }
        auto transcribed = co_await transcribe_track(job, *run.backend, deps);
        if (!transcribed) {
            // One failed track ends the run. The chunks cached so far stay, since the cache is
            // cleared only after a complete run.
            co_return std::unexpected(
                over(fmt::format("failed to transcribe the {} track", name), std::move(transcribed.error())));
        }
        // The file actually transcribed is kept, so the sidecar later hears the same audio,
        // echo-cancelled or not.
        results.push_back({std::move(*transcribed), track.kind, job.audio, {}});
    }
    if (found == 0) {
        // The notes say which files are missing; the failure keeps them.
        (void)co_await runtime::blocking_step(pool, "recording bookkeeping panicked",
                                              [&] { return save_meta(folder, meta); });
        co_return fail("no recorded audio found for recording " + meta.id);
    }
    // Has to come before both the refusal notes below and the sidecar step, which add notes with
    // this same prefix.
    remove_notes(meta.errors, kSpeakersNotSeparated);
    for (const TrackResult& r : results) {
        if (!r.transcript.refusal) continue;
        meta.errors.push_back(fmt::format("{}Deepgram refused speaker separation on the {} track, so it went without: {}",
                                          kSpeakersNotSeparated, wire_name(r.kind), *r.transcript.refusal));
    }

    // 8. Speakers and the merged transcript.
    if (plan.kind == SpeakerPlan::Kind::Sidecar) {
        // Both the results and the plan are changed by this call, and the next step depends on it:
        // the turns are filled in, or the plan is reset after a failure.
        auto separating = separate_with_sidecar(run, results, plan);
        co_await std::move(separating);
    }
    // Moves the segments and turns out of the results, which are spent afterwards, and puts the
    // speakers into the record, where the naming step needs them.
    meta.diarization = build_transcript(run, results, plan, rules, prompt);

    // 9. The speakers' names: the model is asked about the voices the user's
    // names, as stored, and the participants leave open.
    remove_notes(meta.errors, kNameDroppedNote);
    remove_notes(meta.errors, kNotNamedByLlmNote);
    const std::string user_name =
        user_display_name(config::recording_config(config), deps.env, deps.account_comment);
    auto naming = name_speakers_with_llm(config, meta, user_name, decide_speaker_names(meta, user_name),
                                         deps.naming_limit, deps.env);
    const std::optional<NameAnswers> answers = co_await std::move(naming);
    // Called even without answers from the model, with a null pointer in their place.
    apply_speaker_names(meta, user_name, answers ? &*answers : nullptr);

    // 10. The result.
    meta.backend = backend_name;
    meta.model = model_label;
    meta.status = RecordingPhase::Done;
    meta.error.reset();
    meta.network_wait.reset();
    // An existing summary was written from the former transcript, so it is kept but marked stale.
    if (meta.summary) meta.summary_stale = true;
    meta.summary_pending.reset();
    if (Status s = flatten(co_await runtime::blocking_step(pool, "recording bookkeeping panicked",
                                                           [&] { return save_and_render(folder, meta); }));
        !s) {
        co_return std::unexpected(std::move(s.error()));
    }
    // Comes only after the save has succeeded: if that fails, the cached chunks and the cleaned
    // microphone track remain for the next run. A cache folder that is a link is left alone. The
    // outcome of the clearing is ignored, as the finished record is already on disk.
    if (!cache_link) {
        (void)co_await runtime::blocking_step(pool, "recording bookkeeping panicked", [&] {
            clear_chunk_cache(folder / kCacheFolder);
            return true;
        });
    }
    co_return meta;
}

Result<echo::MicEchoOutcome> cancel_mic_echo(const EchoRequest& request, std::stop_token stop) {
    return echo::echo_cancelled_mic(request.mic, request.system, request.lag_samples, request.cache_path,
                                    std::move(stop));
}

}  // namespace parlox::recording
