#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"
#include "xkbtype/keyboard.hpp"

namespace xkbtype {

// How a keymap of ours reaches a character.
enum class VkLevel : std::uint8_t { plain = 0, shift = 1, level3 = 2, fixed = 3 };

struct VkKey {
    std::uint32_t keycode;  // X keycode
    VkLevel level;
    bool operator==(const VkKey&) const = default;
};

using VkCharKeys = std::map<char32_t, VkKey>;

// Level-3 keys a keymap has for characters beyond the US set.
inline constexpr std::size_t vk_pool_size = 45;

struct VkKeymap {
    std::string text;  // XKB keymap text
    VkCharKeys keys;   // what it types
};

// The US keys (and Tab and Return) every keymap of ours types.
const VkCharKeys& vk_base_keys();
// The keymap with `extras` (at most vk_pool_size) on level 3 of the pool keys.
VkKeymap vk_keymap(std::span<const char32_t> extras);
// Distinct characters of `text` in order of first occurrence that need a
// pool key: not in the base set, and with a keysym.
std::vector<char32_t> vk_needed_chars(std::string_view text);

struct VkChunk {
    std::size_t begin;  // byte offsets into the text
    std::size_t end;
    std::vector<char32_t> extras;  // in order of first occurrence
    bool operator==(const VkChunk&) const = default;
};
// Cuts `text` so that no piece needs more than vk_pool_size extras.
std::vector<VkChunk> vk_chunks(std::string_view text);

// The time stamp step of one key event: the delay in whole milliseconds.
std::uint32_t vk_time_step(std::chrono::nanoseconds delay);

// The requests the keyboard makes of the compositor. key and modifiers are
// queued; flush and round_trip report what went wrong, each within a limit.
class VkWire {
public:
    virtual ~VkWire() = default;
    // An XKB text keymap (format 1) of `size` bytes in `fd`.
    virtual void keymap(int fd, std::uint32_t size) = 0;
    virtual void key(std::uint32_t time_ms, std::uint32_t evdev_code, bool pressed) = 0;
    virtual void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                           std::uint32_t group) = 0;
    virtual Status flush() = 0;
    virtual Status round_trip() = 0;
};

// Types through the compositor's virtual-keyboard protocol with keymaps of its
// own, so the user's layout does not matter.
class WaylandVirtualKeyboard : public KeyInjector {
public:
    WaylandVirtualKeyboard(std::unique_ptr<VkWire> wire, Host host, std::chrono::nanoseconds key_delay);

    Result<TypeOutcome> type_text(std::string_view text, const StopCheck& should_stop) override;
    Status backspace(std::size_t count) override;
    Status send_chord(std::span<const std::uint16_t> codes) override;
    void set_key_delay(std::chrono::nanoseconds delay) override { key_delay_ = delay; }

    // Writes the keymap for `extras` to a memory file and hands it over.
    Status upload_chunk_keymap(std::span<const char32_t> extras);

    const std::vector<char32_t>& loaded_chars() const { return loaded_chars_; }
    bool keymap_loaded() const { return keymap_loaded_; }

private:
    Status ensure_keymap();
    Status pause_after(Status flushed, const char* context);
    Status tap(std::uint32_t keycode);
    Status press(std::uint32_t evdev_code, bool pressed);
    Status set_modifiers(std::uint32_t mask);
    Result<TypeOutcome> type_piece(std::string_view text, std::size_t begin, std::size_t end,
                                   const StopCheck& should_stop);

    std::unique_ptr<VkWire> wire_;
    Host host_;
    std::vector<char32_t> loaded_chars_;
    std::chrono::nanoseconds key_delay_;
    VkCharKeys char_keys_;
    std::uint32_t time_ms_ = 0;
    bool keymap_loaded_ = false;
};

// The wire of the compositor named by WAYLAND_DISPLAY (a name under
// XDG_RUNTIME_DIR or an absolute path), with a new virtual keyboard.
Result<std::unique_ptr<VkWire>> connect_wayland_wire(const Host& host);

Result<std::unique_ptr<WaylandVirtualKeyboard>> connect_wayland_vk(const Host& host,
                                                                   std::chrono::nanoseconds key_delay);

}  // namespace xkbtype
