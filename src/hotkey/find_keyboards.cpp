#include "hotkey/find_keyboards.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "log/log.hpp"

namespace parlox::hotkey {
namespace {

bool is_own_device(EvdevDevice& device) {
    const auto name = device.name();
    return name && std::ranges::find(kOwnDeviceNames, std::string_view(*name)) != std::end(kOwnDeviceNames);
}

}  // namespace

Result<std::vector<std::unique_ptr<EvdevDevice>>> find_keyboards(const std::filesystem::path& dir,
                                                                 const DeviceOpener& open) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(dir.string() + " does not exist");
    auto nodes = list_event_nodes(dir);
    if (!nodes) return std::unexpected(nodes.error());

    std::vector<std::unique_ptr<EvdevDevice>> keyboards;
    for (const auto& node : *nodes) {
        const auto& path = node.path;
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
