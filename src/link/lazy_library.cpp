// The binder behind the stubs lazy_stubs.py writes: a program linked with
// them opens a shared library the first time it calls one of its functions,
// not at start. `parlox status` never touches the sound, HTTP or FLAC
// libraries, and loading them (and theirs, some sixty) was most of its time.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern "C" {
// Null-terminated, in the stubs' library index order.
extern const char* const parlox_lazy_sonames[];
void* parlox_lazy_bind(void** slot, const char* record);
}

namespace {

constexpr int max_libraries = 32;
std::atomic<void*> g_handles[max_libraries];

void say(const char* text) {
    const auto n = std::strlen(text);
    [[maybe_unused]] const auto w = ::write(STDERR_FILENO, text, n);
}

[[noreturn]] void cannot(const char* what, const char* name) {
    // The program cannot go on without the function; the package that
    // provides the library is what is missing.
    say(program_invocation_short_name);
    say(": cannot ");
    say(what);
    say(" ");
    say(name);
    if (const char* why = ::dlerror()) {
        say(": ");
        say(why);
    }
    say("\nInstall the package that provides it (scripts/install-deps installs them all) and try again.\n");
    ::_exit(127);
}

}  // namespace

// Called from the stub's first jump with the caller's arguments saved; returns
// the function to go on to.
void* parlox_lazy_bind(void** slot, const char* record) {
    const int lib = static_cast<unsigned char>(record[0]);
    const char* name = record + 1;
    void* handle = g_handles[lib].load(std::memory_order_acquire);
    if (!handle) {
        // Global, as a library the program was linked with would be: plugins
        // it loads in turn find it by name. Two threads opening it at once get
        // the same handle.
        handle = ::dlopen(parlox_lazy_sonames[lib], RTLD_NOW | RTLD_GLOBAL);
        if (!handle) cannot("load", parlox_lazy_sonames[lib]);
        g_handles[lib].store(handle, std::memory_order_release);
    }
    void* function = ::dlsym(handle, name);
    if (!function) cannot("find", name);
    __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    return function;
}
