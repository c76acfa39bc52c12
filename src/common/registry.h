// The agent registry: rookery/.registry, one row per perch whose listener is up, with its
// address and process id. Each call opens its own connection; any thread, any process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/perch_id.h"
#include "io/sqlite_db.h"
#include "platform/platform.h"

namespace kiv {

// Opens rookery/.registry (WAL, busy timeout 5000 ms) and creates the `agents` table.
Result<Database> open_registry(const std::filesystem::path& rookery);

// Inserts or replaces the row of `perch_id` with `address`, our pid and the local time stamp.
Status register_agent(const PerchId& perch_id, const SocketAddress& address,
                      const std::filesystem::path& rookery);

struct AgentRow {
  std::string id;
  std::string address;          // the registered address text ("127.0.0.1:50123")
  std::optional<uint32_t> pid;  // nullopt when the stored value is not a valid pid
};

// The lookups read an existing registry without writing beside it (a write that starts
// meanwhile may go unseen) and create a missing one, empty.
// The row of `perch_id`, read once; nullopt on no row or any failure.
std::optional<AgentRow> lookup_agent(const PerchId& perch_id,
                                     const std::filesystem::path& rookery) noexcept;

// The registered address text; nullopt on no row or any failure.
std::optional<std::string> lookup_address(const PerchId& perch_id,
                                          const std::filesystem::path& rookery) noexcept;

// The registered pid when it is an integer in 0..4294967295; nullopt otherwise.
std::optional<uint32_t> lookup_pid(const PerchId& perch_id,
                                   const std::filesystem::path& rookery) noexcept;

// The registry kept open for many lookups in a row (a bridge handing over a batch): one
// connection instead of one per lookup, and each lookup still sees the latest rows. One thread
// at a time.
class RegistryReader {
 public:
  // Opens (creating when missing) the registry of `rookery`.
  static Result<RegistryReader> open(const std::filesystem::path& rookery);

  // As lookup_agent and lookup_pid.
  std::optional<AgentRow> agent(const PerchId& perch_id) noexcept;
  std::optional<uint32_t> pid(const PerchId& perch_id) noexcept;

  // True while the file it reads is still the registry at its path (a rookery removed and made
  // anew holds another); a reader kept across calls is opened again once it is not.
  bool is_current() const noexcept;

 private:
  RegistryReader(Database db, std::filesystem::path file, std::optional<FileIdentity> identity)
      : db_(std::move(db)), file_(std::move(file)), identity_(identity) {}
  Database db_;
  std::filesystem::path file_;
  std::optional<FileIdentity> identity_;
};

// Every row, in id order, read without creating or changing any file (a missing or unreadable
// registry reads as no rows).
std::vector<AgentRow> list_agents(const std::filesystem::path& rookery) noexcept;

// Deletes the row of `perch_id`; no row is a success.
Status unregister_agent(const PerchId& perch_id, const std::filesystem::path& rookery);

// Deletes the row of `perch_id` only while it still names `pid`, so a perch that registered
// again in between keeps its fresh row.
Status unregister_agent_if_pid(const PerchId& perch_id, uint32_t pid,
                               const std::filesystem::path& rookery);

// "a.b.c.d:port", or "[v6]:port".
std::string format_socket_address(const SocketAddress& a);

// Parses "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace kiv
