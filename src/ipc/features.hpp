// The optional facilities a build of parlox can have, by the names the
// daemon's `info` reply lists them under. Both programs report them: the
// daemon in its reply, the command line for itself when no daemon answers.
#pragma once

#include <string>
#include <vector>

namespace parlox::ipc {

// The facilities this build has, in their fixed order. Whether whisper.cpp is
// linked in is known only to the transcription area, so the caller says.
std::vector<std::string> compiled_features(bool local_whisper);

}  // namespace parlox::ipc
