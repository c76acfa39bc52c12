// `rook list` and `rook stop` against real poll loops (POSIX: the loops are driven with
// signals).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "common/message_id.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/version.h"
#include "io/sqlite_db.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

PerchId as_perch(std::string_view text) { return testing_support::perch(text); }

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// Every entry under `dir` with its size and modification time; SQLite's shared-memory index,
// which any reader of a database in use maps and writes, is left out.
std::map<std::string, std::string> tree_state(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = path_text(e.path().lexically_relative(dir));
    if (name.ends_with("-shm")) continue;
    std::string value = "dir";
    if (e.is_socket()) {
      value = "socket";
    } else if (!e.is_directory()) {
      value = std::to_string(e.file_size()) + "@" +
              std::to_string(e.last_write_time().time_since_epoch().count());
    }
    state[name] = value;
  }
  return state;
}

class RookLoopTest : public ::testing::Test {
 public:
  TempHome home;
  TempDir profile;
  TempDir work;

  EnvChanges env(const EnvChanges& extra = {}) const {
    EnvChanges all{{"KIV_HOME", path_text(home.home())}, {"USERPROFILE", path_text(profile.path())},
                   {"HOME", path_text(profile.path())},  {"LOCALAPPDATA", std::nullopt},
                   {"KIV_TRACE", std::nullopt},          {"NO_COLOR", std::nullopt},
                   {"ROOK_HANDOFF_CHILD", std::nullopt}, {"ROOK_UNDER_WRAPPER", std::nullopt}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  std::unique_ptr<BackgroundProgram> poll(const std::string& id, const EnvChanges& extra = {}) {
    return std::make_unique<BackgroundProgram>(
        std::vector<std::string>{KIV_ROOK_EXE, "poll", id, "--interval-ms", "100"}, env(extra),
        work.path());
  }

  ProgramRun rook(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KIV_ROOK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    BackgroundProgram program(argv, env(), work.path());
    ProgramRun run;
    run.exit_code = program.wait_exit().value_or(-1);
    run.out = program.out();
    run.err = program.err();
    return run;
  }

  fs::path rookery() const { return home.home() / "rookery"; }

  bool wait_listening(const std::string& id) {
    return wait_until([&] {
      return lookup_address(as_perch(id), rookery()).has_value() &&
             fs::exists(rookery() / id / ".idle-ready");
    });
  }

  // A pid that named a process which has ended and been reaped.
  uint32_t dead_pid() {
    BackgroundProgram done({"/bin/true"});
    EXPECT_EQ(done.wait_exit(), 0);
    return static_cast<uint32_t>(done.pid());
  }

  // A registry row for `id` whose process is gone.
  void add_stale_row(const std::string& id) {
    ASSERT_TRUE(register_agent(as_perch(id), {"127.0.0.1", 9}, rookery()).ok());
    Result<Database> db = Database::open(rookery() / ".registry", 5000);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("UPDATE agents SET pid = " + std::to_string(dead_pid()) + " WHERE id = '" +
                         id + "'")
                    .ok());
  }
};

// A perch directory that is a link would carry the loop's files and the senders' messages to
// wherever it points: the loop refuses to start and the sender fails, both naming the path.
TEST_F(RookLoopTest, ALinkedPerchDirectoryStopsPollAndSendWithTheFix) {
  TempDir elsewhere;
  fs::create_directories(rookery());
  fs::create_directory_symlink(elsewhere.path(), rookery() / "p");
  const std::string refusal =
      "Unsafe kiv directory: " + path_text(rookery() / "p") + " is a symbolic link";
  ProgramRun poll_run = rook({"poll", "p", "--interval-ms", "100"});
  EXPECT_EQ(poll_run.exit_code, 1);
  EXPECT_NE(poll_run.err.find("rook poll: " + refusal), std::string::npos) << poll_run.err;
  ProgramRun send_run = rook({"send", "p", "secret"});
  EXPECT_NE(send_run.exit_code, 0);
  EXPECT_NE(send_run.err.find(refusal), std::string::npos) << send_run.err;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A body from standard input reaches a running loop whole: 1 MiB over its listener, and the
// most a message holds, whose frame the listener cannot take, through the spool.
TEST_F(RookLoopTest, ABodyFromStandardInputReachesALivePerchWhole) {
  auto loop = poll("p");
  ASSERT_TRUE(wait_listening("p")) << loop->err();
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{MAX_MESSAGE_BYTES}}) {
    SCOPED_TRACE(size);
    const std::string end = " end of " + std::to_string(size);
    const std::string body = std::string(size - end.size(), 'x') + end;
    write_file(work.path() / "body", body);
    ProgramRun sent = run_program({KIV_ROOK_EXE, "send", "p", "-"}, {}, 60, work.path() / "body");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(loop->wait_for_out(body + "</EVENT>\n")) << loop->err();
  }
  EXPECT_EQ(count_of(loop->out(), "</EVENT>\n"), 2u);
  fs::remove(rookery() / "p" / "ready");
  EXPECT_EQ(loop->wait_exit(), 0);
}

TEST_F(RookLoopTest, ListShowsLiveStoppedAndStaleWithoutChangingAnything) {
  auto loop = poll("live");
  ASSERT_TRUE(wait_listening("live")) << loop->err();
  ASSERT_EQ(rook({"send", "quiet", "hi"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "quiet", "2000000000", "later"}).exit_code, 0);
  add_stale_row("ghost");

  const auto before = tree_state(home.home());
  ProgramRun json = rook({"list", "--json"});
  ProgramRun table = rook({"list"});
  EXPECT_EQ(tree_state(home.home()), before);

  ASSERT_EQ(json.exit_code, 0) << json.err;
  std::map<std::string, nlohmann::json> rows;
  std::istringstream in(json.out);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json row = nlohmann::json::parse(line);
    rows[row["id"]] = row;
  }
  ASSERT_EQ(rows.size(), 3u) << json.out;
  EXPECT_EQ(rows["live"]["state"], "live");
  EXPECT_EQ(rows["live"]["pid"], loop->pid());
  EXPECT_EQ(rows["live"]["address"], lookup_address(as_perch("live"), rookery()).value());
  EXPECT_EQ(rows["live"]["mode"], "listen");
  EXPECT_EQ(rows["quiet"]["state"], "stopped");
  EXPECT_EQ(rows["quiet"]["undelivered"], 1);
  EXPECT_EQ(rows["quiet"]["alarms"], 1);
  EXPECT_EQ(rows["quiet"]["next_alarm"], 2000000000);
  EXPECT_EQ(rows["ghost"]["state"], "stale");
  EXPECT_EQ(rows["ghost"]["address"], "127.0.0.1:9");

  ASSERT_EQ(table.exit_code, 0) << table.err;
  for (const char* row : {"\nghost  stale ", "\nlive   live ", "\nquiet  stopped "}) {
    EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
  }
  // The stale row is still there for the next delivery to judge.
  EXPECT_TRUE(lookup_address(as_perch("ghost"), rookery()).has_value());
}

TEST_F(RookLoopTest, StopEndsALiveLoopAndLeavesNoStopFile) {
  auto loop = poll("p");
  ASSERT_TRUE(wait_listening("p")) << loop->err();
  ProgramRun stop = rook({"stop", "p", "--wait", "20"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(loop->wait_exit(), 0);
  EXPECT_NE(loop->err().find("TERMINATED:p"), std::string::npos) << loop->err();
  EXPECT_FALSE(fs::exists(rookery() / "p" / ".stop"));

  // Once it has ended, and for a row whose process is gone, there is nothing to stop.
  add_stale_row("ghost");
  for (const char* id : {"p", "ghost"}) {
    SCOPED_TRACE(id);
    ProgramRun again = rook({"stop", id});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.err.find("not running"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(rookery() / id / ".stop"));
  }
}

// rook status of a running perch: state and uptime, the home, its listener, what waits, its
// next alarm, the last message in, and the last warning its loop printed.
TEST_F(RookLoopTest, StatusShowsALivePerchAndItsLoopsLastWarning) {
  ASSERT_EQ(rook({"alarm", "p", "-5", "due", "--past", "--quiet"}).exit_code, 0);
  // A link at the alarm file's lock: the loop warns that the alarm cannot fire.
  fs::remove(home.home() / "pulses" / "p.json.lock");
  fs::create_symlink(work.path() / "elsewhere", home.home() / "pulses" / "p.json.lock");
  auto loop = poll("p");
  ASSERT_TRUE(wait_listening("p")) << loop->err();
  ASSERT_TRUE(loop->wait_for_err("not fired")) << loop->err();
  ASSERT_EQ(rook({"send", "p", "hello there", "--from", "a"}).exit_code, 0);
  ASSERT_TRUE(loop->wait_for_out("hello there")) << loop->out();

  ProgramRun status = rook({"status", "p"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  const std::string address = lookup_address(as_perch("p"), rookery()).value();
  for (const std::string& line :
       {std::string("perch       p\n"),
        "state       live, pid " + std::to_string(loop->pid()) + ", up ",
        "home        " + path_text(home.home()) + " (KIV_HOME)\n", "listener    " + address + "\n",
        std::string("mode        listen\n"), std::string("queued      0\n"),
        std::string("): due\n"), std::string(" p <- a [direct] hello there\n"),
        std::string("Alarms of p not fired: ")}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }
  const auto j = nlohmann::ordered_json::parse(rook({"status", "p", "-o", "json"}).out);
  EXPECT_EQ(j["pid"], loop->pid());
  EXPECT_EQ(j["last_in"]["body"], "hello there");
  EXPECT_NE(j["last_warning"]["text"].get<std::string>().find("not fired"), std::string::npos);
  fs::remove(rookery() / "p" / "ready");
  EXPECT_EQ(loop->wait_exit(), 0);
}

// rook forget: never a running perch, never undelivered messages unless --force; what it
// removes is the perch's directory and alarm file, and the journal keeps its records.
TEST_F(RookLoopTest, ForgetRemovesAStoppedPerchAndRefusesWhatWouldBeLost) {
  auto loop = poll("p");
  ASSERT_TRUE(wait_listening("p")) << loop->err();
  ProgramRun running = rook({"forget", "p"});
  EXPECT_EQ(running.exit_code, 1);
  EXPECT_EQ(running.err, "rook forget: p is running (pid " + std::to_string(loop->pid()) +
                             "); stop it first: rook stop p\n");
  ASSERT_EQ(rook({"stop", "p", "--wait", "20"}).exit_code, 0);
  EXPECT_EQ(loop->wait_exit(), 0);
  ASSERT_EQ(rook({"send", "p", "one", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(rook({"send", "p", "two", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "+1h", "later", "--quiet"}).exit_code, 0);

  ProgramRun waiting = rook({"forget", "p"});
  EXPECT_EQ(waiting.exit_code, 1);
  EXPECT_EQ(waiting.err,
            "rook forget: p has 2 undelivered message(s) ('rook peek p' shows them); --force "
            "forgets them too\n");
  EXPECT_TRUE(fs::exists(rookery() / "p" / "spool.db"));

  ProgramRun forced = rook({"forget", "p", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err, "rook forget: p: 2 undelivered message(s) forgotten\n");
  EXPECT_FALSE(fs::exists(rookery() / "p"));
  EXPECT_FALSE(fs::exists(home.home() / "pulses" / "p.json"));
  EXPECT_EQ(rook({"list", "-o", "json"}).out, "");
  EXPECT_EQ(count_of(rook({"log", "p"}).out, "\n"), 2u);  // the journal keeps them

  ProgramRun again = rook({"forget", "p"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "rook forget: no perch 'p' in this home\n");
}

// A perch that has never run here still gets what is sent (it may start later), with a warning
// that names the one most likely meant; readers of such a perch create nothing.
TEST_F(RookLoopTest, APerchThatNeverRanIsNamedAndTheNearestOneSuggested) {
  auto loop = poll("d");
  ASSERT_TRUE(wait_listening("d")) << loop->err();
  const std::string note = "dd has never run here; did you mean 'd'?\n";
  ProgramRun sent = rook({"send", "dd", "typo", "--json"});
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.err, "rook send: " + note);
  EXPECT_EQ(nlohmann::ordered_json::parse(sent.out)["known"], false);
  EXPECT_EQ(nlohmann::ordered_json::parse(rook({"send", "d", "fine", "--json"}).out).count("known"),
            0u);
  ProgramRun alarm = rook({"alarm", "dd", "+1h", "x"});
  EXPECT_EQ(alarm.exit_code, 0);
  EXPECT_EQ(alarm.err.rfind("rook alarm: " + note + "dd at ", 0), 0u) << alarm.err;
  ProgramRun peek = rook({"peek", "dd"});
  EXPECT_EQ(peek.exit_code, 0);
  EXPECT_EQ(peek.err, "rook peek: " + note);
  EXPECT_NE(peek.out.find("typo"), std::string::npos);

  const auto before = tree_snapshot(home.home());
  for (const char* reader : {"alarms", "log", "status"}) {
    SCOPED_TRACE(reader);
    ProgramRun r = rook({reader, "xd"});
    EXPECT_EQ(r.err.find("rook " + std::string(reader) + ": "), 0u) << r.err;
    EXPECT_NE(r.err.find("did you mean 'd'?"), std::string::npos) << r.err;
  }
  EXPECT_EQ(rook({"status", "xd"}).exit_code, 1);
  EXPECT_EQ(tree_snapshot(home.home()), before);
  fs::remove(rookery() / "d" / "ready");
  EXPECT_EQ(loop->wait_exit(), 0);
}

TEST_F(RookLoopTest, StopReportsALoopStillRunningAtTheDeadlineAndItsRequestStands) {
  auto loop = poll("p");
  ASSERT_TRUE(wait_listening("p")) << loop->err();
  loop->send_signal(SIGSTOP);
  ProgramRun stop = rook({"stop", "p", "--wait", "0.3"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_NE(stop.err.find("still running"), std::string::npos) << stop.err;
  EXPECT_TRUE(fs::exists(rookery() / "p" / ".stop"));
  loop->send_signal(SIGCONT);
  // The request is acted on once the loop runs again.
  EXPECT_EQ(loop->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(rookery() / "p" / ".stop"));
}

TEST_F(RookLoopTest, NoColorTakesTheEscapesOffTheStatusLinesOfALoop) {
  auto loop = poll("p", {{"NO_COLOR", "1"}});
  ASSERT_TRUE(wait_listening("p")) << loop->err();
  ASSERT_EQ(rook({"stop", "p", "--wait", "20"}).exit_code, 0);
  EXPECT_EQ(loop->wait_exit(), 0);
  // The version in the READY line is the build's.
  EXPECT_EQ(loop->err(),
            "\u2713 READY:p (kiv v" + std::string(VERSION) + ")\n\u2716 TERMINATED:p\n");
}

// A message to twenty perches, one of them stopped: each gets its own delivery and its own
// line of the report, and a group names them as the list does.
TEST_F(RookLoopTest, FanOutDeliversToEachRecipientAndReportsEach) {
  std::vector<std::unique_ptr<BackgroundProgram>> loops;
  std::string list;
  for (int i = 1; i <= 20; ++i) {
    const std::string id = "p" + std::to_string(i);
    list += (list.empty() ? "" : ",") + id;
    if (i != 7) loops.push_back(poll(id));
  }
  for (int i = 1; i <= 20; ++i) {
    if (i != 7) {
      ASSERT_TRUE(wait_listening("p" + std::to_string(i)));
    }
  }
  ProgramRun sent = rook({"send", list, "to all twenty", "--from", "boss", "--json"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::map<std::string, std::string> status;
  std::istringstream in(sent.out);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json row = nlohmann::json::parse(line);
    status[row["to"]] = row["status"];
  }
  ASSERT_EQ(status.size(), 20u) << sent.out;
  for (const auto& [to, s] : status) EXPECT_EQ(s, to == "p7" ? "stored" : "delivered") << to;
  for (const auto& loop : loops) {
    ASSERT_TRUE(loop->wait_for_out("to all twenty")) << loop->err();
    EXPECT_EQ(count_of(loop->out(), "to all twenty"), 1u);
  }

  // A group, and a perch of the home whose id holds a comma, which stays one perch.
  ASSERT_EQ(rook({"group", "add", "pair", "p1", "p2"}).exit_code, 0);
  ASSERT_EQ(rook({"group", "list"}).out, "pair: p1 p2\n");
  ProgramRun grouped = rook({"send", "@pair,p3", "grouped", "--from", "p1"});
  ASSERT_EQ(grouped.exit_code, 0) << grouped.err;
  ASSERT_TRUE(loops[1]->wait_for_out("grouped"));
  ASSERT_TRUE(loops[2]->wait_for_out("grouped"));
  EXPECT_EQ(count_of(loops[0]->out(), "grouped"), 0u);  // the sender left itself out
  loops.push_back(poll("x,y"));
  ASSERT_TRUE(wait_listening("x,y"));
  ProgramRun comma = rook({"send", "x,y", "one perch"});
  ASSERT_EQ(comma.exit_code, 0) << comma.err;
  ASSERT_TRUE(loops.back()->wait_for_out("one perch"));
  EXPECT_FALSE(fs::exists(rookery() / "x"));

  ProgramRun unknown = rook({"send", "@nobody", "lost?"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("unknown group '@nobody'"), std::string::npos) << unknown.err;
}

// `rook wait` tells a message from a time-out by its exit code, shows each message once, and
// works whether a poll loop runs for the perch (reading the journal) or not (the spool).
TEST_F(RookLoopTest, WaitShowsEachMessageOnceWithOrWithoutALoop) {
  // No loop: what waits in the spool.
  ProgramRun nothing = rook({"wait", "w", "--timeout", "0"});
  EXPECT_EQ(nothing.exit_code, 3) << nothing.err;
  EXPECT_EQ(nothing.out, "");
  ASSERT_EQ(rook({"send", "w", "stored <one>", "--from", "a"}).exit_code, 0);
  ProgramRun stored = rook({"wait", "w", "--timeout", "0"});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "<EVENT type=\"msg\" from=\"a\">stored &lt;one&gt;</EVENT>\n");
  EXPECT_EQ(rook({"wait", "w", "--timeout", "0"}).exit_code, 3);
  EXPECT_EQ(rook({"peek", "w"}).out, "");  // taken from the spool

  // A wait that sleeps is woken by what comes.
  BackgroundProgram waiting({KIV_ROOK_EXE, "wait", "w", "--timeout", "60", "--json"}, env(),
                            work.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(rookery() / "w" / "wait.cursor.lock"); }));
  ASSERT_EQ(rook({"send", "w", "woken", "--from", "b"}).exit_code, 0);
  ASSERT_EQ(waiting.wait_exit(), 0) << waiting.err();
  const auto woke = nlohmann::json::parse(waiting.out());
  EXPECT_EQ(woke["from"], "b");
  EXPECT_EQ(woke["body"], "woken");

  // A loop runs: what it recorded, from the first wait on.
  auto loop = poll("w");
  ASSERT_TRUE(wait_listening("w")) << loop->err();
  EXPECT_EQ(rook({"wait", "w", "--timeout", "0"}).exit_code, 3);
  ASSERT_EQ(rook({"send", "w", "printed by the loop", "--from", "c"}).exit_code, 0);
  ASSERT_TRUE(loop->wait_for_out("printed by the loop"));
  ProgramRun recorded = rook({"wait", "w", "--timeout", "20", "--json"});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  const auto r = nlohmann::json::parse(recorded.out);
  EXPECT_EQ(r["from"], "c");
  EXPECT_EQ(r["via"], "direct");
  EXPECT_TRUE(r["record"].is_number());
  EXPECT_EQ(rook({"wait", "w", "--timeout", "0"}).exit_code, 3);

  ProgramRun who = rook({"wait"});
  EXPECT_EQ(who.exit_code, 2);
  EXPECT_NE(who.err.find("ROOK_PERCH"), std::string::npos) << who.err;

  // A spool that cannot be opened is a failure, never taken for a time-out.
  fs::create_directories(rookery() / "broken" / "spool.db");
  ProgramRun broken = rook({"wait", "broken", "--timeout", "0"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("cannot read what reached broken"), std::string::npos) << broken.err;
}

// Every message gets an id at its sender: unique however many senders run at once, printed by
// send --json, kept in the journal.
TEST_F(RookLoopTest, IdsAreUniqueOverFiftyConcurrentSends) {
  auto loop = poll("b");
  ASSERT_TRUE(wait_listening("b")) << loop->err();
  std::vector<std::unique_ptr<BackgroundProgram>> senders;
  for (int i = 0; i < 50; ++i) {
    senders.push_back(std::make_unique<BackgroundProgram>(
        std::vector<std::string>{KIV_ROOK_EXE, "send", "b", "concurrent " + std::to_string(i),
                                 "--from", "a", "--json"},
        env(), work.path()));
  }
  std::set<std::string> ids;
  for (auto& s : senders) {
    ASSERT_EQ(s->wait_exit(), 0) << s->err();
    const auto sent = nlohmann::json::parse(s->out());
    ASSERT_TRUE(sent["id"].is_string()) << s->out();
    EXPECT_TRUE(is_message_id(sent["id"].get<std::string>())) << s->out();
    ids.insert(sent["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 50u);
  ASSERT_TRUE(wait_until([&] { return count_of(loop->out(), "concurrent ") == 50; }));
  std::set<std::string> logged;
  std::istringstream in(rook({"log", "--json"}).out);
  for (std::string line; std::getline(in, line);) {
    logged.insert(nlohmann::json::parse(line)["message_id"].get<std::string>());
  }
  EXPECT_EQ(logged, ids);
}

// A reply names the message it answers; --thread shows the conversation and nothing else, and
// --attest shows the ids in the blocks (without it, blocks are as they always were).
TEST_F(RookLoopTest, RepliesLinkToTheirQuestionAndThreadShowsTheConversation) {
  auto a = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{KIV_ROOK_EXE, "poll", "a", "--interval-ms", "100", "--attest"},
      env(), work.path());
  auto b = poll("b");
  ASSERT_TRUE(wait_listening("a") && wait_listening("b"));
  auto id_of = [](const ProgramRun& run) {
    return nlohmann::json::parse(run.out)["id"].get<std::string>();
  };
  const std::string q = id_of(rook({"send", "b", "what time is it?", "--from", "a", "--json"}));
  ASSERT_TRUE(b->wait_for_out("what time is it?"));
  EXPECT_EQ(count_of(b->out(), " id=\""), 0u) << b->out();  // no --attest: as before
  const std::string r =
      id_of(rook({"send", "a", "five", "--from", "b", "--reply-to", q, "--json"}));
  ASSERT_TRUE(a->wait_for_out("five"));
  EXPECT_NE(a->out().find(" id=\"" + r + "\""), std::string::npos) << a->out();
  EXPECT_NE(a->out().find(" reply-to=\"" + q + "\""), std::string::npos) << a->out();
  ASSERT_EQ(rook({"send", "b", "thanks", "--from", "a", "--reply-to", r}).exit_code, 0);
  ASSERT_EQ(rook({"send", "b", "unrelated", "--from", "c"}).exit_code, 0);
  ASSERT_TRUE(b->wait_for_out("unrelated"));

  for (const std::string& from : {q, r}) {
    ProgramRun thread = rook({"log", "--thread", from});
    ASSERT_EQ(thread.exit_code, 0) << thread.err;
    EXPECT_EQ(count_of(thread.out, "\n"), 3u) << thread.out;
    EXPECT_NE(thread.out.find("what time is it?"), std::string::npos);
    EXPECT_NE(thread.out.find("five"), std::string::npos);
    EXPECT_NE(thread.out.find("thanks"), std::string::npos);
    EXPECT_EQ(thread.out.find("unrelated"), std::string::npos);
  }
  EXPECT_EQ(rook({"send", "b", "x", "--reply-to", "not-an-id"}).exit_code, 2);
}

// `rook ask` prints the reply's body, or exits 3 when none came in time; its question stays
// delivered or stored either way.
TEST_F(RookLoopTest, AskPrintsTheReplyOrExitsThreeOnATimeOut) {
  BackgroundProgram asking({KIV_ROOK_EXE, "ask", "b", "ready?", "--from", "a", "--timeout", "60"},
                           env(), work.path());
  std::string question;
  ASSERT_TRUE(wait_until([&] {
    ProgramRun seen = rook({"wait", "b", "--timeout", "0", "--json"});
    if (seen.exit_code != 0) return false;
    question = nlohmann::json::parse(seen.out)["id"].get<std::string>();
    return true;
  }));
  ASSERT_EQ(rook({"send", "a", "not the answer", "--from", "c"}).exit_code, 0);
  ASSERT_EQ(rook({"send", "a", "yes", "--from", "b", "--reply-to", question}).exit_code, 0);
  ASSERT_EQ(asking.wait_exit(), 0) << asking.err();
  EXPECT_EQ(asking.out(), "yes\n");
  // What the question did not take waits for the asker.
  ProgramRun left = rook({"wait", "a", "--timeout", "0", "--json"});
  EXPECT_NE(left.out.find("not the answer"), std::string::npos) << left.out;

  ProgramRun unanswered = rook({"ask", "b", "anyone?", "--from", "a", "--timeout", "0.5"});
  EXPECT_EQ(unanswered.exit_code, 3) << unanswered.err;
  EXPECT_EQ(unanswered.out, "");
  EXPECT_NE(rook({"peek", "b"}).out.find("anyone?"), std::string::npos);
}

// --urgent prints at once through a busy host's hold; every other message waits for the host.
TEST_F(RookLoopTest, UrgentPassesABusyHostsHold) {
  auto loop = poll("b");
  ASSERT_TRUE(wait_listening("b"));
  fs::remove(rookery() / "b" / ".idle-ready");
  ASSERT_EQ(rook({"send", "b", "can wait", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(rook({"send", "b", "fire!", "--from", "a", "--urgent"}).exit_code, 0);
  ASSERT_TRUE(loop->wait_for_out("fire!")) << loop->err();
  EXPECT_EQ(count_of(loop->out(), "can wait"), 0u);
  write_file(rookery() / "b" / ".idle-ready", "");
  ASSERT_TRUE(loop->wait_for_out("can wait"));
  EXPECT_EQ(count_of(loop->out(), "fire!"), 1u);
}

}  // namespace
}  // namespace kiv
