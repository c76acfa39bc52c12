// Process tests that rely on POSIX facilities (/bin/sh, /proc, symbolic links, getppid).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "common/win_spawn.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(WinSpawnPosixTest, ParentIsAlive) {
  EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getppid())));
}

// The installed messenger is a symbolic link to the test program itself. Its path differs from the
// running one, so only the comparison of final paths in same_path can stop the handoff.
TEST(WinSpawnPosixTest, NoHandoffToTheRunningExecutable) {
  TempDir profile;
  ScopedEnv userprofile{"USERPROFILE", path_text(profile.path())};
  auto write_list = [&](const fs::path& install) {
    fs::create_directories(profile.path() / ".claude" / "plugins");
    write_file(profile.path() / ".claude" / "plugins" / "installed_plugins.json",
               R"({"plugins":{"kiv@tessel":[{"installPath":)" +
                   nlohmann::json(path_text(install)).dump() + "}]}}");
  };
  // dump() below adds the JSON quotes and escapes, so the list stays valid whatever the temporary
  // path holds.
  auto self = current_exe_path();
  ASSERT_TRUE(self);
  fs::path inst = profile.path() / "inst";
  fs::create_directories(inst);
  fs::create_symlink(*self, inst / messenger_exe_name());
  // The second install path runs through "other/..", which POSIX resolves only if "other" exists.
  fs::create_directories(profile.path() / "other");

  for (const fs::path& install : {inst, profile.path() / "other" / ".." / "inst"}) {
    write_list(install);
    // Asserted first, since a failed lookup would also make find_handoff_exe return nullopt and
    // the next check would pass for the wrong reason.
    ASSERT_EQ(find_plugin_exe(), install / messenger_exe_name());
    EXPECT_EQ(find_handoff_exe(), std::nullopt) << install;
  }
}

TEST(SamePathTest, ComparesPathsThenFinalPaths) {
  TempDir dir;
  // Both files hold the same text, so the comparison of "a" with "b" below shows that equal
  // content does not make two files the same.
  write_file(dir.path() / "a", "x");
  write_file(dir.path() / "b", "x");
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  fs::create_directories(dir.path() / "sub");
  EXPECT_TRUE(same_path(dir.path() / "a", dir.path() / "a"));
  EXPECT_TRUE(same_path(dir.path() / "a", dir.path() / "link"));
  EXPECT_TRUE(same_path(dir.path() / "a", dir.path() / "sub" / ".." / "a"));
  EXPECT_FALSE(same_path(dir.path() / "a", dir.path() / "b"));
  // Equal paths need not exist; different ones must both resolve.
  EXPECT_TRUE(same_path(dir.path() / "gone", dir.path() / "gone"));
  // The two spellings lead to one place, but they differ as paths and nothing exists there to
  // resolve, so the answer is false.
  EXPECT_FALSE(same_path(dir.path() / "gone", dir.path() / "sub" / ".." / "gone"));
}

// The children write what they observe to `out`.
class SpawnTest : public ::testing::Test {
 protected:
  // Declared before `out`, whose initializer uses it; members are initialized in declaration
  // order.
  TempDir dir;
  fs::path out = dir.path() / "out.txt";
};

TEST_F(SpawnTest, ReturnsTheExitCode) {
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "exit 3"}, {}).value(), 3);
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "exit 0"}, {}).value(), 0);
  // The shell kills itself with SIGTERM, number 15, and a death by signal is reported as 128 plus
  // the signal number, here 143.
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, {}).value(), 128 + 15);
}

TEST_F(SpawnTest, ArgumentsArriveUnchanged) {
  // With "sh -c", the first argument after the script becomes $0 and the rest "$@". So the output
  // path is the redirection target, and only the four texts after it are printed, each in
  // brackets.
  std::vector<std::string> args = {"-c",
                                   R"(for a in "$@"; do printf '[%s]\n' "$a"; done > "$0")",
                                   path_text(out),
                                   "say \"hi\"",
                                   "",
                                   "C:\\dir\\",
                                   "two  spaces"};
  ASSERT_EQ(spawn_and_wait("/bin/sh", args, {}).value(), 0);
  // The bare "[]" proves that the empty argument arrived instead of being dropped.
  EXPECT_EQ(read_file(out), "[say \"hi\"]\n[]\n[C:\\dir\\]\n[two  spaces]\n");
}

TEST_F(SpawnTest, EnvironmentIsExactlyTheGivenPairs) {
  // env is named by its full path because the child gets no PATH, and exec puts it in the shell's
  // place.
  std::vector<std::string> args = {"-c", R"(exec /usr/bin/env > "$0")", path_text(out)};
  ASSERT_EQ(spawn_and_wait("/bin/sh", args, {{"ROOK_HANDOFF_CHILD", "1"}, {"X", "a b=c"}}).value(),
            0);
  std::string env = read_file(out);
  // The shell may export PWD of its own; nothing of ours may leak through.
  EXPECT_NE(env.find("ROOK_HANDOFF_CHILD=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("X=a b=c\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("PATH="), std::string::npos) << env;
  // Names with our prefix would show that the parent's environment was added to the given pairs.
  EXPECT_EQ(env.find("KIV_"), std::string::npos) << env;

  // An empty list hands down our own environment.
  ScopedEnv marker("KIV_SPAWN_MARKER", "inherited");
  // The script's ">" truncates the file, so the text read next comes from this run alone.
  ASSERT_EQ(spawn_and_wait("/bin/sh", args, {}).value(), 0);
  EXPECT_NE(read_file(out).find("KIV_SPAWN_MARKER=inherited\n"), std::string::npos);
}

TEST_F(SpawnTest, ChildInheritsOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // "sh" fills $0 and the descriptor number is $1. The shell looks itself up in /proc and exits
  // with 10 if that descriptor is open, else with 20.
  std::string probe = R"([ -e /proc/$$/fd/$1 ] && exit 10; exit 20)";
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", probe, "sh", std::to_string(fds[1])}, {}).value(), 20);
  // The counter-check: standard error is open in the child, so 10 shows that the probe can see an
  // open descriptor and that the 20 above means something.
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", probe, "sh", "2"}, {}).value(), 10);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kiv
