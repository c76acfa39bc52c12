/*
 * Exercises the alarm file of a perch from the first added alarm to the last firing: elements are
 * appended to a JSON array, loaded, fired into the perch's spool when due, and taken out of the
 * file again. Tests that touch files build a TempHome first, and what they compare is the file's
 * text, the loaded alarms, the spool rows, the journal records or captured stderr. Firing is
 * driven in two ways: drain_due_into_cache works on a plain vector, while AlarmCache works through
 * LoopConnections and needs start_up before reload_if_changed and drain_due. The crash tests throw
 * out of a firing at a chosen step and let a later start_up or drain finish it. Two tests run real
 * shell processes against the same file to show that concurrent writers lose nothing.
 */
#include "rook/new_alarm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "common/message_id.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "io/sqlite_db.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

namespace fs = std::filesystem;
using testing_support::count_of;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// What a running perch hands its alarm cache: its own spool connection and journal writer.
struct LoopConnections {
  explicit LoopConnections(const PerchId& id) : spool(id, rookery_dir()), journal(journal_path()) {}
  // Declared ahead of store because members are initialized in declaration order and store is
  // built from both of them. Destruction runs the other way, so store is gone before its
  // connections are.
  SpoolConnection spool;
  JournalWriter journal;
  PulseStore store{spool, journal};
};

// Built from the TempHome and not from pulses_dir(), so a test can check independently where the
// files really land.
fs::path pulses(const TempHome& h) { return h.home() / "pulses"; }

// Every entry below `dir` (relative names), to show what an operation left behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  // recursive_directory_iterator throws on a missing directory, so one that was never created
  // counts as having no entries.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// A final newline adds no empty element: "a\n" gives one line. Carriage returns stay inside their
// line, because only the newline separates.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- Alarm files ---------------------------------------------------------------------------

TEST(NewAlarm, CreatesTheFileWithExactlyOneElementInTheFixedTextForm) {
  TempHome h;
  EXPECT_TRUE(new_alarm(perch("p"), 123, "hi"));
  // The whole text is compared: two spaces per level, the message repeated as the purpose, and no
  // newline after the closing bracket.
  EXPECT_EQ(
      read_file(pulses(h) / "p.json"),
      "[\n  {\n    \"epoch\": 123,\n    \"message\": \"hi\",\n    \"purpose\": \"hi\"\n  }\n]");
  EXPECT_EQ(alarm_path(perch("p")), pulses(h) / "p.json");
}

TEST(NewAlarm, KeepsCallOrder) {
  TempHome h;
  new_alarm(perch("p"), 20, "second in time, first in file");
  // The second epoch is smaller than the first, so sorting by time would swap the two elements.
  // They stay in the order of the calls.
  new_alarm(perch("p"), -3, "later call");
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms,
            (std::vector<Alarm>{{20, "second in time, first in file"}, {-3, "later call"}}));
  EXPECT_EQ(read_file(alarm_path(perch("p"))),
            "[\n  {\n    \"epoch\": 20,\n    \"message\": \"second in time, first in file\",\n"
            "    \"purpose\": \"second in time, first in file\"\n  },\n  {\n    \"epoch\": -3,\n"
            "    \"message\": \"later call\",\n    \"purpose\": \"later call\"\n  }\n]");
}

TEST(NewAlarm, ReplacesAnythingThatIsNotAJsonArray) {
  TempHome h;
  // The seven starts reach the same result by different ways. "[]" is an array already and gains
  // its first element, the object parses but is no array, and the others do not read as JSON, the
  // last one because \xff is not valid UTF-8.
  const std::vector<std::string> starts = {
      "[]",        "{\"epoch\": 1, \"message\": \"x\"}", "not json", "[] trailing", "", "[1,",
      "[\"\xff\"]"};
  for (const auto& start : starts) {
    SCOPED_TRACE(start);
    write_file(pulses_dir() / "p.json", start);
    new_alarm(perch("p"), 7, "m");
    EXPECT_EQ(read_file(alarm_path(perch("p"))),
              "[\n  {\n    \"epoch\": 7,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]");
  }
}

// Adding works on the raw JSON elements and not on the alarms load_alarms extracts from them, so
// data written by someone else survives an append. Key order is kept too: "message" stays before
// "epoch" and "zeta" before "alpha".
TEST(NewAlarm, KeepsElementsItCannotUseUnchangedWhileLoadSkipsThem) {
  TempHome h;
  // Of these eight elements only the one with "zeta" is a usable alarm: it has an integer epoch
  // and a string message, and extra keys do no harm. The others have an epoch of the wrong type,
  // lack a message, have a number as message, or are no objects. 9223372036854775808 is one more
  // than INT64_MAX, so it fits no epoch.
  write_file(
      pulses_dir() / "p.json",
      "[{\"message\":\"m\",\"epoch\":\"5\"},{\"epoch\":1.5,\"message\":\"f\"},"
      "{\"epoch\":9},{\"zeta\":[],\"alpha\":{},\"epoch\":3,\"message\":\"ok\"},42,\"s\","
      "{\"epoch\":9223372036854775808,\"message\":\"too big\"},{\"epoch\":4,\"message\":7}]");
  new_alarm(perch("p"), 11, "new");
  EXPECT_EQ(
      read_file(alarm_path(perch("p"))),
      "[\n"
      "  {\n    \"message\": \"m\",\n    \"epoch\": \"5\"\n  },\n"
      "  {\n    \"epoch\": 1.5,\n    \"message\": \"f\"\n  },\n"
      "  {\n    \"epoch\": 9\n  },\n"
      "  {\n    \"zeta\": [],\n    \"alpha\": {},\n    \"epoch\": 3,\n    \"message\": \"ok\"\n"
      "  },\n"
      "  42,\n"
      "  \"s\",\n"
      "  {\n    \"epoch\": 9223372036854775808,\n    \"message\": \"too big\"\n  },\n"
      "  {\n    \"epoch\": 4,\n    \"message\": 7\n  },\n"
      "  {\n    \"epoch\": 11,\n    \"message\": \"new\",\n    \"purpose\": \"new\"\n  }\n"
      "]");
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms,
            (std::vector<Alarm>{{3, "ok"}, {11, "new"}}));
}

TEST(NewAlarm, WritesUtf8AsItIsAndEscapesControlCharacters) {
  TempHome h;
  const std::string message = "caf\xc3\xa9 \xe2\x9c\x93 \"q\" \\ \n\t\x01\x1b\x7f/";
  new_alarm(perch("p"), 1, message);
  const std::string text = read_file(alarm_path(perch("p")));
  // Quotes, backslashes and bytes below 0x20 are escaped, with the short forms for newline and
  // tab. The byte 0x7f, the slash and the multi-byte characters go out unchanged.
  const std::string escaped = "caf\xc3\xa9 \xe2\x9c\x93 \\\"q\\\" \\\\ \\n\\t\\u0001\\u001b\x7f/";
  EXPECT_NE(text.find("\"message\": \"" + escaped + "\""), std::string::npos) << text;
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms, (std::vector<Alarm>{{1, message}}));
}

// Epochs must stay 64-bit integers all the way. Passing INT64_MAX through a double would round
// 9223372036854775807 up to 9223372036854775808, which load_alarms then skips as too big.
TEST(NewAlarm, ExtremeEpochsRoundTrip) {
  TempHome h;
  new_alarm(perch("p"), INT64_MIN, "min");
  new_alarm(perch("p"), INT64_MAX, "max");
  new_alarm(perch("p"), -5, "before 1970");
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms,
            (std::vector<Alarm>{{INT64_MIN, "min"}, {INT64_MAX, "max"}, {-5, "before 1970"}}));
}

TEST(NewAlarm, AMessageThatIsNotUtf8WritesNothing) {
  TempHome h;
  new_alarm(perch("p"), 1, "kept");
  const std::string before = read_file(alarm_path(perch("p")));
  // The bad byte is noticed before the file is touched: the call returns false and the earlier
  // alarm stays byte for byte as it was.
  EXPECT_FALSE(new_alarm(perch("p"), 2, "bad \xff"));
  EXPECT_EQ(read_file(alarm_path(perch("p"))), before);
}

TEST(NewAlarm, ALeftoverTemporaryDisturbsNothing) {
  TempHome h;
  fs::path tmp = pulses_dir() / "p.json.tmp";
  // The leftover is longer than the text about to be written and starts with a valid array.
  // Appending to it, or reusing it without cutting it to length, would show up as the 666 alarm or
  // as stray bytes that make the file unreadable.
  write_file(tmp, "[{\"epoch\": 666, \"message\": \"stale temporary\"}] and more bytes");
  EXPECT_TRUE(new_alarm(perch("p"), 5, "a"));
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms, (std::vector<Alarm>{{5, "a"}}));
  EXPECT_FALSE(fs::exists(tmp));

  // The same holds for save_alarms, which must not leave the temporary behind either.
  write_file(tmp, "junk");
  save_alarms(alarm_path(perch("p")), {{6, "b"}});
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms, (std::vector<Alarm>{{6, "b"}}));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(SaveAlarms, WritesEpochAndMessageOnlyAndExactlyBracketsWhenEmpty) {
  TempHome h;
  fs::path path = pulses_dir() / "p.json";
  // Gives the file an element with a purpose key, so the checks below show that save_alarms
  // replaces the whole array, where new_alarm would carry old elements over.
  new_alarm(perch("p"), 1, "with purpose");
  save_alarms(path, {});
  EXPECT_EQ(read_file(path), "[]");
  save_alarms(path, {{1, "a"}, {-2, "b\nc"}});
  EXPECT_EQ(read_file(path),
            "[\n  {\n    \"epoch\": 1,\n    \"message\": \"a\"\n  },\n"
            "  {\n    \"epoch\": -2,\n    \"message\": \"b\\nc\"\n  }\n]");
}

TEST(SaveAlarms, FailsSilentlyWhenTheDirectoryIsMissing) {
  TempHome h;
  fs::path path = h.dir() / "no" / "such" / "dir" / "p.json";
  // A save into a missing directory neither throws nor creates the file, so the loss is not
  // visible to the caller through an exception.
  EXPECT_NO_THROW(save_alarms(path, {{1, "a"}}));
  EXPECT_FALSE(fs::exists(path));
}

TEST(LoadAlarms, MissingFileHasNoTimeMalformedFileHasItsTime) {
  TempHome h;
  fs::path path = pulses_dir() / "p.json";
  LoadedAlarms missing = load_alarms(path);
  EXPECT_TRUE(missing.alarms.empty());
  // Both a missing and a malformed file load as an empty list. The absent time is what tells a
  // caller that there was no file, and not one it could not read.
  EXPECT_FALSE(missing.mtime.has_value());

  for (const std::string content : {"garbage", "{\"a\":1}", "[1,", "\xff\xfe[]"}) {
    SCOPED_TRACE(content);
    write_file(path, content);
    LoadedAlarms bad = load_alarms(path);
    EXPECT_TRUE(bad.alarms.empty());
    ASSERT_TRUE(bad.mtime.has_value());
    // The time comes with the load even when the content is useless, and equals what
    // alarm_file_mtime reports, so the same bad file can be recognised later as unchanged.
    EXPECT_EQ(bad.mtime, alarm_file_mtime(path));
  }
}

TEST(LoadAlarms, AFileNestedTooDeepIsUnreadableAndNeverWrittenBackInflated) {
  TempHome h;
  const fs::path path = alarm_path(perch("p"));
  // With the outer array the smallest case is 130 levels deep, while
  // KeptElementsAreNeverWrittenBackOutOfProportion shows 121 levels being accepted, so the limit
  // lies between the two. The largest depth could exhaust the stack of a reader that recurses once
  // per level.
  for (int depth : {129, 2000, 100000}) {
    SCOPED_TRACE(depth);
    // One valid alarm, then a value nested `depth` deep.
    write_file(path, R"([{"epoch":5,"message":"m"},)" + std::string(depth, '[') +
                         std::string(depth, ']') + "]");
    // The alarm in front of the deep value is valid by itself, but the file is read as a whole or
    // not at all.
    EXPECT_TRUE(load_alarms(path).alarms.empty());
    ASSERT_TRUE(new_alarm(perch("p"), 7, "n"));
    // Keeping the deep value would break this bound by far: at two spaces per level, 2000 nested
    // brackets need about 8 million bytes of indentation.
    EXPECT_LT(fs::file_size(path), 1000u);
    EXPECT_EQ(load_alarms(path).alarms, (std::vector<Alarm>{{7, "n"}}));
  }
}

// The names in the pulses directory that start with `prefix`.
std::vector<fs::path> entries_starting(const std::string& prefix) {
  std::vector<fs::path> out;
  // directory_iterator throws when the directory does not exist, so callers need to have written
  // something below it first.
  for (const auto& e : fs::directory_iterator(pulses_dir())) {
    // Searching backwards from position 0 can match only at position 0, so comparing the result
    // with 0 means "starts with". The same idiom is used for prefixes throughout these tests.
    if (path_text(e.path().filename()).rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST(NewAlarm, AnUnreadableFileIsMovedAsideWithAWarningBeforeANewOneIsWritten) {
  // Trailing text, a byte that is not UTF-8 and too much nesting are three separate reasons for a
  // failed read. Each content still holds an alarm somebody may want back, which is why the file
  // is moved and not overwritten.
  const std::vector<std::string> contents = {
      R"([{"epoch":5,"message":"kept"}] trailing)",
      "[{\"epoch\":5,\"message\":\"kept \xff\"}]",
      R"([{"epoch":5,"message":"kept"},)" + std::string(200, '[') + std::string(200, ']') + "]",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.substr(0, 40));
    // A new home for each content, so the count of moved files starts from zero every time.
    TempHome h;
    write_file(alarm_path(perch("p")), content);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(new_alarm(perch("p"), 7, "n"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms, (std::vector<Alarm>{{7, "n"}}));
    std::vector<fs::path> aside = entries_starting("p.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    // The moved file keeps its exact bytes, including the ones that made it unreadable.
    EXPECT_EQ(read_file(aside[0]), content);
    EXPECT_NE(err.find("Unreadable alarm file " + path_text(alarm_path(perch("p"))) + " moved to " +
                       path_text(aside[0])),
              std::string::npos)
        << err;
    // A second bad file in the same second gets a name of its own.
    write_file(alarm_path(perch("p")), content);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(new_alarm(perch("p"), 8, "o"));
    ::testing::internal::GetCapturedStderr();
    // The second move must not replace the first one's file, or the earlier content would be gone.
    EXPECT_EQ(entries_starting("p.json.corrupt-").size(), 2u);
  }
}

TEST(NewAlarm, KeptElementsAreNeverWrittenBackOutOfProportion) {
  TempHome h;
  // Elements nested just within the limit: indenting each level would multiply them.
  const std::string element = std::string(120, '[') + std::string(120, ']');
  std::string content = "[";
  for (int i = 0; i < 50; ++i) content += element + ",";
  content += R"({"epoch":5,"message":"m"}])";
  write_file(alarm_path(perch("p")), content);
  ASSERT_TRUE(new_alarm(perch("p"), 7, "n"));
  // The content is 12,077 bytes, so the bound is 4 * 12,077 + 4096 = 52,404. Indenting each level
  // would cost roughly 29,000 bytes for one element of 120 levels and well over a million for all
  // fifty.
  EXPECT_LT(fs::file_size(alarm_path(perch("p"))), 4 * content.size() + 4096);
  EXPECT_EQ(load_alarms(alarm_path(perch("p"))).alarms, (std::vector<Alarm>{{5, "m"}, {7, "n"}}));
  // The file was readable, so nothing may be set aside although most of its elements are no
  // alarms.
  EXPECT_TRUE(entries_starting("p.json.corrupt-").empty());
}

// The two writes can fall within one tick of the file clock, yet their stamps must differ. A loop
// that compares stamps would otherwise take the second version for the one it already knows.
TEST(LoadAlarms, StampChangesWithEveryReplacement) {
  TempHome h;
  new_alarm(perch("p"), 1, "a");
  auto first = load_alarms(alarm_path(perch("p"))).mtime;
  new_alarm(perch("p"), 2, "b");
  auto second = load_alarms(alarm_path(perch("p"))).mtime;
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

// ---- Concurrent writers --------------------------------------------------------------------

// Runs `script` under /bin/sh with the built rook as $0, in `count` processes started together.
std::vector<int> run_shells_together(const std::string& script, int count) {
  // A code of -1 marks a process whose exit code was never filled in, so it cannot pass for
  // success.
  std::vector<int> codes(count, -1);
  // The threads spin on this flag until all have been created, which brings the processes close
  // enough together to compete for the file.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) {
    // k is captured by value because the loop goes on changing it. The other captures are
    // references, and each thread writes only its own element of codes, so no lock is needed.
    threads.emplace_back([&, k] {
      while (!go.load()) std::this_thread::yield();
      // After -c and the script, sh takes the next argument as $0 and the one after it as $1, so
      // $1 is the process number the script puts into its messages.
      codes[k] = run_program({"/bin/sh", "-c", script, KIV_ROOK_EXE, std::to_string(k)}, {}, 300)
                     .exit_code;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  return codes;
}

// The epochs lie far in the future, so none of these alarms comes due during a test. "w$1-$i"
// differs for every process and every turn, which lets a set of messages reveal a duplicate, and a
// failed add ends the script with exit code 1.
const char* ADD_50 =
    "i=0; while [ $i -lt 50 ]; do \"$0\" alarm p $((5000000000 + i)) \"w$1-$i\" || exit 1; "
    "i=$((i + 1)); done";

TEST(NewAlarmConcurrency, FourProcessesAddingAtOnceLoseNothing) {
  TempHome h;
  EXPECT_EQ(run_shells_together(ADD_50, 4), (std::vector<int>{0, 0, 0, 0}));
  auto loaded = load_alarms(alarm_path(perch("p"))).alarms;
  std::set<std::string> messages;
  for (const auto& a : loaded) messages.insert(a.message);
  // Four processes times 50 alarms. The size shows that none was lost, and the equally large set
  // of distinct messages shows that none was written twice in place of another.
  EXPECT_EQ(loaded.size(), 200u);
  EXPECT_EQ(messages.size(), 200u);
  EXPECT_FALSE(fs::exists(pulses(h) / "p.json.tmp"));
}

TEST(RemoveFiredAlarms, KeepsWhatOtherWritersAddedAfterTheLoad) {
  TempHome h;
  fs::path path = alarm_path(perch("p"));
  save_alarms(path, {{1, "dup"}, {1, "dup"}, {2, "b"}});
  auto loaded = load_alarms(path).alarms;
  new_alarm(perch("p"), 3, "added elsewhere");
  // The removal works on the file as it is now and not on what was loaded before, so the alarm
  // added in between survives. One of the two "dup" entries was fired, so one stays.
  auto now_in_file = remove_fired_alarms(path, {{1, "dup"}, {2, "b"}});
  const std::vector<Alarm> expected = {{1, "dup"}, {3, "added elsewhere"}};
  ASSERT_TRUE(now_in_file.ok());
  // The result is the file's new content, which lets a caller refresh its cache without a second
  // load.
  EXPECT_EQ(*now_in_file, expected);
  EXPECT_EQ(load_alarms(path).alarms, expected);
  EXPECT_EQ(loaded.size(), 3u);
}

TEST(RemoveFiredAlarms, EachFiredAlarmTakesOneEqualAlarmTheFirstAndOrderStays) {
  TempHome h;
  fs::path path = alarm_path(perch("p"));
  save_alarms(path, {{1, "a"}, {2, "b"}, {1, "a"}, {1, "b"}, {3, "c"}, {1, "a"}, {2, "a"}});
  // Two of three equal alarms, one that matches by epoch only, one not in the file at all.
  auto now_in_file = remove_fired_alarms(path, {{1, "a"}, {3, "c"}, {1, "a"}, {9, "a"}});
  // The first {1, "a"} takes position 0, {3, "c"} takes position 4 and the second {1, "a"} takes
  // position 2, so the one at position 5 remains. {9, "a"} matches nothing, which is not an error.
  const std::vector<Alarm> expected = {{2, "b"}, {1, "b"}, {1, "a"}, {2, "a"}};
  ASSERT_TRUE(now_in_file.ok());
  EXPECT_EQ(*now_in_file, expected);
  EXPECT_EQ(load_alarms(path).alarms, expected);
}

TEST(RemoveFiredAlarms, WhileTwoProcessesAddEveryAlarmIsRemovedOnceAndNoneLost) {
  TempHome h;
  fs::path path = alarm_path(perch("p"));
  std::vector<Alarm> old;
  for (int i = 0; i < 100; ++i) old.push_back({i, "old-" + std::to_string(i)});
  save_alarms(path, old);

  std::thread writers([] { EXPECT_EQ(run_shells_together(ADD_50, 2), (std::vector<int>{0, 0})); });
  for (int batch = 0; batch < 10; ++batch) {
    // Batch 3, for example, takes old alarms 30 to 39. The ten batches together cover all 100
    // without overlap.
    std::vector<Alarm> fired(old.begin() + batch * 10, old.begin() + batch * 10 + 10);
    EXPECT_TRUE(remove_fired_alarms(path, fired).ok());
    // Spreads the removals over the time the writers need, so that both sides really take turns on
    // the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writers.join();

  auto left = load_alarms(path).alarms;
  std::set<std::string> messages;
  for (const auto& a : left) messages.insert(a.message);
  // Exactly the 2 * 50 alarms of the writers are left. The prefix check below rules out that an
  // old alarm survived while a new one went missing.
  EXPECT_EQ(left.size(), 100u);
  EXPECT_EQ(messages.size(), 100u);
  for (const auto& m : messages) EXPECT_EQ(m.rfind("w", 0), 0u) << m;
}

// ---- Alarm cache, drain and fire -----------------------------------------------------------

std::vector<SpoolMessage> spooled(const std::string& id) {
  // Reading leaves the rows in the spool, so a later call returns the earlier pulses again
  // together with the new ones. If the read fails, the test is marked as failed and the caller
  // gets an empty list.
  auto rows = peek_messages(perch(id), rookery_dir());
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
  return rows.ok() ? *rows : std::vector<SpoolMessage>{};
}

// Pins the two variables that change what these tests compare: without tracing stderr carries only
// errors, and UTC makes every time text end in +00:00. A test that wants tracing declares its own
// KIV_TRACE after this one, so that the later setting applies.
struct Quiet {
  ScopedEnv trace{"KIV_TRACE", std::nullopt};
  ScopedEnv tz{"TZ", "UTC"};
};

TEST(AlarmCache, AnAlarmDueNowFiresAndOneASecondLaterWaits) {
  TempHome h;
  Quiet q;
  // Retried when the clock ticks during the check, which would move the boundary.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t now = unix_now_secs();
    const fs::path path = alarm_path(perch("p"));
    std::vector<Alarm> cache = {{now, "now"}, {now + 1, "later"}};
    save_alarms(path, cache);
    const std::size_t fired = drain_due_into_cache(cache, perch("p"), path);
    // Asked before the clock is read again, because the answer also depends on the current time.
    auto next = next_alarm_epoch(cache);
    // If the second changed, "later" may have been due as well, so the result proves nothing and
    // the round is repeated.
    if (unix_now_secs() != now) {
      save_alarms(path, {});
      continue;
    }
    // The boundary is inclusive: an epoch equal to the current second is due.
    EXPECT_EQ(fired, 1u);
    EXPECT_EQ(cache, (std::vector<Alarm>{{now + 1, "later"}}));
    EXPECT_EQ(load_alarms(path).alarms, cache);
    EXPECT_EQ(next, now + 1);
    return;
  }
  FAIL() << "the clock never held still for the check";
}

TEST(AlarmCache, NextEpochIsTheSmallestPendingOne) {
  const int64_t now = unix_now_secs();
  EXPECT_EQ(next_alarm_epoch({}), std::nullopt);
  // Epochs that have passed are due and not pending, so a list holding nothing else has no next
  // epoch. In the mixed list below, now - 1 is passed over for the same reason and now + 100 wins.
  EXPECT_EQ(next_alarm_epoch({{now - 5, "a"}, {0, "b"}, {INT64_MIN, "c"}}), std::nullopt);
  EXPECT_EQ(
      next_alarm_epoch({{now + 500, "a"}, {now - 1, "due"}, {now + 100, "b"}, {INT64_MAX, "c"}}),
      now + 100);
}

TEST(AlarmCache, DueAlarmsFireInFileOrderNotEpochOrder) {
  TempHome h;
  Quiet q;
  const int64_t now = unix_now_secs();
  fs::path path = alarm_path(perch("p"));
  // "third" is the oldest by 49 seconds and would come first if the drain sorted by epoch. The
  // pending alarm between the due ones shows that it is stepped over and does not end the scan.
  save_alarms(
      path,
      {{now - 1, "first"}, {now + 1000, "pending"}, {now - 1, "second"}, {now - 50, "third"}});
  std::vector<Alarm> cache = load_alarms(path).alarms;
  EXPECT_EQ(drain_due_into_cache(cache, perch("p"), path), 3u);
  EXPECT_EQ(cache, (std::vector<Alarm>{{now + 1000, "pending"}}));
  EXPECT_EQ(load_alarms(path).alarms, cache);
  auto rows = spooled("p");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].sender, "p");
    EXPECT_EQ(rows[i].body.rfind("TIMED PULSE (target=", 0), 0u);
  }
  EXPECT_TRUE(rows[0].body.ends_with("): first"));
  EXPECT_TRUE(rows[1].body.ends_with("): second"));
  EXPECT_TRUE(rows[2].body.ends_with("): third"));
}

TEST(AlarmCache, TheLastFiringLeavesEmptyBrackets) {
  TempHome h;
  Quiet q;
  new_alarm(perch("p"), 0, "only");
  fs::path path = alarm_path(perch("p"));
  std::vector<Alarm> cache = load_alarms(path).alarms;
  drain_due_into_cache(cache, perch("p"), path);
  EXPECT_TRUE(cache.empty());
  // The file stays in place with an empty array; it is not deleted.
  EXPECT_EQ(read_file(path), "[]");
}

TEST(AlarmCache, ADrainThatFiresNothingTouchesNoFile) {
  TempHome h;
  Quiet q;
  const int64_t later = unix_now_secs() + 1000;
  fs::path path = alarm_path(perch("p"));
  save_alarms(path, {{later, "a"}});
  // An old stamp, so a rewrite within the same clock tick would still show.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(path, old);
  const std::string text = read_file(path);
  std::vector<Alarm> cache = load_alarms(path).alarms;
  EXPECT_EQ(drain_due_into_cache(cache, perch("p"), path), 0u);
  std::vector<Alarm> empty;
  drain_due_into_cache(empty, perch("p"), path);
  EXPECT_EQ(fs::last_write_time(path), old);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(cache, (std::vector<Alarm>{{later, "a"}}));
  // With nothing due the drain does not even create the perch's spool directory.
  EXPECT_FALSE(fs::exists(h.home() / "rookery" / "p"));
}

TEST(AlarmCache, ADrainPicksUpAlarmsAddedSinceTheLoad) {
  TempHome h;
  Quiet q;
  const int64_t later = unix_now_secs() + 1000;
  new_alarm(perch("p"), 0, "due");
  fs::path path = alarm_path(perch("p"));
  std::vector<Alarm> cache = load_alarms(path).alarms;
  // The cache does not know this alarm yet. A drain that merely struck the fired alarm from its
  // cache would end up empty while the file still holds one.
  new_alarm(perch("p"), later, "added while the loop ran");
  drain_due_into_cache(cache, perch("p"), path);
  // The cache now matches the file, so a loop that remembers the file's new stamp misses nothing.
  EXPECT_EQ(cache, (std::vector<Alarm>{{later, "added while the loop ran"}}));
  EXPECT_EQ(load_alarms(path).alarms, cache);
}

TEST(FireAlarm, BodyCarriesTargetFiredAndTheMessageUnchanged) {
  TempHome h;
  Quiet q;
  const std::string message = "hello\nsecond line\r\n\tand \"more\"\n";
  // The clock is read on both sides of the firing because the second may change in between; the
  // fired time has to equal one of the two readings.
  const int64_t before = unix_now_secs();
  fire_alarm({0, message}, perch("p"));
  const int64_t after = unix_now_secs();
  auto rows = spooled("p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, "p");
  const std::string& body = rows[0].body;
  const std::string head = "TIMED PULSE (target=1970-01-01T00:00:00+00:00; fired=";
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  // A time text such as 1970-01-01T00:00:00+00:00 is 25 characters long: ten for the date, the T,
  // eight for the time and six for the offset.
  const std::string fired = body.substr(head.size(), 25);
  EXPECT_TRUE(fired == alarm_time_text(before) || fired == alarm_time_text(after)) << fired;
  // The message is compared to its very end, so line breaks, the tab and the final newline must
  // come through without trimming or escaping.
  EXPECT_EQ(body.substr(head.size() + 25), "): " + message);
}

TEST(FireAlarm, NegativeEpochFiresWithoutStopping) {
  TempHome h;
  Quiet q;
  fire_alarm({-5, "old"}, perch("p"));
  auto rows = spooled("p");
  ASSERT_EQ(rows.size(), 1u);
  // Five seconds before the epoch is 23:59:55 on the last day of 1969.
  EXPECT_EQ(rows[0].body.rfind("TIMED PULSE (target=1969-12-31T23:59:55+00:00; fired=", 0), 0u);
}

TEST(FireAlarm, WritesNothingToStderrWhileTracingIsOff) {
  TempHome h;
  Quiet q;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  fire_alarm({0, "quiet"}, perch("p"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Shows that the silence comes from a firing that worked and not from one that never took place.
  EXPECT_EQ(spooled("p").size(), 1u);
}

TEST(FireAlarm, TracesBeforeAndAfterTheSpoolWrite) {
  TempHome h;
  Quiet q;
  ScopedEnv trace("KIV_TRACE", "1");
  ::testing::internal::CaptureStderr();
  fire_alarm({0, "hello"}, perch("p"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[FIRE] epoch=0 target=1970-01-01T00:00:00+00:00 message=hello\n"
            "[FIRE] spooled to p\n");
}

TEST(FireAlarm, ASpoolErrorIsReportedAlwaysAndTheAlarmStillCountsAsFired) {
  TempHome h;
  Quiet q;
  // The perch directory is a file, so the spool cannot be opened.
  write_file(rookery_dir() / "p", "in the way");
  fs::path path = alarm_path(perch("p"));
  save_alarms(path, {{0, "lost"}});
  std::vector<Alarm> cache = load_alarms(path).alarms;
  ::testing::internal::CaptureStderr();
  // The failed pulse still counts as fired and leaves both cache and file. The alarm is lost and
  // not tried again, unlike a message sent later, which OneTheSpoolRefusesStaysForTheNextFiring
  // covers.
  EXPECT_EQ(drain_due_into_cache(cache, perch("p"), path), 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start is fixed, because the rest is the error text of whatever layer failed to open
  // the spool.
  EXPECT_EQ(err.rfind("[FIRE-ERROR] spool write failed for p: ", 0), 0u) << err;
  EXPECT_EQ(lines_of(err).size(), 1u) << err;
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(path), "[]");
}

// Alarms due together share one commit, but a pulse the spool refuses costs only its own alarm:
// the others are stored and the failure is reported once, for that alarm.
TEST(FireAlarm, OneRefusedPulseOfABurstIsReportedAloneAndTheOthersAreStored) {
  TempHome h;
  Quiet q;
  // Opened first so that the messages table exists and the trigger has something to attach to. The
  // trigger refuses bodies ending in ": bad", and RAISE(ABORT) undoes only the failing insert, so
  // the transaction around it can go on.
  Result<Database> spool = open_spool(perch("p"), rookery_dir());
  ASSERT_TRUE(spool.ok());
  ASSERT_TRUE(spool
                  ->exec("CREATE TRIGGER no_bad BEFORE INSERT ON messages WHEN NEW.body LIKE "
                         "'%: bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  const fs::path path = alarm_path(perch("p"));
  save_alarms(path, {{0, "a"}, {0, "bad"}, {0, "c"}});
  std::vector<Alarm> cache = load_alarms(path).alarms;
  ::testing::internal::CaptureStderr();
  // All three count as fired, including the refused one, which is why the file does not keep it.
  EXPECT_EQ(drain_due_into_cache(cache, perch("p"), path), 3u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[FIRE-ERROR] spool write failed for p: refused\n");
  std::vector<std::string> stored;
  // Cuts off the pulse header: the message starts three characters after the position of "): ".
  for (const auto& m : spooled("p")) stored.push_back(m.body.substr(m.body.find("): ") + 3));
  EXPECT_EQ(stored, (std::vector<std::string>{"a", "c"}));
}

TEST(FireAlarm, AnUnresolvableRookeryStopsTheThread) {
  TempHome h;
  Quiet q;
  fs::create_directories(h.dir());
  // The home itself is a regular file, so no directory can be created below it.
  write_file(h.home(), "a file where the home should be");
  // A spool that cannot be written is reported and passed over, but a rookery that cannot be
  // created ends the firing with ThreadStop. The line after the call is reached only if nothing
  // was thrown.
  try {
    fire_alarm({0, "x"}, perch("p"));
    ADD_FAILURE() << "no stop";
  } catch (const ThreadStop& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create rookery directory: ", 0), 0u);
  }
}

TEST(DrainTrace, ListsTheCacheWithEscapedMessagesAndTheCounts) {
  TempHome h;
  Quiet q;
  ScopedEnv trace("KIV_TRACE", "yes");
  const int64_t later = unix_now_secs() + 1000;
  // Pieced together on purpose. A hex escape swallows all hex digits that follow, so "\x1be" would
  // be one escape and the e has to start a new literal. The zero byte is added as a string of
  // length one, because a plain literal would end there.
  const std::string odd = std::string("q\"b\\s\nn\tt\rr\x1b") + "e\x01\x7f" + std::string(1, '\0') +
                          "z\xc2\x85 \xc3\xa9";
  fs::path path = alarm_path(perch("p"));
  save_alarms(path, {{0, odd}, {later, "plain"}});
  std::vector<Alarm> cache = load_alarms(path).alarms;
  ASSERT_EQ(cache.size(), 2u);

  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, perch("p"), path);
  std::vector<Alarm> none;
  drain_due_into_cache(none, perch("p"), path);
  auto lines = lines_of(::testing::internal::GetCapturedStderr());

  // One call with entries writes six lines here and the empty one two. The first has four lines of
  // its own besides [FIRE], whose message contains a newline and so takes two.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "[DRAIN-DEBUG] called with 2 entries");
  // The clock reading cannot be predicted, so its digits are only matched; the list of entries is
  // captured and compared exactly.
  const std::regex now_line("\\[DRAIN-DEBUG\\] now_secs\\(\\)=[0-9]+, entries: (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, now_line)) << lines[1];
  // The debug list escapes control characters with their hex code in braces, U+0085 included, and
  // leaves the accented letter as it is. The [FIRE] line below prints the same message raw.
  EXPECT_EQ(m[1].str(),
            "[(0, \"q\\\"b\\\\s\\nn\\tt\\rr\\u{1b}e\\u{1}\\u{7f}\\u{0}z\\u{85} \xc3\xa9\"), (" +
                std::to_string(later) + ", \"plain\")]");
  EXPECT_EQ(lines[2].rfind("[FIRE] epoch=0 target=1970-01-01T00:00:00+00:00 message=q\"b\\s", 0),
            0u);
  // The raw message spans lines; the spooled line follows it.
  EXPECT_EQ(lines[3],
            "n\tt\rr\x1b"
            "e\x01\x7f" +
                std::string(1, '\0') + "z\xc2\x85 \xc3\xa9");
  EXPECT_EQ(lines[4], "[FIRE] spooled to p");
  EXPECT_EQ(lines[5], "[DRAIN-DEBUG] fired=1, remaining=1");
  EXPECT_EQ(lines[6], "[DRAIN-DEBUG] called with 0 entries");
  EXPECT_EQ(lines[7], "[DRAIN-DEBUG] cache empty, returning early");
}

TEST(DrainTrace, AnEmptyCacheSaysSoAndReturns) {
  TempHome h;
  ScopedEnv trace("KIV_TRACE", "1");
  std::vector<Alarm> none;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(drain_due_into_cache(none, perch("p"), alarm_path(perch("p"))), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
}

TEST(AlarmsText, ReadsTheValidAlarmsOfOneArrayAndRefusesAnythingElse) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    // No value means that the text was refused as a whole, while an empty list is the valid result
    // for "[]". A bad element inside a good array is only skipped, as the second case shows.
    std::optional<std::vector<Alarm>> alarms;
  };
  const std::vector<Case> cases = {
      {"[]", std::vector<Alarm>{}},
      {R"([{"epoch":5,"message":"a","purpose":"a"},{"epoch":"x","message":"b"},7,)"
       R"({"epoch":6,"message":"c"}])",
       std::vector<Alarm>{{5, "a"}, {6, "c"}}},
      {R"([{"epoch":5,"message":"a"}] trailing)", std::nullopt},
      {"[{\"epoch\":5,\"message\":\"a\xff\"}]", std::nullopt},
      {"{\"epoch\":5,\"message\":\"a\"}", std::nullopt},
      {"", std::nullopt},
      {"[" + deep + R"(,{"epoch":5,"message":"a"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_alarms_text(c.text), c.alarms) << c.text.substr(0, 80);
  }
}

// ---- Recurring alarms ----------------------------------------------------------------------

TEST(Recurring, AFiringStandsForTheLatestDueTimeAndCountsTheOnesBefore) {
  // With MAX the next time would overflow, so there is none. With MIN the distance to 0 is 2^63,
  // which no int64_t holds: divided by a period of 2^40 it is 2^23 periods, giving target 0 and
  // next 2^40.
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  // An alarm at 100 every 10, looked at when it is 135, has passed 35 / 10 = 3 whole periods: the
  // target is 130, the three times 100, 110 and 120 were missed, and the next is 140. The alarm's
  // fourth value is an inclusive end, so 130 is still a target when the end is 130. An end before
  // the first time does not stop that first firing.
  struct Case {
    Alarm alarm;
    int64_t now;
    Occurrence want;
  } cases[] = {
      {{100, "once"}, 500, {100, 0, std::nullopt}},
      {{100, "m", 10}, 100, {100, 0, 110}},
      {{100, "m", 10}, 109, {100, 0, 110}},
      {{100, "m", 10}, 110, {110, 1, 120}},
      {{100, "m", 10}, 135, {130, 3, 140}},
      {{100, "m", 10, 125}, 135, {120, 2, std::nullopt}},
      {{100, "m", 10, 130}, 125, {120, 2, 130}},
      {{100, "m", 10, 130}, 130, {130, 3, std::nullopt}},
      {{100, "m", 10, 99}, 200, {100, 0, std::nullopt}},
      {{MAX - 5, "m", 10}, MAX, {MAX - 5, 0, std::nullopt}},
      {{MIN, "m", int64_t{1} << 40}, 0, {0, int64_t{1} << 23, int64_t{1} << 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alarm.epoch) + " every " + std::to_string(c.alarm.every) +
                 " at " + std::to_string(c.now));
    const Occurrence got = occurrence_at(c.alarm, c.now);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.missed, c.want.missed);
    EXPECT_EQ(got.next, c.want.next);
  }
}

// A recurring alarm is one element of the file: a drain fires it once however many periods
// passed, saying how many it missed, and moves the element on, keeping its other keys.
TEST(Recurring, ADrainFiresOnceAndMovesTheElementOnUntilItsEnd) {
  TempHome h;
  Quiet q;
  const fs::path path = alarm_path(perch("p"));
  const int64_t now = unix_now_secs();
  // With a period of 10, the times now - 25, now - 15 and now - 5 have passed, so the firing
  // stands for now - 5 with two missed and the element moves to now + 5. That leaves five seconds
  // before the results would change.
  const int64_t first = now - 25, later = now + 3600;
  fs::create_directories(path.parent_path());
  write_file(path, "[{\"epoch\":" + std::to_string(first) +
                       ",\"message\":\"tick\",\"purpose\":\"tick\",\"every\":10,\"note\":[1]},"
                       "{\"epoch\":" +
                       std::to_string(later) + ",\"message\":\"later\"}]");
  LoopConnections loop(perch("p"));
  AlarmCache cache(perch("p"), loop.store);
  // The start-up scan itself fires what is already due; no drain is needed for it.
  cache.start_up();
  auto rows = spooled("p");
  ASSERT_EQ(rows.size(), 1u);
  // Cut at the semicolon because the fired time after it depends on the clock.
  EXPECT_EQ(rows[0].body.substr(0, rows[0].body.find(';')),
            "TIMED PULSE (target=" + alarm_time_text(now - 5));
  EXPECT_TRUE(rows[0].body.ends_with("): [2 missed since " + alarm_time_text(first) + "] tick"))
      << rows[0].body;
  // Compared as parsed JSON, so neither spacing nor key order matters, but the "note" key has to
  // be there still.
  EXPECT_EQ(nlohmann::json::parse(read_file(path)),
            nlohmann::json::parse("[{\"epoch\":" + std::to_string(now + 5) +
                                  ",\"message\":\"tick\",\"purpose\":\"tick\",\"every\":10,"
                                  "\"note\":[1]},{\"epoch\":" +
                                  std::to_string(later) + ",\"message\":\"later\"}]"));
  EXPECT_EQ(cache.alarms(), (std::vector<Alarm>{{now + 5, "tick", 10}, {later, "later"}}));
  EXPECT_EQ(cache.next_epoch(), now + 5);
  EXPECT_EQ(cache.drain_due(), 0u);

  // Past its end it fires what was due once more and leaves the file.
  save_alarms(path, {{now - 30, "last", 10, now - 8}});
  // The file was changed behind the cache's back, so the cache has to look at it before the drain
  // can see the new alarm.
  cache.reload_if_changed();
  EXPECT_EQ(cache.drain_due(), 1u);
  rows = spooled("p");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[1].body.find("target=" + alarm_time_text(now - 10) + ";"), std::string::npos)
      << rows[1].body;
  EXPECT_TRUE(rows[1].body.ends_with("[2 missed since " + alarm_time_text(now - 30) + "] last"));
  EXPECT_EQ(read_file(path), "[]");
}

// ---- Messages sent later -------------------------------------------------------------------

Alarm later_send(int64_t epoch, const std::string& body, const std::string& from,
                 const std::string& id = "0123abcd") {
  // A period of 0 and no end make it a one-time alarm; the LaterSend part is what turns it from a
  // pulse into a message.
  return Alarm{epoch, body, 0, std::nullopt, LaterSend{id, from}};
}

// A message sent later is stored from its sender as it was written, not as a pulse; the route
// says whether it came at its time or late, when its perch's loop was not running then.
TEST(LaterSend, AFiringStoresItFromItsSenderOnTimeOrLate) {
  TempHome h;
  Quiet q;
  const fs::path path = alarm_path(perch("p"));
  const int64_t now = unix_now_secs();
  // Due before the loop starts: its start-up scan stores it, late.
  save_alarms(path, {later_send(now - 2, "while you were out", "a")});
  LoopConnections loop(perch("p"));
  AlarmCache cache(perch("p"), loop.store);
  cache.start_up();
  // Due while it runs: on time, unless it waited past a minute.
  for (const Alarm& a : {later_send(now - 1, "on time", "a", "0000000b"),
                         later_send(now - 120, "kept waiting", "", "0000000c")}) {
    ASSERT_TRUE(add_alarm(perch("p"), a, NEW_ALARM_LOCK_WAIT).ok());
  }
  cache.reload_if_changed();
  EXPECT_EQ(cache.drain_due(), 2u);
  EXPECT_EQ(read_file(path), "[]");

  using Row = std::tuple<std::string, std::string, Route>;
  std::vector<Row> rows;
  for (const auto& m : spooled("p")) rows.push_back(Row{m.sender, m.body, m.route});
  // The rows come out in firing order, and an empty sender is stored as empty and not replaced by
  // the perch's name. The journal must tell the same routes by name.
  EXPECT_EQ(rows, (std::vector<Row>{{"a", "while you were out", Route::scheduled_late},
                                    {"a", "on time", Route::scheduled},
                                    {"", "kept waiting", Route::scheduled_late}}));
  auto journal = read_journal(locate_journal_path(), JournalQuery{});
  ASSERT_TRUE(journal) << journal.error().message;
  std::vector<std::string> via;
  for (const auto& r : journal->records) via.push_back(r.via);
  EXPECT_EQ(via, (std::vector<std::string>{"scheduled_late", "scheduled", "scheduled_late"}));
}

// Its id, the id it answers and its urgency live through the file and reach the spool and the
// journal as they were sent; a tag that is not what kiv writes is dropped, never the message.
TEST(LaterSend, ItKeepsTheMessageIdItsSenderGaveIt) {
  TempHome h;
  Quiet q;
  const fs::path path = alarm_path(perch("p"));
  const std::string mine(32, 'a'), theirs(32, 'b');
  Alarm tagged = later_send(0, "tagged", "a");
  tagged.send->tags = MessageTags{mine, theirs, true};
  save_alarms(path, {tagged});
  EXPECT_EQ(load_alarms(path).alarms, std::vector<Alarm>{tagged});
  // Three tags of the wrong form: a text that is no id, a number as reply_to and a string as
  // urgent. The result must equal a message that never had tags.
  write_file(path, R"([{"epoch":0,"message":"odd","id":"0000000d","from":"a",)"
                   R"("msg_id":"not an id","reply_to":7,"urgent":"yes"}])");
  EXPECT_EQ(load_alarms(path).alarms, std::vector<Alarm>{later_send(0, "odd", "a", "0000000d")});

  save_alarms(path, {tagged});
  std::vector<Alarm> cache = load_alarms(path).alarms;
  EXPECT_EQ(drain_due_into_cache(cache, perch("p"), path), 1u);
  const auto rows = spooled("p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tags, (MessageTags{mine, theirs, true}));
  auto journal = read_journal(locate_journal_path(), JournalQuery{});
  ASSERT_TRUE(journal) << journal.error().message;
  ASSERT_EQ(journal->records.size(), 1u);
  EXPECT_EQ(journal->records[0].msg_id, mine);
  EXPECT_EQ(journal->records[0].reply_to, theirs);
}

// One the spool cannot take stays in the file, to be stored once it can, where an alarm's pulse
// would be lost.
TEST(LaterSend, OneTheSpoolRefusesStaysForTheNextFiring) {
  TempHome h;
  Quiet q;
  write_file(rookery_dir() / "p", "in the way");
  const fs::path path = alarm_path(perch("p"));
  const Alarm message = later_send(0, "keep me", "a");
  // The pulse and the message fail for the same reason in the same drain, so the two error lines
  // below are one for each, and only the message may remain in the file.
  save_alarms(path, {{0, "lost"}, message});
  std::vector<Alarm> cache = load_alarms(path).alarms;
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, perch("p"), path);
  EXPECT_EQ(count_of(::testing::internal::GetCapturedStderr(), "[FIRE-ERROR]"), 2u);
  EXPECT_EQ(load_alarms(path).alarms, std::vector<Alarm>{message});

  fs::remove(rookery_dir() / "p");
  // Loaded afresh, so the retry rests on the file alone and not on what the failed drain left in
  // the cache.
  cache = load_alarms(path).alarms;
  EXPECT_EQ(drain_due_into_cache(cache, perch("p"), path), 1u);
  EXPECT_EQ(read_file(path), "[]");
  const auto rows = spooled("p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "keep me");
}

// ---- Exactly once across a crash -----------------------------------------------------------

struct CutShort : std::runtime_error {
  CutShort() : std::runtime_error("cut short") {}
};

// Makes every firing throw when it reaches the `count`-th `step`, until destroyed.
class CutAt {
 public:
  CutAt(FiringStep step, int count) {
    // The counter lives inside the hook, which is why the lambda is mutable. The comparison is for
    // equality: earlier steps of the same kind pass, and so do later ones.
    set_firing_hook_for_testing([step, count, seen = 0](FiringStep s) mutable {
      if (s == step && ++seen == count) throw CutShort();
    });
  }
  // The hook is set through a free function and outlives any single cache. Left in place, it could
  // also cut short the restarted firing that is meant to finish the work.
  ~CutAt() { set_firing_hook_for_testing({}); }
};

// How many undelivered pulses carry each message.
std::map<std::string, int> pulses_by_message(const std::string& perch) {
  std::map<std::string, int> out;
  for (const auto& m : spooled(perch)) {
    EXPECT_EQ(m.sender, perch);
    EXPECT_EQ(m.body.rfind("TIMED PULSE (target=", 0), 0u) << m.body;
    // The first "): " ends the header, so a message containing the same characters is still taken
    // whole.
    const std::size_t colon = m.body.find("): ");
    if (colon != std::string::npos) ++out[m.body.substr(colon + 3)];
  }
  return out;
}

// A firing cut short at any step, at start-up or in the running drain, is finished by the next
// start-up: every due alarm stored once (two identical ones twice), none of them left in the
// file, the alarm still ahead kept, the journal gone.
TEST(FiringJournal, AFiringCutShortAtAnyStepIsFinishedOnceByTheNextStartUp) {
  const struct {
    FiringStep step;
    int count;
  } cuts[] = {{FiringStep::journal_written, 1},
              {FiringStep::pulse_stored, 1},
              {FiringStep::pulse_stored, 2},
              {FiringStep::pulse_stored, 3},
              {FiringStep::file_rewritten, 1}};
  // Ten runs: five cuts at start-up and the same five in the running drain. Four alarms are due,
  // so cuts at the first, second and third pulse stop the firing with some of them still to go.
  for (bool in_drain : {false, true}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(in_drain ? "drain" : "start-up") + " cut at step " +
                   std::to_string(static_cast<int>(cut.step)) + " #" + std::to_string(cut.count));
      TempHome h;
      Quiet q;
      const fs::path path = alarm_path(perch("p"));
      const int64_t past = unix_now_secs() - 5;
      const Alarm later{unix_now_secs() + 3600, "later"};
      const Alarm tick{past, "tick", 3600};
      // The twins are equal in every field, so recovery has to count them; treating equal alarms
      // as one would lose a pulse.
      const std::vector<Alarm> due = {{past, "a"}, {past, "twin"}, {past, "twin"}, tick};
      {
        // The inner scope destroys the cache and its connections before the restart, so the new
        // ones can learn about the firing only from disk.
        LoopConnections loop(perch("p"));
        AlarmCache cache(perch("p"), loop.store);
        if (in_drain) {
          // Starting with nothing due keeps start_up from firing, so that the due alarms added
          // afterwards are left for the drain.
          save_alarms(path, {later});
          cache.start_up();
          for (const auto& a : due) ASSERT_TRUE(add_alarm(perch("p"), a, NEW_ALARM_LOCK_WAIT).ok());
          cache.reload_if_changed();
        } else {
          std::vector<Alarm> all = due;
          all.push_back(later);
          save_alarms(path, all);
        }
        // Installed after the setup, so it counts only the steps of the firing under test.
        CutAt cut_at(cut.step, cut.count);
        // The cast gives both branches the type void, which the conditional operator requires
        // because start_up returns nothing.
        EXPECT_THROW(in_drain ? (void)cache.drain_due() : cache.start_up(), CutShort);
      }
      // The journal of the interrupted firing must still be there, since the next start-up relies
      // on it to know what was under way.
      EXPECT_TRUE(fs::exists(pulses(h) / "p.json.firing"));

      LoopConnections again(perch("p"));
      AlarmCache restarted(perch("p"), again.store);
      restarted.start_up();
      EXPECT_EQ(pulses_by_message("p"),
                (std::map<std::string, int>{{"a", 1}, {"twin", 2}, {"tick", 1}}));
      // The recurring alarm moved on by one period, wherever it was in the file.
      const Alarm moved{past + 3600, "tick", 3600};
      // Recovery may leave the two alarms in either order. Their epochs differ by five seconds, so
      // sorting by epoch gives one definite order to compare.
      auto sorted = [](std::vector<Alarm> v) {
        std::sort(v.begin(), v.end(),
                  [](const Alarm& x, const Alarm& y) { return x.epoch < y.epoch; });
        return v;
      };
      EXPECT_EQ(sorted(load_alarms(path).alarms), (std::vector<Alarm>{moved, later}));
      EXPECT_EQ(sorted(restarted.alarms()), (std::vector<Alarm>{moved, later}));
      // The lock file is meant to stay; a journal, a temporary or a file set aside would show up
      // here as an extra entry.
      EXPECT_EQ(entries(pulses(h)), (std::set<std::string>{"p.json", "p.json.lock"}));
    }
  }
}

// A firing of a message sent later cut short is finished once, though its sender sent the same
// words before and the spool still holds them.
TEST(FiringJournal, ACutShortMessageSentLaterIsStoredOnceBesideTheSameWordsSentBefore) {
  for (FiringStep step : {FiringStep::journal_written, FiringStep::pulse_stored}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempHome h;
    Quiet q;
    // The spool now holds a row with the same sender and body. A recovery that recognised stored
    // messages by those two would take the interrupted one for delivered and drop it.
    ASSERT_TRUE(enqueue_message(perch("p"), rookery_dir(), "a", "ping").ok());
    const fs::path path = alarm_path(perch("p"));
    save_alarms(path, {later_send(unix_now_secs() - 5, "ping", "a")});
    {
      LoopConnections loop(perch("p"));
      AlarmCache cache(perch("p"), loop.store);
      CutAt cut_at(step, 1);
      EXPECT_THROW(cache.start_up(), CutShort);
    }
    LoopConnections again(perch("p"));
    AlarmCache restarted(perch("p"), again.store);
    restarted.start_up();
    // One row from the earlier send and one from the finished firing, whether the cut came before
    // or after the message was stored.
    EXPECT_EQ(spooled("p").size(), 2u);
    EXPECT_EQ(read_file(path), "[]");
  }
}

// A running drain that finds a journal left by its own cut-short firing finishes it first, and
// fires the alarms that became due since, each once.
TEST(FiringJournal, TheRunningDrainFinishesALeftJournalBeforeFiringMore) {
  TempHome h;
  Quiet q;
  const fs::path path = alarm_path(perch("p"));
  const int64_t past = unix_now_secs() - 5;
  LoopConnections loop(perch("p"));
  AlarmCache cache(perch("p"), loop.store);
  cache.start_up();
  ASSERT_TRUE(new_alarm(perch("p"), past, "a"));
  ASSERT_TRUE(new_alarm(perch("p"), past, "twin"));
  cache.reload_if_changed();
  {
    CutAt cut_at(FiringStep::pulse_stored, 1);
    EXPECT_THROW(cache.drain_due(), CutShort);
  }
  // Equal to an alarm the left journal already names, so the drain has to tell a new twin from the
  // one it still has to finish.
  ASSERT_TRUE(new_alarm(perch("p"), past, "twin"));
  cache.reload_if_changed();
  // Only the newly due alarm is counted; pulses completed from the old journal are not part of the
  // result, though they do reach the spool.
  EXPECT_EQ(cache.drain_due(), 1u);
  EXPECT_EQ(pulses_by_message("p"), (std::map<std::string, int>{{"a", 1}, {"twin", 2}}));
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_TRUE(cache.alarms().empty());
  EXPECT_FALSE(fs::exists(pulses(h) / "p.json.firing"));
}

// A file that reads as no alarm array may be one a writer is replacing this very moment (on
// Windows the open fails then): the cache keeps what it had and looks again, and sets the file
// aside only once it holds the lock and the file still reads no better, warning once.
TEST(AlarmCache, AnUnreadableFileIsSetAsideOnlyUnderItsLockAndOnce) {
  TempHome h;
  Quiet q;
  const fs::path path = alarm_path(perch("p"));
  const int64_t later = unix_now_secs() + 1000;
  save_alarms(path, {{later, "pending"}});
  LoopConnections loop(perch("p"));
  // A short lock wait keeps the test quick while the lock is held below.
  AlarmCache cache(perch("p"), loop.store, std::chrono::milliseconds(50));
  cache.start_up();
  const std::string torn = R"([{"epoch":1,"mess)";
  ::testing::internal::CaptureStderr();
  {
    // Plays the other writer. As long as this lock is held, the cache reports the file as unread,
    // keeps its old alarms and leaves the torn text alone.
    Result<FileLock> writer = lock_file(pulses(h) / "p.json.lock");
    ASSERT_TRUE(writer.ok());
    write_file(path, torn);
    cache.reload_if_changed();
    EXPECT_TRUE(cache.unread());
    EXPECT_EQ(cache.alarms(), (std::vector<Alarm>{{later, "pending"}}));
    EXPECT_EQ(read_file(path), torn);
  }
  // The first look after the release sets the file aside; the others must neither move nor warn
  // again.
  for (int look = 0; look < 3; ++look) cache.reload_if_changed();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cache.unread());
  EXPECT_TRUE(cache.alarms().empty());
  std::vector<fs::path> aside = entries_starting("p.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), torn);
  EXPECT_EQ(count_of(err, "Unreadable alarm file " + path_text(path) + " moved to " +
                              path_text(aside[0])),
            1u)
      << err;

  // The file works as usual after being set aside: a new alarm creates it again and fires once.
  ASSERT_TRUE(new_alarm(perch("p"), 0, "after it"));
  cache.reload_if_changed();
  EXPECT_EQ(cache.drain_due(), 1u);
  EXPECT_EQ(pulses_by_message("p"), (std::map<std::string, int>{{"after it", 1}}));
}

// A writer that holds the alarm-file lock (stopped with Ctrl-Z) delays the firing; nothing is
// lost and nothing doubled once it lets go.
TEST(AlarmLock, AHeldLockDelaysTheFiringWithoutLosingOrDoublingIt) {
  TempHome h;
  Quiet q;
  const fs::path path = alarm_path(perch("p"));
  const Alarm due{unix_now_secs() - 5, "a"};
  save_alarms(path, {due});
  LoopConnections loop(perch("p"));
  AlarmCache cache(perch("p"), loop.store, std::chrono::milliseconds(50));
  {
    Result<FileLock> held = lock_file(pulses(h) / "p.json.lock");
    ASSERT_TRUE(held.ok());
    // Start-up still loads the alarms without the lock, but does not fire them, and goes on
    // instead of failing.
    cache.start_up();
    EXPECT_EQ(cache.alarms(), std::vector<Alarm>{due});
    EXPECT_EQ(cache.drain_due(), 0u);
    EXPECT_EQ(cache.alarms(), std::vector<Alarm>{due});
    EXPECT_TRUE(pulses_by_message("p").empty());

    // Adding needs the same lock, so it gives up after its wait with an error that names the lock
    // file.
    Status added =
        add_alarm(perch("p"), due.epoch + 7200, "blocked", std::chrono::milliseconds(50));
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find("p.json.lock"), std::string::npos)
        << added.error().message;
  }
  // No reload is needed: the cache kept the due alarm through the refused attempts, so the first
  // drain that gets the lock fires it.
  EXPECT_EQ(cache.drain_due(), 1u);
  EXPECT_EQ(pulses_by_message("p"), (std::map<std::string, int>{{"a", 1}}));
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_TRUE(cache.alarms().empty());
}

// A link planted at the lock's name is refused by name, not taken for a writer holding the
// lock, and nothing is created where it points.
TEST(AlarmLock, ALinkAtTheLockIsReportedAsALinkNotAsAHeldLock) {
  TempHome h;
  Quiet q;
  TempDir outside;
  const auto wait = std::chrono::milliseconds(50);
  // Creates the directory and a regular lock file, whose place the link then takes.
  ASSERT_TRUE(add_alarm(perch("p"), unix_now_secs() + 60, "first", wait).ok());
  const fs::path lock = pulses(h) / "p.json.lock";
  fs::remove(lock);
  std::error_code ec;
  // The target does not exist, so an open that followed the link and created the file would leave
  // a trace in the outside directory.
  fs::create_symlink(outside.path() / "lock", lock, ec);
  // Some systems do not allow creating symbolic links, on Windows for instance without the needed
  // privilege, so the test is skipped there.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  Status added = add_alarm(perch("p"), unix_now_secs() + 60, "second", wait);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message.find("p.json.lock is a symbolic link"), std::string::npos)
      << added.error().message;
  EXPECT_EQ(added.error().message.find("another writer"), std::string::npos)
      << added.error().message;
  EXPECT_FALSE(fs::exists(outside.path() / "lock"));
}

TEST(AlarmLock, TheLoopWaitsAQuarterOfItsIntervalWithinBounds) {
  // A quarter of the interval, held between 1 and 1000 ms: 2 / 4 is 0 and is raised to 1, 500
  // gives 125, and the largest possible interval is cut to 1000.
  const struct {
    uint64_t interval_ms;
    int64_t wait_ms;
  } cases[] = {{0, 1}, {2, 1}, {100, 25}, {500, 125}, {4000, 1000}, {UINT64_MAX, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(alarm_lock_wait(c.interval_ms).count(), c.wait_ms) << c.interval_ms;
  }
}

// A running perch's firing stores and records its pulses through the loop's own connections,
// as alarms: no second connection, and no text of the alarm's decides what it is. The record
// goes with the loop's next commit.
TEST(AlarmCache, APulseGoesThroughTheLoopsOwnConnectionsAsAnAlarm) {
  TempHome h;
  Quiet q;
  LoopConnections loop(perch("p"));
  loop.store.record_soon = true;
  AlarmCache cache(perch("p"), loop.store);
  save_alarms(alarm_path(perch("p")), {{unix_now_secs() - 1, "wake"}});
  // Building the connections and the cache opens nothing; the spool is opened by the first firing
  // that needs it.
  ASSERT_FALSE(loop.spool.is_open());
  cache.start_up();
  EXPECT_TRUE(loop.spool.is_open());
  auto rows = loop.spool.pending_messages(Queued::all);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].route, Route::alarm);
  EXPECT_EQ((*rows)[0].sender, "p");
  EXPECT_TRUE(loop.journal.waiting());
  // With record_soon set, the record waits in the loop's writer, and it has to be written out
  // before a reader of the journal file can find it.
  loop.journal.write_waiting();
  auto records = read_journal(locate_journal_path(), {});
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->records.size(), 1u);
  EXPECT_EQ(records->records[0].via, "alarm");
  EXPECT_EQ(records->records[0].printed_ms, std::nullopt);
}

}  // namespace
}  // namespace kiv
