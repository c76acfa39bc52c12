/*
 * Pins down the text form of the perch record, its file handling and the ancestor walk over a
 * process table. Records are turned into text and parsed back, and the text is compared byte for
 * byte, so key order and omitted optionals are part of what is checked. File tests work in a
 * temporary directory and also cover failed writes, records that cannot be parsed and a symbolic
 * link at the record's path. The walk runs mostly on small hand-made tables, and last on the live
 * process table.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_doc.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Holds every key in field order and compact form, so it is both parser input and the exact text
// expected back. The digits 4242 occur once, which the busy test relies on when it replaces them.
const std::string FULL =
    R"({"rook_id":"alice","started":"2026-12-13 03:24:17 PST","mode":"msg","pid":4242,)"
    R"("session_id":"s1","state":"live","parent_pid":77,"parent_id":"p","agent_id":"a",)"
    R"("cwd":"C:/work/proj"})";

// The four optional fields stay unset; tests change the returned copy to get the variant they
// need.
InfoJson minimal() {
  InfoJson info;
  info.rook_id = "alice";
  info.started = "2026-12-13 03:24:17 PST";
  info.mode = "msg";
  info.pid = uint32_t{4242};
  info.session_id = "s1";
  info.state = PerchState::listener;
  return info;
}

TEST(InfoJsonFormat, SerialisesCompactInFieldOrderWithOptionalsOmitted) {
  EXPECT_EQ(serialize_info(minimal()),
            R"({"rook_id":"alice","started":"2026-12-13 03:24:17 PST","mode":"msg","pid":4242,)"
            R"("session_id":"s1","state":"listener"})");

  // With all optionals present, parsing and serialising must return the same bytes, which fixes
  // the place of each optional key.
  std::optional<InfoJson> full = parse_info(FULL);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(serialize_info(*full), FULL);

  InfoJson odd = minimal();
  odd.pid = std::string("BUSY");
  // Covers each kind of escape: quote, backslash, newline, tab and a control character without a
  // short form, while UTF-8 sequences must pass through unescaped. The space after \x01 ends the
  // hex escape, which would otherwise swallow the letters "caf".
  odd.rook_id = "q\"b\\s\n\t\x01 caf\xC3\xA9 \xE2\x9A\xA0";
  odd.cwd = "C:/x";
  EXPECT_EQ(serialize_info(odd),
            "{\"rook_id\":\"q\\\"b\\\\s\\n\\t\\u0001 caf\xC3\xA9 \xE2\x9A\xA0\","
            "\"started\":\"2026-12-13 03:24:17 PST\",\"mode\":\"msg\",\"pid\":\"BUSY\","
            "\"session_id\":\"s1\",\"state\":\"listener\",\"cwd\":\"C:/x\"}");
  std::optional<InfoJson> back = parse_info(serialize_info(odd));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rook_id, odd.rook_id);
  EXPECT_EQ(std::get<std::string>(back->pid), "BUSY");
}

// Goes from name to state and back, so the two lookups must agree on each of the seven names.
TEST(InfoJsonFormat, EveryStateRoundTrips) {
  for (const char* name : {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
    std::optional<PerchState> s = parse_perch_state(name);
    ASSERT_TRUE(s.has_value()) << name;
    EXPECT_EQ(perch_state_name(*s), name);
  }
}

TEST(InfoJsonFormat, ReadsValidVariants) {
  // Unknown keys are ignored, null optionals read as none, a digit string pid is text.
  std::optional<InfoJson> a = parse_info(
      R"({"extra":{"x":[1,2]},"rook_id":"r","started":"t","mode":"m","pid":"123",)"
      R"("session_id":"s","state":"working","parent_pid":null,"cwd":null,"agent_id":"ag"})");
  ASSERT_TRUE(a.has_value());
  // The JSON type decides the variant, not the content: quoted digits stay a string, and std::get
  // would throw had they become a number.
  EXPECT_EQ(std::get<std::string>(a->pid), "123");
  EXPECT_EQ(a->state, PerchState::working);
  EXPECT_EQ(a->parent_pid, std::nullopt);
  EXPECT_EQ(a->cwd, std::nullopt);
  EXPECT_EQ(a->agent_id, "ag");

  std::optional<InfoJson> b =
      parse_info(R"({"rook_id":"r","started":"t","mode":"m","pid":4294967295,"session_id":"s",)"
                 R"("state":"psyche","parent_pid":0})");
  ASSERT_TRUE(b.has_value());
  // 4294967295 is the largest uint32_t, the upper end of what a numeric pid may be.
  EXPECT_EQ(std::get<uint32_t>(b->pid), 4294967295u);
  // A parent of 0 is a value that was given, distinct from an absent one.
  EXPECT_EQ(b->parent_pid, 0u);
}

TEST(InfoJsonFormat, MalformedRecordsFailTheRead) {
  // The head ends with a comma and the tail starts with one, so a case supplies only the members
  // between them.
  const std::string head = R"({"rook_id":"r","started":"t","mode":"m",)";
  const std::string tail = R"(,"session_id":"s","state":"live"})";
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  const std::string pid_error = "data did not match any variant of untagged enum PidValue";
  // 4294967296 is one past the largest pid. The duplicate `mode` case cuts the tail's closing
  // brace to append a second key behind it. State names are matched with their case, so "Live"
  // fails.
  const std::vector<Case> cases = {
      {head + R"("pid":-1)" + tail, pid_error},
      {head + R"("pid":4294967296)" + tail, pid_error},
      {head + R"("pid":12.5)" + tail, pid_error},
      {head + R"("pid":true)" + tail, pid_error},
      {head + R"("pid":null)" + tail, pid_error},
      {head + R"("pid":[1])" + tail, pid_error},
      {head + R"("pid":1,"session_id":"s","state":"Live"})", ""},
      {head + R"("pid":1,"session_id":"s","state":"sleeping"})", ""},
      {head + R"("pid":1,"state":"live"})", "missing field `session_id`"},
      {head + R"("pid":1)" + tail.substr(0, tail.size() - 1) + R"(,"mode":"x"})",
       "duplicate field `mode`"},
      {head + R"("pid":1,"pid":2)" + tail, "duplicate field `pid`"},
      {head + R"("pid":1,"parent_pid":-3)" + tail, ""},
      {head + R"("pid":1,"cwd":5)" + tail, ""},
      {R"(["not","an","object"])", ""},
      {"", ""},
      {head + R"("pid":1)" + tail + " trailing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(parse_info(c.text, &error), std::nullopt);
    // Even where the wording is left open, a failed parse must give some reason.
    EXPECT_FALSE(error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
  // Nesting beyond the limit, even in an ignored key, makes the record unreadable.
  for (int depth : {MAX_JSON_DEPTH, 100000}) {
    // The record's own braces add a level, so MAX_JSON_DEPTH brackets already go past the limit;
    // 100000 checks that far deeper text ends in the same error.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string error;
    EXPECT_EQ(parse_info(head + R"("pid":1,"x":)" + deep + tail, &error), std::nullopt) << depth;
    EXPECT_EQ(error, "nested deeper than 128 levels");
  }
  // The same key in a nested, ignored value is not the record's own duplicate.
  EXPECT_TRUE(parse_info(head + R"("pid":1,"x":{"k":1,"k":2})" + tail).has_value());
}

TEST(InfoJsonFile, WriteThenReadBackAndPid) {
  TempDir dir;
  const fs::path path = dir.path() / "info.json";
  InfoJson info =
      build_info_record("alice", "msg", 4242, "s1", PerchState::live, 77, std::string("C:/w"));
  // The start time comes from the clock, so only its presence can be checked.
  EXPECT_FALSE(info.started.empty());
  EXPECT_EQ(info.parent_id, std::nullopt);
  EXPECT_EQ(info.agent_id, std::nullopt);
  write_info_json(info, path);
  EXPECT_EQ(read_file(path), serialize_info(info));
  // This reader takes the perch directory and finds info.json in it, while read_info_record takes
  // the file's path.
  EXPECT_EQ(read_info_pid(dir.path()), 4242u);

  std::optional<InfoJson> back = read_info_record(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(serialize_info(*back), serialize_info(info));

  // Readers treat malformed or missing files as absent.
  write_file(path, R"({"rook_id":"r","started":"t","mode":"m","pid":-1,"session_id":"s",)"
                   R"("state":"live"})");
  EXPECT_EQ(read_info_pid(dir.path()), std::nullopt);
  EXPECT_EQ(read_info_record(path), std::nullopt);
  EXPECT_EQ(read_info_pid(dir.path() / "missing"), std::nullopt);

  // Missing parent directories are not created, so the write has to fail.
  EXPECT_THROW(write_info_json(info, dir.path() / "no" / "such" / "info.json"), ThreadStop);
  try {
    write_info_json(info, dir.path() / "no" / "info.json");
  } catch (const ThreadStop& e) {
    // Finding the prefix at position 0 is a starts-with test; the rest of the message is left
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to write info.json: ", 0), 0u) << e.what();
  }
  InfoJson bad = info;
  // The byte 0xFF cannot occur in UTF-8, so the record has no valid JSON text and must fail before
  // the write stage.
  bad.mode = "\xFF";
  try {
    write_info_json(bad, path);
    ADD_FAILURE() << "invalid text was written";
  } catch (const ThreadStop& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to serialize info.json: ", 0), 0u) << e.what();
  }
}

TEST(InfoJsonFile, MarkBusyKeepsEveryOtherFieldAndDropsUnknownKeys) {
  TempDir dir;
  const fs::path path = dir.path() / "info.json";
  std::string with_extra = FULL;
  // Position 1 is just behind the opening brace, so the unknown key comes first; the rewrite goes
  // through InfoJson, which has no place to keep it.
  with_extra.insert(1, R"("zzz":1,)");
  write_file(path, with_extra);
  mark_info_busy(path);
  std::string expected = FULL;
  // The number becomes a quoted string, the only difference allowed from FULL.
  expected.replace(expected.find("4242"), 4, "\"BUSY\"");
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(read_info_pid(dir.path()), std::nullopt);

  // An unreadable record is left alone.
  write_file(path, "{broken");
  // Text that cannot be parsed gives no record to write back, so the file must keep its bytes.
  mark_info_busy(path);
  EXPECT_EQ(read_file(path), "{broken");
  mark_info_busy(dir.path() / "missing.json");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.json"));
}

TEST(InfoJsonFile, ALinkAtTheRecordIsNeitherWrittenNorMarkedThrough) {
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs.json";
  write_file(theirs, FULL);
  const fs::path path = dir.path() / "info.json";
  std::error_code ec;
  fs::create_symlink(theirs, path, ec);
  // Some systems or accounts may not create symbolic links; the test is then skipped, not failed.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  try {
    write_info_json(minimal(), path);
    ADD_FAILURE() << "written through the link";
  } catch (const ThreadStop& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to write info.json: " + path_text(path) +
                                         " is a symbolic link, which is not followed; remove it");
  }
  mark_info_busy(path);
  // mark_info_busy reports nothing, so the link's target is the evidence that neither call wrote
  // through it.
  EXPECT_EQ(read_file(theirs), FULL);
}

TEST(ClaudeAncestor, WalksTheParentChain) {
  const std::vector<ProcessEntry> chain = {
      {10, 20, "test.exe"}, {20, 30, "cmd.exe"}, {30, 40, "Claude.exe"}, {40, 0, "explorer.exe"}};
  // Entries are pid, parent and name: 10 leads to 20 (cmd.exe), then to 30, whose "Claude.exe"
  // matches despite the capital.
  EXPECT_EQ(find_claude_ancestor_in(chain, 10), 30u);

  // The process's own name is never tested.
  EXPECT_EQ(find_claude_ancestor_in(chain, 30), 40u);

  // No claude within 10 steps: the immediate parent.
  std::vector<ProcessEntry> long_chain;
  // Pids 1 to 11 each have the next pid as parent, and 12 is claude. From 1 the tenth step ends at
  // 11, so the answer falls back to parent 2.
  for (uint32_t i = 1; i <= 11; ++i) long_chain.push_back({i, i + 1, "x" + std::to_string(i)});
  long_chain.push_back({12, 13, "claude"});
  EXPECT_EQ(find_claude_ancestor_in(long_chain, 1), 2u);
  EXPECT_EQ(find_claude_ancestor_in(long_chain, 2), 12u);  // ten steps reach it

  // Cycles stop; a later entry with the same pid replaces the earlier one.
  const std::vector<ProcessEntry> cycle = {{1, 2, "a"}, {2, 3, "b"}, {3, 2, "c"}};
  // The parents run 1, 2, 3, 2 and so on without a match, so the walk must end and give the
  // immediate parent.
  EXPECT_EQ(find_claude_ancestor_in(cycle, 1), 2u);
  const std::vector<ProcessEntry> replaced = {
      {1, 2, "a"}, {2, 3, "x"}, {3, 0, "claude"}, {2, 4, "x"}, {4, 0, "claude-too"}};
  // Pid 2 first leads to 3, then its later entry leads to 4; both are named claude, so the answer
  // 4 shows which entry counted.
  EXPECT_EQ(find_claude_ancestor_in(replaced, 1), 4u);

  // No recorded parent, or not in the table at all.
  EXPECT_EQ(find_claude_ancestor_in({{1, 0, "a"}}, 1), std::nullopt);
  EXPECT_EQ(find_claude_ancestor_in({{2, 0, "a"}}, 1), std::nullopt);
  // A parent missing from the table is still the fallback.
  EXPECT_EQ(find_claude_ancestor_in({{1, 99, "a"}}, 1), 99u);

  // The live process table has our parent, unless the system records none (wine gives a
  // process started from the host parent id 0).
  auto table = process_snapshot();
  ASSERT_TRUE(table);
  auto self = std::find_if(table->begin(), table->end(),
                           [](const ProcessEntry& e) { return e.pid == current_pid(); });
  ASSERT_NE(self, table->end());
  // Which ancestor is found depends on how the test was started, so only whether there is one is
  // compared.
  EXPECT_EQ(find_claude_ancestor().has_value(), self->parent_pid != 0);
}

}  // namespace
}  // namespace kiv
