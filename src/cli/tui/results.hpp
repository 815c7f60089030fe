// The one results channel of the interface: any number of job threads send
// AppEvents, the loop takes them. First in, first out; a descriptor turns
// readable while something waits, so that the loop's poll wakes at once for
// a result. What waits is bounded while the loop is held up (the terminal
// handed to $EDITOR): once kResultsBeforeFolding events wait, a meter level
// or a download's progress that finds the same job's last one still waiting
// is folded into it, so past that at most one of each waits per job; every
// other job sends its one result, or a status or a listing only when it
// changed and at most every 250 ms.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "cli/tui/event.hpp"

namespace parlox::cli::tui {

// Fewer waiting events than this are all kept: a loop that keeps up sees every reading.
inline constexpr std::size_t kResultsBeforeFolding = 64;

class ResultsChannel {
    struct State;

public:
    class Sender {
    public:
        Sender(const Sender& other);
        Sender& operator=(const Sender& other);
        Sender(Sender&& other) noexcept;
        Sender& operator=(Sender&& other) noexcept;
        ~Sender();
        // False once the receiving side is gone.
        bool send(AppEvent event) const;

    private:
        friend class ResultsChannel;
        explicit Sender(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };

    ResultsChannel();
    ~ResultsChannel();  // later sends fail
    ResultsChannel(const ResultsChannel&) = delete;
    ResultsChannel& operator=(const ResultsChannel&) = delete;

    Sender sender() const;
    // Readable while events wait; -1 when it could not be made (the loop
    // then still drains on every pass).
    int fd() const;
    // Every event there now, without waiting.
    std::vector<AppEvent> drain();

    enum class Wait { Got, TimedOut, Closed };
    // Waits up to `limit` for one event; Closed when none waits and no
    // sender is left.
    Wait receive_for(std::chrono::milliseconds limit, std::optional<AppEvent>& out);

private:
    std::shared_ptr<State> state_;
};

}  // namespace parlox::cli::tui
