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

#include "base/display_width.h"
#include "base/text.h"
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
    // A UTF-8 locale, so that the server gives wide characters two columns as terminals do.
    return run_program(argv, {{"LC_ALL", "C.UTF-8"}}, 30);
  }

  // Starts `rook top` of `home` in the session `name` (a window of `columns` x `rows`), with
  // `extra` in its environment; when it ends the pane says TOP-ENDED.
  void start_top(const RookHome& home, const std::string& name, const EnvChanges& extra,
                 int columns = 100, int rows = 30) const {
    // The pane's environment is tmux's: the home's is given on the command line, later entries
    // winning as they do for a child of the test.
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [var, value] : home.env(extra)) env[var] = value;
    std::string unset, set;
    for (const auto& [var, value] : env) {
      if (value) {
        set += " " + var + "='" + *value + "'";
      } else {
        unset += " -u " + var;
      }
    }
    const std::string command =
        "env" + unset + set + " '" + KIV_ROOK_EXE + "' top; echo TOP-ENDED; sleep 600";
    ProgramRun started = run({"new-session", "-d", "-x", std::to_string(columns), "-y",
                              std::to_string(rows), "-s", name, "/bin/sh", "-c", command});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }

  // What the pane of session `name` shows, one text line per screen line; with `escapes`, its
  // colours too.
  std::string screen(bool escapes = false, const std::string& name = "top") const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", name};
    if (escapes) args.push_back("-e");
    return run(args).out;
  }

  bool shows(const std::regex& pattern, const std::string& name = "top") const {
    return wait_until([&] { return std::regex_search(screen(false, name), pattern); });
  }

 private:
  TempDir dir_;
};

TEST(TopOnATerminal, FollowsThePerchesAndTheScreenAndEndsWithQ) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh test)";
  RookHome m;
  Tmux tmux;
  tmux.start_top(m, "top", {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}});
  ASSERT_TRUE(tmux.shows(std::regex("0 perches"))) << tmux.screen();

  // A perch that starts appears, live.
  auto p = m.start({"poll", "p", "--interval-ms", "100"});
  ASSERT_TRUE(tmux.shows(std::regex(R"(\np +live +\d+ +0 +0 +- +- +-)"))) << tmux.screen();
  // A terminal gets colour, unless NO_COLOR says otherwise.
  EXPECT_NE(tmux.screen(true).find("\x1b[32m"), std::string::npos);
  tmux.start_top(m, "plain", {{"NO_COLOR", "1"}, {"TERM", "xterm"}});
  ASSERT_TRUE(tmux.shows(std::regex(R"(\np +live)"), "plain")) << tmux.screen(false, "plain");
  EXPECT_EQ(tmux.screen(true, "plain").find("\x1b["), std::string::npos);
  ASSERT_EQ(tmux.run({"kill-session", "-t", "plain"}).exit_code, 0);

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

// Perch ids of emoji, CJK and combining characters on a terminal of 20 x 5: no line wraps, so
// the totals stay on the first line, and the columns line up as the terminal shows them.
TEST(TopOnATerminal, WideCharactersNeitherWrapNorMisalign) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh test)";
  RookHome m;
  const std::string wide = "\xF0\x9F\x90\xA6\xE9\xB3\xA5\xF0\x9F\x90\xA6";  // 🐦鳥🐦
  const std::string combining = "\x65\xCC\x81\x65\xCC\x81";                 // éé, decomposed
  for (const std::string& id : {wide, combining}) {
    ASSERT_EQ(m.rook({"send", id, "hi"}).exit_code, 0);
  }
  Tmux tmux;
  tmux.start_top(m, "top", {{"NO_COLOR", "1"}, {"TERM", "xterm"}}, 20, 5);
  ASSERT_TRUE(tmux.shows(std::regex(R"(^2p 0L 0S 2q \d+/m *\n\nPERCH +STATE.*\n.*\n.*stopped)")))
      << tmux.screen();
  // Where STATE begins on the screen, each perch's state begins too.
  std::map<std::string, std::size_t> column;
  std::istringstream lines(tmux.screen());
  for (std::string line; std::getline(lines, line);) {
    for (const char* word : {"STATE", "stopped"}) {
      if (auto at = line.find(word); at != std::string::npos) {
        column[line.substr(0, at).find(wide) != std::string::npos        ? "wide"
               : line.substr(0, at).find(combining) != std::string::npos ? "combining"
                                                                         : word] =
            display_width(line.substr(0, at));
      }
    }
  }
  ASSERT_EQ(column.size(), 3u) << tmux.screen();
  EXPECT_EQ(column["wide"], column["STATE"]) << tmux.screen();
  EXPECT_EQ(column["combining"], column["STATE"]) << tmux.screen();

  // One line shorter: a perch gives way, counted, and the totals stay on top.
  ASSERT_EQ(tmux.run({"resize-window", "-t", "top", "-y", "4"}).exit_code, 0);
  ASSERT_TRUE(tmux.shows(std::regex(R"(^2p 0L 0S 2q \d+/m *\nPERCH.*\n.*\n\.\.\. and 1 more)")))
      << tmux.screen();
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
