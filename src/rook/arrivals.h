// What reached a perch and no reader has been shown yet: the messages `rook wait` prints and
// the MCP `wait` tool returns, each once across calls and processes.
//
// Where they come from depends on who listens for the perch. While a poll loop runs for it,
// the loop prints them to its host and records them in the journal; a reader takes the records
// after its cursor (rookery/<perch>/wait.cursor, the last record id shown). Otherwise they wait
// in the perch's spool (stored by senders, or by the MCP server that listens in the loop's
// place), and a reader takes the undelivered rows and marks them delivered. Either way a
// message counts as shown only once the reader has written it where its host reads it: one
// that a reader killed first had not written is shown by the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_doc.h"
#include "base/result.h"
#include "common/perch_id.h"

namespace kiv {

// One message as a reader shows it.
struct Arrival {
  std::string id;                 // its message id; empty for one from before there were ids
  std::string reply_to;           // the id of the message it answers; empty: none
  std::optional<int64_t> record;  // its journal record, where there is one
  std::string from;               // empty: no sender
  std::string via;                // how it came (the journal's names)
  int64_t time_ms = 0;            // when it reached the perch (Unix milliseconds)
  std::string body;
  bool verified = false;  // the system named its sending process as one who may speak as `from`
};

// Writes `arrivals` where the reader's host sees them; true once they are written whole.
using ShowArrivals = std::function<bool(const std::vector<Arrival>&)>;

// One arrival as `rook wait --json` and the MCP tools show it: id, reply_to (null for none),
// record, from, verified, via, time (local ISO 8601), body.
JsonDoc arrival_json(const Arrival& a);

// Which arrivals a reader takes; the others stay for the next reader.
using AcceptArrival = std::function<bool(const Arrival&)>;

// Waits until something reached `perch` that no reader was shown, or until `deadline`, or until
// `cancel` (may be null) holds; hands what came to `show` and, once it returned true, counts it
// as shown. Returns how many were shown (0 on time-out or cancel). Errors: the spool or the
// journal could not be read (a loop runs while the journal is off among them). Readers of one
// perch take turns under the lock rookery/<perch>/wait.cursor.lock. With `accept`, only what
// it accepts is taken, and while a loop runs the cursor stays where it was (the loop has printed
// what the reader passes over, and the next reader shows it again), and the records after
// `journal_after` are looked at, when given, rather than those after the cursor. Any thread.
Result<std::size_t> take_arrivals(const PerchId& perch,
                                  std::chrono::steady_clock::time_point deadline,
                                  const ShowArrivals& show,
                                  const std::atomic<bool>* cancel = nullptr,
                                  const AcceptArrival& accept = nullptr,
                                  std::optional<int64_t> journal_after = std::nullopt);

// The journal's newest record id now (0 for none): what a reader that waits for a message it
// is about to cause (the reply to a question) passes as take_arrivals' `journal_after`.
int64_t newest_record_id();

// The first reply to the message `question` that reaches `asker`, as take_arrivals takes it:
// only that one, the rest staying for the next reader.
AcceptArrival reply_to_question(std::string question);

// True when a poll loop (a live process other than this one) is registered for `perch`. An MCP
// session listening in a loop's place (which keeps what it takes in the spool) is no loop.
bool loop_runs_for(const PerchId& perch);

// Where an MCP session that listens for a perch names its process, while it does:
// rookery/<perch>/mcp-listener.pid.
std::filesystem::path stand_in_file(const std::filesystem::path& perch_dir);

}  // namespace kiv
