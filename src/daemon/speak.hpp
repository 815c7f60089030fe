#pragma once

// Read-aloud: a text (the selection, a given text, an agent's reply) is
// synthesized by the configured speech service and played while it arrives.
// The activity runs idle -> synthesizing -> speaking -> idle; the read-aloud's
// stop handle in DaemonState marks which one is current, so a late step of
// an older read-aloud never overwrites a newer command's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "audio/playback.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/selection.hpp"
#include "ipc/response.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timeout.hpp"
#include "tts/backend.hpp"

namespace parlox::daemon {

// Where the text came from; DaemonState's read_aloud_kind holds its value.
enum class ReadAloudSource : std::uint8_t { Selection = 0, Text = 1, Agent = 2 };
static_assert(static_cast<std::uint8_t>(ReadAloudSource::Agent) == kReadAloudAgentReply);

// "Selection", "Text", "Agent": the names log lines use.
std::string_view source_name(ReadAloudSource source);

// What read-aloud reaches outside the daemon; tests replace each part.
struct ReadAloudEnv {
    audio::PlaybackEnv playback = audio::default_playback_env();
    std::function<runtime::Task<SelectionResult>(const DaemonContext&)> selection = get_selected_text;
    // Keys, proxies and the limits of speech requests.
    tts::TtsClientOptions tts;
    // How often a pending synthesis or chunk read looks at the stop flag.
    std::chrono::milliseconds stop_poll{50};
};

// Owns the tasks a read-aloud leaves running after its reply: the pump, the
// playback and the finisher. Stopping aborts them; the playback's job sees
// its stop token as the stop flag.
class ReadAloud final : public runtime::Subsystem {
public:
    ReadAloud(runtime::Executor executor, ReadAloudEnv env = {});
    ~ReadAloud() override;

    std::string_view subsystem_name() const override { return "read-aloud"; }
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    const ReadAloudEnv& env() const { return env_; }
    runtime::TaskGroup& tasks() { return tasks_; }

private:
    ReadAloudEnv env_;
    runtime::TaskGroup tasks_;
};

// A hold on agent speech while it lives: no agent reply starts meanwhile.
// Releasing it publishes the lower count, which wakes whoever waits on it.
class SpeechHold {
public:
    explicit SpeechHold(const runtime::Watch<std::uint32_t>& count);
    ~SpeechHold();
    SpeechHold(const SpeechHold&) = delete;
    SpeechHold& operator=(const SpeechHold&) = delete;

private:
    runtime::Watch<std::uint32_t> count_;
};

// The back end of the [tts] section, built anew for every read-aloud; the
// error's message is the reply.
Result<std::unique_ptr<tts::TtsBackend>> require_tts_backend(const config::Config& config,
                                                             const tts::TtsClientOptions& options = {});

// Another command took the daemon first; nothing was read.
struct SpeakBusy {
    ActivityState found = ActivityState::Idle;
};
using SpeakOutcome = std::variant<ipc::Response, SpeakBusy>;

// Synthesizes and starts playing `text`; returns once audio is heard or the
// read-aloud has ended, failed or been stopped. Playback goes on in the
// background.
runtime::Task<SpeakOutcome> handle_speak(SharedState state, SharedContext ctx, std::unique_ptr<tts::TtsBackend> backend,
                                         std::string text, ReadAloudSource source);

// Stops the current read-aloud of any source; the new activity. The caller
// holds the state lock.
ActivityState interrupt_read_aloud(DaemonState& state, const DaemonContext& ctx);
// Stops only an agent's reply, so that `reason` ("toggle", "recording", ...)
// can go ahead; true when it stopped one.
bool stop_read_aloud(DaemonState& state, const DaemonContext& ctx, std::string_view reason);
// Ends the current read-aloud normally.
void finish_read_aloud(DaemonState& state, const DaemonContext& ctx);

// The playback's end: its status, or the text of a playback task that ended
// abnormally.
using PlaybackOutcome = std::expected<Status, std::string>;
// None for a playback that ended without error.
std::optional<std::string> playback_outcome_text(const PlaybackOutcome& outcome);
// ("Read-aloud failed: " + text, "TTS synthesis failed: " + text): the notice and the reply.
std::pair<std::string, std::string> synthesis_failure_texts(std::string_view text);

// True when `op` ended first; false when the flag was seen set first (`op`
// is then cancelled and waited for). The flag is looked at every `poll`.
runtime::Task<bool> finished_before_stop(runtime::Task<void> op, audio::StopFlag stop,
                                         std::chrono::milliseconds poll);

// `op`'s value, or none when the stop flag was seen set first.
template <typename T>
runtime::Task<std::optional<T>> race_with_stop_flag(runtime::Task<T> op, audio::StopFlag stop,
                                                    std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    // `out` outlives the race: `op` has ended once it returns.
    std::optional<T> out;
    runtime::Task<void> stored = runtime::detail::store_into(std::move(op), out);
    runtime::Task<bool> race = finished_before_stop(std::move(stored), std::move(stop), poll);
    const bool finished = co_await std::move(race);
    if (!finished) out.reset();
    co_return out;
}

}  // namespace parlox::daemon
