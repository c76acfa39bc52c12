// The `rook` command line: poll, send, alarm, peek, list, stop, alarms, --version.
#pragma once

#include "rook/poll.h"

namespace kiv {

// The exit code of a process whose poll loop ended so: 0 for the orderly endings (a loop
// replaced by a forced start among them) and a `once` delivery, 1 for duplicate, bind_failed,
// handoff_failed and output_failed, 2 for handoff_deferred, and the child's own code after a
// hand-off.
int poll_exit_code(const PollOutcome& ended);

// Parses the command line, runs the command and returns the process exit code: the command's
// own, 2 for a usage error (one line on stderr naming the problem and pointing to --help).
int rook_main(int argc, char** argv);

}  // namespace kiv
