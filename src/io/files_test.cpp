/*
 * Runs whole-file writes, replacement by rename and the quiet helpers against real files, with a
 * fresh temporary directory for each test. Most tests plant a starting state, make one call, then
 * read the directory back, so a refusal is judged by what it left untouched as well as by its
 * Status. The link tests keep a file outside the written name and check that its content survives.
 * Where the system cannot create symbolic links, those tests skip.
 */
#include "io/files.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ReplaceFile, SwapsTheWholeContentAndLeavesNoTemporary) {
  TempDir d;
  const fs::path file = d.path() / "a.json";
  const fs::path temp = d.path() / "a.json.tmp";
  // Longer than the new content, so any old bytes left behind would show in the comparison.
  write_file(file, "old content that is longer");
  ASSERT_TRUE(replace_file(file, temp, "new").ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_FALSE(entry_exists(temp));
}

TEST(ReplaceFile, KeepsTheOldFileWhenTheTemporaryCannotBeWritten) {
  TempDir d;
  const fs::path file = d.path() / "a.json";
  write_file(file, "old");
  // A directory with content stands where the temporary would go.
  fs::create_directories(d.path() / "a.json.tmp" / "inside");
  // The write to the temporary fails before any rename is tried, which is why the old file must
  // still read "old".
  Status st = replace_file(file, d.path() / "a.json.tmp", "new");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_EQ(read_file(file), "old");
}

TEST(WriteWholeFile, TruncatesAndReportsTheReasonOfAFailure) {
  TempDir d;
  const fs::path file = d.path() / "f";
  write_file(file, "0123456789");
  // Two bytes over ten: without truncation the file would read "ab23456789".
  ASSERT_TRUE(write_whole_file(file, "ab").ok());
  EXPECT_EQ(read_whole_file(file), "ab");
  // Parent directories are not created, so the missing one makes the write fail; reading the same
  // path gives nullopt, not an empty string.
  Status st = write_whole_file(d.path() / "missing" / "f", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_EQ(read_whole_file(d.path() / "missing" / "f"), std::nullopt);
}

// A link planted at a name we write must not carry the write out of the directory: to an
// existing file (truncated before) or to a missing one (created before).
TEST(WriteWholeFile, NeverWritesThroughALinkAtTheName) {
  TempDir d;
  const fs::path outside = d.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "theirs", "keep");
  for (const char* target : {"theirs", "new"}) {
    SCOPED_TRACE(target);
    const fs::path link = d.path() / "marker";
    std::error_code ec;
    fs::create_symlink(outside / target, link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    Status st = write_whole_file(link, "ours");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              path_text(link) + " is a symbolic link, which is not followed; remove it");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    // Removes the link, not its target. Left in place, it would make the next create_symlink fail
    // and the test skip its second case.
    fs::remove(link);
  }
  EXPECT_EQ(read_file(outside / "theirs"), "keep");
  EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST(ReplaceFile, ALinkAtTheTemporaryIsRefusedAndALinkAtTheFileIsReplaced) {
  TempDir d;
  const fs::path outside = d.path() / "theirs";
  write_file(outside, "keep");
  const fs::path file = d.path() / "a.json";
  const fs::path temp = d.path() / "a.json.tmp";
  write_file(file, "old");
  std::error_code ec;
  fs::create_symlink(outside, temp, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_FALSE(replace_file(file, temp, "new").ok());
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(read_file(outside), "keep");

  // Both names must be free: a link still at the temporary would be refused again, and
  // create_symlink does not overwrite a file.
  fs::remove(temp);
  fs::remove(file);
  fs::create_symlink(outside, file);
  ASSERT_TRUE(replace_file(file, temp, "new").ok());
  // symlink_status looks at the entry itself, so this shows that the rename replaced the link.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(read_file(outside), "keep");
}

TEST(QuietHelpers, ANeverExistingPathIsNeitherFoundNorAnError) {
  TempDir d;
  const fs::path none = d.path() / "none";
  EXPECT_FALSE(path_exists(none));
  EXPECT_FALSE(entry_exists(none));
  EXPECT_EQ(file_stamp(none), std::nullopt);
  remove_quietly(none);  // no throw, no effect
  write_file(none, "x");
  EXPECT_TRUE(path_exists(none));
  remove_quietly(none);
  EXPECT_FALSE(path_exists(none));
}

TEST(FileStamp, ChangesWithTheSizeEvenWithinOneClockTick) {
  TempDir d;
  const fs::path file = d.path() / "f";
  write_file(file, "a");
  auto before = file_stamp(file);
  ASSERT_TRUE(before.has_value());
  write_file(file, "ab");
  // Puts the first time back, so only the size, 1 byte against 2, can tell the stamps apart.
  fs::last_write_time(file, before->time);
  EXPECT_NE(file_stamp(file), before);
}

}  // namespace
}  // namespace kiv
