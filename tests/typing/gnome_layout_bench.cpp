// The snapshot every uinput type_text takes on GNOME (one gdbus call and the
// keymaps of the sources us and ru), against the fake org.gnome.Shell, beside
// the gdbus call alone and the start of a program that does nothing (what the
// machine's load adds to every run). Not a test:
//   cmake --build build --target gnome_layout_bench && build/tests/typing/gnome_layout_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "gnome_session.hpp"
#include "xkbtype/layout_control.hpp"
#include "xkbtype/layout_control_json.hpp"

using namespace parlox::testing;

namespace {

// Median milliseconds of `runs` runs of `f`; false from f stops with its message.
double median_ms(int runs, const std::function<bool()>& f) {
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        if (!f()) std::exit(1);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

bool report(const xkbtype::Error& error) {
    std::fprintf(stderr, "%s\n", error.full_text().c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 50);
    if (!GnomeSession::available()) {
        std::fprintf(stderr, "dbus-daemon or gdbus is missing (packages dbus, libglib2.0-bin)\n");
        return 1;
    }
    GnomeSession session;
    auto host = session.host();
    double snapshot = median_ms(runs, [&] {
        auto s = xkbtype::gnome_layout_snapshot(host);
        return s ? true : report(s.error());
    });
    double call = median_ms(runs, [&] {
        auto r = xkbtype::gdbus_call(host, "Snapshot");
        return r ? true : report(r.error());
    });
    double start = median_ms(runs, [&] {
        auto r = host.run(xkbtype::ProgramRun{{"true"}});
        return r ? true : report(r.error());
    });
    // Our own part: the same snapshot with gdbus's printed reply handed back
    // without starting a program.
    xkbtype::ProgramResult printed;
    auto replay = host;
    {
        xkbtype::ProgramRun run{{"gdbus", "call", "--session", "--timeout", "2", "--dest", "org.gnome.Shell",
                                 "--object-path", "/org/parlox/Keyboard", "--method", "org.parlox.Keyboard.Snapshot"}};
        auto r = host.run(run);
        if (!r || !r->success()) return 1;
        printed = *r;
    }
    replay.run = [&](const xkbtype::ProgramRun&) -> xkbtype::Result<xkbtype::ProgramResult> { return printed; };
    double own = median_ms(runs, [&] {
        auto s = xkbtype::gnome_layout_snapshot(replay);
        return s ? true : report(s.error());
    });
    std::printf("%d runs, medians: snapshot of 2 sources %.2f ms (without running gdbus %.3f ms), gdbus call %.2f ms, "
                "start of true %.2f ms\n",
                runs, snapshot, own, call, start);
    return 0;
}
