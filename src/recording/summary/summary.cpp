#include "recording/summary/summary.hpp"

#include <algorithm>
#include <system_error>

#include "llm/chat_client.hpp"
#include "llm/reply_text.hpp"
#include "log/log.hpp"
#include "recording/naming/speaker_changes.hpp"
#include "recording/store.hpp"
#include "recording/summary/summary_prompt.hpp"
#include "recording/summary/summary_reply.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSummaryLog = "parlox::recording::summary";

Error in_part(std::size_t i, std::size_t n, Error cause) {
    Error e("part " + std::to_string(i) + " of " + std::to_string(n));
    e.with_cause(std::move(cause));
    return e;
}

runtime::Task<Result<std::string>> ask(const config::LlmConfig& llm, std::vector<llm::ChatMessage> messages,
                                       std::chrono::nanoseconds limit, const EnvLookup& env) {
    auto asking = llm::chat_with_timeout(llm, std::move(messages), limit, env);
    auto reply = co_await std::move(asking);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return check_reply_cut_off(*reply);
}

runtime::Task<Result<SummaryResult>> make_summary(const config::Config& config, const RecordingMeta& meta,
                                                  std::chrono::nanoseconds limit, const EnvLookup& env) {
    if (!config.llm) co_return fail("config.toml has no [llm] section");
    if (transcript_word_count(meta) <= kSummaryMinWords) {
        co_return SummaryResult{std::string(kTooShortToSummarize), std::nullopt, std::nullopt};
    }
    const config::LlmConfig& llm = *config.llm;
    const std::string instruction = config::default_summary_instruction(config::recording_config(config));
    const bool want_title = wants_llm_title(meta);
    const std::string header = summary_context_header(meta);
    const std::vector<std::string> lines = summary_lines(meta);
    // At most 20 parts, the size growing until they fit; a single long line
    // is sent whole.
    const std::vector<std::string> parts = split_transcript_parts(lines);
    Result<std::string> reply;
    if (parts.size() <= 1) {
        log::info(kSummaryLog, "recording {}: asking the LLM for a summary", meta.id);
        auto asking = ask(llm, summary_prompt(instruction, want_title, header, parts.empty() ? "" : parts[0]), limit,
                          env);
        reply = co_await std::move(asking);
    } else {
        const std::size_t n = parts.size();
        std::vector<std::string> notes;
        for (std::size_t i = 1; i <= n; ++i) {
            log::info(kSummaryLog, "recording {}: asking the LLM for notes on part {} of {}", meta.id, i, n);
            auto asking = ask(llm, summary_part_prompt(instruction, i, n, parts[i - 1]), limit, env);
            auto note = co_await std::move(asking);
            if (!note) co_return std::unexpected(in_part(i, n, std::move(note.error())));
            std::string cleaned =
                normalize_summary_markdown(utf8::trim(llm::strip_reply_fences(utf8::trim(*note))));
            if (utf8::trim(cleaned).empty()) {
                co_return fail("the LLM's notes on part " + std::to_string(i) + " of " + std::to_string(n) +
                               " are empty");
            }
            notes.push_back(std::move(cleaned));
        }
        log::info(kSummaryLog, "recording {}: asking the LLM for a summary of {} parts", meta.id, n);
        auto asking = ask(llm, summary_notes_prompt(instruction, want_title, header, notes), limit, env);
        reply = co_await std::move(asking);
    }
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto parsed = parse_summary_reply(*reply, want_title);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    SummaryResult result{std::move(parsed->summary), std::nullopt, llm.model};
    if (want_title) result.title = std::move(parsed->title);
    co_return result;
}

}  // namespace

Status check_summary_ready(const RecordingMeta& meta) {
    if (meta.status == RecordingPhase::Done) return {};
    return fail("recording " + meta.id + " has no transcript yet (status " + std::string(wire_name(meta.status)) +
                "): summarize it once it is transcribed");
}

Status require_summary_llm(const config::Config& config, const RecordingMeta& meta) {
    if (Status ready = check_summary_ready(meta); !ready) return ready;
    if (!config.llm) {
        return fail("a summary needs the [llm] section in config.toml (api_key, model and api_url, as for command "
                    "mode)");
    }
    return {};
}

Result<std::optional<RecordingMeta>> load_meta_for_summary(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / kRecordFile, ec))) return std::optional<RecordingMeta>();
    auto meta = load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (Status ready = check_summary_ready(*meta); !ready) return std::unexpected(std::move(ready.error()));
    return std::optional<RecordingMeta>(std::move(*meta));
}

runtime::Task<SummaryOutcome> summarize_recording(const config::Config& config, const RecordingMeta& meta,
                                                  std::chrono::nanoseconds call_limit, EnvLookup env) {
    auto making = make_summary(config, meta, call_limit, env);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::string(kSummaryFailurePrefix) + made.error().full_text());
    co_return std::move(*made);
}

void apply_summary(RecordingMeta& meta, const SummaryOutcome& outcome, bool stale, const Time& now) {
    std::erase_if(meta.errors, [](const std::string& e) { return e.starts_with(kSummaryFailurePrefix); });
    meta.summary_pending.reset();
    if (!outcome) {
        log::warn(kSummaryLog, "recording {}: {}", meta.id, outcome.error());
        meta.errors.push_back(outcome.error());
        return;
    }
    meta.summary = outcome->summary;
    meta.summary_model = outcome->model;
    meta.summarized_at = now;
    meta.summary_stale = stale;
    if (outcome->title && wants_llm_title(meta)) {
        meta.title = outcome->title;
        meta.title_source = TitleSource::Llm;
    }
    log::info(kSummaryLog, "recording {}: summary ready", meta.id);
}

Result<std::optional<RecordingMeta>> store_summary(const fs::path& folder, const RecordingMeta& snapshot,
                                                   const SummaryOutcome& outcome, const Time& now) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / kRecordFile, ec))) return std::optional<RecordingMeta>();
    auto current = load_meta(folder);
    if (!current) return std::unexpected(std::move(current.error()));
    // Deleted or transcribed again meanwhile: the summary is of another transcript.
    if (current->status != RecordingPhase::Done || current->segments != snapshot.segments) {
        return std::optional<RecordingMeta>();
    }
    apply_summary(*current, outcome, speaker_names_changed(snapshot, *current), now);
    if (Status saved = save_and_render(folder, *current); !saved) return std::unexpected(std::move(saved.error()));
    return std::optional<RecordingMeta>(std::move(*current));
}

}  // namespace parlox::recording
