// Turns the bytes a terminal sends into events: a pure state machine, bytes
// and a clock in, events out. It reads C0 controls, UTF-8, CSI keys with
// xterm modifiers, `~` keys, SS3, the CSI u form with its event type,
// bracketed paste, SGR mouse reports and focus changes. ESC followed by a key
// is Alt with that key; a lone ESC becomes Esc once `escape_wait` has passed
// with nothing after it. Sequences it does not know are swallowed whole,
// never typed as characters; invalid UTF-8 bytes are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuikit/event.hpp"

namespace tuikit {

class Decoder {
public:
    using Clock = std::chrono::steady_clock;
    // How long an unfinished sequence waits for the rest of itself.
    static constexpr std::chrono::milliseconds escape_wait{25};
    // How long a paste waits for its end marker before what came is
    // delivered as the paste; it never turns into keys.
    static constexpr std::chrono::milliseconds paste_wait{2000};
    // A paste keeps at most this many bytes; the rest is dropped.
    static constexpr std::size_t paste_limit = 1 << 20;

    // Settles what `now` has made overdue, then decodes `bytes`, which
    // arrived at `now`.
    void feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out);
    // When the unfinished sequence must be settled; none when nothing waits.
    std::optional<Clock::time_point> deadline() const;
    // Settles an unfinished sequence whose deadline has passed by `now`.
    void settle(Clock::time_point now, std::vector<Event>& out);

private:
    enum class State : std::uint8_t { Ground, Escape, Csi, CsiIgnore, Ss3, String, StringEscape, Utf8, Paste, X10Mouse };

    void ground(unsigned char byte, std::vector<Event>& out);
    void escape(unsigned char byte, std::vector<Event>& out);
    void csi(unsigned char byte, std::vector<Event>& out);
    void ss3(unsigned char byte, std::vector<Event>& out);
    void utf8(unsigned char byte, std::vector<Event>& out);
    void paste(unsigned char byte, std::vector<Event>& out);
    void finish_csi(unsigned char final_byte, std::vector<Event>& out);
    void finish_paste(std::vector<Event>& out);
    void start_utf8(unsigned char lead, bool alt);

    State state_ = State::Ground;
    std::string seq_;          // parameters of the sequence being read, or UTF-8 bytes
    unsigned char intro_ = 0;  // the byte after ESC that opened a string sequence
    bool alt_ = false;         // the character being read came after an ESC
    std::size_t utf8_need_ = 0;
    std::size_t skip_ = 0;     // bytes of an X10 mouse report still to swallow
    std::string paste_;
    bool paste_overflow_ = false;
    std::optional<Clock::time_point> last_byte_;
};

}  // namespace tuikit
