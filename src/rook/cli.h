// The `rook` command line: poll, send, alarm, peek, list, stop, alarms, --version.
#pragma once

namespace kiv {

// Parses the command line, runs the command and returns the process exit code: the command's
// own, 2 for a usage error (one line on stderr naming the problem and pointing to --help).
int rook_main(int argc, char** argv);

}  // namespace kiv
