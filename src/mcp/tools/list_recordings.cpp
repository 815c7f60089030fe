/*
 * Lists the recordings under the root that fall in a time window and match an optional text, up to
 * a limit. The request's bounds and text are prepared once, then the listing is walked in the
 * order it gives, with the tests on the key ahead of the header. A bad bound or a failed listing
 * ends the call with an error, while a recording without a header is passed over.
 */
#include <algorithm>
#include <chrono>

#include "mcp/rules.hpp"
#include "mcp/tools/tools.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {

ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       recording::HeaderCache* headers) {
    return list_recordings(root, params, recording::Time::local(std::chrono::system_clock::now()), headers);
}

ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       const recording::Time& now, recording::HeaderCache* headers) {
    // Both bounds are read against the same `now`. The window includes `since` itself and excludes
    // `until`.
    std::optional<Instant> since, until;
    if (params.since) {
        auto bound = parse_time_bound(*params.since, false, now);
        if (!bound) return std::unexpected(std::move(bound.error()));
        since = *bound;
    }
    if (params.until) {
        auto bound = parse_time_bound(*params.until, true, now);
        if (!bound) return std::unexpected(std::move(bound.error()));
        until = *bound;
    }
    std::optional<std::string> filter;
    if (params.query) {
        const std::string_view query = utf8::trim(*params.query);
        if (!query.empty()) filter = fold_case(query);
    }
    const std::size_t limit = result_limit(params.limit);

    // Whether a recording is taken is a matter of its key; only those taken
    // and the one that says there are more have their header read.
    recording::HeaderCache once;
    auto listed = (headers ? headers : &once)->list(root);
    if (!listed) return std::unexpected(store_failure(listed.error()));
    ListOutput out;
    while (const recording::ListedRecording* listed_one = listed->next()) {
        const recording::RecordingKey& key = listed_one->key();
        if (since && key.started_at.time < *since) continue;
        if (until && key.started_at.time >= *until) continue;
        // The text is sought in the title as the client sees it, or in the id; either match is
        // enough.
        std::string title = recording::display_title(key.title, key.started_at);
        if (filter && fold_case(title).find(*filter) == std::string::npos &&
            fold_case(key.id).find(*filter) == std::string::npos) {
            continue;
        }
        const recording::RecordingHeader* h = listed_one->header();
        if (!h) continue;
        // Tested only once a further match has its header, so `more` promises a recording that can
        // be listed. With a limit of 2, two matches leave it unset and a third sets it without
        // being added.
        if (out.recordings.size() == limit) {
            out.more = true;
            break;
        }
        out.recordings.push_back({h->id, std::move(title), rfc3339_seconds(h->started_at), duration_seconds(*h),
                                  std::string(status_word(h->status)), recording::spoken_speaker_names(*h),
                                  has_summary(h->summary)});
    }
    return out;
}

}  // namespace parlox::mcp
