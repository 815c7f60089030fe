/*
 * Names one speaker of a stored recording. The record is loaded on the blocking pool and must be
 * `Done`; then a rewrite claim is taken from the registry and the naming step runs on the pool
 * with that claim held. The name that gets logged is read back from the metadata the naming step
 * returns, not from the request.
 */
#include "daemon/recording/name_action.hpp"

#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/recording_command.hpp"
#include "log/log.hpp"
#include "recording/naming/name_speaker.hpp"
#include "recording/pipeline.hpp"
#include "util/quoted.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kRecordingNameActionLog = "parloxd::recording";

using runtime::flatten;

}  // namespace

runtime::Task<Status> name_stored_speaker(SharedContext ctx, std::string query, ipc::RecordingOptions options) {
    // Only a missing option is refused here: an empty name is still a present value and goes on to
    // the naming step.
    if (!options.speaker || !options.name) {
        co_return fail("naming a speaker needs the speaker and its name (an empty name clears it)");
    }
    // The lambda captures by reference, which holds because `query` and `options` live in this
    // coroutine's frame while it waits for the pool.
    auto loaded = flatten(co_await blocking_step(ctx->blocking, "recording bookkeeping panicked", [&] {
        return load_recording(ctx->config, ctx->env, query, options.exact);
    }));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const std::string id = loaded->record.id;
    if (loaded->record.status != recording::RecordingPhase::Done) {
        co_return fail("recording " + id + " has no transcript yet (status " +
                       std::string(recording::wire_name(loaded->record.status)) +
                       "): name its speakers once it is transcribed");
    }
    // Held for the whole write, so no transcription rewrites the record meanwhile.
    auto claim = ctx->recorder->book().claim_for_rewrite(id);
    if (!claim) co_return fail("recording " + id + " is queued or being transcribed: name its speakers once its transcript is ready");
    const std::string user_name = recording::user_display_name(config::recording_config(ctx->config), ctx->env,
                                                               recording::passwd_comment);
    auto named = flatten(co_await blocking_step(ctx->blocking, "speaker naming panicked", [&] {
        return recording::name_speaker(loaded->folder, *options.speaker, *options.name, user_name);
    }));
    // Released before the result is looked at, so a failed naming frees the recording too.
    claim->release();
    if (!named) co_return std::unexpected(std::move(named.error()));
    std::string now;
    // `now` stays empty when no entry carries the id.
    for (const recording::Speaker& s : named->meta.speakers) {
        if (s.id == named->id) now = s.name;
    }
    log::info(kRecordingNameActionLog, "recording {}: speaker {} is now {}", id, named->id, quoted_form(now));
    co_return Status{};
}

}  // namespace parlox::daemon
