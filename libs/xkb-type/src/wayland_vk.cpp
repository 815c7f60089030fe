/*
 * Types through a Wayland virtual keyboard that brings its own keymap. The keymap holds the US
 * characters on two levels, and other characters are put on the third level of a limited pool of
 * keys. type_text works out which of them a text needs, uploads a keymap that has them and lets
 * type_piece send the keys, cutting the text into chunks if the pool is too small. char_keys_,
 * loaded_chars_ and keymap_loaded_ have to describe the keymap last uploaded, and keys may be sent
 * only once one is loaded.
 */
#include "xkbtype/wayland_vk.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "text.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;

struct FixedKey {
    const char* name;
    std::uint32_t keycode;
};
// These are XKB keycodes, 8 above the evdev codes: Return is 36 here and 28 in evdev.
constexpr FixedKey kFixedKeys[] = {{"BackSpace", 22}, {"Control_L", 37},        {"Control_R", 105},
                                   {"Shift_L", 50},   {"Alt_L", 64},            {"ISO_Level3_Shift", 108},
                                   {"Return", 36},    {"Tab", 23}};
constexpr std::uint32_t kBackSpace = 22, kReturn = 36, kTab = 23;

struct UsKey {
    const char* level1;
    std::uint32_t keycode;
    const char* level2;
};
constexpr UsKey kUsKeys[] = {
    {"1", 10, "exclam"},          {"2", 11, "at"},
    {"3", 12, "numbersign"},      {"4", 13, "dollar"},
    {"5", 14, "percent"},         {"6", 15, "asciicircum"},
    {"7", 16, "ampersand"},       {"8", 17, "asterisk"},
    {"9", 18, "parenleft"},       {"0", 19, "parenright"},
    {"minus", 20, "underscore"},  {"equal", 21, "plus"},
    {"q", 24, "Q"},               {"w", 25, "W"},
    {"e", 26, "E"},               {"r", 27, "R"},
    {"t", 28, "T"},               {"y", 29, "Y"},
    {"u", 30, "U"},               {"i", 31, "I"},
    {"o", 32, "O"},               {"p", 33, "P"},
    {"bracketleft", 34, "braceleft"}, {"bracketright", 35, "braceright"},
    {"a", 38, "A"},               {"s", 39, "S"},
    {"d", 40, "D"},               {"f", 41, "F"},
    {"g", 42, "G"},               {"h", 43, "H"},
    {"j", 44, "J"},               {"k", 45, "K"},
    {"l", 46, "L"},               {"semicolon", 47, "colon"},
    {"apostrophe", 48, "quotedbl"}, {"z", 52, "Z"},
    {"x", 53, "X"},               {"c", 54, "C"},
    {"v", 55, "V"},               {"b", 56, "B"},
    {"n", 57, "N"},               {"m", 58, "M"},
    {"comma", 59, "less"},        {"period", 60, "greater"},
    {"slash", 61, "question"},    {"grave", 49, "asciitilde"},
    {"backslash", 51, "bar"},     {"space", 65, "space"},
};

// The keycodes that can carry an extra character, 12 + 12 + 11 + 10 = 45 of them. Each also stands
// in kUsKeys, which matters because vk_keymap writes third levels only while going through that
// table.
constexpr std::array<std::uint32_t, vk_pool_size> kPool = [] {
    std::array<std::uint32_t, vk_pool_size> pool{};
    std::size_t n = 0;
    for (auto [first, last] : {std::pair{10u, 21u}, {24u, 35u}, {38u, 48u}, {52u, 61u}})
        for (auto k = first; k <= last; ++k) pool[n++] = k;
    return pool;
}();

// Bits of the real XKB modifiers: Shift is bit 0, Control bit 2 and Mod5 bit 7. They have to agree
// with the modifier_map lines in vk_keymap.
constexpr std::uint32_t kShiftMask = 1, kControlMask = 4, kMod5Mask = 128;

char32_t char_of(const char* keysym_name) {
    return xkb_keysym_to_utf32(xkb_keysym_from_name(keysym_name, XKB_KEYSYM_NO_FLAGS));
}

VkCharKeys make_base_keys() {
    VkCharKeys keys;
    for (const auto& k : kUsKeys) {
        keys.emplace(char_of(k.level1), VkKey{k.keycode, VkLevel::plain});
        // emplace keeps an existing entry, so space, which has the same symbol on both levels,
        // stays a plain key without Shift.
        keys.emplace(char_of(k.level2), VkKey{k.keycode, VkLevel::shift});
    }
    keys.emplace(U'\t', VkKey{kTab, VkLevel::fixed});
    keys.emplace(U'\n', VkKey{kReturn, VkLevel::fixed});
    return keys;
}

bool has_keysym(char32_t c) { return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)) != XKB_KEY_NoSymbol; }

// A character without a keysym is left out here and later skipped by type_piece, so it uses up no
// pool key.
bool needs_pool_key(char32_t c) { return !vk_base_keys().contains(c) && has_keysym(c); }

std::string keysym_name(char32_t c) {
    auto sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    if (sym == XKB_KEY_NoSymbol) return {};
    char name[64];
    if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) return {};
    return name;
}

// Plain and fixed keys both need no modifier and give 0, which callers take as a sign to send no
// modifier events.
std::uint32_t mask_of(VkLevel level) {
    switch (level) {
        case VkLevel::shift: return kShiftMask;
        case VkLevel::level3: return kMod5Mask;
        default: return 0;
    }
}

// Closes the keymap's memory file whatever way the upload ends.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

Status write_all(int fd, const char* data, std::size_t size, const char* context) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno(context, errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

const VkCharKeys& vk_base_keys() {
    static const VkCharKeys keys = make_base_keys();
    return keys;
}

// Builds the keymap text and the matching character table together, so the two cannot disagree.
// The n-th extra goes to kPool[n]: with é first, keycode 10 gets the levels 1, exclam and eacute,
// and é maps to keycode 10 on level 3. Extras beyond the pool are ignored, so callers have to keep
// within vk_pool_size.
VkKeymap vk_keymap(std::span<const char32_t> extras) {
    std::map<std::uint32_t, std::string> level3;
    VkKeymap keymap{{}, vk_base_keys()};
    for (std::size_t n = 0; n < extras.size() && n < kPool.size(); ++n) {
        auto name = keysym_name(extras[n]);
        // The slot stays unused and the later extras keep their positions.
        if (name.empty()) continue;
        level3[kPool[n]] = name;
        keymap.keys.emplace(extras[n], VkKey{kPool[n], VkLevel::level3});
    }
    // 65 is the highest keycode in kUsKeys; the fixed keys raise it to 108. A keycode above the
    // declared maximum would make the keymap invalid.
    std::uint32_t maximum = 65;
    for (const auto& k : kFixedKeys) maximum = std::max(maximum, k.keycode);

    std::string& t = keymap.text;
    auto line = [&t](const std::string& s) { t += s + "\n"; };
    auto key_name = [](std::uint32_t code) { return "<K" + std::to_string(code) + ">"; };
    line("xkb_keymap {");
    line("xkb_keycodes \"parlox\" {");
    line("minimum = 8;");
    line("maximum = " + std::to_string(maximum) + ";");
    for (const auto& k : kFixedKeys) line(key_name(k.keycode) + " = " + std::to_string(k.keycode) + ";");
    for (const auto& k : kUsKeys) line(key_name(k.keycode) + " = " + std::to_string(k.keycode) + ";");
    line("};");
    line("xkb_types \"parlox\" { include \"complete\" };");
    line("xkb_compatibility \"parlox\" { include \"complete\" };");
    line("xkb_symbols \"parlox\" {");
    for (const auto& k : kFixedKeys) line("key " + key_name(k.keycode) + " { [ " + k.name + " ] };");
    line("modifier_map Shift { <K50> };");
    // K108 carries ISO_Level3_Shift, and mapping it to Mod5 is what makes the Mod5 bit choose the
    // third level of the FOUR_LEVEL keys.
    line("modifier_map Mod5 { <K108> };");
    line("modifier_map Control { <K37> };");
    for (const auto& k : kUsKeys) {
        auto it = level3.find(k.keycode);
        line("key " + key_name(k.keycode) + " { type=\"FOUR_LEVEL\", [ " + k.level1 + ", " + k.level2 + ", " +
             (it == level3.end() ? std::string("NoSymbol") : it->second) + " ] };");
    }
    line("};");
    line("};");
    return keymap;
}

// Each character is listed once, in order of first use, so the size of the result is the number of
// pool keys the text needs.
std::vector<char32_t> vk_needed_chars(std::string_view text) {
    std::vector<char32_t> needed;
    for (const auto& c : decode_utf8(text))
        if (needs_pool_key(c.cp) && std::find(needed.begin(), needed.end(), c.cp) == needed.end())
            needed.push_back(c.cp);
    return needed;
}

// Cuts the text only where a new character would need one pool key too many. That character opens
// the next chunk, so chunks join without gaps and never split a character. Empty text gives no
// chunk.
std::vector<VkChunk> vk_chunks(std::string_view text) {
    std::vector<VkChunk> chunks;
    VkChunk chunk{0, 0, {}};
    for (const auto& c : decode_utf8(text)) {
        if (needs_pool_key(c.cp) && std::find(chunk.extras.begin(), chunk.extras.end(), c.cp) == chunk.extras.end()) {
            if (chunk.extras.size() == vk_pool_size) {
                chunk.end = c.offset;
                chunks.push_back(std::move(chunk));
                chunk = VkChunk{c.offset, c.offset, {}};
            }
            chunk.extras.push_back(c.cp);
        }
    }
    chunk.end = text.size();
    if (chunk.end > chunk.begin) chunks.push_back(std::move(chunk));
    return chunks;
}

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1 and 500 µs gives 0. Negative delays give
// 0 and very long ones the largest 32-bit value.
std::uint32_t vk_time_step(std::chrono::nanoseconds delay) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (ms <= 0) return 0;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(ms);
}

WaylandVirtualKeyboard::WaylandVirtualKeyboard(std::unique_ptr<VkWire> wire, Host host,
                                               std::chrono::nanoseconds key_delay)
    : wire_(std::move(wire)), host_(std::move(host)), key_delay_(key_delay), char_keys_(vk_base_keys()) {}

Status WaylandVirtualKeyboard::upload_chunk_keymap(std::span<const char32_t> extras) {
    auto keymap = vk_keymap(extras);
    FdCloser file{memfd_create("parlox-keymap", MFD_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(Error::from_errno("memfd_create for keymap failed", errno));
    if (auto s = write_all(file.fd, keymap.text.data(), keymap.text.size(), "writing keymap to memfd"); !s) return s;
    // Writes the one NUL byte that ends the string literal; the size announced below counts it.
    if (auto s = write_all(file.fd, "", 1, "writing keymap NUL terminator"); !s) return s;
    wire_->keymap(file.fd, static_cast<std::uint32_t>(keymap.text.size() + 1));
    if (auto s = wire_->flush(); !s) return fail("flush after keymap upload", s.error());
    // The round trip waits until the compositor has handled the request. The file closes only when
    // this method returns, so the descriptor stays open until then.
    if (auto s = wire_->round_trip(); !s) return fail("roundtrip after keymap upload", s.error());
    // The compositor hands the keymap on to the focused client, which needs a
    // moment to compile it before keys of it arrive.
    host_.pause(20ms);
    // Done last, so that an upload that fails earlier leaves the table as it was.
    char_keys_ = std::move(keymap.keys);
    keymap_loaded_ = true;
    return {};
}

// Enough for backspace and chords, which need no extra characters. An upload without extras
// matches loaded_chars_, which is empty whenever no keymap is loaded.
Status WaylandVirtualKeyboard::ensure_keymap() {
    if (keymap_loaded_) return {};
    return upload_chunk_keymap({});
}

// The flush comes first because waiting before the event has left would put no gap between keys;
// after a failed flush there is no wait.
Status WaylandVirtualKeyboard::pause_after(Status flushed, const char* context) {
    if (!flushed) return fail(context, flushed.error());
    host_.pause(key_delay_);
    return {};
}

Status WaylandVirtualKeyboard::press(std::uint32_t evdev_code, bool pressed) {
    wire_->key(time_ms_, evdev_code, pressed);
    auto step = vk_time_step(key_delay_);
    // Sends with the present time first and moves the clock afterwards. The comparison subtracts
    // instead of adding, so the sum cannot overflow; at the limit the clock stands still and does
    // not jump back to 0.
    time_ms_ = step > std::numeric_limits<std::uint32_t>::max() - time_ms_ ? std::numeric_limits<std::uint32_t>::max()
                                                                            : time_ms_ + step;
    return pause_after(wire_->flush(), "flush after key event");
}

Status WaylandVirtualKeyboard::tap(std::uint32_t keycode) {
    // The wire takes evdev codes: BackSpace goes from 22 to 14. The test keeps a keycode below 8
    // from wrapping to a huge number.
    std::uint32_t evdev_code = keycode < 8 ? 0 : keycode - 8;
    if (auto s = press(evdev_code, true); !s) return s;
    return press(evdev_code, false);
}

// The mask replaces the modifier state as a whole, so 0 releases whatever an earlier call had set.
Status WaylandVirtualKeyboard::set_modifiers(std::uint32_t mask) {
    wire_->modifiers(mask, 0, 0, 0);
    return pause_after(wire_->flush(), "flush after modifiers");
}

Result<TypeOutcome> WaylandVirtualKeyboard::type_piece(std::string_view text, std::size_t begin, std::size_t end,
                                                       const StopCheck& should_stop) {
    // Characters are decoded from the piece, but offsets are reported against the whole text,
    // hence the `begin` added below.
    for (const auto& c : decode_utf8(text.substr(begin, end - begin))) {
        auto key = char_keys_.find(c.cp);
        if (key == char_keys_.end()) continue;  // no keysym: nothing could type it
        std::size_t offset = begin + c.offset;
        // Asked before the modifiers are set, so a stop never leaves Shift or Mod5 held, and the
        // offset is that of the first character not typed.
        if (should_stop && should_stop(offset)) return TypeOutcome::stopped(offset);
        auto mask = mask_of(key->second.level);
        if (mask != 0)
            if (auto s = set_modifiers(mask); !s) return std::unexpected(s.error());
        if (auto s = tap(key->second.keycode); !s) return std::unexpected(s.error());
        if (mask != 0)
            if (auto s = set_modifiers(0); !s) return std::unexpected(s.error());
    }
    return TypeOutcome::done();
}

Result<TypeOutcome> WaylandVirtualKeyboard::type_text(std::string_view text, const StopCheck& should_stop) {
    if (text.empty()) return TypeOutcome::done();
    auto needed = vk_needed_chars(text);
    // If the pool can hold what the text needs, one keymap does for all of it, and characters from
    // earlier texts stay loaded so that repeated ones cost no upload.
    if (needed.size() <= vk_pool_size) {
        std::vector<char32_t> missing;
        for (auto c : needed)
            if (!char_keys_.contains(c)) missing.push_back(c);
        if (!missing.empty()) {
            // With 45 pool keys all in use and 2 new characters there are 47, so the first 2 that
            // this text does not need are dropped. As `needed` fits the pool, there are always
            // enough to drop. Positions may shift, which does no harm because the upload rebuilds
            // the whole table.
            auto extras = loaded_chars_;
            extras.insert(extras.end(), missing.begin(), missing.end());
            // The oldest characters this text does without make room.
            for (auto it = extras.begin(); extras.size() > vk_pool_size && it != extras.end();) {
                if (std::find(needed.begin(), needed.end(), *it) == needed.end())
                    it = extras.erase(it);
                else
                    ++it;
            }
            // Taken as loaded only once uploaded: a failed upload leaves the
            // previous keymap's list and table together.
            if (auto s = upload_chunk_keymap(extras); !s) return std::unexpected(s.error());
            loaded_chars_ = std::move(extras);
        } else if (!keymap_loaded_) {
            if (auto s = upload_chunk_keymap(loaded_chars_); !s) return std::unexpected(s.error());
        }
        return type_piece(text, 0, text.size(), should_stop);
    }

    // Too many characters for one keymap: each chunk gets its own upload right before it is typed.
    // The list is cleared first because none of these keymaps is kept.
    loaded_chars_.clear();
    Result<TypeOutcome> outcome = TypeOutcome::done();
    for (const auto& chunk : vk_chunks(text)) {
        if (auto s = upload_chunk_keymap(chunk.extras); !s) {
            outcome = std::unexpected(s.error());
            break;
        }
        outcome = type_piece(text, chunk.begin, chunk.end, should_stop);
        if (!outcome || !outcome->completed) break;
    }
    // The last chunk's keys are no keymap to build on: the next text starts
    // from the base set, or it would count on keys it does not get.
    keymap_loaded_ = false;
    char_keys_ = vk_base_keys();
    return outcome;
}

Status WaylandVirtualKeyboard::backspace(std::size_t count) {
    if (auto s = ensure_keymap(); !s) return s;
    for (std::size_t i = 0; i < count; ++i)
        if (auto s = tap(kBackSpace); !s) return s;
    return {};
}

// Takes evdev codes, so they go to press without the shift by 8 that tap makes. Ctrl and Shift,
// left or right, become bits of the mask and not key events: Ctrl+Shift+V sends mask 5, V down, V
// up, mask 0. Other codes are pressed in the given order.
Status WaylandVirtualKeyboard::send_chord(std::span<const std::uint16_t> codes) {
    if (auto s = ensure_keymap(); !s) return s;
    std::uint32_t mask = 0;
    std::vector<std::uint16_t> keys;
    for (auto code : codes) {
        if (code == evdev::left_ctrl || code == evdev::right_ctrl)
            mask |= kControlMask;
        else if (code == evdev::left_shift || code == evdev::right_shift)
            mask |= kShiftMask;
        else
            keys.push_back(code);
    }
    if (mask != 0)
        if (auto s = set_modifiers(mask); !s) return s;
    for (auto code : keys)
        if (auto s = press(code, true); !s) return s;
    // Released in reverse order, with the modifiers still set until the last key is up.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        if (auto s = press(*it, false); !s) return s;
    if (mask != 0) return set_modifiers(0);
    return {};
}

Result<std::unique_ptr<WaylandVirtualKeyboard>> connect_wayland_vk(const Host& host,
                                                                   std::chrono::nanoseconds key_delay) {
    auto wire = connect_wayland_wire(host);
    if (!wire) return std::unexpected(wire.error());
    return std::make_unique<WaylandVirtualKeyboard>(std::move(*wire), host, key_delay);
}

}  // namespace xkbtype
