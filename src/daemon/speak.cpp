/*
 * Reads a text aloud: claims the idle daemon, asks the speech back end for audio and feeds the
 * answer chunk by chunk into a playback job. handle_speak starts a pump and a playback task,
 * replies at the first audio and leaves the end to a finisher task. They share one
 * ReadAloudHandle, whose stop flag ends pending work and whose address tells whether this
 * read-aloud is still the current one. The state lock is released while waiting for the service or
 * the audio, so state and handle are checked again after each wait.
 */
#include "daemon/speak.hpp"

#include <boost/system/system_error.hpp>

#include <exception>
#include <stop_token>

#include "daemon/agent/context.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pair.hpp"
#include "runtime/timer.hpp"
#include "transcription/factory.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kSpeakLog = "parloxd::speak";

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A meeting recording holds agent speech back.
bool meeting_recording_runs(const DaemonContext& ctx) { return ctx.meeting_recording.load(); }

void notice(const DaemonContext& ctx, std::string body) {
    if (ctx.notify && ctx.notifier) ctx.notifier->notify(std::move(body));
}

void zero_level(const DaemonContext& ctx) {
    if (ctx.overlay_level) ctx.overlay_level->send_if_listened(0.0f);
}

// Compares addresses, as the activity alone cannot tell an older read-aloud from a newer one that
// is in the same state.
bool is_current(const DaemonState& state, const ReadAloudHandle* handle) {
    return state.read_aloud.get() == handle;
}

// The flag points into the handle and shares its ownership, so a task holding only the flag keeps
// the handle alive.
audio::StopFlag flag_of(const std::shared_ptr<ReadAloudHandle>& handle) {
    return audio::StopFlag(handle, &handle->stop);
}

audio::Bytes to_bytes(const std::string& s) { return audio::Bytes(s.begin(), s.end()); }

// Reads the answer into the playback's channel until its end, an error, the
// stop flag or the playback's leaving.
runtime::Task<void> read_aloud_pump(std::unique_ptr<tts::TtsAudioStream> stream,
                                    runtime::Sender<audio::TtsChunk> body, audio::StopFlag stop,
                                    std::chrono::milliseconds poll) {
    for (;;) {
        auto next = stream->next_chunk();
        auto raced = race_with_stop_flag(std::move(next), stop, poll);
        // The result has three layers: an empty got means the stop flag won, an error in *got is a
        // failed read, and an empty **got is the regular end of the answer. On a stop nothing is
        // sent; the sender just goes away with this task.
        auto got = co_await std::move(raced);
        if (!got) co_return;
        if (!*got) {
            body.try_send(audio::TtsChunk::failed(got->error().text()));
            co_return;
        }
        if (!**got) {
            body.try_send(audio::TtsChunk::end());
            co_return;
        }
        // The channel has no bound, so a service faster than the playback is buffered here rather
        // than slowed down. Closed means that the playback has dropped its receiver and nobody
        // needs the rest.
        if (body.try_send(audio::TtsChunk::audio(to_bytes(***got))) == runtime::TrySend::Closed) co_return;
    }
}

// The streamed playback on the blocking pool; its end goes to `done`. An
// abort (the subsystem stopping) reaches the playback as its stop flag.
runtime::Task<void> run_playback(runtime::BlockingPool& pool, audio::PlaybackEnv env,
                                 runtime::Receiver<audio::TtsChunk> body, audio::StopFlag stop,
                                 audio::LevelSender level, audio::FirstAudioSender first_audio,
                                 runtime::OneShotSender<PlaybackOutcome> done) {
    // The job uses this coroutine's parameters by reference, so the frame has to stay until the
    // job has ended. If a stop was already requested, the callback runs as soon as it is
    // constructed.
    auto job = [&](std::stop_token token) {
        std::stop_callback on_stop(token, [&stop] { stop->store(true); });
        return audio::play_tts_stream(std::move(body), stop, std::move(level), std::move(first_audio), env);
    };
    PlaybackOutcome outcome;
    try {
        auto playing = runtime::run_blocking(pool, std::move(job));
        outcome = co_await std::move(playing);
    } catch (const boost::system::system_error&) {
        throw;  // aborted: the waiters see the sender go
    } catch (const std::exception& e) {
        // Other exceptions become the outer error, so the waiter still gets an outcome and can
        // bring the activity back to idle.
        outcome = std::unexpected(std::string(e.what()));
    }
    done.send(std::move(outcome));
}

// Nothing is received when run_playback goes away without sending, as it does when aborted; that
// becomes an outer error too.
PlaybackOutcome joined_outcome(std::expected<PlaybackOutcome, runtime::RecvError> received) {
    if (received) return std::move(*received);
    return std::unexpected(std::string("the playback task ended without a result"));
}

runtime::Task<void> read_aloud_finisher(runtime::OneShotReceiver<PlaybackOutcome> playback,
                                        std::shared_ptr<ReadAloudHandle> handle, SharedState state, SharedContext ctx,
                                        Clock::time_point start) {
    auto ending = playback.recv();
    const PlaybackOutcome outcome = joined_outcome(co_await std::move(ending));
    // Ends a pump that is still waiting for the service although the playback is over.
    handle->stop.store(true);
    log::debug(kSpeakLog, "speak: playback ended after {} ms", ms_since(start));
    const auto text = playback_outcome_text(outcome);
    auto locked = co_await state->lock();
    // If a command interrupted this read-aloud, the state already belongs to that command. Neither
    // the activity nor the user is bothered then, even if the playback failed.
    const bool current = (locked->state == ActivityState::Synthesizing || locked->state == ActivityState::Speaking) &&
                         is_current(*locked, handle.get());
    if (!current) co_return;
    finish_read_aloud(*locked, *ctx);
    locked.unlock();
    if (text) {
        log::warn(kSpeakLog, "speak: playback failed: {}", *text);
        notice(*ctx, "Read-aloud failed: " + *text);
    }
}

}  // namespace

std::string_view source_name(ReadAloudSource source) {
    switch (source) {
        case ReadAloudSource::Selection: return "Selection";
        case ReadAloudSource::Text: return "Text";
        case ReadAloudSource::Agent: return "Agent";
    }
    return "Text";
}

ReadAloud::ReadAloud(runtime::Executor executor, ReadAloudEnv env)
    : env_(std::move(env)), tasks_(std::move(executor), "read-aloud") {}

ReadAloud::~ReadAloud() = default;

runtime::Task<void> ReadAloud::stop(runtime::Deadline deadline) {
    tasks_.close();
    tasks_.abort_all();
    co_await tasks_.join(deadline);
}

// Holds are counted so that they can overlap: with two alive the count is 2, and releasing one
// leaves 1, which still makes handle_speak refuse agent speech.
SpeechHold::SpeechHold(const runtime::Watch<std::uint32_t>& count) : count_(count) {
    count_.send_if_modified([](std::uint32_t& n) {
        ++n;
        return true;
    });
}

SpeechHold::~SpeechHold() {
    count_.send_if_modified([](std::uint32_t& n) {
        // Without the check, a count of 0 would wrap round to the largest value and hold agent
        // speech back.
        if (n > 0) --n;
        return true;
    });
}

Result<std::unique_ptr<tts::TtsBackend>> require_tts_backend(const config::Config& config,
                                                             const tts::TtsClientOptions& options) {
    if (!config.tts) return fail("TTS is not configured: add a [tts] section to config.toml");
    if (!config.tts->enabled) return fail("TTS is disabled: set [tts] enabled = true in config.toml");
    const config::TtsConfig section = *config.tts;
    return tts::create_tts_backend(section, transcription::tts_api_key(config, options.env), options);
}

ActivityState interrupt_read_aloud(DaemonState& state, const DaemonContext& ctx) {
    // Taking the handle out of the state makes every later is_current check of the old read-aloud
    // fail, while the flag tells its tasks to end. Without a current handle only the state is
    // updated.
    if (auto handle = std::exchange(state.read_aloud, nullptr)) handle->stop.store(true);
    state.speaking_agent.reset();
    (void)apply_activity_event(state.state, ActivityEvent::Cancel);
    set_state(ctx.publisher, state);
    zero_level(ctx);
    return state.state;
}

bool stop_read_aloud(DaemonState& state, const DaemonContext& ctx, std::string_view reason) {
    const bool reading = state.state == ActivityState::Synthesizing || state.state == ActivityState::Speaking;
    if (!reading || !state.read_aloud || state.read_aloud_kind != kReadAloudAgentReply) return false;
    interrupt_read_aloud(state, ctx);
    log::info(kSpeakLog, "{}: stopped an agent reply to go ahead", reason);
    return true;
}

// Does not touch the stop flag, unlike interrupt_read_aloud. handle_speak and the finisher call it
// either before a pump exists or after setting the flag themselves. The caller must hold the state
// lock.
void finish_read_aloud(DaemonState& state, const DaemonContext& ctx) {
    (void)apply_activity_event(state.state, ActivityEvent::SpeakDone);
    state.read_aloud = nullptr;
    state.speaking_agent.reset();
    set_state(ctx.publisher, state);
    zero_level(ctx);
}

// The outer error is a task that broke off, the inner one a playback that ran and reported a
// failure.
std::optional<std::string> playback_outcome_text(const PlaybackOutcome& outcome) {
    if (!outcome) return "playback task panicked: " + outcome.error();
    if (!*outcome) return outcome->error().full_text();
    return std::nullopt;
}

std::pair<std::string, std::string> synthesis_failure_texts(std::string_view text) {
    return {"Read-aloud failed: " + std::string(text), "TTS synthesis failed: " + std::string(text)};
}

runtime::Task<bool> finished_before_stop(runtime::Task<void> op, audio::StopFlag stop,
                                         std::chrono::milliseconds poll) {
    // The flag is read before the first sleep and then once per interval. With a poll of 50 ms, a
    // flag set 10 ms after a look is noticed about 40 ms later.
    auto watcher = [](audio::StopFlag flag, std::chrono::milliseconds every) -> runtime::Task<void> {
        while (!flag->load()) co_await runtime::sleep_for(every);
    };
    auto racing = runtime::race(std::move(op), watcher(std::move(stop), poll));
    auto outcome = co_await std::move(racing);
    co_return outcome.index() == 0;
}

runtime::Task<SpeakOutcome> handle_speak(SharedState state, SharedContext ctx, std::unique_ptr<tts::TtsBackend> backend,
                                         std::string text, ReadAloudSource source) {
    ReadAloud& subsystem = *ctx->read_aloud;
    const ReadAloudEnv& env = subsystem.env();
    auto handle = std::make_shared<ReadAloudHandle>();
    const audio::StopFlag stop = flag_of(handle);
    {
        auto locked = co_await state->lock();
        // The check and the claim below happen under one lock, so of two requests arriving
        // together only one finds the daemon idle.
        if (locked->state != ActivityState::Idle) co_return SpeakBusy{locked->state};
        if (source == ReadAloudSource::Agent &&
            (ctx->speech_hold.get() > 0 || meeting_recording_runs(*ctx) || ctx->profile.profile_switching.load())) {
            // Here the activity is still Idle, so a SpeakBusy with found == Idle means that agent
            // speech is being held back, not that another activity runs.
            co_return SpeakBusy{locked->state};
        }
        (void)apply_activity_event(locked->state, ActivityEvent::SpeakStart);
        locked->read_aloud = handle;
        locked->read_aloud_kind = static_cast<std::uint8_t>(source);
        // The agent whose notice the speech task is saying; the published
        // agent label reads it.
        locked->speaking_agent = source == ReadAloudSource::Agent && ctx->agents
                                     ? ctx->agents->notices().speaking_agent()
                                     : std::nullopt;
        set_state(ctx->publisher, *locked);
    }
    log::info(kSpeakLog, "speak ({}): synthesizing {} chars", source_name(source), utf8::char_count(text));
    if (source == ReadAloudSource::Selection && !ctx->overlay_enabled) notice(*ctx, "Reading selection aloud...");

    const auto start = Clock::now();
    // The lock is not held during the request, so another command can take it and stop this
    // read-aloud.
    auto synthesis = backend->synthesize(std::move(text));
    auto raced = race_with_stop_flag(std::move(synthesis), stop, env.stop_poll);
    auto synthesized = co_await std::move(raced);
    auto locked = co_await state->lock();
    // No value means that the stop flag was seen. The state is only reported here, since whoever
    // stopped the read-aloud has already changed it.
    if (!synthesized) {
        log::info(kSpeakLog, "speak: synthesis cancelled before the response arrived");
        co_return ipc::ok_reply(locked->state);
    }
    // A stop can also come between the end of the synthesis and the lock. If a second read-aloud
    // has started since, the activity is Synthesizing again, and only the handle shows that it is
    // not this one.
    if (locked->state != ActivityState::Synthesizing || !is_current(*locked, handle.get())) {
        log::info(kSpeakLog, "speak: synthesis superseded by a concurrent command");
        co_return ipc::ok_reply(locked->state);
    }
    if (!*synthesized) {
        const std::string why = synthesized->error().text();
        log::error(kSpeakLog, "speak: synthesis failed: {}", why);
        finish_read_aloud(*locked, *ctx);
        locked.unlock();
        auto [notice_text, reply_text] = synthesis_failure_texts(why);
        notice(*ctx, std::move(notice_text));
        co_return ipc::error_reply(std::move(reply_text));
    }
    locked.unlock();

    // Three channels join the tasks: chunks from the pump to the playback, a signal at the first
    // audio, and the final outcome.
    auto [body_tx, body_rx] = runtime::make_unbounded_channel<audio::TtsChunk>();
    auto [first_tx, first_rx] = runtime::make_oneshot<std::monostate>();
    auto [done_tx, done_rx] = runtime::make_oneshot<PlaybackOutcome>();
    subsystem.tasks().spawn("read-aloud pump",
                            read_aloud_pump(std::move(**synthesized), std::move(body_tx), stop, env.stop_poll));
    subsystem.tasks().spawn("read-aloud playback",
                            run_playback(ctx->blocking, env.playback, std::move(body_rx), stop, ctx->overlay_level,
                                         std::move(first_tx), std::move(done_tx)));

    auto first = first_rx.recv();
    // The wait also ends when the playback drops its sender without a signal, which means that it
    // ended before any audio.
    const bool heard = (co_await std::move(first)).has_value();
    if (heard) {
        log::debug(kSpeakLog, "speak: first audio after {} ms", ms_since(start));
        auto now = co_await state->lock();
        if (now->state == ActivityState::Synthesizing && is_current(*now, handle.get())) {
            (void)apply_activity_event(now->state, ActivityEvent::SpeakPlaying);
            set_state(ctx->publisher, *now);
        } else {
            log::info(kSpeakLog, "speak: read-aloud stopped as audio started");
        }
        const ActivityState reply_state = now->state;
        now.unlock();
        // Started even when the read-aloud was stopped just now: it still ends the pump, and its
        // own check keeps it from changing the state. It also takes over the only receiver of the
        // outcome.
        subsystem.tasks().spawn("read-aloud finisher",
                                read_aloud_finisher(std::move(done_rx), handle, state, ctx, start));
        co_return ipc::ok_reply(reply_state);
    }

    auto ending = done_rx.recv();
    const PlaybackOutcome outcome = joined_outcome(co_await std::move(ending));
    // The pump may still wait on a server that goes on sending.
    handle->stop.store(true);
    log::debug(kSpeakLog, "speak: playback ended before any audio after {} ms", ms_since(start));
    auto now = co_await state->lock();
    // A stop during the wait also ends the playback without audio; that is answered as a normal
    // reply, not as a failure.
    if (now->state != ActivityState::Synthesizing || !is_current(*now, handle.get())) {
        log::info(kSpeakLog, "speak: read-aloud stopped before audio started");
        co_return ipc::ok_reply(now->state);
    }
    finish_read_aloud(*now, *ctx);
    const auto failure = playback_outcome_text(outcome);
    // A playback that ended cleanly but silently is only logged; the reply is ok and carries the
    // state after finish_read_aloud.
    if (!failure) {
        log::warn(kSpeakLog, "speak: TTS returned no audio");
        co_return ipc::ok_reply(now->state);
    }
    log::error(kSpeakLog, "speak: playback failed before audio started: {}", *failure);
    now.unlock();
    notice(*ctx, "Read-aloud failed: " + *failure);
    co_return ipc::error_reply("TTS playback failed: " + *failure);
}

}  // namespace parlox::daemon
