/*
 * Finds the per-user base directories from environment variables read through a lookup the caller
 * can replace. The four directories with a fallback share one helper, which tries the variable
 * first and then the home directory. Paths are only composed; nothing is created or checked on
 * disk.
 */
#include "util/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace parlox::xdg {
namespace {

std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, const char* name) {
    auto v = env(name);
    // A relative value is treated like an unset one.
    if (v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
    return std::nullopt;
}

std::optional<std::filesystem::path> base(const EnvLookup& env, const char* var, const char* under_home) {
    if (auto p = absolute_var(env, var)) return p;
    if (auto home = home_dir(env)) return *home / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
    if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing entry also returns 0, with found left null. pw_dir points into buf, so it is
    // copied into the path before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_home(const EnvLookup& env) {
    return base(env, "XDG_CONFIG_HOME", ".config");
}
std::optional<std::filesystem::path> state_home(const EnvLookup& env) {
    return base(env, "XDG_STATE_HOME", ".local/state");
}
std::optional<std::filesystem::path> data_home(const EnvLookup& env) {
    return base(env, "XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> cache_home(const EnvLookup& env) {
    return base(env, "XDG_CACHE_HOME", ".cache");
}
std::optional<std::filesystem::path> runtime_dir(const EnvLookup& env) {
    return absolute_var(env, "XDG_RUNTIME_DIR");
}

}  // namespace parlox::xdg
