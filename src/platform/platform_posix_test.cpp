// Platform tests that need POSIX facilities: programs started under a name of our choosing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BackgroundProgram;
using testing_support::ProgramRun;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::wait_until;

// inotify tells of a watched directory moved away or removed by itself, even an empty one.
// A standard stream that cannot be written is an error the caller handles, never an exception
// that ends its thread.
TEST(PlatformStreamPosixTest, AStreamThatCannotBeWrittenIsAnError) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd);
    const int saved = ::dup(fd);
    ASSERT_GE(saved, 0);
    ::close(fd);
    const Status written = fd == STDOUT_FILENO ? write_stdout("lost\n") : write_stderr("lost\n");
    ::dup2(saved, fd);
    ::close(saved);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, std::string("failed printing to ") +
                                           (fd == STDOUT_FILENO ? "stdout" : "stderr") +
                                           ": Bad file descriptor (os error 9)");
  }
}

TEST(PlatformFilePosixTest, AnInotifyWatchLosesADirectoryMovedAwayOrRemoved) {
  TempDir dir;
  const fs::path sub = dir.path() / "sub";
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    fs::create_directory(sub);
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(sub, {"p.json"}));
    std::thread changer([&] {
      std::this_thread::sleep_for(100ms);
      if (moved) {
        fs::rename(sub, dir.path() / "moved");
      } else {
        fs::remove(sub);
      }
    });
    std::vector<bool> readable;
    EXPECT_EQ(wait_any_readable({}, readable, &watch, 60'000).value_or(-1), 1);
    changer.join();
    EXPECT_FALSE(watch.intact());
  }
}

// Processes come and go while the table is read: one that ends between being listed and being
// read is passed over, never an exception (the system answers "No such process" to a read of
// its files then).
TEST(PlatformProcessPosixTest, TheTableIsReadWhileProcessesComeAndGo) {
  BackgroundProgram churn({"/bin/sh", "-c", "while :; do /bin/true & /bin/true & wait; done"});
  const std::optional<int64_t> churning = process_start_ms(static_cast<uint32_t>(churn.pid()));
  ASSERT_TRUE(churning);
  for (int i = 0; i < 300; ++i) {
    std::optional<std::vector<ProcessEntry>> table;
    ASSERT_NO_THROW(table = process_snapshot());
    ASSERT_TRUE(table);
    for (const ProcessEntry& e : *table) {
      if (e.parent_pid == static_cast<uint32_t>(churn.pid())) {
        ASSERT_NO_THROW((void)process_start_ms(e.pid));
      }
    }
  }
}

// A process's start is the time it was started, to the precision the system keeps (the boot
// in whole seconds, the process in clock ticks after it).
TEST(PlatformProcessPosixTest, AProcessStartIsWhenItWasStarted) {
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now_ms();
  BackgroundProgram child({"/bin/sleep", "60"});  // ended when the test is
  const int64_t after = now_ms();
  const std::optional<int64_t> started = process_start_ms(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(started);
  EXPECT_GE(*started, before - 1500);
  EXPECT_LE(*started, after + 1500);
}

// An interrupt that comes just before the hook's thread waits (after its loop last looked at its
// flag) still ends that wait at once; other threads' waits go on.
TEST(PlatformProcessPosixTest, AnInterruptEndsTheWaitsOfTheHooksThreadEvenWhenItCameFirst) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool installed = false;
  std::thread hooked([&] {
    installed = install_interrupt_hook(flag);
    if (!installed) return;
    ::raise(SIGINT);  // delivered to this thread, before its wait begins
    std::vector<bool> readable;
    EXPECT_EQ(wait_any_readable({}, readable, nullptr, 60'000).value_or(-1), 1);
  });
  hooked.join();
  if (!installed) GTEST_SKIP() << "another loop of this process holds the hook";
  EXPECT_TRUE(flag->load());
  std::vector<bool> readable;
  EXPECT_EQ(wait_any_readable({}, readable, nullptr, 200).value_or(-1), 0);
}

// Past the system's inotify instances a watch falls back to directory notifications: the watch
// tests, the loops' among them, run again in a user namespace whose limit is none at all.
TEST(PlatformFilePosixTest, WatchesHoldWithoutAnyInotifyInstance) {
  if (run_program({"unshare", "-U", "-r", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no user namespace here, so no inotify limit of our own";
  }
  const auto self = current_exe_path();
  ASSERT_TRUE(self);
  const ProgramRun run = run_program(
      {"unshare", "-U", "-r", "sh", "-c",
       "echo 0 >/proc/sys/user/max_inotify_instances && exec \"$0\" \"$@\"", self->string(),
       "--gtest_filter=PlatformFileTest.AWatch*:FileWatch.*:PollWakeTest.*"},
      {}, 300);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
}

// The listening socket a connection reached is held by the process that listens, and by no
// other: not another process of the same user, nor a process that is gone.
TEST(PlatformSocketPosixTest, TheListenerReachedIsHeldOnlyByTheProcessThatListens) {
  auto listener = listen_tcp({"127.0.0.1", 0}, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  auto client = connect_tcp(local_address(*listener).value(), 5s);
  ASSERT_TRUE(client.ok()) << client.error().message;
  BackgroundProgram other({"/bin/sleep", "60"});
  BackgroundProgram gone({"/bin/true"});
  ASSERT_EQ(gone.wait_exit(), 0);
  EXPECT_EQ(listener_holder(*client, current_pid()).held_by_pid, true);
  EXPECT_EQ(listener_holder(*client, current_pid()).owner, PeerOwner::same_user);
  EXPECT_EQ(listener_holder(*client, static_cast<uint32_t>(other.pid())).held_by_pid, false);
  EXPECT_EQ(listener_holder(*client, static_cast<uint32_t>(gone.pid())).held_by_pid, false);
}

// A Unix socket's address holds about a hundred bytes; a longer path (a home deep in the
// tree, a long perch id) is reached through its directory, and a link at the path is refused.
TEST(PlatformSocketPosixTest, ALocalSocketAtALongPathAndALinkAtItsName) {
  TempDir dir;
  const fs::path deep = dir.path() / std::string(150, 'd');
  fs::create_directories(deep);
  const fs::path path = deep / "l.sock";
  auto listener = listen_local(path, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  EXPECT_TRUE(fs::is_socket(path));
  auto client = connect_local(path, 5s);
  ASSERT_TRUE(client.ok()) << client.error().message;
  ASSERT_TRUE(wait_readable(*listener, 5000).value_or(false));
  auto server = accept_connection(*listener);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(peer_credentials(*server)->pid, current_pid());
  EXPECT_EQ(peer_credentials(*client)->pid, current_pid());  // the listener, named by the kernel

  const fs::path link = dir.path() / "link.sock";
  fs::create_symlink(path, link);
  EXPECT_EQ(listen_local(link, 4).error().kind, ErrorKind::unsafe_path);
  EXPECT_TRUE(fs::is_socket(path));
}

}  // namespace
}  // namespace kiv
