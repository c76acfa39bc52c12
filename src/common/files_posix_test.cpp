// File modes and special files on POSIX: what the home holds is the user's alone, whatever the
// umask the programs were started under.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/files.h"
#include "common/markers.h"
#include "common/platform.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "rook/new_alarm.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateFiles, WrittenFilesAndLocksAre0600WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir d;
    ScopedUmask umask(mask);
    ASSERT_TRUE(write_whole_file(d.path() / "new", "x").ok());
    write_file(d.path() / "wide", "old");
    ::chmod((d.path() / "wide").c_str(), 0644);
    ASSERT_TRUE(write_whole_file(d.path() / "wide", "x").ok());
    ASSERT_TRUE(replace_file(d.path() / "replaced", d.path() / "replaced.tmp", "x").ok());
    { FileLock lock = lock_file(d.path() / "a.lock"); }
    for (const char* name : {"new", "wide", "replaced", "a.lock"}) {
      EXPECT_EQ(mode_of(d.path() / name), 0600u) << name;
    }
  }
}

// Everything a perch's life creates in the home, spool log and shared memory included.
TEST(PrivateFiles, EveryFileOfTheHomeIsTheUsersAloneUnderAnOpenUmask) {
  TempHome h;
  ScopedUmask umask(0);
  prepare_ready_file("p");
  write_info_json(
      build_info_record("p", "msg", 1, "s", PerchState::live, std::nullopt, std::string("/w")),
      info_json_path("p"));
  write_status_file("p", 1, "msg");
  touch_idle_ready("p");
  ASSERT_TRUE(enqueue_message("p", rookery_dir(), "bob", "hello").ok());
  ASSERT_TRUE(register_agent("p", SocketAddress{"127.0.0.1", 1}, rookery_dir()).ok());
  ASSERT_TRUE(new_alarm("p", 4102444800, "later"));

  std::map<std::string, mode_t> wrong;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.home())) {
    const mode_t want = e.is_directory() ? 0700 : 0600;
    files += e.is_regular_file() ? 1 : 0;
    if (mode_of(e.path()) != want)
      wrong[path_text(fs::relative(e.path(), h.home()))] = mode_of(e.path());
  }
  EXPECT_GE(files, 10u);  // ready, info.json, status, markers, spool and log, registry, alarms
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string out;
    char octal[8];
    for (const auto& [name, mode] : wrong) {
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      out += name + " " + octal + "; ";
    }
    return out;
  }();
}

// A FIFO planted at a marker's name must neither hold the writer nor be taken for a file.
TEST(WriteWholeFile, RefusesAFifoAtTheNameWithoutWaitingForAReader) {
  TempDir d;
  const fs::path fifo = d.path() / "status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Status st = write_whole_file(fifo, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
}

}  // namespace
}  // namespace kiv
