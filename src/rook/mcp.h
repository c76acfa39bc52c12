// `rook mcp`: a Model Context Protocol server on standard input and output, through which an
// agent's host reaches kiv as one perch. JSON-RPC 2.0, one message a line; nothing but protocol
// on standard output, diagnostics on standard error.
//
// The session is its perch: every tool acts as it, and no tool takes a sender. While no poll
// loop runs for the perch the server listens in the loop's place: it takes frames and fires the
// perch's alarms into the spool, and `wait` hands them to the host, each counted as printed once
// the tool result holding it was written (one a dying session had not written waits in the
// spool). While a loop runs, `wait` takes the perch's messages from the journal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_doc.h"
#include "base/result.h"
#include "common/perch_id.h"

namespace kiv {

// The protocol revisions the server speaks, newest first: it answers a client's revision when
// it is one of them, else the newest.
inline constexpr std::string_view MCP_REVISIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                     "2024-11-05"};

// The longest `wait` a tool call may ask for, in seconds.
constexpr double MCP_MAX_WAIT_SECS = 300;

// JSON-RPC's error codes.
enum class RpcError {
  parse_error = -32700,
  invalid_request = -32600,
  method_not_found = -32601,
  invalid_params = -32602,
  internal_error = -32603,
};

// One session: reads requests, answers them through `write` (one line each, any thread, calls
// serialised). Requests are answered in turn, except tool calls, which run on threads of their
// own so that a `wait` holds nothing else up.
class McpSession {
 public:
  // `write` writes one line whole and returns true once written (false when it could not be).
  McpSession(PerchId perch, std::function<bool(std::string_view)> write);
  // Cancels running calls and waits for them.
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Handles one line read from the client. A request the client cancels
  // (notifications/cancelled) ends without an answer, and a `wait` then shows nothing.
  void handle_line(std::string_view line);

  // Cancels the running calls and waits for them.
  void finish();

  const PerchId& perch() const { return perch_; }

  // Writes one JSON-RPC message; true once written.
  bool send(const JsonDoc& message);

 private:
  struct Call {
    JsonDoc id;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  void handle(const JsonDoc& message);
  void call_tool(const JsonDoc& id, const JsonDoc& params);
  void reap();

  PerchId perch_;
  std::function<bool(std::string_view)> write_;
  std::mutex write_mutex_;
  std::vector<Call> calls_;
  std::string revision_;
};

// The JSON-RPC error answer to `id` (null when unknown).
JsonDoc rpc_error(const JsonDoc& id, RpcError code, std::string_view message);

// Serves one session on standard input and output until the client closes its end. Listens
// for the perch while no poll loop runs for it. Fails when standard output can no longer be
// written; ends without failure when the client closed the session.
Status run_mcp(const PerchId& perch);

}  // namespace kiv
