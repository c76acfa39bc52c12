/*
 * Runs the signoff scan against a temporary home and working directory, with a real listener bound
 * for the perch "p". The fixture prepares the perch, each test drops documents into .claude, and
 * scan() passes the matching paths to signoff_scan. Results are then read from what the scan
 * leaves behind: the companion's spooled messages, the perch's files and its registered address.
 */
#include "rook/signoff.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "io/files.h"
#include "rook/render.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;
using Documents = std::vector<std::pair<std::string, std::string>>;

// A perch "p" with a bound listener and a working directory whose .claude holds `docs`.
class SignoffScanTest : public testing::Test {
 protected:
  // Gives the perch the ready file and the bound listener that a signoff has to remove, so their
  // absence afterwards proves something. ASSERT_TRUE ends the set-up before a failed bind's value
  // could be used.
  void SetUp() override {
    prepare_ready_file(perch("p"));
    auto bound = PerchListener::bind(perch("p"), std::chrono::milliseconds(100));
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener.emplace(std::move(bound).value());
    fs::create_directories(work.path() / ".claude");
  }

  fs::path doc(const std::string& name) { return work.path() / ".claude" / name; }
  std::string reported(const std::string& name) {
    // fs::canonical throws for a path that does not exist, so the document must be written before
    // this is called. Resolving links here matches the final path that the scan reports.
    return normalize_path_text(path_text(fs::canonical(doc(name))));
  }
  // What the companion perch "p-psyche" has received (it is not running: all spooled).
  Documents psyche_got() {
    Documents got;
    auto rows = peek_messages(perch("p-psyche"), rookery_dir());
    if (rows) {
      for (const auto& m : *rows) got.emplace_back(m.sender, m.body);
    }
    return got;
  }
  SignoffOutcome scan() {
    // Each scan opens its own JournalWriter on the home's journal, so a test can scan repeatedly
    // without sharing a writer.
    JournalWriter journal(journal_path());
    return signoff_scan(work.path(), perch("p"), *listener, ready_file_path(perch("p")),
                        rookery_dir(), perch_dir(perch("p")), journal);
  }

  TempHome home;
  TempDir work;
  // Declared last so that it is destroyed first, while the temporary home still exists. It is
  // optional because the listener can only be made in SetUp, once the ready file is there.
  std::optional<PerchListener> listener;
};

// Covers a missing directory, an empty .claude and near misses: another perch's signoff, an
// unknown kind and a name with no kind. Signoff is written before commune, so the expected order
// cannot come from the order of creation.
TEST_F(SignoffScanTest, FindsOnlyThisPerchsDocumentsCommuneFirst) {
  EXPECT_EQ(find_signoff_documents(work.path() / "nowhere", "p"), Documents{});
  EXPECT_EQ(find_signoff_documents(work.path(), "p"), Documents{});
  for (const char* name : {"p-signoff.md", "p-commune.md", "q-signoff.md", "p-other.md", "p.md"}) {
    write_file(doc(name), "x");
  }
  EXPECT_EQ(
      find_signoff_documents(work.path(), "p"),
      (Documents{{"commune", reported("p-commune.md")}, {"signoff", reported("p-signoff.md")}}));
}

// Two scans over one unchanged document must give two equal messages, since the scan keeps no note
// of what it has reported. The ready file, the address and the document must all outlast them.
TEST_F(SignoffScanTest, ACommuneDocumentIsReportedEachScanAndThePerchRuns) {
  EXPECT_EQ(scan(), SignoffOutcome::none);
  write_file(doc("p-commune.md"), "hello");
  const std::string event = file_drop_event("commune", reported("p-commune.md"), "p");
  EXPECT_EQ(scan(), SignoffOutcome::reported);
  EXPECT_EQ(scan(), SignoffOutcome::reported);
  EXPECT_EQ(psyche_got(), (Documents{{"p", event}, {"p", event}}));
  EXPECT_TRUE(path_exists(ready_file_path(perch("p"))));
  EXPECT_TRUE(lookup_address(perch("p"), rookery_dir()).has_value());
  EXPECT_TRUE(path_exists(doc("p-commune.md")));
}

// With both documents present, the companion must get commune and then signoff before the perch is
// cleaned up.
TEST_F(SignoffScanTest, ASignoffDocumentStopsThePerchAfterBothReports) {
  write_file(doc("p-commune.md"), "hello");
  write_file(doc("p-signoff.md"), "bye");
  touch_idle_ready(perch("p"));
  touch_has_messages(rookery_dir(), perch("p"));
  write_file(perch_dir(perch("p")) / "poison", "x");
  write_file(perch_dir(perch("p")) / "inbox" / "old.msg", "x");
  // Sits beside old.msg to show that the clean-up takes the message file from the inbox but spares
  // a file of another kind.
  write_file(perch_dir(perch("p")) / "inbox" / "keep.txt", "x");

  EXPECT_EQ(scan(), SignoffOutcome::signed_off);

  EXPECT_EQ(psyche_got(),
            (Documents{{"p", file_drop_event("commune", reported("p-commune.md"), "p")},
                       {"p", file_drop_event("signoff", reported("p-signoff.md"), "p")}}));
  for (const char* gone : {"ready", ".idle-ready", ".has-messages", "poison", "inbox/old.msg"}) {
    EXPECT_FALSE(entry_exists(perch_dir(perch("p")) / gone)) << gone;
  }
  EXPECT_TRUE(path_exists(perch_dir(perch("p")) / "inbox" / "keep.txt"));
  EXPECT_FALSE(lookup_address(perch("p"), rookery_dir()).has_value());
  EXPECT_TRUE(path_exists(doc("p-signoff.md")));  // the host's document is left alone
}

}  // namespace
}  // namespace kiv
