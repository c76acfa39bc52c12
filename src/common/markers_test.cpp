/*
 * Runs the marker functions against real files in a temporary home. A TempHome must exist before a
 * test resolves a perch, because the paths come from the current home. Most tests fill a perch
 * directory, call one function and read the result back, often as a snapshot of the whole tree, so
 * a file wrongly removed or added fails the comparison too. The last two tests run a shared table
 * of writers through symbolic links and check that nothing beyond the link changes.
 */
#include "common/markers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "common/rookery.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

// Every entry below `dir`, as paths relative to it, with the content of each file.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // A missing directory gives the same empty set as an empty one, so a test that must tell them
  // apart checks fs::exists itself.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // The suffix keeps kinds apart: an empty file "ready" becomes "ready=", a directory of that
    // name "ready/".
    out.insert(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
  }
  return out;
}

// Creates the directory itself because the best-effort marker functions never do; without it they
// would have nowhere to write.
fs::path make_perch(const std::string& id) {
  fs::path dir = perch_dir(perch(id));
  fs::create_directories(dir);
  return dir;
}

TEST(PrepareReadyFile, RemovesOnlyInboxFilesEndingInDotMsgAndWritesAnEmptyReady) {
  TempHome h;
  fs::path dir = make_perch("p");
  fs::path inbox = dir / "inbox";
  fs::create_directories(inbox / "d.msg");  // a directory, not an inbox entry
  // Only "a.msg" and "e.msg" go. The extension match is exact, so "c.MSG" and "a.msg.bak" stay,
  // and std::filesystem gives ".msg" no extension, since its only dot is the leading one.
  for (const char* name : {"a.msg", "b.txt", "c.MSG", "a.msg.bak", "msg", ".msg", "e.msg"}) {
    write_file(inbox / name, "x");
  }
  // The old content shows that "ready" is made anew and not merely left in place.
  write_file(dir / "ready", "stale");
  write_file(dir / "status", "keep");

  prepare_ready_file(perch("p"));

  EXPECT_EQ(tree(dir), (std::set<std::string>{"inbox/", "inbox/b.txt=x", "inbox/c.MSG=x",
                                              "inbox/a.msg.bak=x", "inbox/msg=x", "inbox/.msg=x",
                                              "inbox/d.msg/", "ready=", "status=keep"}));
}

TEST(PrepareReadyFile, CreatesThePerchDirectoryAndInboxWhenMissing) {
  TempHome h;
  prepare_ready_file(perch("fresh"));
  fs::path dir = h.home() / "rookery" / "fresh";
  EXPECT_EQ(tree(dir), (std::set<std::string>{"inbox/", "ready="}));
}

TEST(PrepareReadyFile, StopsTheThreadWhenInboxOrReadyCannotBeCreated) {
  TempHome h;
  // The perch directory is a file: no inbox below it.
  write_file(rookery_dir() / "filed", "x");
  try {
    prepare_ready_file(perch("filed"));
    ADD_FAILURE() << "no stop";
  } catch (const ThreadStop& e) {
    // rfind with position 0 matches only at the start, so this tests a prefix; the text after it
    // comes from the system and varies.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create perch/inbox: ", 0), 0u) << e.what();
  }
  // "ready" is a directory with content: it can be neither deleted nor written.
  fs::path dir = make_perch("blocked");
  // A directory that is not empty withstands a plain remove. The inbox can still be created here,
  // so the call gets past its first step and fails at the second.
  fs::create_directories(dir / "ready" / "inside");
  try {
    prepare_ready_file(perch("blocked"));
    ADD_FAILURE() << "no stop";
  } catch (const ThreadStop& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create ready file: ", 0), 0u) << e.what();
  }
}

TEST(ClearPerchMarkers, RemovesTheSignoffMarkersAndInboxMessagesOnly) {
  TempHome h;
  fs::path dir = make_perch("p");
  // The first four names are on the clean-up list. ".stop", "status" and "info.json" are not, and
  // must outlive a signoff.
  for (const char* name :
       {"ready", "poison", ".idle-ready", ".has-messages", ".stop", "status", "info.json"}) {
    write_file(dir / name, "");
  }
  fs::create_directories(dir / "inbox");
  write_file(dir / "inbox" / "a.msg", "x");
  write_file(dir / "inbox" / "b.txt", "x");

  clear_perch_markers(dir);

  EXPECT_EQ(tree(dir),
            (std::set<std::string>{".stop=", "status=", "info.json=", "inbox/", "inbox/b.txt=x"}));
}

TEST(ClearPerchMarkers, OnAnEmptyOrMissingDirectoryChangesAndReportsNothing) {
  TempHome h;
  fs::path dir = make_perch("empty");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  clear_perch_markers(dir);
  // A perch directory that is already gone is no error, and the clean-up must not create it.
  clear_perch_markers(dir / "missing");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteStatusFile, WritesTheIdentityLineWithoutLineEndReplacingOldContent) {
  TempHome h;
  fs::path dir = make_perch("p");
  // Longer than the new line, so a write that failed to truncate would leave its tail behind.
  write_file(dir / "status", "a much longer earlier status line that must not survive");
  write_status_file(perch("p"), 4242, "listen");
  EXPECT_EQ(read_file(dir / "status"), "STATUS:p pid=4242 mode=listen");
  // Zero and an empty mode are written like other values; both keys stay in the line.
  write_status_file(perch("p"), 0, "");
  EXPECT_EQ(read_file(dir / "status"), "STATUS:p pid=0 mode=");
}

TEST(TouchHasMessages, TwiceLeavesOneEmptyFile) {
  TempHome h;
  fs::path dir = make_perch("p");
  // Old content must go as well: touching truncates the file, it does not just update its time.
  write_file(dir / ".has-messages", "old");
  touch_has_messages(rookery_dir(), perch("p"));
  touch_has_messages(rookery_dir(), perch("p"));
  EXPECT_EQ(tree(dir), (std::set<std::string>{".has-messages="}));
}

TEST(IdleReady, TouchTestAndClear) {
  TempHome h;
  fs::path dir = make_perch("p");
  EXPECT_FALSE(idle_ready_exists(perch("p")));
  clear_idle_ready(perch("p"));  // missing: no error
  touch_idle_ready(perch("p"));
  // A second touch of an existing marker must leave it in place and empty.
  touch_idle_ready(perch("p"));
  EXPECT_TRUE(idle_ready_exists(perch("p")));
  EXPECT_EQ(read_file(dir / ".idle-ready"), "");
  clear_idle_ready(perch("p"));
  EXPECT_FALSE(idle_ready_exists(perch("p")));
  // A perch that never ran has no directory: touching does nothing and creates nothing.
  touch_idle_ready(perch("ghost"));
  // Absence of the directory reads as "not ready", not as an error.
  EXPECT_FALSE(idle_ready_exists(perch("ghost")));
  EXPECT_FALSE(fs::exists(h.home() / "rookery" / "ghost"));
}

TEST(StopRequest, IsFoundInTheGivenRookeryAndCleared) {
  TempHome h;
  fs::path rookery = rookery_dir();
  fs::path dir = make_perch("p");
  EXPECT_FALSE(stop_requested(perch("p"), rookery));
  // Only the file's existence counts; its content is not read.
  write_file(dir / ".stop", "please");
  EXPECT_TRUE(stop_requested(perch("p"), rookery));
  // The request belongs to one perch: "q", which has no directory, must not see the one made for
  // "p".
  EXPECT_FALSE(stop_requested(perch("q"), rookery));
  clear_stop_request(perch("p"), rookery);
  EXPECT_FALSE(fs::exists(dir / ".stop"));
  clear_stop_request(perch("p"), rookery);  // missing: no error
  EXPECT_FALSE(stop_requested(perch("p"), rookery));
}

TEST(StopRequest, IsWrittenOnlyIntoAPerchDirectoryThatExists) {
  TempHome h;
  fs::path rookery = rookery_dir();
  // The false result tells the caller that no request was stored, and the next check that no
  // directory was made to hold it.
  EXPECT_FALSE(request_stop(perch("ghost"), rookery));
  EXPECT_FALSE(fs::exists(rookery / "ghost"));
  make_perch("p");
  EXPECT_TRUE(request_stop(perch("p"), rookery));
  EXPECT_TRUE(stop_requested(perch("p"), rookery));
}

// Writes each marker and the status file of perch "p" the way the loop and the senders do.
const std::vector<std::pair<std::string, void (*)()>>& marker_writers() {
  // Lambdas without captures convert to plain function pointers, so each entry names its perch
  // itself. "ready" is the only writer here that can throw; the others are noexcept.
  static const std::vector<std::pair<std::string, void (*)()>> writers = {
      {".idle-ready", [] { touch_idle_ready(perch("p")); }},
      {".has-messages", [] { touch_has_messages(rookery_dir(), perch("p")); }},
      {"status", [] { write_status_file(perch("p"), 7, "listen"); }},
      {".stop", [] { (void)request_stop(perch("p"), rookery_dir()); }},
      {"ready", [] { prepare_ready_file(perch("p")); }},
  };
  return writers;
}

TEST(Markers, ALinkAtAMarkerNameNeverCarriesTheWriteOutOfTheHome) {
  TempHome h;
  const fs::path dir = make_perch("p");
  const fs::path theirs = h.dir() / "theirs";
  write_file(theirs, "keep");
  for (const auto& [name, write] : marker_writers()) {
    SCOPED_TRACE(name);
    // Two targets cover both ways out: a file that would be overwritten, and a missing path that a
    // write through the dangling link would create.
    for (const fs::path& target : {theirs, h.dir() / "created"}) {
      std::error_code ec;
      fs::create_symlink(target, dir / name, ec);
      if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
      write();
      // Clears whatever the writer left at the name, link or file. Otherwise the next
      // create_symlink would fail and the test would be skipped instead of run.
      fs::remove(dir / name);
    }
  }
  EXPECT_EQ(read_file(theirs), "keep");
  EXPECT_FALSE(fs::exists(h.dir() / "created"));
}

TEST(Markers, ALinkedPerchDirectoryIsNeitherWrittenNorBelieved) {
  TempHome h;
  const fs::path elsewhere = h.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // These markers really exist behind the link, so the false answers below come from refusing the
  // link and not from missing files.
  write_file(elsewhere / ".stop", "");
  write_file(elsewhere / ".idle-ready", "");
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, rookery_dir() / "p", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  for (const auto& [name, write] : marker_writers()) {
    SCOPED_TRACE(name);
    try {
      write();
    } catch (const ThreadStop& e) {
      // Only prepare_ready_file reports the refusal, by stopping the thread. If it went on
      // instead, the tree comparison at the end would show its "inbox/" and "ready=".
      EXPECT_EQ(name, "ready");
      EXPECT_EQ(
          std::string(e.what()).rfind(
              "Unsafe kiv directory: " + path_text(rookery_dir() / "p") + " is a symbolic link", 0),
          0u)
          << e.what();
    }
  }
  EXPECT_FALSE(stop_requested(perch("p"), rookery_dir()));
  EXPECT_FALSE(idle_ready_exists(perch("p")));
  clear_stop_request(perch("p"), rookery_dir());
  clear_idle_ready(perch("p"));
  // Both planted files are still there, so the clear calls did not reach through the link, and no
  // writer added anything.
  EXPECT_EQ(tree(elsewhere), (std::set<std::string>{".stop=", ".idle-ready="}));
}

}  // namespace
}  // namespace kiv
