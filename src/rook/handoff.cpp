/*
 * Gives the perch to another executable and waits for it: handoff_check builds the child's
 * arguments and environment with the two helpers, releases the listener, then spawns. The release
 * comes first, so after a failed start the perch is no longer registered here.
 */
#include "rook/handoff.h"

#include "base/text.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;

std::vector<std::string> handoff_args(std::string_view perch_id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", std::string(perch_id), "listen"};
  // psyche wins when both are set: ("p", true, true) gives poll p listen --psyche.
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  return args;
}

EnvPairs handoff_environment(const EnvPairs& env) {
  EnvPairs out;
  for (const auto& pair : env) {
    if (equals_ignoring_ascii_case(pair.first, "ROOK_HANDOFF_CHILD") ||
        equals_ignoring_ascii_case(pair.first, "KIV_TRAMPOLINE_GUARD")) {
      continue;
    }
    out.push_back(pair);
  }
  out.emplace_back("ROOK_HANDOFF_CHILD", "1");
  out.emplace_back("KIV_TRAMPOLINE_GUARD", "1");
  return out;
}

HandoffOutcome handoff_check(std::string_view perch_id, bool live, bool psyche,
                             PerchListener& listener, const fs::path& ready_file,
                             const std::optional<fs::path>& exe) {
  if (!exe) return {};
  const std::string id(perch_id);
  if (env_text("ROOK_UNDER_WRAPPER")) {
    // The wrapper restarts us from the installed executable; leave everything in place for it.
    write_err_line("HANDOFF_DEFER:" + id + "\n");
    listener.abandon();
    return {HandoffOutcome::deferred};
  }
  print_notice(ICON_PROGRESS, "HANDOFF:" + id + " target=" + path_text(*exe));
  // Both steps precede the spawn because the child listens under the same perch id; removing the
  // ready file later could end the child.
  listener.unregister();
  remove_quietly(ready_file);
  Result<int> code =
      spawn_and_wait(*exe, handoff_args(perch_id, live, psyche), handoff_environment(list_env()));
  // Any exit code counts as ran: a child ending with 3 gives {ran, 3}.
  if (code) return {HandoffOutcome::ran, *code};
  print_warning("HANDOFF_FAILED:" + id + " " + code.error().message);
  return {HandoffOutcome::failed};
}

}  // namespace kiv
