#include "support/checks_machine.hpp"

#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::testing {

namespace fs = std::filesystem;

bool can_make_checks_machine() {
    // The probe's tmpfs lands in a new mount namespace, so the real /run stays untouched.
    ProcessOptions probe{.argv = {"unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /run"}};
    auto can = run_process(probe);
    return can && can->success();
}

std::string checks_machine_script(const std::vector<fs::path>& path_first) {
    std::string path;
    // Directories /a and /b become '/a':'/b': and the old PATH follows. The quotes keep blanks in
    // a path intact.
    for (const fs::path& dir : path_first) path += "'" + dir.string() + "':";
    // The old /dev is bound below /run/olddev first, because the tmpfs mounted over /dev would
    // hide the entries that the loop brings back. Status 97 marks a failed setup.
    return "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system /run/olddev &&\n"
           "mount --rbind /dev /run/olddev && mount -t tmpfs -o mode=755 tmpfs /dev || exit 97\n"
           "for e in /run/olddev/* /run/olddev/.[!.]*; do\n"
           "  [ -e \"$e\" ] || [ -L \"$e\" ] || continue\n"
           "  n=${e#/run/olddev/}\n"
           "  if [ -L \"$e\" ]; then cp -a \"$e\" /dev/\n"
           "  elif [ -d \"$e\" ]; then mkdir \"/dev/$n\" && mount --rbind \"$e\" \"/dev/$n\"\n"
           "  else touch \"/dev/$n\" && mount --bind \"$e\" \"/dev/$n\"; fi\n"
           "done\n"
           "touch /dev/uinput && chmod 000 /dev/uinput || exit 97\n"
           "export PATH=" + path + "\"$PATH\"\n"
           "exec setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search "
           "\"$@\"\n";
}

fs::path checks_machine_programs(const fs::path& bin, bool with_parloxd) {
    fs::create_directories(bin);
    // $HOME stays unexpanded here. The script's shell fills it in, so the unit file is looked up
    // in the home of whoever calls systemctl.
    const std::string unit = "$HOME/.config/systemd/user/parlox.service";
    const auto script = [&](const char* name, const std::string& body) {
        write_file(bin / name, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + (bin / name).string() +
                                   ".log'\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    script("sudo", "exit 0\n");
    script("systemctl", "case \"$2\" in\n"
                        "is-active) [ -e \"" + unit + "\" ] && { echo active; exit 0; }; echo inactive; exit 3;;\n"
                        "is-enabled) [ -e \"" + unit + "\" ] && { echo enabled; exit 0; }; echo disabled; exit 1;;\n"
                        "esac\nexit 0\n");
    if (with_parloxd) script("parloxd", "exit 0\n");
    script("systemd-path", "exit 1\n");
    return bin;
}

}  // namespace parlox::testing
