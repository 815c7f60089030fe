/*
 * Finds a text in the titles, summaries and transcripts of the recordings and gives hits with a
 * snippet, up to a limit. Title and summary are matched from the header alone. The transcript goes
 * through two stages: its folded words, cached if the caller has a cache, tell whether the query
 * can occur at all, and only then is the record loaded and its lines matched one by one. A record
 * that cannot be read is logged and costs only its transcript hits.
 */
#include <algorithm>
#include <chrono>

#include "log/log.hpp"
#include "mcp/rules.hpp"
#include "mcp/tools/caches.hpp"
#include "mcp/tools/tools.hpp"
#include "recording/record_json.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {

namespace {

constexpr const char* kToolsSearchTranscriptsLog = "parlox::mcp::search";

// The three empty fields are the time, speaker and offset, which only transcript hits fill in
// afterwards.
SearchHit make_search_hit(const recording::RecordingHeader& h, const std::string& title, std::string_view field,
                          std::string snippet) {
    return SearchHit{h.id, title, rfc3339_seconds(h.started_at), std::string(field), std::nullopt, std::nullopt,
                     std::nullopt, std::move(snippet)};
}

// Every word of every segment folded, each followed by one blank: where the
// query cannot be, no line needs building.
void add_words(std::string& words, std::string_view segment_text) {
    // "Hello  World" and then "again" give "hello world again ". A query may so match across two
    // segments; that costs a load of the record, not a false hit, since the lines are matched
    // again.
    words += fold_case(utf8::collapse_white_space(segment_text));
    // A segment without words adds no second blank, which would keep a query with single blanks
    // from matching across it.
    if (!words.empty() && words.back() != ' ') words += ' ';
}

// The words of the folder's transcript, from `cache` while its record is
// the file listed; read otherwise, its segments passed over, not kept.
Result<std::shared_ptr<const std::string>> transcript_words(const recording::ListedRecording& listed,
                                                            TranscriptWords* cache) {
    const std::string name = listed.folder().filename().string();
    if (cache) {
        if (auto kept = cache->find(name, listed.file())) return kept;
    }
    auto bytes = recording::read_record_bytes(listed.folder());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto words = std::make_shared<std::string>();
    // The callback takes each segment as it is parsed and fills `words` by reference, so the words
    // are complete only after a successful parse. A failed one returns before anything is cached.
    auto meta = recording::parse_recording_meta(
        *bytes, [&words](recording::TranscriptSegment&& segment) { add_words(*words, segment.text); });
    if (!meta) {
        return std::unexpected(Error("failed to parse " + (listed.folder() / recording::kRecordFile).string())
                                   .with_cause(meta.error().text()));
    }
    // Read after the listing took the file's identity: a change since makes
    // the next listing's identity another, which reads it again.
    if (cache) cache->keep(name, listed.file(), words);
    return words;
}

void add_transcript_hits(const recording::RecordingHeader& h, const std::string& title,
                         const recording::RecordingMeta& meta, std::string_view query, std::vector<SearchHit>& hits) {
    const auto lines = recording::transcript_lines(meta, kTranscriptLineChars);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // One hit per line, however often the query occurs in it. None at all is possible here
        // when the words matched only across two lines.
        const auto match = find_case_insensitive(lines[i].text, query);
        if (!match) continue;
        SearchHit hit = make_search_hit(h, title, "transcript", search_snippet(lines[i].text, *match));
        hit.time = recording::clock_text(lines[i].start_ms);
        hit.speaker = std::string(recording::speaker_display_name(meta, lines[i].speaker));
        // Lines are built with the same length limit as in get_transcript, so this index can be
        // given there as `offset` to read on from the hit.
        hit.offset = i;
        hits.push_back(std::move(hit));
    }
}

}  // namespace

ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            recording::HeaderCache* headers, TranscriptWords* cache) {
    return search_transcripts(root, params, recording::Time::local(std::chrono::system_clock::now()), headers, cache);
}

ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            const recording::Time& now, recording::HeaderCache* headers,
                                            TranscriptWords* cache) {
    // Folded and with its white space collapsed just as the transcript words are; the plain `find`
    // on those words relies on it.
    const std::string query = fold_case(utf8::collapse_white_space(params.query));
    if (query.empty()) return std::unexpected("the query is empty: give the words to find");
    std::optional<Instant> since;
    if (params.since) {
        auto bound = parse_time_bound(*params.since, false, now);
        if (!bound) return std::unexpected(std::move(bound.error()));
        since = *bound;
    }
    const std::size_t limit = result_limit(params.limit);

    recording::HeaderCache once;
    auto listed = (headers ? headers : &once)->list(root);
    if (!listed) return std::unexpected(store_failure(listed.error()));
    SearchOutput out;
    std::vector<SearchHit> hits;
    while (const recording::ListedRecording* listed_one = listed->next()) {
        if (since && listed_one->key().started_at.time < *since) continue;
        const recording::RecordingHeader* header = listed_one->header();
        if (!header) continue;
        const recording::RecordingHeader& h = *header;
        const std::filesystem::path& folder = listed_one->folder();
        // One vector serves all records. Clearing it also discards the hits moved out of it in the
        // round before.
        hits.clear();
        const std::string title = utf8::collapse_white_space(recording::display_title(h.title, h.started_at));
        if (find_case_insensitive(title, query)) hits.push_back(make_search_hit(h, title, "title", title));
        if (has_summary(h.summary)) {
            const std::string summary = utf8::collapse_white_space(*h.summary);
            if (auto match = find_case_insensitive(summary, query)) {
                hits.push_back(make_search_hit(h, title, "summary", search_snippet(summary, *match)));
            }
        }
        if (!h.segments.empty()) {
            auto words = transcript_words(*listed_one, cache);
            // A failure here leaves the title and summary hits already gathered for this record in
            // place.
            if (!words) {
                log::debug(kToolsSearchTranscriptsLog, "search skips {}: {}", folder.string(), words.error().full_text());
            } else if ((*words)->find(query) != std::string::npos) {
                // Only a transcript that may hold the query is read whole for its lines.
                auto meta = recording::load_meta(folder);
                if (meta) {
                    add_transcript_hits(h, title, *meta, query, hits);
                } else {
                    log::debug(kToolsSearchTranscriptsLog, "search skips {}: {}", folder.string(), meta.error().full_text());
                }
            }
        }
        for (SearchHit& hit : hits) {
            // Tested before each hit is added, so `truncated` means that at least one more exists:
            // with a limit of 10, ten hits leave it unset and the eleventh sets it.
            if (out.hits.size() == limit) {
                out.truncated = true;
                // Leaves without `drop_unseen`: the records not reached have not been named to the
                // cache in this pass, and their words would be dropped though they still exist.
                return out;
            }
            out.hits.push_back(std::move(hit));
        }
    }
    // Every record was seen: those no longer listed are let go. A search
    // since a time passed the older ones over, and keeps them.
    if (cache && !since) cache->drop_unseen();
    return out;
}

}  // namespace parlox::mcp
