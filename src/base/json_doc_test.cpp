/*
 * Checks the JSON reader and the one-line writer: the nesting limit on both sides of its edge, the
 * reasons given for refused text, the caller's hook, and the printed form. parse_json_doc counts
 * brackets before it hands text to the parser, so the tests tell two kinds of failure apart by
 * their error text: the reader's own nesting message and the parser's "parse error".
 */
#include "base/json_doc.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// The innermost pair counts as a level: depth 2 gives "[[]]", or "[[1]]" with core "1".
std::string nested_arrays(int depth, const std::string& core = "") {
  return std::string(depth, '[') + core + std::string(depth, ']');
}

// Depth 2 gives {"k":{"k":1}}; the number at the core adds no level.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The enclosing containers count too: one object around 128 arrays makes 129 levels, and an array
// and an object around them make 130. The unclosed text is refused at its 129th bracket, before
// the parser could complain about the missing ends.
TEST(JsonDoc, NestingUpToTheLimitIsReadAndDeeperIsUnreadable) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", nested_arrays(MAX_JSON_DEPTH), true},
      {"arrays one deeper", nested_arrays(MAX_JSON_DEPTH + 1), false},
      {"objects at the limit", nested_objects(MAX_JSON_DEPTH), true},
      {"objects one deeper", nested_objects(MAX_JSON_DEPTH + 1), false},
      {"mixed one deeper", "{\"a\":" + nested_arrays(MAX_JSON_DEPTH) + "}", false},
      {"deep inside a later element", "[1,{\"x\":" + nested_arrays(MAX_JSON_DEPTH) + "}]", false},
      {"brackets in a string are text", "[\"" + nested_arrays(100000) + "\"]", true},
      {"wide but shallow", "[" + std::string(20000, '1').replace(1, 19998, "") + "]", true},
      // Far deeper than any stack would take in recursion.
      {"arrays 100000 deep", nested_arrays(100000), false},
      {"objects 100000 deep", nested_objects(100000), false},
      {"unclosed and deep", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<JsonDoc> doc = parse_json_doc(c.text, &error);
    EXPECT_EQ(doc.has_value(), c.readable);
    // A reason must be present exactly when the document is refused.
    EXPECT_EQ(error.empty(), c.readable) << error;
  }
  std::string error;
  EXPECT_FALSE(parse_json_doc(nested_arrays(MAX_JSON_DEPTH + 1), &error));
  EXPECT_EQ(error, "nested deeper than 128 levels");
}

// None of these texts nests too deep, so each reaches the parser. "[] []" fails although it starts
// with a complete document, because the whole text must be one.
TEST(JsonDoc, MalformedTextFailsWithTheParserReason) {
  for (const std::string text : {"", "[1,", "{\"a\" 1}", "[] []", "nul"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parse_json_doc(text, &error));
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  }
  std::optional<JsonDoc> doc = parse_json_doc(R"({"b":[1,"x"],"a":null})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"b":[1,"x"],"a":null})");  // order kept
}

TEST(JsonDoc, TheCallersHookSeesEveryEventAndMayDropValues) {
  int keys = 0;
  JsonDocHook hook = [&](int depth, nlohmann::json::parse_event_t event, JsonDoc& parsed) {
    if (event == nlohmann::json::parse_event_t::key) ++keys;
    // Drops every value of key "drop" in the outer object.
    return !(event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "drop");
  };
  // The four key events are keep, drop, in and the inner drop. The inner one arrives at depth 2,
  // so the hook keeps it and only the outer "drop" loses its value.
  std::optional<JsonDoc> doc =
      parse_json_doc(R"({"keep":1,"drop":2,"in":{"drop":3}})", nullptr, hook);
  ASSERT_TRUE(doc);
  EXPECT_EQ(keys, 4);
  EXPECT_EQ(doc->dump(), R"({"keep":1,"in":{"drop":3}})");
}

// The lines `rook list --json`, `alarms --json` and `peek` print: compact, order kept, raw
// UTF-8, one "\n", and no throw on text that is not UTF-8.
TEST(JsonDoc, JsonLine) {
  // In the second case the quotes and the line break inside the string come out escaped, so the
  // "\n" that json_line adds is the only real line end.
  const struct {
    JsonDoc doc;
    std::string line;
  } cases[] = {
      {JsonDoc{{"b", 1}, {"a", {1, nullptr}}}, "{\"b\":1,\"a\":[1,null]}\n"},
      {JsonDoc{{"m", "caf\xc3\xa9 \"q\"\n"}}, "{\"m\":\"caf\xc3\xa9 \\\"q\\\"\\n\"}\n"},
      {JsonDoc{{"m", "bad \xff!"}}, "{\"m\":\"bad \xef\xbf\xbd!\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_line(c.doc), c.line);
}

}  // namespace
}  // namespace kiv
