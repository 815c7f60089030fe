/*
 * Lists candidate input nodes in a directory and tells keyboards from other devices by the keys
 * they can send.
 */
#include "hotkey/evdev_device.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::hotkey {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<EventNode>> list_event_nodes(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) return std::unexpected(Error::from_errno("cannot list " + dir.string(), errno));
    std::vector<EventNode> nodes;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so errno is cleared before each call to tell the two apart. A failure part way discards
        // the nodes gathered so far.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(Error::from_errno("cannot list " + dir.string(), errno));
            break;
        }
        const std::string_view name(entry->d_name);
        if (!name.starts_with("event") || !utf8::is_valid(name)) continue;
        nodes.push_back({dir / name, static_cast<std::uint64_t>(entry->d_ino)});
    }
    return nodes;
}

std::string device_name_or_unknown(EvdevDevice& device) { return device.name().value_or("unknown"); }

bool is_keyboard(EvdevDevice& device, const std::filesystem::path& path) {
    const auto keys = device.key_capabilities();
    // Both keys are required: a device that lacks either, or whose capabilities cannot be read, is
    // not taken for a keyboard.
    if (!keys || !keys->test(kKeyA) || !keys->test(kKeyLeftMeta)) return false;
    log::debug("parloxd::hotkey", "found keyboard: {} ({})", device_name_or_unknown(device), path.string());
    return true;
}

}  // namespace parlox::hotkey
