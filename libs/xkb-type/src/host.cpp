/*
 * Pauses through the sleep callback if set; zero or negative durations return immediately.
 */
#include "xkbtype/host.hpp"

#include <thread>

namespace xkbtype {

void Host::pause(std::chrono::nanoseconds d) const {
    if (d <= std::chrono::nanoseconds::zero()) return;
    if (sleep)
        sleep(d);
    else
        std::this_thread::sleep_for(d);
}

}  // namespace xkbtype
