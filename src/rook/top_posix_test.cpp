// `rook top` on a real terminal: tmux runs it in a pane of its own, the test types into it and
// reads the screen back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "testing/rook_home.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A tmux server of the test's own (its socket in a temporary folder), stopped at the end.
class Tmux {
 public:
  ~Tmux() { (void)run({"kill-server"}); }

  ProgramRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", path_text(dir_.path() / "socket")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {}, 30);
  }

  // What the pane shows, one text line per screen line; with `escapes`, its colours too.
  std::string screen(bool escapes = false) const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "top"};
    if (escapes) args.push_back("-e");
    return run(args).out;
  }

  bool shows(const std::regex& pattern) const {
    return wait_until([&] { return std::regex_search(screen(), pattern); });
  }

 private:
  TempDir dir_;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(TopOnATerminal, FollowsThePerchesAndTheScreenAndEndsWithQ) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh test)";
  RookHome m;
  Tmux tmux;
  // The pane's environment is tmux's: the home's is given on the command line, later entries
  // winning as they do for a child of the test.
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [name, value] : m.env({{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}})) {
    env[name] = value;
  }
  std::string unset, set;
  for (const auto& [name, value] : env) {
    if (value) {
      set += " " + name + "=" + quoted(*value);
    } else {
      unset += " -u " + name;
    }
  }
  std::string command = "env" + unset + set;
  command += " " + quoted(KIV_ROOK_EXE) + " top; echo TOP-ENDED; sleep 600";
  ProgramRun started = tmux.run(
      {"new-session", "-d", "-x", "100", "-y", "30", "-s", "top", "/bin/sh", "-c", command});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(tmux.shows(std::regex("0 perches"))) << tmux.screen();

  // A perch that starts appears, live.
  auto p = m.start({"poll", "p", "--interval-ms", "100"});
  ASSERT_TRUE(tmux.shows(std::regex(R"(\np +live +\d+ +0 +0 +- +- +-)"))) << tmux.screen();
  // Only a terminal gets colour.
  EXPECT_NE(tmux.screen(true).find("\x1b[32m"), std::string::npos);

  // A message changes its count and names its sender.
  ASSERT_EQ(m.rook({"send", "p", "hello", "--from", "a"}).exit_code, 0);
  ASSERT_TRUE(tmux.shows(std::regex(R"(\np +live +\d+ +0 +1 +a +\d+s)"))) << tmux.screen();
  ASSERT_TRUE(tmux.shows(std::regex("1 message in the last minute"))) << tmux.screen();

  // The view follows the terminal's size: perches that no longer fit are counted.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(m.rook({"send", "q" + std::to_string(i), "hi"}).exit_code, 0);
  }
  ASSERT_EQ(tmux.run({"resize-window", "-t", "top", "-y", "7"}).exit_code, 0);
  ASSERT_TRUE(tmux.shows(std::regex(R"(\.\.\. and \d+ more)"))) << tmux.screen();

  ASSERT_EQ(tmux.run({"send-keys", "-t", "top", "q"}).exit_code, 0);
  EXPECT_TRUE(tmux.shows(std::regex("TOP-ENDED"))) << tmux.screen();
  std::error_code ec;
  fs::remove(m.home() / "rookery" / "p" / "ready", ec);
  EXPECT_EQ(p->wait_exit(), 0);
}

// Without a terminal, or with NO_COLOR, there is no colour; --once prints one snapshot.
TEST(TopOnATerminal, OnceIsOnePlainSnapshot) {
  RookHome m;
  ASSERT_EQ(m.rook({"send", "b", "hi", "--from", "a"}).exit_code, 0);
  ProgramRun once = m.rook({"top", "--once"}, {{"NO_COLOR", std::nullopt}});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(once.out.find('\x1b'), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("1 perch, 0 live"), std::string::npos) << once.out;
  EXPECT_TRUE(std::regex_search(once.out, std::regex(R"(\nb +stopped +- +1 +1 +a +\d+s +-\n)")))
      << once.out;
}

}  // namespace
}  // namespace kiv
