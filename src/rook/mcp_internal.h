// Inside `rook mcp`: the tool table and the listener that stands in for a perch's poll loop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/json_doc.h"
#include "common/perch_id.h"

namespace kiv {

class McpSession;

// What a tool call hands back: its structured result (an object), and whether the tool failed
// (the host's model reads why in `text`).
struct ToolOutcome {
  JsonDoc structured = JsonDoc::object();
  bool failed = false;
  std::string text;  // for a failure; a success shows `structured` as text
};

// One call of a tool: its arguments (checked against the tool's schema) and the way to answer.
class ToolCall {
 public:
  ToolCall(McpSession& session, JsonDoc id, JsonDoc arguments, const std::atomic<bool>& cancelled)
      : session_(session), id_(std::move(id)), args_(std::move(arguments)), cancelled_(cancelled) {}

  const JsonDoc& args() const { return args_; }
  const PerchId& perch() const;
  bool cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>& cancel_flag() const { return cancelled_; }

  // Writes the result; true once written (never for a call the client cancelled). A tool that
  // must know (`wait`) answers itself; otherwise the session answers with what it returned.
  bool answer(const ToolOutcome& outcome);
  bool answered() const { return answered_; }

 private:
  McpSession& session_;
  JsonDoc id_;
  JsonDoc args_;
  const std::atomic<bool>& cancelled_;
  bool answered_ = false;
};

struct McpTool {
  const char* name;
  const char* description;   // one line
  const char* input_schema;  // JSON
  ToolOutcome (*run)(ToolCall& call);
};

// The tools, in the order tools/list shows them.
std::span<const McpTool> mcp_tools();

// The tool named `name`, or nullptr.
const McpTool* find_mcp_tool(std::string_view name);

// The first way `value` breaks `schema` (the subset of JSON Schema the tools use: type object
// with properties, required and additionalProperties false; string, integer, number, boolean;
// minimum, maximum, minLength), or nullopt when it keeps it.
std::optional<std::string> schema_violation(const JsonDoc& schema, const JsonDoc& value);

// Listens for a perch in its poll loop's place while the session lasts: takes frames into the
// spool (acknowledged once stored) and fires the perch's due alarms there. Does nothing when
// a loop runs for the perch when it starts, or when the listener cannot be bound (said on
// standard error).
class StandInListener {
 public:
  explicit StandInListener(PerchId perch);
  ~StandInListener();
  StandInListener(const StandInListener&) = delete;
  StandInListener& operator=(const StandInListener&) = delete;
  bool listening() const { return thread_.joinable(); }

 private:
  void run();
  PerchId perch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct Bound;
  std::unique_ptr<Bound> bound_;
};

}  // namespace kiv
