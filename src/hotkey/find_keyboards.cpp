#include "hotkey/find_keyboards.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::hotkey {
namespace {

// Closes the directory stream.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool is_own_device(EvdevDevice& device) {
    const auto name = device.name();
    return name && std::ranges::find(kOwnDeviceNames, std::string_view(*name)) != std::end(kOwnDeviceNames);
}

}  // namespace

Result<std::vector<std::unique_ptr<EvdevDevice>>> find_keyboards(const std::filesystem::path& dir,
                                                                 const DeviceOpener& open) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(dir.string() + " does not exist");
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) return std::unexpected(Error::from_errno("cannot list " + dir.string(), errno));

    std::vector<std::unique_ptr<EvdevDevice>> keyboards;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(Error::from_errno("cannot list " + dir.string(), errno));
            break;
        }
        const std::string_view name(entry->d_name);
        if (!name.starts_with("event") || !utf8::is_valid(name)) continue;
        const auto path = dir / name;
        auto device = open(path);
        if (!device) {
            log::debug("parloxd::hotkey", "cannot open {}: {}", path.string(), device.error().full_text());
            continue;
        }
        // The daemon's own typing devices pass the keyboard test; listening
        // to them would let what the daemon types fire a user's binding.
        if (is_keyboard(**device, path) && !is_own_device(**device)) keyboards.push_back(std::move(*device));
    }
    return keyboards;
}

}  // namespace parlox::hotkey
