// kiv-stress: a bounded stress run of one perch. Writers of `rook send`, raw senders that
// connect, write one frame and close, and writers of `rook alarm` feed the perch a fixed count of
// uniquely named messages while its poll loop is killed (SIGKILL) and restarted and its idle
// marker toggled. Then the loop is frozen (SIGSTOP) while more `rook send`s reach it, once to be
// killed and once to resume. At the end, after a clean stop and one more start-up drain, every
// message must have been printed exactly once by one of the loops, or still wait undelivered in
// the spool.
//
// Prints one summary line, "sent N, printed once P, doubled D, lost L", and apart from those the
// messages that a kill may show twice or lose by the nature of the wire, which names no message:
// ", shown again after a kill A" (printed in a killed loop's last write and again by its
// successor), ", stored twice at a kill S" (stored by a loop killed before acknowledging the
// frame, and by its sender), ", raw in flight at a kill K" (raw frames written just before or
// during a kill that never arrived), ", raw to a dead loop's address R" (raw frames written to
// the address that a killed loop's row still named, where another listener may have taken its
// port), and ", undelivered in the spool W". Details go to standard
// error; KIV_STRESS_KEEP=<dir> also keeps each loop's output there. Exits 1 when a message was
// doubled or lost otherwise, a sender reported a failure or a loop misbehaved; 0 otherwise.
// POSIX only.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/markers.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "io/files.h"
#include "io/sqlite_db.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::BackgroundProgram;
using testing_support::EnvChanges;
using testing_support::TempDir;
using testing_support::wait_until;

const fs::path ROOK = KIV_ROOK_EXE;
const PerchId PERCH = *PerchId::parse("stress");

// The feed: how many messages each writer sends and how it paces them, so that the feed spans
// the kills below (about 25 s in all).
enum class Kind { send, raw, alarm };
struct Feed {
  Kind kind;
  const char* name;
  int writers;
  int each;
  std::chrono::milliseconds pause;
};
constexpr Feed SEND_FEED{Kind::send, "send", 4, 50, 450ms};
constexpr Feed RAW_FEED{Kind::raw, "raw", 2, 150, 150ms};
constexpr Feed ALARM_FEED{Kind::alarm, "alarm", 2, 30, 700ms};
// Sent while the loop is frozen: each sender waits in vain for an answer and stores its message.
constexpr Feed FROZEN_FEED{Kind::send, "frozen", 2, 5, 0ms};

constexpr int KILLS = 6;
constexpr std::chrono::milliseconds KILL_EVERY{3500};
// Bounds that end each phase even when something hangs.
constexpr auto FEED_BOUND = 60s;
constexpr auto SETTLE_BOUND = 20s;
constexpr std::chrono::milliseconds STOP_BOUND{10000};
// A raw frame written this shortly before a kill may have been in the dead loop's hands.
constexpr auto IN_FLIGHT_WINDOW = 1s;
// A write may still complete while the killed loop's sockets are being closed.
constexpr auto KILL_TAKES = 200ms;
// How long a sender may take from its listener's death to storing the message and reporting.
constexpr auto SENDER_AFTER_KILL = 3s;

// What was handed over and when, and what went wrong on the way. Any thread.
class Ledger {
 public:
  // A raw frame also says which loop the row it read named, and when it began to connect.
  struct Raw {
    std::optional<uint32_t> row_pid;
    Clock::time_point connecting;
  };
  void sent(const std::string& token, std::optional<Raw> raw = std::nullopt) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(Entry{token, raw.has_value(), Clock::now(), raw});
  }
  void fault(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(text);
  }
  void kill_at(Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    kills_.push_back(t);
  }
  // The killed loop `pid` has been reaped: its sockets are closed.
  void reaped(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    reaped_[pid] = Clock::now();
  }

  struct Entry {
    std::string token;
    bool raw = false;
    Clock::time_point at;
    std::optional<Raw> raw_from;
  };
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }
  // Milliseconds from `t` to the nearest kill (negative: the kill came first), for the report.
  std::optional<int64_t> ms_to_nearest_kill(Clock::time_point t) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<int64_t> best;
    for (Clock::time_point k : kills_) {
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(k - t).count();
      if (!best || std::abs(ms) < std::abs(*best)) best = ms;
    }
    return best;
  }
  // A sender that saw its listener killed reports only after storing the message itself.
  bool soon_after_a_kill(Clock::time_point done) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(kills_.begin(), kills_.end(), [&](Clock::time_point k) {
      return done >= k && done - k <= SENDER_AFTER_KILL;
    });
  }
  bool near_a_kill(Clock::time_point written) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(kills_.begin(), kills_.end(), [&](Clock::time_point k) {
      return written - k <= KILL_TAKES && k - written <= IN_FLIGHT_WINDOW;
    });
  }
  // A raw frame that connected to the address of a loop already dead and reaped: its row was
  // stale, and whatever took the frame, no loop of the perch did. A sender that writes a frame
  // and closes cannot tell; the frame names no recipient, so the listener that took it cannot.
  bool to_a_dead_loop(const Entry& e) const {
    if (!e.raw_from || !e.raw_from->row_pid) return false;
    std::lock_guard<std::mutex> lock(mu_);
    auto dead = reaped_.find(*e.raw_from->row_pid);
    return dead != reaped_.end() && dead->second <= e.raw_from->connecting;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> sent_;
  std::vector<std::string> faults_;
  std::vector<Clock::time_point> kills_;
  std::map<uint32_t, Clock::time_point> reaped_;
};

std::string token_of(const Feed& feed, int writer, int index) {
  std::string t = "stress-";
  t += feed.name;
  t += '-';
  t += std::to_string(writer);
  t += '-';
  t += std::to_string(index);
  return t;
}

// The environment of every program of the run: the private home, nothing inherited that
// changes how rook behaves.
EnvChanges run_env(const fs::path& home, const fs::path& profile) {
  return {{"KIV_HOME", path_text(home)},         {"HOME", path_text(profile)},
          {"USERPROFILE", path_text(profile)},   {"LOCALAPPDATA", std::nullopt},
          {"KIV_TRACE", std::nullopt},           {"ROOK_SESSION_ID", std::nullopt},
          {"ROOK_HANDOFF_CHILD", std::nullopt},  {"ROOK_UNDER_WRAPPER", std::nullopt},
          {"KIV_TRAMPOLINE_GUARD", std::nullopt}};
}

class StressRun {
 public:
  StressRun() : home_(dir_.path() / "kiv"), profile_(dir_.path() / "profile") {
    fs::create_directories(profile_);
    fs::create_directories(work_);
    set_env("KIV_HOME", path_text(home_));
  }

  int run();

 private:
  // The phases, in order.
  bool start_first_loop();
  void feed_and_kill();
  void freeze(bool then_kill);
  void settle();
  bool stop_cleanly();
  void start_up_drain();
  int tally_and_report();

  void start_loop();
  void kill_loop();
  void feed(const Feed& feed, int writer);
  bool run_rook(const std::vector<std::string>& args, const std::string& token);
  std::optional<Ledger::Raw> write_raw_frame(const std::string& token);
  void toggle_idle_marker();
  bool spool_has_undelivered();
  bool alarms_settled();

  TempDir dir_;
  fs::path home_;
  fs::path profile_;
  fs::path work_ = dir_.path() / "work";
  std::vector<std::unique_ptr<BackgroundProgram>> loops_;
  Ledger ledger_;
  std::atomic<int> feeders_left_{0};
  std::atomic<bool> feeding_{true};
  Clock::time_point feed_deadline_ = Clock::now() + FEED_BOUND;
  int kills_ = 0;
  std::set<std::size_t> killed_loops_;  // indices into loops_
};

void StressRun::start_loop() {
  std::vector<std::string> argv{path_text(ROOK), "poll", PERCH.str(), "--interval-ms", "100"};
  loops_.push_back(std::make_unique<BackgroundProgram>(argv, run_env(home_, profile_), work_));
}

bool StressRun::start_first_loop() {
  start_loop();
  if (wait_until([&] { return lookup_address(PERCH, rookery_dir()).has_value(); })) return true;
  ledger_.fault("the first loop did not register: " + loops_.back()->err());
  return false;
}

// Runs one rook command for `token`; a failed one is a fault, not a message sent.
bool StressRun::run_rook(const std::vector<std::string>& args, const std::string& token) {
  std::vector<std::string> argv{path_text(ROOK)};
  argv.insert(argv.end(), args.begin(), args.end());
  BackgroundProgram program(argv, run_env(home_, profile_), work_);
  const std::optional<int> code = program.wait_exit();
  if (code == 0) return true;
  ledger_.fault("rook " + args[0] + " of " + token + " exited " +
                (code ? std::to_string(*code) : std::string("late")) + ": " + program.err());
  return false;
}

// Connects to the registered address, writes one frame and closes at once, as the simplest
// conforming sender does. Nullopt when nothing was written (no listener, or the write failed).
std::optional<Ledger::Raw> StressRun::write_raw_frame(const std::string& token) {
  std::optional<AgentRow> row = lookup_agent(PERCH, rookery_dir());
  if (!row) return std::nullopt;
  std::optional<SocketAddress> address = parse_socket_address(row->address);
  if (!address) return std::nullopt;
  const Ledger::Raw raw{row->pid, Clock::now()};
  Result<Socket> socket = connect_tcp(*address, 1000ms);
  if (!socket) return std::nullopt;
  SocketStream stream(*socket, Clock::now() + 2s);
  if (!write_message(stream, "", token).ok()) return std::nullopt;
  return raw;
}

void StressRun::feed(const Feed& feed, int writer) {
  std::mt19937 random(static_cast<unsigned>(writer * 7919 + feed.each));
  std::uniform_int_distribution<int> jitter(0, static_cast<int>(feed.pause.count()));
  int retries = 0;
  for (int i = 0; i < feed.each && Clock::now() < feed_deadline_; ++i) {
    const std::string token = token_of(feed, writer, i);
    if (feed.kind == Kind::send) {
      if (run_rook({"send", PERCH.str(), token}, token)) ledger_.sent(token);
    } else if (feed.kind == Kind::alarm) {
      // Due at once, or within the next two seconds.
      if (run_rook({"alarm", PERCH.str(), "+" + std::to_string(i % 3), token}, token)) {
        ledger_.sent(token);
      }
    } else {
      // No listener to be had (killed, not yet back): the same frame again shortly, under a new
      // name, so that a frame which did arrive after all is never counted as a second copy.
      const std::string named = token + (retries > 0 ? "r" + std::to_string(retries) : "");
      if (std::optional<Ledger::Raw> raw = write_raw_frame(named)) {
        ledger_.sent(named, raw);
        retries = 0;
      } else {
        ++retries;
        --i;
        std::this_thread::sleep_for(20ms);
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter(random)) + feed.pause / 2);
  }
  --feeders_left_;
}

void StressRun::toggle_idle_marker() {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> pause(300, 900);
  bool present = true;
  while (feeding_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    present = !present;
    if (present) {
      touch_idle_ready(PERCH);
    } else {
      clear_idle_ready(PERCH);
    }
  }
  touch_idle_ready(PERCH);
}

// Feeds every writer at once while the loop is killed every few seconds and started again.
void StressRun::feed_and_kill() {
  std::vector<std::thread> threads;
  for (const Feed* f : {&SEND_FEED, &RAW_FEED, &ALARM_FEED}) {
    for (int w = 0; w < f->writers; ++w) {
      ++feeders_left_;
      threads.emplace_back([this, f, w] { feed(*f, w); });
    }
  }
  std::thread marker([this] { toggle_idle_marker(); });

  std::mt19937 random(4242);
  std::uniform_int_distribution<int> restart_after(0, 400);
  while (feeders_left_ > 0 && Clock::now() < feed_deadline_) {
    const auto next_kill = Clock::now() + KILL_EVERY;
    while (feeders_left_ > 0 && Clock::now() < next_kill) std::this_thread::sleep_for(50ms);
    BackgroundProgram& loop = *loops_.back();
    if (!loop.running()) {
      ledger_.fault("a loop ended on its own with " +
                    std::to_string(loop.wait_exit().value_or(-1)) + ": " + loop.err());
      start_loop();
      continue;
    }
    if (kills_ >= KILLS || feeders_left_ == 0) continue;
    kill_loop();
    std::this_thread::sleep_for(std::chrono::milliseconds(restart_after(random)));
    start_loop();
  }
  for (auto& t : threads) t.join();
  feeding_ = false;
  marker.join();
}

void StressRun::kill_loop() {
  ledger_.kill_at(Clock::now());
  loops_.back()->send_signal(SIGKILL);
  if (loops_.back()->wait_exit()) ledger_.reaped(static_cast<uint32_t>(loops_.back()->pid()));
  killed_loops_.insert(loops_.size() - 1);
  ++kills_;
}

// Freezes the loop while senders reach it, then kills it (and starts another) or lets it resume.
void StressRun::freeze(bool then_kill) {
  BackgroundProgram& loop = *loops_.back();
  if (!loop.running()) {
    ledger_.fault("a loop ended on its own before it was frozen: " + loop.err());
    start_loop();
    return;
  }
  // Once it listens, so that the senders reach it (a loop just started may not yet), and never
  // inside a spool transaction: the senders could then store nothing until it ends.
  const bool listening = wait_until([&] {
    std::optional<AgentRow> row = lookup_agent(PERCH, rookery_dir());
    return row && row->pid == static_cast<uint32_t>(loop.pid());
  });
  if (!listening) ledger_.fault("the loop to be frozen did not register: " + loop.err());
  if (!freeze_outside_transactions(loop, perch_dir(PERCH) / "spool.db")) {
    ledger_.fault("the loop could not be frozen outside a spool transaction: " + loop.err());
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < FROZEN_FEED.writers; ++w) {
    ++feeders_left_;
    const int writer = w + (then_kill ? 0 : FROZEN_FEED.writers);
    threads.emplace_back([this, writer] { feed(FROZEN_FEED, writer); });
  }
  for (auto& t : threads) t.join();
  if (then_kill) {
    kill_loop();
    start_loop();
  } else {
    loop.send_signal(SIGCONT);
  }
}

bool StressRun::spool_has_undelivered() {
  Result<std::vector<SpoolMessage>> rows = peek_messages(PERCH, rookery_dir());
  return !rows || !rows->empty();
}

bool StressRun::alarms_settled() {
  const fs::path file = alarm_path(PERCH);
  fs::path journal = file;
  journal += ".firing";
  std::optional<std::string> text = read_whole_file(file);
  return (!text || *text == "[]") && !entry_exists(journal);
}

// Lets the running loop fire the last alarms and print what waits, within a bound.
void StressRun::settle() {
  touch_idle_ready(PERCH);
  wait_until([&] { return alarms_settled() && !spool_has_undelivered(); }, SETTLE_BOUND);
}

// An interrupt, which ends the loop cleanly with code 0.
bool StressRun::stop_cleanly() {
  BackgroundProgram& loop = *loops_.back();
  loop.send_signal(SIGTERM);
  const std::optional<int> code = loop.wait_exit(STOP_BOUND);
  if (code == 0) return true;
  ledger_.fault("the loop did not stop cleanly: " +
                (code ? "exit " + std::to_string(*code) : std::string("still running")) + ": " +
                loop.err());
  return false;
}

// One more loop whose start-up drain prints whatever still waits, stopped cleanly again.
void StressRun::start_up_drain() {
  start_loop();
  wait_until(
      [&] {
        return lookup_address(PERCH, rookery_dir()).has_value() && alarms_settled() &&
               !spool_has_undelivered();
      },
      SETTLE_BOUND);
  (void)stop_cleanly();
}

// A message name inside a printed or stored text.
const std::regex& token_pattern() {
  static const std::regex token("stress-(send|raw|alarm|frozen)-\\d+-\\d+(r\\d+)?");
  return token;
}

// The message names that the event blocks of one loop's output printed, in order.
std::vector<std::string> printed_sequence(const std::string& text) {
  static const std::regex block("<EVENT [^>]*>([^<]*)</EVENT>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block);
       it != std::sregex_iterator(); ++it) {
    const std::string content = (*it)[1].str();
    std::smatch m;
    if (std::regex_search(content, m, token_pattern())) out.push_back(m.str());
  }
  return out;
}

// How often the spool holds each message name: in any row, and in rows still undelivered.
struct SpoolRows {
  std::map<std::string, int> all;
  std::map<std::string, int> waiting;
};
SpoolRows spool_rows() {
  SpoolRows out;
  Result<Database> db = open_spool(PERCH, rookery_dir());
  if (!db) return out;
  Result<Statement> rows = db->prepare("SELECT body, delivered FROM messages");
  if (!rows) return out;
  while (true) {
    Result<bool> more = rows->step();
    if (!more || !*more) break;
    const std::string body = rows->column_text(0);
    std::smatch m;
    if (!std::regex_search(body, m, token_pattern())) continue;
    ++out.all[m.str()];
    if (rows->column_int64(1) == 0) ++out.waiting[m.str()];
  }
  return out;
}

// A killed loop may have printed its last write and died before marking its rows delivered (or
// before acknowledging its frames, whose senders then stored them): its successor shows them
// again. That is the one double such a kill may cause: each such message was printed exactly
// twice, and it lies in the killed loop's last write, after every row that loop did mark (a
// row printed only by it) -- frames it printed straight from the wire may sit in between.
std::set<std::string> shown_again_after_kills(const std::vector<std::vector<std::string>>& seqs,
                                              const std::set<std::size_t>& killed,
                                              const std::map<std::string, int>& printed,
                                              const std::map<std::string, int>& rows) {
  std::set<std::string> shown_again;
  for (std::size_t i : killed) {
    std::set<std::string> later;
    for (std::size_t j = i + 1; j < seqs.size(); ++j) later.insert(seqs[j].begin(), seqs[j].end());
    for (auto t = seqs[i].rbegin(); t != seqs[i].rend(); ++t) {
      if (later.count(*t) > 0 && printed.at(*t) == 2) {
        shown_again.insert(*t);
      } else if (rows.count(*t) > 0) {
        break;
      }
    }
  }
  return shown_again;
}

int StressRun::tally_and_report() {
  std::vector<std::string> outputs;
  for (const auto& loop : loops_) outputs.push_back(loop->out());
  // For a closer look at a failed run: each loop's output and status lines, kept as files.
  if (std::optional<std::string> keep = env_text("KIV_STRESS_KEEP")) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      const fs::path base = utf8_path(*keep) / ("loop" + std::to_string(i));
      (void)write_whole_file(fs::path(base).concat(".out"), outputs[i]);
      (void)write_whole_file(fs::path(base).concat(".err"), loops_[i]->err());
    }
  }
  std::vector<std::vector<std::string>> seqs;
  std::vector<std::map<std::string, int>> per_loop;
  std::map<std::string, int> printed;
  for (const std::string& out : outputs) {
    seqs.push_back(printed_sequence(out));
    per_loop.emplace_back();
    for (const std::string& t : seqs.back()) {
      ++per_loop.back()[t];
      ++printed[t];
    }
  }
  const SpoolRows rows = spool_rows();
  const std::set<std::string> shown_again =
      shown_again_after_kills(seqs, killed_loops_, printed, rows.all);
  auto count = [](const std::map<std::string, int>& m, const std::string& t) {
    auto it = m.find(t);
    return it == m.end() ? 0 : it->second;
  };

  std::size_t once = 0, again = 0, stored_twice = 0, in_flight = 0, to_dead = 0, undelivered = 0;
  std::vector<std::string> doubled, lost;
  // Where a message went wrong: the loops that printed it, whether it waits, how near a kill.
  auto where = [&](const Ledger::Entry& e) {
    std::string text = e.token + " (printed by loops";
    for (std::size_t i = 0; i < per_loop.size(); ++i) {
      auto n = per_loop[i].find(e.token);
      if (n == per_loop[i].end()) continue;
      text += " " + std::to_string(i);
      if (n->second > 1) text += " (" + std::to_string(n->second) + " times)";
    }
    text += "; rows in the spool " + std::to_string(count(rows.all, e.token)) + ", waiting " +
            std::to_string(count(rows.waiting, e.token));
    if (auto ms = ledger_.ms_to_nearest_kill(e.at)) {
      text += "; sent " + std::to_string(*ms) + " ms before the nearest kill";
    }
    return text + ")";
  };
  const std::vector<Ledger::Entry> sent = ledger_.entries();
  for (const Ledger::Entry& e : sent) {
    const int waiting = count(rows.waiting, e.token);
    const int times = count(printed, e.token) + waiting;
    if (times == 2 && waiting == 0 && shown_again.count(e.token) > 0) {
      ++again;
    } else if (times == 2 && count(rows.all, e.token) == 2 && !e.raw &&
               ledger_.soon_after_a_kill(e.at)) {
      // A loop stored the frame and was killed before acknowledging it; its sender, told
      // nothing, stored it too.
      ++stored_twice;
    } else if (times > 1) {
      doubled.push_back(where(e));
    } else if (times == 1 && waiting == 0) {
      ++once;
    } else if (times == 1) {
      ++undelivered;
    } else if (ledger_.to_a_dead_loop(e)) {
      ++to_dead;
    } else if (e.raw && ledger_.near_a_kill(e.at)) {
      ++in_flight;
    } else {
      lost.push_back(where(e));
    }
  }

  std::string summary = "sent " + std::to_string(sent.size()) + ", printed once " +
                        std::to_string(once) + ", doubled " + std::to_string(doubled.size()) +
                        ", lost " + std::to_string(lost.size());
  if (again > 0) summary += ", shown again after a kill " + std::to_string(again);
  if (stored_twice > 0) summary += ", stored twice at a kill " + std::to_string(stored_twice);
  if (in_flight > 0) summary += ", raw in flight at a kill " + std::to_string(in_flight);
  if (to_dead > 0) summary += ", raw to a dead loop's address " + std::to_string(to_dead);
  if (undelivered > 0) summary += ", undelivered in the spool " + std::to_string(undelivered);
  std::cout << summary << std::endl;

  std::cerr << "loops started " << loops_.size() << ", killed " << kills_ << "\n";
  for (const std::string& t : doubled) std::cerr << "doubled: " << t << "\n";
  for (const std::string& t : lost) std::cerr << "lost: " << t << "\n";
  const std::vector<std::string> faults = ledger_.faults();
  for (const std::string& f : faults) std::cerr << "fault: " << f << "\n";
  return doubled.empty() && lost.empty() && faults.empty() ? 0 : 1;
}

int StressRun::run() {
  if (!start_first_loop()) {
    (void)tally_and_report();
    return 1;
  }
  feed_and_kill();
  feed_deadline_ = Clock::now() + FEED_BOUND;
  freeze(true);
  freeze(false);
  settle();
  (void)stop_cleanly();
  start_up_drain();
  return tally_and_report();
}

}  // namespace
}  // namespace kiv

int main() {
  // A reader that goes away must not end the run without its summary.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    kiv::StressRun run;
    return run.run();
  } catch (const std::exception& e) {
    // The stress run's own failures end it with one line, exit 1.
    std::cerr << "kiv-stress: " << e.what() << "\n";
    return 1;
  }
}
