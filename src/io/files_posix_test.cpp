// File modes and special files on POSIX: what the file functions write is the user's alone,
// whatever the umask the programs were started under.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>

#include "io/files.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using testing_support::ScopedUmask;
using testing_support::TempDir;
using testing_support::write_file;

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
    { Result<FileLock> lock = lock_file(d.path() / "a.lock"); }
    for (const char* name : {"new", "wide", "replaced", "a.lock"}) {
      EXPECT_EQ(mode_of(d.path() / name), 0600u) << name;
    }
  }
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
