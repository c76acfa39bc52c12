#include "io/file_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;

// True when `change` (run 100 ms into the wait, on another thread) ends a wait on `watch`
// rather than its minute running out. The notifications that trail the first are taken too, so
// that the next wait starts afresh.
bool wakes(FileWatch& watch, const std::function<void()>& change) {
  const std::vector<const Socket*> no_sockets;
  std::vector<bool> readable;
  std::thread changer([&] {
    std::this_thread::sleep_for(100ms);
    change();
  });
  const int rc = wait_any_readable(no_sockets, readable, &watch.directories(), 60'000).value_or(-1);
  changer.join();
  std::this_thread::sleep_for(100ms);
  (void)watch.directories().take_change();
  return rc == 1;
}

// A file whose directories are still to come is watched through the nearest one there is, and
// the watch follows it down as they appear.
TEST(FileWatch, DirectoriesThatDoNotExistYetAreWatchedThroughTheirAncestor) {
  TempDir dir;
  const fs::path doc = dir.path() / "a" / "b" / "doc.md";
  const fs::path marker = dir.path() / "marker";
  const std::vector<fs::path> files{doc, marker};
  FileWatch watch;
  EXPECT_TRUE(watch.watch(files));  // armed anew: the caller looks once more
  EXPECT_TRUE(watch.complete());
  EXPECT_FALSE(watch.watch(files));  // nothing changed: nothing to arm

  EXPECT_TRUE(wakes(watch, [&] { fs::create_directory(dir.path() / "a"); }));
  EXPECT_TRUE(watch.watch(files));
  EXPECT_TRUE(wakes(watch, [&] { fs::create_directory(dir.path() / "a" / "b"); }));
  EXPECT_TRUE(watch.watch(files));
  EXPECT_TRUE(wakes(watch, [&] { write_file(doc, "x"); }));
  EXPECT_FALSE(watch.watch(files));
  EXPECT_TRUE(wakes(watch, [&] { write_file(marker, ""); }));
  EXPECT_TRUE(watch.complete());
}

// A directory moved away and removed takes its watch with it (a loss every form of watch tells
// of at once): the watch is no longer complete (a loop then waits one interval at most) until
// it is armed again on the directory found now.
TEST(FileWatch, ALostDirectoryLeavesTheWatchIncompleteUntilArmedAgain) {
  TempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  write_file(sub / "alarm.json", "[]");
  const std::vector<fs::path> files{sub / "alarm.json"};
  FileWatch watch;
  watch.watch(files);
  ASSERT_TRUE(watch.complete());

  EXPECT_TRUE(wakes(watch, [&] {
    fs::rename(sub, dir.path() / "gone");
    fs::remove_all(dir.path() / "gone");
  }));
  EXPECT_FALSE(watch.complete());
  EXPECT_TRUE(watch.watch(files));  // through the parent, for "sub"
  EXPECT_TRUE(watch.complete());
  EXPECT_TRUE(wakes(watch, [&] { fs::create_directory(sub); }));
  EXPECT_TRUE(watch.watch(files));
  EXPECT_TRUE(wakes(watch, [&] { write_file(sub / "alarm.json", "[]"); }));

  // Replaced: the new directory is the one watched after arming again.
  EXPECT_TRUE(wakes(watch, [&] {
    fs::rename(sub, dir.path() / "old");
    fs::create_directory(sub);
    fs::remove_all(dir.path() / "old");
  }));
  EXPECT_FALSE(watch.complete());
  EXPECT_TRUE(watch.watch(files));
  EXPECT_TRUE(wakes(watch, [&] { write_file(sub / "alarm.json", "[1]"); }));
}

// A refused watch is not asked for again at every look, only after a while or for other files.
TEST(FileWatch, ARefusedArmingIsNeverCompleteAndAskedForAgainOnlyNowAndThen) {
  TempDir dir;
  const std::vector<fs::path> files{dir.path() / "ready"};
  FileWatch::refuse_for_testing(true);
  FileWatch watch;
  EXPECT_FALSE(watch.watch(files));
  EXPECT_FALSE(watch.complete());
  FileWatch::refuse_for_testing(false);
  EXPECT_FALSE(watch.watch(files));
  EXPECT_FALSE(watch.complete());
  EXPECT_TRUE(watch.watch({dir.path() / "ready", dir.path() / ".stop"}));
  EXPECT_TRUE(watch.complete());
}

}  // namespace
}  // namespace kiv
