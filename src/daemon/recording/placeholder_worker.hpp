#pragma once

// The processing worker until transcription of recordings is built: it takes
// each job off the queue, says so in the log and leaves the record
// `processing`, so the next start's recovery finds it.

#include "daemon/recording/recorder.hpp"

namespace parlox::daemon {

// Starts the worker in the recorder's tasks on the job queue's end.
void start_placeholder_worker(Recorder& recorder);

}  // namespace parlox::daemon
