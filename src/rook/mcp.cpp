/*
 * Answers JSON-RPC requests read line by line from standard input, one line for each answer. The
 * reading thread parses and checks a message and answers it directly, except for a valid
 * tools/call, which gets a worker thread that runs the tool and sends its own result, so answers
 * can leave in another order than the requests came. Both kinds of thread write through send,
 * while the list of calls belongs to the reading thread alone. Two flags link a call to its
 * worker: the reader sets cancelled, the worker sets done.
 */
#include "rook/mcp.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/result.h"
#include "base/text.h"
#include "common/version.h"
#include "platform/platform.h"
#include "rook/mcp_internal.h"

namespace kiv {

namespace {

// A line longer than this is not read as a request: a client's messages are small, and an
// endless line must not take the memory.
constexpr std::size_t MAX_LINE_BYTES = 4 << 20;

// A fractional number is refused, even 5.0, and so is an explicit null: only a message without an
// id counts as a notification.
bool valid_id(const JsonDoc& id) { return id.is_string() || id.is_number_integer(); }

JsonDoc result_of(const JsonDoc& id, JsonDoc result) {
  return JsonDoc{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The tool names here are plain text sent with the initialize answer, so renaming a tool in the
// table means changing them here too.
std::string instructions(const PerchId& perch) {
  return "You are the kiv perch '" + perch +
         "': other agents on this machine (and on machines bridged to it) reach you by that "
         "name. 'wait' returns the messages that reached you since the last wait (each with "
         "its id and sender); 'send' writes to a perch, a list a,b,c or a group @name (answer a "
         "message by sending to its sender with reply_to set to its id); "
         "'ask' sends a question and waits for its reply; 'history' reads the journal; "
         "'perches' shows who is live; 'alarm' wakes you at a time with a message.";
}

// The tool as tools/list shows it.
JsonDoc tool_entry(const McpTool& t) {
  // A schema that does not parse is shown as an empty object, so one entry cannot fail the whole
  // list.
  auto schema = parse_json_doc(t.input_schema);
  return JsonDoc{{"name", t.name},
                 {"description", t.description},
                 {"inputSchema", schema ? *schema : JsonDoc::object()}};
}

}  // namespace

// Callers may pass whatever id the client sent: one of the wrong type, such as {"x":1}, goes back
// as null.
JsonDoc rpc_error(const JsonDoc& id, RpcError code, std::string_view message) {
  return JsonDoc{{"jsonrpc", "2.0"},
                 {"id", valid_id(id) ? id : JsonDoc(nullptr)},
                 {"error", JsonDoc{{"code", static_cast<int>(code)}, {"message", message}}}};
}

const PerchId& ToolCall::perch() const { return session_.perch(); }

// The call counts as answered before the cancellation check and the write, so when either yields
// false the worker does not try a second answer. Text that is not valid UTF-8 is replaced in the
// dump instead of throwing.
bool ToolCall::answer(const ToolOutcome& outcome) {
  answered_ = true;
  if (cancelled()) return false;
  JsonDoc result{
      {"content",
       JsonDoc::array({JsonDoc{
           {"type", "text"},
           {"text", outcome.failed ? outcome.text
                                   : outcome.structured.dump(-1, ' ', false,
                                                             JsonDoc::error_handler_t::replace)},
       }})},
      {"isError", outcome.failed}};
  if (!outcome.failed) result["structuredContent"] = outcome.structured;
  return session_.send(result_of(id_, std::move(result)));
}

McpSession::McpSession(PerchId perch, std::function<bool(std::string_view)> write)
    : perch_(std::move(perch)), write_(std::move(write)) {}

McpSession::~McpSession() { finish(); }

// The line is built before the lock is taken, and the lock spans the whole write, so lines from
// workers and the reader never mix. The write function runs with the mutex held and must not call
// send itself.
bool McpSession::send(const JsonDoc& message) {
  const std::string line = json_line(message);
  std::lock_guard<std::mutex> lock(write_mutex_);
  return write_(line);
}

// All flags are set before the first join, so the calls wind down together instead of one after
// another. Workers use this session, so none may outlive it; a second run, as from the destructor
// after run_mcp, finds an empty list.
void McpSession::finish() {
  for (auto& c : calls_) c.cancelled->store(true);
  for (auto& c : calls_) {
    if (c.thread.joinable()) c.thread.join();
  }
  calls_.clear();
}

// Joins workers that have set done, which is their last step, so the reader hardly waits here.
// Running at each parsed message keeps finished calls from piling up over a long session.
void McpSession::reap() {
  std::erase_if(calls_, [](Call& c) {
    if (!c.done->load()) return false;
    c.thread.join();
    return true;
  });
}

void McpSession::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  std::string why;
  auto message = parse_json_doc(line, &why);
  if (!message) {
    send(rpc_error(nullptr, RpcError::parse_error, "Parse error: " + why));
    return;
  }
  handle(*message);
}

void McpSession::handle(const JsonDoc& m) {
  reap();
  if (!m.is_object()) {
    send(rpc_error(nullptr, RpcError::invalid_request,
                   m.is_array() ? "Invalid Request: batches are not supported"
                                : "Invalid Request: not an object"));
    return;
  }
  const bool has_id = m.contains("id");
  const JsonDoc id = has_id ? m["id"] : JsonDoc(nullptr);
  if (!m.contains("method")) {
    // A response to a request of ours (we send none) is dropped; anything else is malformed.
    if (has_id && (m.contains("result") || m.contains("error"))) return;
    send(rpc_error(id, RpcError::invalid_request, "Invalid Request: no method"));
    return;
  }
  // Params given as an array pass here, since JSON-RPC allows them, and a request carrying them is
  // refused further down as invalid params (-32602) instead of an invalid request (-32600).
  if (m.value("jsonrpc", JsonDoc()) != "2.0" || !m["method"].is_string() ||
      (has_id && !valid_id(id)) ||
      (m.contains("params") && !m["params"].is_object() && !m["params"].is_array())) {
    send(rpc_error(id, RpcError::invalid_request,
                   "Invalid Request: expected jsonrpc \"2.0\", a method name, an id that is a "
                   "string or an integer, and params that are an object"));
    return;
  }
  const std::string method = m["method"];
  if (!has_id) {
    // Notifications ask for no answer; of them only a cancellation changes anything.
    if (method == "notifications/cancelled" && m.contains("params") && m["params"].is_object()) {
      // A missing requestId becomes null, which matches no call, because each stored id is a
      // string or an integer. The id 1 and the string "1" are different calls.
      const JsonDoc which = m["params"].value("requestId", JsonDoc());
      for (auto& c : calls_) {
        if (c.id == which) c.cancelled->store(true);
      }
    }
    return;
  }
  const JsonDoc params = m.contains("params") ? m["params"] : JsonDoc::object();
  if (!params.is_object()) {
    send(rpc_error(id, RpcError::invalid_params, "Invalid params: expected an object"));
    return;
  }
  if (method == "initialize") {
    const JsonDoc asked = params.value("protocolVersion", JsonDoc());
    // The newest revision stands unless the loop finds the asked one: "2025-03-26" is echoed,
    // while an unknown or non-string value leaves "2025-11-25".
    revision_ = std::string(MCP_REVISIONS[0]);
    for (auto r : MCP_REVISIONS) {
      if (asked.is_string() && asked.get<std::string>() == r) revision_ = std::string(r);
    }
    send(result_of(id, JsonDoc{{"protocolVersion", revision_},
                               {"capabilities", JsonDoc{{"tools", JsonDoc::object()}}},
                               {"serverInfo", JsonDoc{{"name", "rook"}, {"version", VERSION}}},
                               {"instructions", instructions(perch_)}}));
  } else if (method == "ping") {
    send(result_of(id, JsonDoc::object()));
  } else if (method == "tools/list") {
    JsonDoc tools = JsonDoc::array();
    for (const auto& t : mcp_tools()) tools.push_back(tool_entry(t));
    send(result_of(id, JsonDoc{{"tools", tools}}));
  } else if (method == "tools/call") {
    call_tool(id, params);
  } else {
    send(rpc_error(id, RpcError::method_not_found, "Method not found: " + one_line_text(method)));
  }
}

void McpSession::call_tool(const JsonDoc& id, const JsonDoc& params) {
  const JsonDoc name = params.value("name", JsonDoc());
  const McpTool* tool = name.is_string() ? find_mcp_tool(name.get<std::string>()) : nullptr;
  if (tool == nullptr) {
    send(rpc_error(id, RpcError::invalid_params,
                   "Unknown tool: " + (name.is_string() ? one_line_text(name.get<std::string>())
                                                        : std::string("(no name)"))));
    return;
  }
  JsonDoc args = params.value("arguments", JsonDoc::object());
  // An explicit null counts as no arguments; the default above covers only a missing key.
  if (args.is_null()) args = JsonDoc::object();
  auto schema = parse_json_doc(tool->input_schema);
  // Checked on the reading thread, before a worker exists, so a tool's run sees only arguments
  // that passed its schema.
  if (auto broken = schema_violation(schema.value_or(JsonDoc::object()), args)) {
    send(rpc_error(id, RpcError::invalid_params,
                   "Invalid arguments for " + std::string(tool->name) + ": " + *broken));
    return;
  }
  // The flags live on the heap because Call objects move when the vector grows or is reaped, while
  // the worker keeps using the same flags through its own copies.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([this, tool, id, args = std::move(args), done, cancelled] {
    ToolCall call(*this, id, args, *cancelled);
    // No exception leaves the thread: a tool that throws fails as an internal error.
    try {
      ToolOutcome outcome = tool->run(call);
      if (!call.answered()) call.answer(outcome);
    } catch (const std::exception& e) {
      if (!call.answered() && !call.cancelled()) {
        send(rpc_error(id, RpcError::internal_error, std::string("Internal error: ") + e.what()));
      }
    }
    // Must stay the last step: once it is set, reap joins the thread and drops the call.
    done->store(true);
  });
  calls_.push_back(Call{id, std::move(worker), std::move(done), std::move(cancelled)});
}

Status run_mcp(const PerchId& perch) {
  StandInListener stand_in(perch);
  // Atomic because the write function also runs on worker threads. The session is declared after
  // the listener and this flag, so it is destroyed first.
  std::atomic<bool> output_lost{false};
  McpSession session(perch, [&](std::string_view line) {
    if (write_stdout(line)) return true;
    output_lost = true;
    return false;
  });
  std::string line;
  for (;;) {
    line.clear();
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    bool too_long = false;
    while ((c = std::getchar()) != EOF && c != '\n') {
      if (line.size() < MAX_LINE_BYTES) {
        line.push_back(static_cast<char>(c));
      } else {
        // The rest of the line is still read but dropped, so the next read starts at a new
        // message. A line of exactly 4194304 bytes is accepted.
        too_long = true;
      }
    }
    if (too_long) {
      session.send(rpc_error(nullptr, RpcError::invalid_request, "Invalid Request: line too long"));
    } else {
      session.handle_line(line);
    }
    if (c == EOF || output_lost) break;
  }
  // Calls still running when input ends are cancelled and joined before output_lost is read, so a
  // write that fails in a worker counts too.
  session.finish();
  if (output_lost) return Error{ErrorKind::io, "standard output can no longer be written"};
  return Ok{};
}

}  // namespace kiv
