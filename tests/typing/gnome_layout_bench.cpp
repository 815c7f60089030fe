// The snapshot every uinput type_text takes on GNOME (one gdbus call and the
// keymaps of the sources us and ru), against the fake org.gnome.Shell. Not a test:
//   cmake --build build --target gnome_layout_bench && build/tests/typing/gnome_layout_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gnome_session.hpp"
#include "xkbtype/layout_control.hpp"

using namespace parlox::testing;

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    if (!GnomeSession::available()) {
        std::fprintf(stderr, "dbus-daemon or gdbus is missing (packages dbus, libglib2.0-bin)\n");
        return 1;
    }
    GnomeSession session;
    auto host = session.host();
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto snapshot = xkbtype::gnome_layout_snapshot(host);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!snapshot) {
            std::fprintf(stderr, "%s\n", snapshot.error().full_text().c_str());
            return 1;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("snapshot of 2 sources, %d runs: median %.2f ms, min %.2f ms, max %.2f ms\n", runs,
                ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}
