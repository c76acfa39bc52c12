// Key and creds files that others may read are refused, as ssh refuses such a key (POSIX: the
// files are given modes).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/nkeys.h"
#include "bridge/settings.h"
#include "testing/rook_home.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(SecretFilePermissions, AKeyOthersMayReadIsRefusedByEveryCommand) {
  RookHome m;
  const fs::path key = m.root() / "m1.nk";
  const fs::path creds = m.root() / "m1.creds";
  write_file(key, *new_user_seed() + "\n");
  write_file(creds, "creds\n");
  // A server no one listens on: what gets past the checks tries it and says so.
  const std::string server = "nats://127.0.0.1:1";
  const std::string plain = "{\"server\":\"" + server + "\",\"machine\":\"m1\"}";
  const std::string with_key =
      "{\"server\":\"" + server + "\",\"machine\":\"m1\",\"nkey\":\"" + path_text(key) + "\"}";
  struct Case {
    const fs::path& file;
    unsigned mode;
    std::vector<std::string> args;
    EnvChanges env;
    const std::string& settings;  // what `rook bridge` recorded before
    int code;
  };
  const Case cases[] = {
      {key,
       0644,
       {"bridge", "--server", server, "--machine", "m1", "--nkey", path_text(key)},
       {},
       plain,
       2},
      {key,
       0640,
       {"bridge", "--server", server, "--machine", "m1", "--nkey", path_text(key)},
       {},
       plain,
       2},
      {creds,
       0604,
       {"bridge", "--server", server, "--machine", "m1", "--creds", path_text(creds)},
       {},
       plain,
       2},
      {key, 0644, {"send", "b@m2", "x"}, {}, with_key, 1},
      {key, 0644, {"send", "b@m2", "x"}, {{"KIV_NATS_NKEY", path_text(key)}}, plain, 1},
      {creds, 0660, {"send", "b@m2", "x"}, {{"KIV_NATS_CREDS", path_text(creds)}}, plain, 1},
      {key, 0644, {"list", "--all"}, {}, with_key, 1},
  };
  for (const auto& c : cases) {
    const fs::path& file = c.file;
    SCOPED_TRACE(c.args[0] + " " + path_text(file.filename()) + " " + std::to_string(c.mode));
    fs::create_directories(m.home() / "bridge");
    write_file(m.home() / "bridge" / "settings.json", c.settings);
    fs::permissions(file, static_cast<fs::perms>(c.mode));

    ProgramRun run = m.rook(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", c.mode);
    EXPECT_NE(run.err.find("permissions " + std::string(octal) + " for '" + path_text(file) +
                           "' are too open; run: chmod 600 '" + path_text(file) + "'"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(m.home() / "bridge" / "settings.json"), c.settings);  // none recorded

    // The same file, the user's alone, gets past the check to the server.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (c.args[0] == "bridge") {
      auto bridge = m.start(c.args, c.env);
      EXPECT_TRUE(bridge->wait_for_err("cannot use " + server)) << bridge->err();
      bridge->send_signal(SIGINT);
      EXPECT_EQ(bridge->wait_exit(), 0) << bridge->err();
    } else {
      ProgramRun again = m.rook(c.args, c.env);
      EXPECT_EQ(again.err.find("too open"), std::string::npos) << again.err;
      if (c.args[0] == "send") {
        EXPECT_EQ(again.exit_code, 0) << again.err;  // stored in the outbox
      }
    }
  }
}

}  // namespace
}  // namespace kiv
