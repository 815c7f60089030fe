/*
 * Turns terminal input bytes into key, mouse, focus and paste events with a state machine that
 * takes one byte at a time, so a sequence may be split across reads at any point. feed first lets
 * settle close a sequence whose wait has run out, then passes each byte to the method for the
 * current state; Ground is the state between sequences. deadline tells the caller when to call
 * settle if nothing more arrives, which is how a lone ESC becomes the Esc key. seq_ is scratch
 * space shared by several states, and whether it is empty tells a bare opening from a sequence
 * under way.
 */
#include "tuikit/decoder.hpp"

#include <array>
#include <charconv>

#include "unitext/utf8.hpp"

namespace tuikit {
namespace {

constexpr std::string_view paste_end = "\x1b[201~";
// Parameters longer than this are no key we know: the rest is swallowed.
constexpr std::size_t csi_limit = 64;

KeyEvent key(KeyCode code, KeyModifiers mods = {}) {
    KeyEvent k;
    k.code = code;
    k.modifiers = mods;
    return k;
}

KeyEvent character(char32_t c, KeyModifiers mods = {}) {
    KeyEvent k;
    k.code = KeyCode::Char;
    k.ch = c;
    k.modifiers = mods;
    return k;
}

KeyEvent function_key(std::uint8_t n, KeyModifiers mods = {}) {
    KeyEvent k = key(KeyCode::Function, mods);
    k.function = n;
    return k;
}

// A C0 control or DEL as the key that sends it.
KeyEvent control_key(unsigned char byte, bool alt) {
    KeyModifiers mods;
    mods.alt = alt;
    switch (byte) {
    case 0x0D: return key(KeyCode::Enter, mods);
    case 0x09: return key(KeyCode::Tab, mods);
    case 0x08:
    case 0x7F: return key(KeyCode::Backspace, mods);
    case 0x1B: return key(KeyCode::Esc, mods);
    default: break;
    }
    mods.ctrl = true;
    if (byte == 0x00) return character(U' ', mods);
    // 0x01 gives Ctrl+a and 0x1A Ctrl+z. Tab, Enter, Backspace and Esc were taken out above, so
    // Ctrl+i, which sends the same byte as Tab, arrives as Tab.
    if (byte <= 0x1A) return character(static_cast<char32_t>(U'a' + byte - 1), mods);
    static constexpr std::array<char32_t, 4> caret{U'\\', U']', U'^', U'_'};  // 0x1C to 0x1F
    // The index stays within 0 to 3 because callers pass only bytes below 0x20 or 0x7F, and 0x1B
    // and 0x7F have already returned.
    return character(caret[byte - 0x1C], mods);
}

// One field of a CSI sequence: numbers separated by ':'. An empty field or
// sub-field reads as none.
struct Field {
    std::array<std::optional<std::uint32_t>, 3> sub{};
};

// Returns at least one field, even for empty input. "1;5:3" gives two: the first holds 1, the
// second holds 5 and 3. Characters other than digits, ';' and ':' are skipped.
std::vector<Field> parse_fields(std::string_view params) {
    std::vector<Field> fields(1);
    std::size_t sub = 0;
    for (std::size_t i = 0; i < params.size();) {
        const char c = params[i];
        if (c == ';') {
            fields.emplace_back();
            sub = 0;
            ++i;
        } else if (c == ':') {
            ++sub;
            ++i;
        } else if (c >= '0' && c <= '9') {
            std::size_t j = i;
            std::uint32_t value = 0;
            while (j < params.size() && params[j] >= '0' && params[j] <= '9') {
                // Stops growing once past 28 bits, so the largest step, 0x0FFFFFFF * 10 + 9, still
                // fits in 32 bits. The remaining digits are read but not added.
                if (value < 0x10000000) value = value * 10 + static_cast<std::uint32_t>(params[j] - '0');
                ++j;
            }
            // Sub-fields after the third are parsed but have no place in the array.
            if (sub < 3) fields.back().sub[sub] = value;
            i = j;
        } else {
            ++i;
        }
    }
    return fields;
}

// A missing field and an empty one both give the fallback. sub is not checked here and must stay
// below 3.
std::uint32_t number(const std::vector<Field>& fields, std::size_t field, std::size_t sub, std::uint32_t fallback) {
    if (field >= fields.size()) return fallback;
    return fields[field].sub[sub].value_or(fallback);
}

// xterm's modifier parameter: 1 + a bit set (1 Shift, 2 Alt, 4 Ctrl; the
// others, Super, Hyper, Meta and the lock keys, are not ours).
KeyModifiers modifiers_of(std::uint32_t param) {
    KeyModifiers mods;
    if (param < 1) return mods;
    // The parameter is one more than the bits: 5 gives 4, Ctrl; 6 gives 5, Shift and Ctrl.
    const std::uint32_t bits = param - 1;
    mods.shift = (bits & 1) != 0;
    mods.alt = (bits & 2) != 0;
    mods.ctrl = (bits & 4) != 0;
    return mods;
}

KeyKind kind_of(std::uint32_t event_type) {
    if (event_type == 2) return KeyKind::Repeat;
    if (event_type == 3) return KeyKind::Release;
    return KeyKind::Press;
}

// Shared by finish_csi and ss3, since a terminal sends these keys as "CSI A" or "SS3 A" depending
// on its mode.
std::optional<KeyEvent> letter_key(unsigned char final_byte) {
    switch (final_byte) {
    case 'A': return key(KeyCode::Up);
    case 'B': return key(KeyCode::Down);
    case 'C': return key(KeyCode::Right);
    case 'D': return key(KeyCode::Left);
    case 'H': return key(KeyCode::Home);
    case 'F': return key(KeyCode::End);
    case 'P': return function_key(1);
    case 'Q': return function_key(2);
    case 'R': return function_key(3);
    case 'S': return function_key(4);
    default: return std::nullopt;
    }
}

std::optional<KeyEvent> tilde_key(std::uint32_t code) {
    switch (code) {
    case 1:
    case 7: return key(KeyCode::Home);
    case 2: return key(KeyCode::Insert);
    case 3: return key(KeyCode::Delete);
    case 4:
    case 8: return key(KeyCode::End);
    case 5: return key(KeyCode::PageUp);
    case 6: return key(KeyCode::PageDown);
    default: break;
    }
    // A table and not a formula, because the codes have gaps: 16, 22, 27 and 30 are no key here.
    static constexpr std::array<std::pair<std::uint32_t, std::uint8_t>, 20> functions{{
        {11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},  {19, 8},  {20, 9},  {21, 10},
        {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20},
    }};
    for (const auto& [c, n] : functions) {
        if (c == code) return function_key(n);
    }
    return std::nullopt;
}

// The CSI u form: key code, then modifiers with the event type.
std::optional<KeyEvent> csi_u_key(const std::vector<Field>& fields) {
    const std::uint32_t code = number(fields, 0, 0, 0);
    // Modifiers and event type share the second field: "97;5:3" is the release of Ctrl+a.
    KeyModifiers mods = modifiers_of(number(fields, 1, 0, 1));
    KeyEvent k;
    switch (code) {
    case 9: k = mods.shift ? key(KeyCode::BackTab) : key(KeyCode::Tab); break;
    case 13: k = key(KeyCode::Enter); break;
    case 27: k = key(KeyCode::Esc); break;
    case 8:
    case 127: k = key(KeyCode::Backspace); break;
    default: {
        // Controls, surrogates, values past Unicode and the private-use
        // block of functional keys (keypad, media, lone modifiers) are no
        // character of ours.
        if (code < 0x20 || (code >= 0x7F && code < 0xA0) || (code >= 0xD800 && code <= 0xDFFF) ||
            code > 0x10FFFF || (code >= 57344 && code <= 63743)) {
            return std::nullopt;
        }
        char32_t c = code;
        // The second sub-field of the key code is the shifted character, if the terminal reports
        // it: "49:33;2" gives '!'. Without it only a to z can be raised here, as the other keys
        // depend on the keyboard layout.
        if (const auto shifted = number(fields, 0, 1, 0); mods.shift && shifted >= 0x20 && shifted <= 0x10FFFF &&
                                                          !(shifted >= 0xD800 && shifted <= 0xDFFF)) {
            c = shifted;
        } else if (mods.shift && c >= U'a' && c <= U'z') {
            c = c - U'a' + U'A';
        }
        k = character(c);
        break;
    }
    }
    // Set after the switch because each case builds a fresh event; BackTab therefore keeps its
    // Shift.
    k.modifiers = mods;
    k.kind = kind_of(number(fields, 1, 1, 1));
    return k;
}

std::optional<MouseEvent> sgr_mouse(const std::vector<Field>& fields, bool release) {
    if (fields.size() < 3) return std::nullopt;
    const std::uint32_t b = number(fields, 0, 0, 0);
    const std::uint32_t x = number(fields, 1, 0, 1);
    const std::uint32_t y = number(fields, 2, 0, 1);
    MouseEvent m;
    // The report counts cells from 1 and the event from 0, so column 10 becomes 9. A 0 stays 0
    // instead of wrapping round, and large values stop at 0xFFFF.
    m.column = static_cast<std::uint16_t>(x == 0 ? 0 : std::min<std::uint32_t>(x - 1, 0xFFFF));
    m.row = static_cast<std::uint16_t>(y == 0 ? 0 : std::min<std::uint32_t>(y - 1, 0xFFFF));
    m.modifiers.shift = (b & 4) != 0;
    m.modifiers.alt = (b & 8) != 0;
    m.modifiers.ctrl = (b & 16) != 0;
    // The low two bits are the button, 4, 8 and 16 the modifiers, 32 motion, 64 the wheel. So 35
    // is 32 + 3, a move with no button held, and 69 is 64 + 4 + 1, scrolling down with Shift.
    const std::uint32_t button = b & 3;
    if (b & 64) {
        static constexpr std::array<MouseKind, 4> wheel{MouseKind::ScrollUp, MouseKind::ScrollDown,
                                                        MouseKind::ScrollLeft, MouseKind::ScrollRight};
        m.kind = wheel[button];
        return m;
    }
    // The cast needs MouseButton's values 0, 1 and 2 to be in the protocol's order: left, middle,
    // right.
    m.button = button == 3 ? MouseButton::None : static_cast<MouseButton>(button);
    if (b & 32) {
        m.kind = button == 3 ? MouseKind::Move : MouseKind::Drag;
    } else {
        m.kind = release ? MouseKind::Release : MouseKind::Press;
    }
    return m;
}

// Valid UTF-8 only; stray bytes are dropped.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The loop moves on by step.size for invalid bytes too, so it relies on step_at giving at
    // least 1.
    for (std::size_t pos = 0; pos < bytes.size();) {
        const unitext::Step step = unitext::step_at(bytes, pos);
        if (step.valid) out.append(bytes.substr(pos, step.size));
        pos += step.size;
    }
    return out;
}

}  // namespace

// None between sequences, when there is nothing to wait for. A paste has a wait of its own,
// counted like the other from the last bytes fed.
std::optional<Decoder::Clock::time_point> Decoder::deadline() const {
    if (state_ == State::Ground || !last_byte_) return std::nullopt;
    return *last_byte_ + (state_ == State::Paste ? std::chrono::duration_cast<Clock::duration>(paste_wait)
                                                 : std::chrono::duration_cast<Clock::duration>(escape_wait));
}

// Does nothing before the deadline, so it may be called at any time. Afterwards the unfinished
// sequence is closed: a lone ESC or a bare opening becomes a key, a paste is delivered as far as
// it came, and the rest is dropped without an event.
void Decoder::settle(Clock::time_point now, std::vector<Event>& out) {
    const auto due = deadline();
    if (!due || now < *due) return;
    KeyModifiers alt;
    alt.alt = true;
    switch (state_) {
    case State::Escape: out.emplace_back(key(KeyCode::Esc)); break;
    // An opening that nothing followed was a key pressed with Alt.
    case State::Csi:
        if (seq_.empty()) out.emplace_back(character(U'[', alt));
        break;
    case State::Ss3:
        if (seq_.empty()) out.emplace_back(character(U'O', alt));
        break;
    case State::String:
        if (seq_.empty()) out.emplace_back(character(intro_, alt));
        break;
    case State::Paste: finish_paste(out); break;
    default: break;
    }
    state_ = State::Ground;
    seq_.clear();
    alt_ = false;
}

void Decoder::feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out) {
    // Must come before the new bytes: an ESC whose wait is over is the Esc key, and an 'a'
    // arriving now must not turn it into Alt+a.
    settle(now, out);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (state_) {
        case State::Ground: ground(byte, out); break;
        case State::Escape: escape(byte, out); break;
        case State::Csi:
        case State::CsiIgnore: csi(byte, out); break;
        case State::Ss3: ss3(byte, out); break;
        case State::String:
            if (byte == 0x07) {
                state_ = State::Ground;
            } else if (byte == 0x1B) {
                state_ = State::StringEscape;
            } else if (seq_.empty()) {
                // One marker stands for the whole body, so a string of any length takes no more
                // room; its content is not kept.
                seq_.push_back('.');  // the body has begun: no longer a lone opening
            }
            break;
        case State::StringEscape:
            // ESC \ ends the string; any other ESC sequence ends it too and
            // is read afresh.
            state_ = State::Ground;
            seq_.clear();
            if (byte != '\\') {
                // escape stays in the current state when the byte is another ESC, so the state has
                // to be Escape before the call.
                state_ = State::Escape;
                escape(byte, out);
            }
            break;
        case State::Utf8: utf8(byte, out); break;
        case State::Paste: paste(byte, out); break;
        case State::X10Mouse:
            // The three bytes are counted off without being looked at, since they may have any
            // value, and no event comes of them.
            if (--skip_ == 0) state_ = State::Ground;
            break;
        }
    }
    last_byte_ = now;
}

void Decoder::ground(unsigned char byte, std::vector<Event>& out) {
    alt_ = false;
    if (byte == 0x1B) {
        state_ = State::Escape;
        return;
    }
    if (byte < 0x20 || byte == 0x7F) {
        out.emplace_back(control_key(byte, false));
        return;
    }
    if (byte < 0x80) {
        out.emplace_back(character(byte));
        return;
    }
    start_utf8(byte, false);
}

// Begins a character of 2 to 4 bytes, C3 for instance needing 2. C0, C1 and F5 upwards cannot
// begin valid UTF-8. For a byte that begins nothing the state is left at Ground, which escape
// checks after its call.
void Decoder::start_utf8(unsigned char lead, bool alt) {
    std::size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    if (need == 0) {  // a stray byte: dropped
        state_ = State::Ground;
        return;
    }
    seq_.assign(1, static_cast<char>(lead));
    utf8_need_ = need;
    alt_ = alt;
    state_ = State::Utf8;
}

void Decoder::utf8(unsigned char byte, std::vector<Event>& out) {
    if (byte < 0x80 || byte > 0xBF) {
        // The sequence broke off: its bytes are dropped and this byte starts afresh.
        state_ = State::Ground;
        seq_.clear();
        // Read again and not dropped, so that an ESC or a letter after a broken character still
        // counts.
        ground(byte, out);
        return;
    }
    seq_.push_back(static_cast<char>(byte));
    if (seq_.size() < utf8_need_) return;
    // Only the range of the following bytes was checked so far; step_at has the last word on the
    // whole, such as on overlong forms and surrogates.
    const unitext::Step step = unitext::step_at(seq_, 0);
    if (step.valid && step.size == seq_.size()) {
        KeyModifiers mods;
        mods.alt = alt_;
        out.emplace_back(character(step.value, mods));
    }
    state_ = State::Ground;
    seq_.clear();
    alt_ = false;
}

void Decoder::escape(unsigned char byte, std::vector<Event>& out) {
    // What follows depends on an empty seq_: settle takes it to mean that nothing came after the
    // opening.
    seq_.clear();
    switch (byte) {
    case '[': state_ = State::Csi; return;
    case 'O': state_ = State::Ss3; return;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
        // Kept for settle: if no body follows, ESC ] was Alt+] and not the start of a string.
        intro_ = byte;
        state_ = State::String;
        return;
    case 0x1B:
        // Two ESC bytes are two presses of Esc; the second may still start
        // a sequence.
        out.emplace_back(key(KeyCode::Esc));
        return;
    default: break;
    }
    // From here on ESC was the Alt prefix: ESC a is Alt+a, ESC 0x7F Alt+Backspace, ESC 0x01
    // Ctrl+Alt+a.
    state_ = State::Ground;
    if (byte < 0x20 || byte == 0x7F) {
        out.emplace_back(control_key(byte, true));
        return;
    }
    if (byte < 0x80) {
        KeyModifiers mods;
        mods.alt = true;
        out.emplace_back(character(byte, mods));
        return;
    }
    start_utf8(byte, true);
    if (state_ == State::Ground) out.emplace_back(key(KeyCode::Esc));  // ESC and a stray byte
}

void Decoder::csi(unsigned char byte, std::vector<Event>& out) {
    if (byte >= 0x40 && byte <= 0x7E) {
        const bool ignore = state_ == State::CsiIgnore;
        // Set before finish_csi, which may itself move on to Paste or X10Mouse; set afterwards, it
        // would undo that. seq_ is cleared only after the call because finish_csi reads its
        // parameters in place.
        state_ = State::Ground;
        if (!ignore) finish_csi(byte, out);
        seq_.clear();
        return;
    }
    if (byte >= 0x20 && byte <= 0x3F) {
        if (state_ == State::Csi) {
            if (seq_.size() >= csi_limit) {
                // The overlong sequence is still followed to its final byte; returning to Ground
                // here would turn its remaining bytes into typed characters.
                state_ = State::CsiIgnore;
                seq_.clear();
            } else {
                seq_.push_back(static_cast<char>(byte));
            }
        }
        return;
    }
    // Not part of any sequence: what was read is dropped and the byte read afresh.
    state_ = State::Ground;
    seq_.clear();
    ground(byte, out);
}

// Turns a complete sequence into at most one event, or switches state for a paste or an X10 mouse
// report. Forms it does not know give nothing.
void Decoder::finish_csi(unsigned char final_byte, std::vector<Event>& out) {
    const std::string_view params = seq_;
    if (!params.empty() && (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) {
        if (params[0] == '<' && (final_byte == 'M' || final_byte == 'm')) {
            if (auto m = sgr_mouse(parse_fields(params.substr(1)), final_byte == 'm')) out.emplace_back(*m);
        }
        return;  // answers to queries and other private forms
    }
    if (params.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos) return;  // intermediates
    const std::vector<Field> fields = parse_fields(params);
    // Adds the modifiers to those the key already has: plain "CSI Z" has no parameter, and BackTab
    // must keep its Shift. "CSI 3;5~" is Delete with Ctrl; with no event type given, the kind is
    // Press.
    const auto with_modifiers = [&](KeyEvent k, std::size_t field) {
        const KeyModifiers extra = modifiers_of(number(fields, field, 0, 1));
        k.modifiers.shift = k.modifiers.shift || extra.shift;
        k.modifiers.alt = k.modifiers.alt || extra.alt;
        k.modifiers.ctrl = k.modifiers.ctrl || extra.ctrl;
        k.kind = kind_of(number(fields, field, 1, 1));
        out.emplace_back(k);
    };
    switch (final_byte) {
    case '~': {
        const std::uint32_t code = number(fields, 0, 0, 0);
        // The start of a bracketed paste. The end marker, 201, is looked for in paste; met outside
        // one, it is no key and gives nothing.
        if (code == 200) {
            state_ = State::Paste;
            paste_.clear();
            paste_overflow_ = false;
            return;
        }
        if (auto k = tilde_key(code)) with_modifiers(*k, 1);
        return;
    }
    case 'u':
        if (auto k = csi_u_key(fields)) out.emplace_back(*k);
        return;
    case 'Z': {
        KeyModifiers shift;
        shift.shift = true;
        with_modifiers(key(KeyCode::BackTab, shift), 1);
        return;
    }
    case 'I':
    case 'O':
        if (params.empty()) out.emplace_back(FocusEvent{final_byte == 'I'});
        return;
    case 'M':
        if (params.empty()) {  // an X10 mouse report: three bytes follow
            state_ = State::X10Mouse;
            skip_ = 3;
        }
        return;
    default: break;
    }
    if (auto k = letter_key(final_byte)) {
        // Plain "CSI A", or "CSI 1 ; modifiers A".
        if (params.empty() || number(fields, 0, 0, 1) == 1) with_modifiers(*k, 1);
    }
}

// Ends on the first byte that is not a stored digit: "ESC O P" is F1, "ESC O 5 P" F1 with Ctrl. At
// most four digits are kept, so the number always fits.
void Decoder::ss3(unsigned char byte, std::vector<Event>& out) {
    if (byte >= '0' && byte <= '9' && seq_.size() < 4) {  // an old form carries modifiers here
        seq_.push_back(static_cast<char>(byte));
        return;
    }
    state_ = State::Ground;
    std::uint32_t mods = 1;
    // Read before seq_ is cleared; with no digits, mods stays 1, which means no modifiers.
    if (!seq_.empty()) std::from_chars(seq_.data(), seq_.data() + seq_.size(), mods);
    seq_.clear();
    // Not a final byte, so the opening is dropped and the byte gets its ordinary meaning, an ESC
    // starting a new sequence for instance.
    if (byte < 0x40 || byte > 0x7E) {
        ground(byte, out);
        return;
    }
    std::optional<KeyEvent> k = letter_key(byte);
    if (byte == 'M') k = key(KeyCode::Enter);  // keypad Enter
    if (!k) return;
    k->modifiers = modifiers_of(mods);
    out.emplace_back(*k);
}

void Decoder::paste(unsigned char byte, std::vector<Event>& out) {
    // Everything up to the end marker is text, ESC and control bytes included, so pasted text
    // cannot act as keys.
    paste_.push_back(static_cast<char>(byte));
    // The marker's last byte is tested first, which spares the comparison for nearly all bytes.
    if (byte == '~' && paste_.ends_with(paste_end)) {
        paste_.resize(paste_.size() - paste_end.size());
        finish_paste(out);
        state_ = State::Ground;
        return;
    }
    // Past the limit only the last bytes are kept, to find the end marker.
    if (paste_.size() > paste_limit + 64) {
        paste_overflow_ = true;
        // Leaves the first paste_limit bytes and the last 6, the length of the marker, so a marker
        // that has partly arrived stays whole. The slack of 64 lets 59 more bytes come in before
        // the next erase, instead of one erase per byte.
        paste_.erase(paste_limit, paste_.size() - paste_limit - paste_end.size());
    }
}

void Decoder::finish_paste(std::vector<Event>& out) {
    // Cut before the check for valid UTF-8, so a character split by the limit is dropped with the
    // other invalid bytes and the text never exceeds the limit.
    if (paste_overflow_ || paste_.size() > paste_limit) paste_.resize(paste_limit);
    out.emplace_back(PasteEvent{valid_utf8(paste_)});
    paste_.clear();
    paste_overflow_ = false;
}

}  // namespace tuikit
