/*
 * Checks the Database and Statement wrappers against real database files in a temporary directory:
 * how SQLite's codes become error kinds, whether text and integers survive a round trip, and what
 * a read-only open sees and leaves behind. The last test depends on its order, since the same file
 * is read first while a writer holds the log open and again after that writer has closed. Two
 * helpers serve it, one listing a directory and one counting rows through a new read-only
 * connection.
 */
#include "io/sqlite_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::TempDir;

TEST(SqliteDb, ErrorsCarryKindAndSqliteMessage) {
  TempDir dir;
  // The parent directory is missing, so SQLite itself reports that it cannot open the file, and
  // that code maps to not_found.
  Result<Database> missing = Database::open(dir.path() / "no" / "such.db", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "unable to open database file");

  Result<Database> db = Database::open(dir.path() / "t.db", 100);
  ASSERT_TRUE(db.ok());
  Status bad = db->exec("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_argument);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

  ASSERT_TRUE(db->exec("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL)").ok());
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1, 'x')").ok());
  // Key 1 is taken. Only the extended code tells a duplicate key from other constraint failures,
  // which map to invalid_argument.
  Status dup = db->exec("INSERT INTO t VALUES (1, 'y')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, ErrorKind::already_exists);
  EXPECT_EQ(db->last_error().kind, ErrorKind::already_exists);
}

TEST(SqliteDb, TextBindsAndReadsBackByteForByte) {
  TempDir dir;
  Result<Database> db = Database::open(dir.path() / "t.db", 100);
  ASSERT_TRUE(db.ok());
  // Several statements in one exec, one of them returning rows.
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (b TEXT, n INTEGER);").ok());

  // The length is passed because a string built from the bare literal would end at the NUL, after
  // 11 bytes.
  const std::string body("line1\nline2\0tail \xC3\xA9", 18);
  Result<Statement> ins = db->prepare("INSERT INTO t (b, n) VALUES (?1, ?2)");
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->bind(1, body).ok());
  // One beyond 2^53 in magnitude, so a detour through a double would change the value.
  ASSERT_TRUE(ins->bind(2, int64_t{-9007199254740993}).ok());
  EXPECT_EQ(ins->step().value(), false);
  ASSERT_TRUE(ins->reset().ok());
  // A default view has a null data pointer, which SQLite binds as NULL; column_text turns that
  // back into an empty string.
  ASSERT_TRUE(ins->bind(1, std::string_view()).ok());
  ASSERT_TRUE(ins->bind(2, int64_t{0}).ok());
  EXPECT_EQ(ins->step().value(), false);

  Result<Statement> sel = db->prepare("SELECT b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(sel->step().value());
  EXPECT_TRUE(sel->column_is_text(0));
  EXPECT_TRUE(sel->column_is_integer(1));
  EXPECT_EQ(sel->column_text(0), body);
  EXPECT_EQ(sel->column_int64(1), int64_t{-9007199254740993});
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_text(0), "");
  EXPECT_FALSE(sel->step().value());
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Returns -1 on failure, which no real count can equal. ASSERT macros need a void function, hence
// EXPECT followed by a return.
int64_t count_rows(const std::filesystem::path& file) {
  Result<Database> ro = Database::open_for_reading(file, 100);
  EXPECT_TRUE(ro.ok()) << ro.error().message;
  if (!ro.ok()) return -1;
  Result<Statement> sel = ro->prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(sel.ok());
  if (!sel.ok() || !sel->step().value()) return -1;
  return sel->column_int64(0);
}

TEST(SqliteDb, ReadingOpensCreateNothingAndSeeCommitsInTheLog) {
  TempDir dir;
  // Characters that mean something in a URI must stay part of the file name.
  const std::filesystem::path sub = dir.path() / "a %41#b";
  // Escaped for the URI, this name becomes "a%20%2541%23b"; unescaped, "%41" would decode to "A"
  // and "#" would end the path.
  std::filesystem::create_directory(sub);
  const std::filesystem::path file = sub / "t.db";
  EXPECT_EQ(Database::open_for_reading(file, 100).error().kind, ErrorKind::not_found);
  EXPECT_EQ(names_in(sub), std::set<std::string>{});
  {
    Result<Database> db = Database::open(file, 100);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1)").ok());
    // The writer is still open: the row lives in the log only.
    EXPECT_EQ(count_rows(file), 1);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(count_rows(file), 2);
  }
  // The last writer folded the log back and removed it; reading must not bring it back.
  EXPECT_EQ(names_in(sub), std::set<std::string>{"t.db"});
  // With no log beside the file, this open takes the immutable URI route, where the escaping
  // matters.
  EXPECT_EQ(count_rows(file), 2);
  EXPECT_EQ(names_in(sub), std::set<std::string>{"t.db"});
  Result<Database> ro = Database::open_for_reading(file, 100);
  ASSERT_TRUE(ro.ok());
  EXPECT_FALSE(ro->exec("INSERT INTO t VALUES (3)").ok());
}

}  // namespace
}  // namespace kiv
