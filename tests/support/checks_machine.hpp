#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace parlox::testing {

// A machine for the setup wizard's system checks, in a mount namespace of
// its own: a private /run with systemd's folder, a /dev of bind mounts with a
// /dev/uinput that cannot be written, and the program run without the
// capability that would let root write it anyway. Run the program as
// `unshare --mount sh <script> <program> <args>...`.

// Whether this machine lets a test make one (unshare --mount, a tmpfs on /run).
bool can_make_checks_machine();

// The script; `path_first` goes before PATH, in this order.
std::string checks_machine_script(const std::vector<std::filesystem::path>& path_first);

// Logging stand-ins in `bin`, each noting its command line in <bin>/<name>.log:
// sudo; a systemctl that finds the unit running once its file is there;
// systemd-path that knows nothing; a parloxd that does nothing when
// `with_parloxd`.
std::filesystem::path checks_machine_programs(const std::filesystem::path& bin, bool with_parloxd = true);

}  // namespace parlox::testing
