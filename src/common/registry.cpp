#include "common/registry.h"

#include <cstddef>
#include <exception>
#include <utility>

#include "common/trace.h"
#include "io/files.h"

namespace kiv {

namespace {

constexpr std::string_view REGISTRY_FILE = ".registry";
constexpr int REGISTRY_BUSY_TIMEOUT_MS = 5000;

// Other tools compare this text with the schema stored in sqlite_master: keep it byte for byte.
constexpr std::string_view CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal 0..65535; leading zeros are accepted as the number they spell.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Status exec_with_id(std::string_view sql, const PerchId& perch_id,
                    const std::filesystem::path& rookery, std::optional<int64_t> second) {
  Result<Database> db = open_registry(rookery);
  if (!db) return db.error();
  Result<Statement> stmt = db->prepare(sql);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, perch_id); !s) return s;
  if (second) {
    if (Status s = stmt->bind(2, *second); !s) return s;
  }
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return Ok{};
}

// A pid column: an integer in 0..4294967295, else nullopt.
std::optional<uint32_t> pid_column(const Statement& s, int col) {
  if (!s.column_is_integer(col)) return std::nullopt;
  const int64_t v = s.column_int64(col);
  if (v < 0 || v > 4294967295LL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

constexpr std::string_view SELECT_AGENT = "SELECT id, address, pid FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";

std::optional<AgentRow> agent_columns(const Statement& s) {
  if (!s.column_is_text(1)) return std::nullopt;
  return AgentRow{s.column_text(0), s.column_text(1), pid_column(s, 2)};
}

std::optional<uint32_t> first_pid_column(const Statement& s) { return pid_column(s, 0); }

// Runs a one-column lookup in `db`; nullopt on every failure, which the callers read as
// "absent".
template <typename Read>
auto lookup_in(Database& db, std::string_view sql, const PerchId& perch_id, Read read) noexcept
    -> decltype(read(std::declval<const Statement&>())) {
  try {
    Result<Statement> stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    if (!stmt->bind(1, perch_id)) return std::nullopt;
    Result<bool> r = stmt->step();
    if (!r || !*r) return std::nullopt;
    return read(*stmt);
  } catch (const std::exception&) {
    // Out of memory: read as absent, as the contract says.
    return std::nullopt;
  }
}

// A lookup on a connection of its own.
template <typename Read>
auto lookup_one(std::string_view sql, const PerchId& perch_id, const std::filesystem::path& rookery,
                Read read) noexcept -> decltype(read(std::declval<const Statement&>())) {
  try {
    // Every sender looks up: an existing registry is only read, which spares each one-shot
    // sender the log and shared-memory files that a full open creates and removes again. A
    // missing one is created, so a lookup on a fresh home still leaves the empty table.
    const std::filesystem::path file = rookery / REGISTRY_FILE;
    Result<Database> db = path_exists(file)
                              ? Database::open_for_reading(file, REGISTRY_BUSY_TIMEOUT_MS)
                              : open_registry(rookery);
    if (!db) return std::nullopt;
    return lookup_in(*db, sql, perch_id, read);
  } catch (const std::exception&) {
    // The rookery cannot be resolved (it stops the thread) or memory ran out: read as absent.
    return std::nullopt;
  }
}

}  // namespace

Result<Database> open_registry(const std::filesystem::path& rookery) {
  Result<Database> db = Database::open(rookery / REGISTRY_FILE, REGISTRY_BUSY_TIMEOUT_MS);
  if (!db) return db;
  if (Status s = db->use_write_ahead_log(); !s) return s.error();
  if (Status s = db->exec(CREATE_AGENTS); !s) return s.error();
  return db;
}

Status register_agent(const PerchId& perch_id, const SocketAddress& address,
                      const std::filesystem::path& rookery) {
  Result<Database> db = open_registry(rookery);
  if (!db) return db.error();
  const std::string started = local_timestamp();
  const std::string address_text = format_socket_address(address);
  const uint32_t pid = current_pid();
  Result<Statement> stmt = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, perch_id); !s) return s;
  if (Status s = stmt->bind(2, address_text); !s) return s;
  if (Status s = stmt->bind(3, static_cast<int64_t>(pid)); !s) return s;
  if (Status s = stmt->bind(4, started); !s) return s;
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return Ok{};
}

std::optional<AgentRow> lookup_agent(const PerchId& perch_id,
                                     const std::filesystem::path& rookery) noexcept {
  return lookup_one(SELECT_AGENT, perch_id, rookery, agent_columns);
}

std::optional<std::string> lookup_address(const PerchId& perch_id,
                                          const std::filesystem::path& rookery) noexcept {
  auto row = lookup_agent(perch_id, rookery);
  if (!row) return std::nullopt;
  return std::move(row->address);
}

std::optional<uint32_t> lookup_pid(const PerchId& perch_id,
                                   const std::filesystem::path& rookery) noexcept {
  return lookup_one(SELECT_PID, perch_id, rookery, first_pid_column);
}

Result<RegistryReader> RegistryReader::open(const std::filesystem::path& rookery) {
  Result<Database> db = open_registry(rookery);
  if (!db) return db.error();
  std::filesystem::path file = rookery / REGISTRY_FILE;
  const auto identity = file_identity(file);
  return RegistryReader(std::move(*db), std::move(file), identity);
}

bool RegistryReader::is_current() const noexcept {
  return identity_ && file_identity(file_) == identity_;
}

std::optional<AgentRow> RegistryReader::agent(const PerchId& perch_id) noexcept {
  return lookup_in(db_, SELECT_AGENT, perch_id, agent_columns);
}

std::optional<uint32_t> RegistryReader::pid(const PerchId& perch_id) noexcept {
  return lookup_in(db_, SELECT_PID, perch_id, first_pid_column);
}

std::vector<AgentRow> list_agents(const std::filesystem::path& rookery) noexcept {
  std::vector<AgentRow> rows;
  try {
    Result<Database> db =
        Database::open_for_reading(rookery / REGISTRY_FILE, REGISTRY_BUSY_TIMEOUT_MS);
    if (!db) return rows;
    Result<Statement> stmt = db->prepare("SELECT id, address, pid FROM agents ORDER BY id");
    if (!stmt) return rows;
    for (Result<bool> r = stmt->step(); r && *r; r = stmt->step()) {
      rows.push_back({stmt->column_text(0), stmt->column_text(1), pid_column(*stmt, 2)});
    }
  } catch (const std::exception&) {
    // As a lookup: what could be read is listed, the rest is absent.
  }
  return rows;
}

Status unregister_agent(const PerchId& perch_id, const std::filesystem::path& rookery) {
  return exec_with_id("DELETE FROM agents WHERE id = ?1", perch_id, rookery, std::nullopt);
}

Status unregister_agent_if_pid(const PerchId& perch_id, uint32_t pid,
                               const std::filesystem::path& rookery) {
  return exec_with_id("DELETE FROM agents WHERE id = ?1 AND pid = ?2", perch_id, rookery,
                      static_cast<int64_t>(pid));
}

std::string format_socket_address(const SocketAddress& a) {
  std::string text;
  if (a.ip.find(':') != std::string::npos) {
    text = "[" + a.ip + "]";
  } else {
    text = a.ip;
  }
  text += ":";
  text += std::to_string(a.port);
  return text;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string_view ip = text.substr(1, close - 1);
    if (!is_ip_address(ip, IpFamily::v6)) return std::nullopt;
    const std::optional<uint16_t> port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddress{std::string(ip), *port};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip = text.substr(0, colon);
  if (!is_ip_address(ip, IpFamily::v4)) return std::nullopt;
  const std::optional<uint16_t> port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return SocketAddress{std::string(ip), *port};
}

}  // namespace kiv
