/*
 * Runs the real rook executable against a temporary home. rook() goes through start(), and start()
 * takes its environment from env(), so background and finished runs see the same variables.
 */
#include "testing/rook_home.h"

#include "base/text.h"

namespace kiv::testing_support {

EnvChanges RookHome::env(const EnvChanges& extra) const {
  // A nullopt removes the variable, so a setting of the developer's own shell cannot reach the
  // program under test.
  EnvChanges all{{"KIV_HOME", path_text(home())},
                 {"USERPROFILE", path_text(root())},
                 {"HOME", path_text(root())},
                 {"LOCALAPPDATA", std::nullopt},
                 {"KIV_TRACE", std::nullopt},
                 {"ROOK_SESSION_ID", std::nullopt},
                 {"ROOK_HANDOFF_CHILD", std::nullopt},
                 {"ROOK_UNDER_WRAPPER", std::nullopt},
                 {"KIV_TRAMPOLINE_GUARD", std::nullopt},
                 {"KIV_NATS_URL", std::nullopt},
                 {"KIV_NATS_CREDS", std::nullopt},
                 {"KIV_NATS_NKEY", std::nullopt},
                 {"KIV_NATS_TLS_CA", std::nullopt},
                 {"KIV_NATS_TOKEN", std::nullopt},
                 {"KIV_BRIDGE_NEVER_RAN_MESSAGES", std::nullopt},
                 {"KIV_BRIDGE_NEVER_RAN_MB", std::nullopt},
                 {"KIV_BRIDGE_STOPPED_MB", std::nullopt},
                 {"KIV_JOURNAL", std::nullopt},
                 {"KIV_JOURNAL_MAX_DAYS", std::nullopt},
                 {"KIV_JOURNAL_MAX_MB", std::nullopt},
                 {"NO_COLOR", "1"}};
  // The caller's changes go last, to follow the defaults for the same name: an `extra` KIV_JOURNAL
  // comes after the entry that removes it.
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

std::unique_ptr<BackgroundProgram> RookHome::start(const std::vector<std::string>& args,
                                                   const EnvChanges& extra) const {
  std::vector<std::string> argv{KIV_ROOK_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProgram>(argv, env(extra), root());
}

// The output is read only after the wait, when the program has written all of it. If there is no
// exit code the run gets -1, so a test that expects 0 fails.
ProgramRun RookHome::rook(const std::vector<std::string>& args, const EnvChanges& extra) const {
  auto program = start(args, extra);
  ProgramRun run;
  run.exit_code = program->wait_exit().value_or(-1);
  run.out = program->out();
  run.err = program->err();
  return run;
}

}  // namespace kiv::testing_support
