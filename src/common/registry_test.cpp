#include "common/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/test_support.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using testing_support::perch;
using testing_support::TempHome;

constexpr std::string_view AGENTS_SCHEMA =
    "CREATE TABLE IF NOT EXISTS agents (\n            id TEXT PRIMARY KEY,\n            address "
    "TEXT NOT NULL,\n            pid INTEGER NOT NULL,\n            started TEXT NOT NULL\n    "
    "    )";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(rookery_); }

  // A second, independent connection to the same file, as another process would hold it.
  Database raw() {
    Result<Database> db = Database::open(rookery_ / ".registry", 5000);
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }

  int64_t row_count() {
    Database db = raw();
    Result<Statement> s = db.prepare("SELECT COUNT(*) FROM agents");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(*s->step());
    return s->column_int64(0);
  }

  TempHome home_;
  fs::path rookery_ = home_.home() / "rookery";
};

TEST_F(RegistryTest, StoredSchemaIsTheStatementByteForByte) {
  ASSERT_EQ(AGENTS_SCHEMA.size(), 181u);
  ASSERT_TRUE(open_registry(rookery_).ok());
  Database db = raw();
  Result<Statement> s = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  // SQLite stores the statement as given, minus its "IF NOT EXISTS ".
  std::string stored(AGENTS_SCHEMA);
  stored.erase(std::string_view("CREATE TABLE ").size(), std::string_view("IF NOT EXISTS ").size());
  EXPECT_EQ(s->column_text(0), stored);

  Result<Statement> mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(RegistryTest, RegisterLookupAndReRegisterReplaces) {
  ASSERT_TRUE(register_agent(perch("alice"), {"127.0.0.1", 50123}, rookery_).ok());
  EXPECT_EQ(lookup_address(perch("alice"), rookery_), "127.0.0.1:50123");
  EXPECT_EQ(lookup_pid(perch("alice"), rookery_), current_pid());
  // A sender reads the whole row at once.
  const std::optional<AgentRow> row = lookup_agent(perch("alice"), rookery_);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, "alice");
  EXPECT_EQ(row->address, "127.0.0.1:50123");
  EXPECT_EQ(row->pid, current_pid());

  ASSERT_TRUE(register_agent(perch("alice"), {"127.0.0.1", 50999}, rookery_).ok());
  EXPECT_EQ(lookup_address(perch("alice"), rookery_), "127.0.0.1:50999");
  EXPECT_EQ(row_count(), 1);

  Database db = raw();
  Result<Statement> s = db.prepare("SELECT started FROM agents WHERE id = 'alice'");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  ASSERT_TRUE(s->column_is_text(0));
  EXPECT_FALSE(s->column_text(0).empty());
}

TEST_F(RegistryTest, NeverRegisteredReadsAbsentAndLeavesEmptyTable) {
  EXPECT_EQ(lookup_address(perch("nobody"), rookery_), std::nullopt);
  EXPECT_EQ(lookup_pid(perch("nobody"), rookery_), std::nullopt);
  ASSERT_TRUE(fs::exists(rookery_ / ".registry"));
  EXPECT_EQ(row_count(), 0);
}

TEST_F(RegistryTest, PidOutsideU32ReadsAbsentWhileAddressStillReads) {
  ASSERT_TRUE(register_agent(perch("bob"), {"127.0.0.1", 4000}, rookery_).ok());
  for (const char* value : {"-1", "4294967296", "12.5", "'abc'"}) {
    SCOPED_TRACE(value);
    Database db = raw();
    ASSERT_TRUE(db.exec(std::string("UPDATE agents SET pid = ") + value).ok());
    EXPECT_EQ(lookup_pid(perch("bob"), rookery_), std::nullopt);
    EXPECT_EQ(lookup_address(perch("bob"), rookery_), "127.0.0.1:4000");
    const std::optional<AgentRow> row = lookup_agent(perch("bob"), rookery_);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->address, "127.0.0.1:4000");
    EXPECT_EQ(row->pid, std::nullopt);
  }
  Database db = raw();
  ASSERT_TRUE(db.exec("UPDATE agents SET pid = 4294967295").ok());
  EXPECT_EQ(lookup_pid(perch("bob"), rookery_), 4294967295u);
}

TEST_F(RegistryTest, ListingReadsEveryRowInIdOrderAndCreatesNothing) {
  EXPECT_TRUE(list_agents(rookery_).empty());
  EXPECT_FALSE(fs::exists(rookery_ / ".registry"));
  ASSERT_TRUE(register_agent(perch("zed"), {"127.0.0.1", 4001}, rookery_).ok());
  ASSERT_TRUE(register_agent(perch("amy"), {"127.0.0.1", 4002}, rookery_).ok());
  {
    Database db = raw();
    ASSERT_TRUE(db.exec("UPDATE agents SET pid = -1 WHERE id = 'zed'").ok());
  }
  const std::vector<AgentRow> rows = list_agents(rookery_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "amy");
  EXPECT_EQ(rows[0].address, "127.0.0.1:4002");
  EXPECT_EQ(rows[0].pid, current_pid());
  EXPECT_EQ(rows[1].id, "zed");
  EXPECT_EQ(rows[1].pid, std::nullopt);
}

// Every `rook send` looks its recipient up: on a registry that exists, a lookup reads it as it
// stands and writes nothing beside it, not even a log it would remove again.
TEST_F(RegistryTest, LookupsOnAnExistingRegistryWriteNothing) {
  ASSERT_TRUE(register_agent(perch("amy"), {"127.0.0.1", 4002}, rookery_).ok());
  const auto before = fs::last_write_time(rookery_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the clock's coarse tick
  EXPECT_EQ(lookup_address(perch("amy"), rookery_), "127.0.0.1:4002");
  EXPECT_EQ(lookup_pid(perch("amy"), rookery_), current_pid());
  EXPECT_EQ(lookup_address(perch("bob"), rookery_), std::nullopt);
  EXPECT_EQ(fs::last_write_time(rookery_), before);
  {
    // While another connection keeps the log, a lookup reads through it.
    Database other = raw();
    ASSERT_TRUE(other.exec("UPDATE agents SET address = '127.0.0.1:4003'").ok());
    EXPECT_EQ(lookup_address(perch("amy"), rookery_), "127.0.0.1:4003");
  }
  EXPECT_EQ(lookup_address(perch("amy"), rookery_), "127.0.0.1:4003");
}

// A reader kept open sees every later row, and tells when its rookery was made anew.
TEST_F(RegistryTest, AReaderKeptOpenSeesNewRowsAndKnowsWhenItsFileWasReplaced) {
  auto reader = RegistryReader::open(rookery_);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  EXPECT_FALSE(reader->agent(perch("a")).has_value());
  ASSERT_TRUE(register_agent(perch("a"), {"127.0.0.1", 4000}, rookery_).ok());
  EXPECT_EQ(reader->agent(perch("a"))->address, "127.0.0.1:4000");
  EXPECT_TRUE(reader->is_current());

  fs::remove_all(rookery_);
  EXPECT_FALSE(reader->is_current());
  fs::create_directories(rookery_);
  ASSERT_TRUE(register_agent(perch("b"), {"127.0.0.1", 4001}, rookery_).ok());
  EXPECT_FALSE(reader->is_current());
  auto fresh = RegistryReader::open(rookery_);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->is_current());
  EXPECT_EQ(fresh->agent(perch("b"))->address, "127.0.0.1:4001");
}

TEST_F(RegistryTest, UnregisterMissingSucceedsAndConditionalDeleteKeepsFreshRow) {
  EXPECT_TRUE(unregister_agent(perch("ghost"), rookery_).ok());

  ASSERT_TRUE(register_agent(perch("carol"), {"127.0.0.1", 1}, rookery_).ok());
  ASSERT_TRUE(register_agent(perch("dave"), {"127.0.0.1", 2}, rookery_).ok());
  EXPECT_TRUE(unregister_agent(perch("ghost"), rookery_).ok());
  EXPECT_EQ(row_count(), 2);

  // A delivery that saw an older pid must not remove the row a new perch registered since.
  EXPECT_TRUE(unregister_agent_if_pid(perch("carol"), current_pid() + 1, rookery_).ok());
  EXPECT_EQ(lookup_address(perch("carol"), rookery_), "127.0.0.1:1");
  EXPECT_TRUE(unregister_agent_if_pid(perch("carol"), current_pid(), rookery_).ok());
  EXPECT_EQ(lookup_address(perch("carol"), rookery_), std::nullopt);

  EXPECT_TRUE(unregister_agent(perch("dave"), rookery_).ok());
  EXPECT_EQ(row_count(), 0);
}

TEST_F(RegistryTest, MissingRookeryFailsWritesWithCannotOpenAndReadsAbsent) {
  const fs::path missing = rookery_ / "not-there";
  Status reg = register_agent(perch("eve"), {"127.0.0.1", 5}, missing);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().kind, ErrorKind::not_found);
  EXPECT_EQ(reg.error().message, "unable to open database file");
  Status unreg = unregister_agent(perch("eve"), missing);
  ASSERT_FALSE(unreg.ok());
  EXPECT_EQ(unreg.error().kind, ErrorKind::not_found);
  EXPECT_EQ(lookup_address(perch("eve"), missing), std::nullopt);
  EXPECT_EQ(lookup_pid(perch("eve"), missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RegistryTest, RegisterWaitsOutAShortWriteLock) {
  ASSERT_TRUE(open_registry(rookery_).ok());
  Database holder = raw();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(holder.exec("COMMIT").ok());
  });
  Status s = register_agent(perch("frank"), {"127.0.0.1", 7}, rookery_);
  release.join();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(lookup_address(perch("frank"), rookery_), "127.0.0.1:7");
}

TEST(SocketAddressText, FormatsAndParsesStrictly) {
  EXPECT_EQ(format_socket_address({"127.0.0.1", 50123}), "127.0.0.1:50123");
  EXPECT_EQ(format_socket_address({"::1", 80}), "[::1]:80");

  struct Good {
    const char* text;
    const char* ip;
    uint16_t port;
  };
  for (const Good& g :
       {Good{"127.0.0.1:50123", "127.0.0.1", 50123}, Good{"0.0.0.0:0", "0.0.0.0", 0},
        Good{"255.255.255.255:65535", "255.255.255.255", 65535}, Good{"[::1]:8080", "::1", 8080},
        Good{"[::]:1", "::", 1}, Good{"[fe80::1:2]:9", "fe80::1:2", 9},
        Good{"[1:2:3:4:5:6:7:8]:9", "1:2:3:4:5:6:7:8", 9},
        Good{"[::ffff:10.0.0.1]:9", "::ffff:10.0.0.1", 9}}) {
    SCOPED_TRACE(g.text);
    std::optional<SocketAddress> a = parse_socket_address(g.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ip, g.ip);
    EXPECT_EQ(a->port, g.port);
    EXPECT_EQ(format_socket_address(*a), g.text);
  }

  for (const char* bad : {"",
                          "127.0.0.1",
                          "127.0.0.1:",
                          "127.0.0.1:65536",
                          "127.0.0.1:-1",
                          "127.0.0.1:+5",
                          "127.0.0.1:5x",
                          "127.0.0.1: 5",
                          "256.0.0.1:5",
                          "127.0.0:5",
                          "127.0.0.1.1:5",
                          "127.000.0.1:5",
                          "01.2.3.4:5",
                          "localhost:80",
                          "::1:80",
                          "[::1]",
                          "[::1]80",
                          "[::1]:",
                          "[::1]:65536",
                          "[127.0.0.1]:5",
                          "[1::2::3]:5",
                          "[12345::]:5",
                          "[1:2:3:4:5:6:7:8:9]:5",
                          "[fe80::1%eth0]:5",
                          "[::1:80",
                          " 127.0.0.1:5",
                          "127.0.0.1:5 "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_socket_address(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kiv
