/*
 * Keeps the transcription of each chunk on disk, so that it can be reused while audio pieces and
 * settings stay the same. `chunk_context` gathers the options and hashes the settings into a
 * fingerprint. The file name comes from the track and the pieces, while the fingerprint is stored
 * inside the file, so changed settings lead to the same file but make it a miss. Loading and
 * saving share `chunk_cache_path` and must get equal pieces to meet. `clear_chunk_cache` removes
 * the chunk files but spares the turns caches in the same folder.
 */
#include "recording/chunk_cache.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/backend_names.hpp"
#include "config/defaults.hpp"
#include "log/log.hpp"
#include "promptecho/prompt_echo.hpp"
#include "recording/cache_records.hpp"
#include "recording/store.hpp"
#include "transcription/factory.hpp"
#include "util/hash.hpp"
#include "util/owned_dir.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChunkCacheLog = "parlox::recording::process";
// Chunk files begin with `mic-` or `system-`, so this prefix never matches one of them.
constexpr std::string_view kTurnsCachePrefix = "diarization-";

std::string_view track_name(bool mic) { return mic ? "mic" : "system"; }

}  // namespace

// Padded with zeros to 16 digits, so that names and fingerprints have one length: 255 gives
// `00000000000000ff`.
std::string hex16(std::uint64_t value) { return fmt::format("{:016x}", value); }

// A setting that changes the transcription must also enter `settings`; otherwise a chunk made
// under the old value would still match and be reused.
ChunkContext chunk_context(const fs::path& folder, std::string_view backend_name, const config::Config& config,
                           std::string_view language, bool diarize, TrackChannel kind, const EnvLookup& env) {
    ChunkContext c;
    c.options = transcription::recording_transcribe_options(backend_name, config, language);
    c.options.diarize = diarize;
    c.mic_track = kind == TrackChannel::Mic;
    // The system audio is never taken as soft voices: it is loud and clean.
    c.options.soft_voices = c.mic_track;
    c.diarize = diarize;
    c.rms_vad = c.options.vad == config::VadKind::Rms;
    c.cache_dir = folder / kCacheFolder;

    const std::string backend = config::canonical_backend_name(backend_name);
    nlohmann::json settings = nlohmann::json::object();  // members kept sorted by name
    // Part of the hashed text, so another number here makes existing chunk files stop matching.
    settings["chunking"] = 2;
    settings["backend"] = backend;
    settings["identity"] = transcription::backend_identity(backend_name, config, env);
    settings["language"] = c.options.language;
    settings["model"] = c.options.model;
    // No prompt is hashed as null and an empty one as `""`, so the two get different fingerprints.
    settings["prompt"] = c.options.prompt ? nlohmann::json(*c.options.prompt) : nlohmann::json(nullptr);
    settings["keyterms"] = c.options.vocabulary;
    if (diarize) settings["diarize_model"] = "latest";
    // Added only when the format differs from smart format on and numerals off; with exactly those
    // values the hash is the same as without a deepgram section.
    if (backend == "deepgram" && config.deepgram &&
        (!config.deepgram->smart_format || config.deepgram->numerals)) {
        settings["deepgram_format"] = {{"smart_format", config.deepgram->smart_format},
                                       {"numerals", config.deepgram->numerals}};
    }
    // With the Rms kind both tracks can share a fingerprint; the track name in the file name still
    // keeps their chunks apart.
    if (!c.rms_vad) {
        settings["vad"] = config::default_vad();
        if (!c.mic_track) settings["soft_voices"] = false;
    }
    if (backend == "asr-sidecar") settings["sidecar_timings"] = 1;
    // The sorted members make the text independent of the order of the assignments above. The
    // `replace` handler turns invalid UTF-8, say in a prompt, into a replacement character where
    // `dump` would otherwise throw.
    c.fingerprint = hex16(fnv1a64(settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return c;
}

// Hashing again keeps the 16-digit form. The path does not depend on the fingerprint, so a chunk
// saved under the plain one is found here but does not match.
std::string echo_cancelled_fingerprint(std::string_view fingerprint) {
    return hex16(fnv1a64(std::string(fingerprint) + "/echo-cancelled"));
}

// Each piece gives 24 bytes, three numbers of 8 bytes each. The fixed width keeps neighbouring
// numbers from running together, as 1, 23 and 12, 3 would when written as digits.
fs::path chunk_cache_path(const ChunkContext& context, std::span<const ChunkPiece> pieces) {
    std::string bytes;
    bytes.reserve(pieces.size() * 24);
    // Lowest byte first, whatever the machine's own order, so the name is the same everywhere:
    // 0x0102 gives 02, 01 and six zeros.
    const auto put = [&bytes](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (const ChunkPiece& p : pieces) {
        put(p.offset);
        put(p.start);
        put(p.len);
    }
    return context.cache_dir / fmt::format("{}-{}.json", track_name(context.mic_track), hex16(fnv1a64(bytes)));
}

// An unreadable file, broken JSON and a foreign fingerprint all count as a plain miss. An empty
// vector is a hit: the chunk was transcribed and gave no segments.
std::optional<std::vector<transcription::Segment>> load_cached_chunk(const ChunkContext& context,
                                                                     std::span<const ChunkPiece> pieces) {
    auto bytes = read_cache_file(chunk_cache_path(context, pieces));
    if (!bytes) return std::nullopt;
    auto cached = parse_cached_chunk(*bytes);
    if (!cached || cached->fingerprint != context.fingerprint) return std::nullopt;
    return std::move(cached->segments);
}

// Stores the fingerprint with the segments, since the path alone does not tell under which
// settings they were made.
Status save_cached_chunk(const ChunkContext& context, std::span<const ChunkPiece> pieces,
                         std::span<const transcription::Segment> segments) {
    const CachedChunk record{context.fingerprint, {segments.begin(), segments.end()}};
    return write_cache_file(chunk_cache_path(context, pieces), write_cached_chunk(record));
}

// `cache_dir` must be the `kCacheFolder` entry of its parent, as `chunk_context` builds it: the
// code opens the parent and looks that name up there.
void clear_chunk_cache(const fs::path& cache_dir) {
    auto folder = OwnedDir::open(cache_dir.parent_path());
    auto type = folder ? folder->type_of(kCacheFolder) : Result<EntryType>(std::unexpected(std::move(folder.error())));
    // A link is refused with a warning, so that nothing is deleted in the folder it points to.
    // Other types that are not a folder return silently.
    if (!type || *type != EntryType::Folder) {
        if (!type) {
            log::warn(kChunkCacheLog, "failed to read {}: {}", cache_dir.string(), type.error().full_text());
        } else if (*type == EntryType::Link) {
            log::warn(kChunkCacheLog, "not clearing {}: {}", cache_dir.string(), link_refusal(cache_dir).text());
        }
        return;
    }
    auto cache = folder->folder(kCacheFolder);
    // Passes a failed opening on as the error of the listing, so one warning covers both.
    auto names = cache ? cache->names() : Result<std::vector<std::string>>(std::unexpected(std::move(cache.error())));
    if (!names) {
        log::warn(kChunkCacheLog, "failed to read {}: {}", cache_dir.string(), names.error().full_text());
        return;
    }
    // True once something stays behind, whether a turns cache or an entry that could not be
    // removed. The folder itself must then stay too, since removing it would take the turns caches
    // along.
    bool kept = false;
    for (const std::string& name : *names) {
        if (name.starts_with(kTurnsCachePrefix)) {
            kept = true;
            continue;
        }
        if (Status removed = cache->remove_tree(name); !removed) {
            log::warn(kChunkCacheLog, "{}", removed.error().full_text());
            kept = true;
        }
    }
    if (kept) return;
    if (Status removed = folder->remove_tree(kCacheFolder); !removed) log::warn(kChunkCacheLog, "{}", removed.error().full_text());
}

// Counts chunks from 1 and keeps equal labels of different chunks apart: label `A` at index 0
// becomes `c1:A`, at index 1 `c2:A`.
std::string chunk_speaker_label(std::size_t index, std::string_view label) {
    return fmt::format("c{}:{}", index + 1, label);
}

// Only answers whether the segment is an echo; leaving it out is up to the caller. Blank text or a
// missing prompt gives false.
bool drop_prompt_echo(const transcription::Segment& segment, const std::optional<std::string>& prompt) {
    const std::string_view text = utf8::trim(segment.text);
    if (text.empty() || !prompt) return false;
    if (!promptecho::is_prompt_echo(text, *prompt)) return false;
    log::debug(kChunkCacheLog, "dropping recording segment as a prompt echo: {}", text);
    return true;
}

}  // namespace parlox::recording
