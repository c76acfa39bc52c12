/*
 * Feeds lines to an McpSession in process and checks the parsed answers, with no standard input or
 * output involved. Captured plays the client: its write function stores each answer, and ask
 * returns those that one line brought. The last test skips the session and holds the tool table
 * and the schema checker to each other directly.
 */
#include "rook/mcp.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rook/mcp_internal.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

// A session whose answers are kept, one parsed message a line.
struct Captured {
  // Guards lines, since the session may write from a worker thread.
  std::mutex m;
  std::vector<JsonDoc> lines;
  // Declared last, so it is destroyed first: its destructor joins workers that could still write
  // into lines.
  McpSession session{*PerchId::parse("alice"), [this](std::string_view line) {
                       std::lock_guard<std::mutex> lock(m);
                       lines.push_back(*parse_json_doc(line));
                       return true;
                     }};
  // The answers to `line`.
  std::vector<JsonDoc> ask(const std::string& line) {
    // Answers are those added after this count. finish joins the workers before lines is read
    // again, but it also cancels them, so only requests answered without running a tool are sure
    // to leave an answer here.
    const std::size_t before = lines.size();
    session.handle_line(line);
    session.finish();
    return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
  }
};

TEST(McpSession, AnswersEveryBadRequestWithItsErrorAndGoesOn) {
  testing_support::TempHome home;
  struct Case {
    const char* line;
    int code;  // 0: no answer at all
  };
  // No case gets as far as running a tool: the tools/call lines fail on the name or the schema, so
  // their answers come straight from handle_line. A timeout of 301 is one second past
  // MCP_MAX_WAIT_SECS, and "from" is refused because no tool takes a sender.
  const Case cases[] = {
      {"{not json", -32700},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32600},
      {"42", -32600},
      {"{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}", -32600},
      {"{\"jsonrpc\":\"2.0\",\"id\":{\"x\":1},\"method\":\"ping\"}", -32600},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}", -32600},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}", -32600},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources/list\"}", -32601},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}",
       -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"send\","
       "\"arguments\":{\"to\":\"bob\"}}}",
       -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"wait\","
       "\"arguments\":{\"timeout\":301}}}",
       -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"wait\","
       "\"arguments\":{\"timeout\":\"soon\"}}}",
       -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"perches\","
       "\"arguments\":{\"from\":\"x\"}}}",
       -32602},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}", 0},  // a response: we asked nothing
      {"   ", 0},
  };
  Captured c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    auto got = c.ask(k.line);
    if (k.code == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      // Stops the test if the count is wrong, since the lines below index the first answer.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["jsonrpc"], "2.0");
      EXPECT_EQ(got[0]["error"]["code"], k.code) << got[0].dump();
      EXPECT_TRUE(got[0]["error"]["message"].is_string());
    }
    // And the session goes on.
    auto pong = c.ask("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}");
    // The id is a string here, while the cases use integers, so both permitted kinds are accepted.
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0]["id"], "p");
    EXPECT_EQ(pong[0]["result"], JsonDoc::object());
  }
}

TEST(McpSession, NegotiatesTheRevision) {
  Captured c;
  // One session is initialized three times, so a revision chosen earlier must not stick: the
  // unknown 2099-01-01 gets the newest, not the 2024-11-05 agreed just before.
  for (const auto& [asked, answered] :
       std::vector<std::pair<std::string, std::string>>{{"2025-06-18", "2025-06-18"},
                                                        {"2024-11-05", "2024-11-05"},
                                                        {"2099-01-01", "2025-11-25"}}) {
    auto got =
        c.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
              asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["result"]["protocolVersion"], answered);
    EXPECT_EQ(got[0]["result"]["serverInfo"]["name"], "rook");
    EXPECT_TRUE(got[0]["result"]["capabilities"].contains("tools"));
  }
}

TEST(McpSchema, HoldsArgumentsToTheToolsSchemas) {
  const JsonDoc schema = *parse_json_doc(find_mcp_tool("history")->input_schema);
  // true means the arguments are accepted. A whole number written 5.0 passes as an integer and 5.5
  // does not; 0 and 1001 fall outside the limit's range.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"limit":5})", true},
      {R"({"limit":5.0})", true},
      {R"({"limit":5.5})", false},
      {R"({"limit":0})", false},
      {R"({"limit":1001})", false},
      {R"({"since":3})", false},
      {R"({"grep":"x","from":"b"})", true},
      {R"({"other":1})", false},
      {"[]", false},
  };
  for (const auto& [args, ok] : cases) {
    EXPECT_EQ(!schema_violation(schema, *parse_json_doc(args)).has_value(), ok) << args;
  }
  // Every tool's schema is a JSON object schema, and its name is its own.
  for (const auto& t : mcp_tools()) {
    // Serving falls back to an empty schema when one does not parse, so a broken schema would show
    // up here rather than as an error to the client.
    auto s = parse_json_doc(t.input_schema);
    ASSERT_TRUE(s && s->is_object()) << t.name;
    EXPECT_EQ((*s)["type"], "object") << t.name;
    // Compares addresses, so two tools sharing a name would fail for one of them.
    EXPECT_EQ(find_mcp_tool(t.name), &t);
  }
}

}  // namespace
}  // namespace kiv
