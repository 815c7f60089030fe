// The terminal's way back after a crash: armed by TtyBackend::init, disarmed
// by restore(). Internal to the toolkit.
#pragma once

#include <termios.h>

namespace tuikit::detail {

void arm_crash_restore(int tty_fd, int out_fd, const termios& saved);
void disarm_crash_restore();

// What leaves the alternate screen: bracketed paste off, pen reset, cursor
// shown, main screen back.
inline constexpr char restore_bytes[] = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";

}  // namespace tuikit::detail
