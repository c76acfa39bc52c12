// Handing the perch over to the messenger executable that the host has installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/listener.h"
#include "platform/platform.h"

namespace kiv {

// "poll", perch id, "listen", then "--psyche" or "--live" or nothing.
std::vector<std::string> handoff_args(std::string_view perch_id, bool live, bool psyche);

// `env` without ROOK_HANDOFF_CHILD and KIV_TRAMPOLINE_GUARD (any letter case), then both set to
// "1".
EnvPairs handoff_environment(const EnvPairs& env);

// What a hand-off check did.
struct HandoffOutcome {
  enum Kind {
    none,      // no other installed messenger: the loop goes on
    deferred,  // HANDOFF_DEFER written; a wrapper restarts the perch
    ran,       // HANDOFF printed and the installed messenger ran as our child to its end
    failed,    // HANDOFF_FAILED printed: the child could not be started
  };
  Kind kind = none;
  int child_code = 0;  // the child's exit code, when it ran
};

// Hands the perch to `exe`, the installed messenger when there is one other than the running
// executable (find_handoff_exe, or a loop's HandoffTarget), and does nothing without one: defers
// to a wrapper when ROOK_UNDER_WRAPPER is set, else unregisters the listener, removes the ready
// file and runs the messenger as a child until it ends. Poll thread only.
HandoffOutcome handoff_check(std::string_view perch_id, bool live, bool psyche,
                             PerchListener& listener, const std::filesystem::path& ready_file,
                             const std::optional<std::filesystem::path>& exe);

}  // namespace kiv
