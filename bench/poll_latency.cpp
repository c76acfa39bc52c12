// Measures a real `rook poll` child (or, for baselines, the floor it is compared against) and
// prints one "name value" line per figure, for scripts/bench.sh to put into its table.
//
//   send N          rook send -> event block, one send at a time
//   alarms N        alarm lateness: start of each alarm's epoch second -> its event block
//   alarms-silent N the same with 3 silent same-user connections held open, 10 s interval
//   alarms-sync N, alarms-silent-sync N
//                   the same two while another process writes and syncs files
//   alarm-burst N   100 alarms already due when rook poll starts: start -> all stored
//   sleep-floor N   baseline: a thread sleeping until instants, lateness to a pipe reader
//   burst N         8 concurrent frame senders into a live perch, idle marker present
//   burst-stored N  the same with the idle marker absent (every frame is stored)
//   raw-burst N     the same senders against a plain accept-and-read loop
//   socket-burst N  burst through the perch's local socket and through TCP, in alternating
//                   order over 7 rounds, each in a fresh home: the medians
//   log-grep N      `rook log --since "1 hour ago" --grep WORD` over a journal of 1,000,000
//                   records, N times: wall ms, with the records spread over the last day and
//                   with all of them in the last hour
//   log-follow N    `rook log --follow`: a record written to its line, N times
//   journal-cost N  burst and burst-stored with the journal on and off (KIV_JOURNAL), in
//                   alternating order over 9 rounds, each in a fresh home: the medians
//                   (burst-stored with half as many frames)
//   send-cost N     whole `rook send` processes vs /bin/true: CPU (user + system) and wall;
//                   also a process that only looks the perch up (bench_lookup_floor beside this)
//   storm N         60 live perches, each sending N messages through `rook send` to others
//                   drawn at random, all at once: each printed once by its recipient?
//
// Every wait is bounded; a figure that ran into its bound is printed with a "missed" count.
// Usage: bench_poll_latency <path to rook> <measure> [count]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench_support.h"
#include "common/markers.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"

extern char** environ;

namespace {

using kiv::bench::Child;
using kiv::bench::Clock;
using kiv::bench::Home;
using kiv::bench::ms_between;
using kiv::bench::per_second;
using kiv::bench::Poller;
using kiv::bench::put;
using kiv::bench::put_spread;
using kiv::bench::reap_within;
using kiv::bench::spawn;
using kiv::bench::Steady;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const kiv::PerchId PERCH = *kiv::PerchId::parse("bench-perch");
constexpr int SENDERS = 8;
constexpr int SILENT_PEERS = 3;
constexpr std::size_t ALARM_BURST = 100;

// ---- Frame senders -----------------------------------------------------------------------

// How the frames of a burst ended, from the senders' side.
struct SendTally {
  std::atomic<int> closed{0};       // the listener closed after the frame
  std::atomic<int> reset{0};        // the listener reset the connection
  std::atomic<int> unanswered{0};   // no close within the bound
  std::atomic<int> not_written{0};  // connect or write failed
};

// Waits a bounded time for the listener's answer to a frame written on `conn` (its close, or
// over the local socket its acknowledgement) and counts how it ended.
void await_answer(const kiv::Socket& conn, SendTally& tally) {
  char byte;
  kiv::IoResult r = kiv::socket_recv(conn, &byte, 1, 5000);
  while (!r && r.error().kind == kiv::ErrorKind::interrupted) {
    r = kiv::socket_recv(conn, &byte, 1, 5000);
  }
  if (r) {
    ++tally.closed;
  } else if (r.error().kind != kiv::ErrorKind::timed_out) {
    ++tally.reset;
  } else {
    ++tally.unanswered;
  }
}

// One frame the way a one-shot sender writes it: connect, write the frame, half-close, then
// wait a bounded time for the listener's close.
void send_frame(const kiv::SocketAddress& to, const std::string& body, SendTally& tally) {
  auto conn = kiv::connect_tcp(to, 2s);
  if (!conn) {
    ++tally.not_written;
    return;
  }
  kiv::SocketStream out(*conn, Steady::now() + 5s);
  if (!kiv::write_message(out, "bench", body)) {
    ++tally.not_written;
    return;
  }
  kiv::shutdown_send(*conn);
  await_answer(*conn, tally);
}

// One frame the way kiv's own senders write it: over the perch's local socket, then a bounded
// wait for the listener's acknowledgement.
void send_local_frame(const fs::path& socket, const std::string& body, SendTally& tally) {
  auto conn = kiv::connect_local(socket, 2s);
  if (!conn) {
    ++tally.not_written;
    return;
  }
  kiv::SocketStream out(*conn, Steady::now() + 5s);
  if (!kiv::write_all(out, kiv::encode_local_frame("bench", body, kiv::Route::direct))) {
    ++tally.not_written;
    return;
  }
  await_answer(*conn, tally);
}

// SENDERS threads share `frames` frames with bodies "burst <sender> <i>", sent with `send`;
// returns when all senders are done.
void run_senders(int frames, SendTally& tally,
                 const std::function<void(const std::string&, SendTally&)>& send) {
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s; i < frames; i += SENDERS) {
        send("burst " + std::to_string(s) + " " + std::to_string(i), tally);
      }
    });
  }
  for (auto& t : senders) t.join();
}

void run_senders(const kiv::SocketAddress& to, int frames, SendTally& tally) {
  run_senders(frames, tally,
              [&](const std::string& body, SendTally& t) { send_frame(to, body, t); });
}

void put_tally(const SendTally& t) {
  put("senders_closed", t.closed);
  put("senders_reset", t.reset);
  put("senders_unanswered", t.unanswered);
  put("senders_not_written", t.not_written);
}

// Peers that connect and never write, each reconnecting as soon as the listener drops it.
class SilentPeers {
 public:
  explicit SilentPeers(const kiv::SocketAddress& to) {
    for (int i = 0; i < SILENT_PEERS; ++i) {
      threads_.emplace_back([this, to] {
        while (!stop_) {
          auto conn = kiv::connect_tcp(to, 2s);
          if (!conn) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          char byte;
          while (!stop_) {
            const kiv::IoResult r = kiv::socket_recv(*conn, &byte, 1, 100);
            if (r || (r.error().kind != kiv::ErrorKind::timed_out &&
                      r.error().kind != kiv::ErrorKind::interrupted)) {
              break;
            }
          }
        }
      });
    }
  }
  ~SilentPeers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---- Measures ----------------------------------------------------------------------------

int measure_send(const std::string& rook, int count) {
  Poller poller(rook, 500, PERCH);
  poller.address();
  std::vector<double> ms;
  int missed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string body = "latency-" + std::to_string(i);
    const auto start = Clock::now();
    reap_within(spawn({rook, "send", PERCH.str(), body, "--from", "bench"}, -1), 10s);
    if (auto at = poller.wait_for(">" + body + "</EVENT>", Steady::now() + 10s)) {
      ms.push_back(ms_between(start, *at));
    } else {
      ++missed;
    }
  }
  if (!ms.empty()) put_spread("send_latency_ms", ms);
  put("send_latency_missed", missed);
  return 0;
}

// With `sync`, another process writes and syncs files on the home's file system meanwhile.
int measure_alarms(const std::string& rook, int count, bool silent, bool sync) {
  Poller poller(rook, silent ? 10000 : 500, PERCH);
  const kiv::SocketAddress to = poller.address();
  std::optional<SilentPeers> peers;
  if (silent) peers.emplace(to);
  std::optional<kiv::bench::SyncLoad> load;
  if (sync) load.emplace(kiv::home_dir().parent_path() / "sync-load");
  std::this_thread::sleep_for(500ms);  // the silent peers are connected, or queued to be

  const int64_t first = kiv::unix_now_secs() + 2;
  for (int i = 0; i < count; ++i) {
    kiv::new_alarm(PERCH, first + i, "lateness-" + std::to_string(first + i));
  }
  // Late alarms count with the lateness they had when the bound ran out: a lower bound.
  const auto bound = Steady::now() + std::chrono::seconds(count + 2 + 30);
  std::vector<double> ms;
  int missed = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t epoch = first + i;
    const auto due = Clock::time_point(std::chrono::seconds(epoch));
    auto at = poller.wait_for("lateness-" + std::to_string(epoch) + "</EVENT>", bound);
    if (!at) {
      ++missed;
      at = Clock::now();
    }
    ms.push_back(ms_between(due, *at));
  }
  peers.reset();
  load.reset();
  put_spread("alarm_lateness_ms", ms);
  put("alarm_lateness_missed", missed);
  return 0;
}

// Alarms that fell due together while no loop ran: from the start of `rook poll` until the
// start-up scan has stored all ALARM_BURST of them and emptied the alarm file, a fresh start
// per round. (They are printed after the loop's first wait, which this leaves out.)
int measure_alarm_burst(const std::string& rook, int rounds) {
  const fs::path file = kiv::alarm_path(PERCH);
  std::vector<double> ms;
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    const int64_t due = kiv::unix_now_secs() - 1;
    std::vector<kiv::Alarm> alarms;
    for (std::size_t i = 0; i < ALARM_BURST; ++i) {
      alarms.push_back({due, "burst-" + std::to_string(i)});
    }
    kiv::save_alarms(file, alarms);
    const auto start = Clock::now();
    Poller poller(rook, 500, PERCH);
    const auto until = Steady::now() + 10s;
    while (kiv::read_whole_file(file) != std::optional<std::string>("[]") &&
           Steady::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    const auto emptied = Clock::now();
    if (poller.wait_events(ALARM_BURST, 10s).first < ALARM_BURST) {
      ++missed;
      continue;
    }
    ms.push_back(ms_between(start, emptied));
  }
  if (!ms.empty()) put_spread("alarm_burst_ms", ms);
  put("alarm_burst_missed", missed);
  return 0;
}

// The scheduling floor of an alarm: a thread that sleeps until an instant on the system clock
// and then writes one line to a pipe, timed where the reader receives it.
int measure_sleep_floor(int count) {
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  std::vector<Clock::time_point> arrived;
  std::thread reader([&] {
    char c;
    while (::read(fds[0], &c, 1) == 1) arrived.push_back(Clock::now());
  });
  std::vector<Clock::time_point> targets;
  const auto base = std::chrono::ceil<std::chrono::seconds>(Clock::now()) + 1s;
  for (int i = 0; i < count; ++i) {
    const auto target = base + i * 100ms;
    std::this_thread::sleep_until(target);
    if (::write(fds[1], "\n", 1) != 1) return 1;
    targets.push_back(target);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<double> ms;
  for (std::size_t i = 0; i < targets.size() && i < arrived.size(); ++i) {
    ms.push_back(ms_between(targets[i], arrived[i]));
  }
  put_spread("sleep_floor_ms", ms);
  return 0;
}

// Every body printed exactly once? Counts the burst frames printed, doubled and lost.
void put_burst_check(const std::vector<std::string>& lines, int frames) {
  std::map<std::string, int> seen;
  for (const auto& l : lines) {
    const auto at = l.find(">burst ");
    if (at == std::string::npos) continue;
    const auto end = l.find("</EVENT>", at);
    ++seen[l.substr(at + 1, end - at - 1)];
  }
  int doubled = 0;
  for (const auto& [body, n] : seen) doubled += n > 1 ? n - 1 : 0;
  put("burst_printed", static_cast<double>(seen.size()));
  put("burst_doubled", doubled);
  put("burst_lost", frames - static_cast<double>(seen.size()));
}

// Frames per second printed by a live perch, sent over TCP or (`local`) over its local socket;
// with `report`, the checks and tallies too.
double burst_rate(const std::string& rook, int frames, bool report, bool local = false) {
  Poller poller(rook, 500, PERCH);
  const kiv::SocketAddress to = poller.address();
  std::this_thread::sleep_for(300ms);  // start-up deliveries are over
  const fs::path socket = kiv::perch_dir(PERCH) / kiv::LISTENER_SOCKET_FILE;
  SendTally tally;
  const auto start = Clock::now();
  if (local) {
    run_senders(frames, tally,
                [&](const std::string& body, SendTally& t) { send_local_frame(socket, body, t); });
  } else {
    run_senders(to, frames, tally);
  }
  const auto [printed, last] = poller.wait_events(static_cast<std::size_t>(frames), 5s);
  const double rate = per_second(printed, start, last);
  if (report) {
    put_burst_check(poller.lines(), frames);
    put_tally(tally);
  }
  return rate;
}

int measure_burst(const std::string& rook, int frames) {
  put("burst_msgs_per_s", burst_rate(rook, frames, true));
  return 0;
}

// The same burst through the local socket and through TCP: the median of several rounds each,
// in alternating order, each in a fresh home.
int measure_socket_burst(const std::string& rook, int frames) {
  constexpr int ROUNDS = 7;
  std::map<std::string, std::vector<double>> rates;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool local = (round + k) % 2 == 0;
      Home home;
      rates[local ? "socket_burst" : "tcp_burst"].push_back(burst_rate(rook, frames, false, local));
    }
  }
  for (auto& [name, values] : rates) {
    std::sort(values.begin(), values.end());
    put(name + "_msgs_per_s", values[values.size() / 2]);
  }
  return 0;
}

// Frames per second stored by a live perch whose host is busy; with `report`, the tallies.
double stored_rate(const std::string& rook, int frames, bool report) {
  Poller poller(rook, 500, PERCH);
  const kiv::SocketAddress to = poller.address();
  std::this_thread::sleep_for(300ms);
  kiv::clear_idle_ready(PERCH);
  SendTally tally;
  const auto start = Clock::now();
  std::thread senders([&] { run_senders(to, frames, tally); });
  // The loop stores each frame in its spool; count the rows until all are there or nothing
  // new was stored for 5 s.
  int64_t stored = 0;
  Clock::time_point last = start;
  auto quiet_until = Steady::now() + 5s;
  while (stored < frames && Steady::now() < quiet_until) {
    std::this_thread::sleep_for(5ms);
    auto n = kiv::count_ready_messages(PERCH, kiv::rookery_dir());
    if (n && *n > stored) {
      stored = *n;
      last = Clock::now();
      quiet_until = Steady::now() + 5s;
    }
  }
  senders.join();
  if (report) {
    put("stored_lost", static_cast<double>(frames - stored));
    put_tally(tally);
  }
  return per_second(stored, start, last);
}

int measure_burst_stored(const std::string& rook, int frames) {
  put("stored_msgs_per_s", stored_rate(rook, frames, true));
  return 0;
}

// What the journal costs the two busiest paths of a loop. The figures of one run vary by more
// than the difference sought, so each is the median of several rounds, the order of on and off
// alternating; every run has a home of its own, so none starts with another's journal or spool.
int measure_journal_cost(const std::string& rook, int frames) {
  constexpr int ROUNDS = 9;
  std::map<std::string, std::vector<double>> rates;
  for (int round = 0; round < ROUNDS; ++round) {
    for (const char* path : {"burst", "stored"}) {
      for (int k = 0; k < 2; ++k) {
        const bool on = (round + k) % 2 == 0;
        Home home;
        kiv::set_env("KIV_JOURNAL", on ? "on" : "off");
        const bool burst = std::string(path) == "burst";
        const double rate = burst ? burst_rate(rook, frames, false)
                                  : stored_rate(rook, std::max(1, frames / 2), false);
        rates[std::string(path) + (on ? "_journal_on" : "_journal_off")].push_back(rate);
      }
    }
  }
  kiv::unset_env("KIV_JOURNAL");
  for (auto& [name, values] : rates) {
    std::sort(values.begin(), values.end());
    put(name + "_msgs_per_s", values[values.size() / 2]);
  }
  return 0;
}

// The floor of the burst: the same senders against a loop that only accepts and reads.
int measure_raw_burst(int frames) {
  auto server = kiv::listen_tcp({"127.0.0.1", 0}, 128);
  if (!server) return 1;
  const kiv::SocketAddress to = kiv::local_address(*server).value();
  std::atomic<bool> stop{false};
  int read = 0;
  Clock::time_point last{};
  std::thread acceptor([&] {
    while (!stop) {
      if (!kiv::wait_readable(*server, 100).value_or(false)) continue;
      auto conn = kiv::accept_connection(*server);
      if (!conn) continue;
      kiv::SocketStream in(*conn, Steady::now() + 5s);
      if (kiv::read_message(in)) {
        ++read;
        last = Clock::now();
      }
    }
  });
  SendTally tally;
  const auto start = Clock::now();
  run_senders(to, frames, tally);
  stop = true;
  acceptor.join();
  put("raw_msgs_per_s", per_second(read, start, last));
  put("raw_lost", frames - read);
  put_tally(tally);
  return 0;
}

// Runs `args` `count` times one after another; per-process CPU (user + system) and wall in ms.
std::pair<std::vector<double>, std::vector<double>> time_processes(
    const std::vector<std::string>& args, int count) {
  std::vector<double> cpu, wall;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const Child c = reap_within(spawn(args, -1), 10s);
    wall.push_back(ms_between(start, Clock::now()));
    cpu.push_back(kiv::bench::cpu_ms(c));
  }
  return {cpu, wall};
}

// ---- The journal's readers ---------------------------------------------------------------

constexpr int64_t JOURNAL_RECORDS = 1'000'000;

int measure_log_grep(const std::string& rook, int count) {
  constexpr int64_t HOUR = 3'600'000;
  for (const auto& [name, span] : {std::pair{"day", 24 * HOUR}, {"hour", HOUR - 60'000}}) {
    Home home;
    kiv::bench::fill_journal(JOURNAL_RECORDS, span);
    int found = 0;
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      int fds[2];
      if (::pipe(fds) != 0) return 1;
      const auto start = Clock::now();
      const pid_t pid = spawn({rook, "log", "--since", "1 hour ago", "--grep", "deadline"}, fds[1]);
      ::close(fds[1]);
      std::string out;
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
      ::close(fds[0]);
      reap_within(pid, 30s);
      ms.push_back(ms_between(start, Clock::now()));
      found = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }
    put_spread(std::string("log_grep_") + name + "_ms", ms);
    put(std::string("log_grep_") + name + "_lines", found);
  }
  return 0;
}

// A record written as a loop writes one, to its line on `rook log --follow`'s output.
int measure_log_follow(const std::string& rook, int count) {
  kiv::JournalWriter writer(kiv::journal_path());
  (void)writer.write({kiv::JournalEntry{kiv::JournalEntry::Event::printed, "p", "s", "first",
                                        kiv::Route::direct, std::nullopt, kiv::FrameOrigin{}}});
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t pid = spawn({rook, "log", "--follow"}, fds[1]);
  ::close(fds[1]);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> lines;
  std::thread reader([&] {
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      const auto at = Clock::now();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::lock_guard lock(mu);
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        lines.emplace_back(buf.substr(0, nl), at);
      }
      cv.notify_all();
    }
  });
  auto wait_line = [&](const std::string& needle) -> std::optional<Clock::time_point> {
    std::unique_lock lock(mu);
    std::optional<Clock::time_point> at;
    cv.wait_until(lock, Steady::now() + 10s, [&] {
      for (const auto& [text, t] : lines) {
        if (text.find(needle) != std::string::npos) at = t;
      }
      return at.has_value();
    });
    return at;
  };
  int missed = 0;
  std::vector<double> ms;
  if (!wait_line("first")) ++missed;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(150ms);  // each record finds the reader waiting
    const std::string body = "followed-" + std::to_string(i) + "-end";
    const auto start = Clock::now();
    (void)writer.write({kiv::JournalEntry{kiv::JournalEntry::Event::printed, "p", "s", body,
                                          kiv::Route::direct, std::nullopt, kiv::FrameOrigin{}}});
    if (auto at = wait_line(body)) {
      ms.push_back(ms_between(start, *at));
    } else {
      ++missed;
    }
  }
  ::kill(pid, SIGINT);
  reap_within(pid, 10s);
  reader.join();
  ::close(fds[0]);
  if (!ms.empty()) put_spread("log_follow_ms", ms);
  put("log_follow_missed", missed);
  return 0;
}

// `floor` is bench_lookup_floor: a process that only looks the perch up in the registry.
int measure_send_cost(const std::string& rook, const std::string& floor, int count) {
  Poller poller(rook, 500, PERCH);
  poller.address();
  std::this_thread::sleep_for(300ms);
  const auto [send_cpu, send_wall] =
      time_processes({rook, "send", PERCH.str(), "cost", "--from", "bench"}, count);
  const auto [true_cpu, true_wall] = time_processes({"/bin/true"}, count);
  const std::string rookery = kiv::rookery_dir().string();
  const auto [lookup_cpu, lookup_wall] = time_processes({floor, PERCH.str(), rookery}, count);
  put_spread("send_cpu_ms", send_cpu);
  put_spread("send_wall_ms", send_wall);
  put_spread("true_cpu_ms", true_cpu);
  put_spread("true_wall_ms", true_wall);
  put_spread("lookup_cpu_ms", lookup_cpu);
  put_spread("lookup_wall_ms", lookup_wall);
  poller.wait_events(static_cast<std::size_t>(count), 5s);
  int printed = 0;
  for (const auto& l : poller.lines()) printed += l.find(">cost</EVENT>") != std::string::npos;
  put("send_cost_lost", count - printed);
  return 0;
}

// Every perch sends `each` messages, one `rook send` after another, to others drawn at random;
// all perches send at once. Each message must be printed once, by its recipient.
int measure_storm(const std::string& rook, int each) {
  constexpr int PERCHES = 60;
  const auto id = [](int i) { return "storm-" + std::to_string(i); };
  std::vector<std::unique_ptr<Poller>> loops;
  for (int i = 0; i < PERCHES; ++i)
    loops.push_back(std::make_unique<Poller>(rook, 500, *kiv::PerchId::parse(id(i))));
  for (auto& l : loops) l->address();
  std::this_thread::sleep_for(500ms);  // every loop asleep

  struct Sent {
    int to = 0;
    std::string body;
    Clock::time_point at;
    bool ok = false;
  };
  std::vector<std::vector<Sent>> sent(PERCHES);
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (int s = 0; s < PERCHES; ++s) {
    senders.emplace_back([&, s] {
      std::mt19937 pick(static_cast<unsigned>(s));
      std::uniform_int_distribution<int> other(0, PERCHES - 2);
      for (int i = 0; i < each; ++i) {
        Sent m;
        m.to = other(pick);
        if (m.to >= s) ++m.to;
        m.body = "storm " + std::to_string(s) + " " + std::to_string(i);
        m.at = Clock::now();
        const Child c =
            reap_within(spawn({rook, "send", id(m.to), m.body, "--from", id(s)}, -1), 30s);
        m.ok = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
        sent[s].push_back(std::move(m));
      }
    });
  }
  for (auto& t : senders) t.join();

  int once = 0, doubled = 0, lost = 0, failed = 0;
  std::vector<double> ms;
  Clock::time_point last = start;
  for (const auto& from : sent) {
    for (const Sent& m : from) {
      failed += m.ok ? 0 : 1;
      const std::string block = ">" + m.body + "</EVENT>";
      const auto at = loops[m.to]->wait_for(block, Steady::now() + 30s);
      int shown = 0;
      for (const auto& l : loops[m.to]->lines()) shown += l.ends_with(block) ? 1 : 0;
      if (!at || shown == 0) {
        ++lost;
        continue;
      }
      (shown == 1 ? once : doubled) += 1;
      ms.push_back(ms_between(m.at, *at));
      last = std::max(last, *at);
    }
  }
  put("storm_messages", PERCHES * each);
  put("storm_printed_once", once);
  put("storm_doubled", doubled);
  put("storm_lost", lost);
  put("storm_send_failed", failed);
  put("storm_wall_ms", ms_between(start, last));
  if (!ms.empty()) put_spread("storm_latency_ms", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <rook> "
                 "send|alarms|alarms-silent|alarms-sync|alarms-silent-sync|alarm-burst|sleep-floor|"
                 "burst|burst-stored|socket-burst|"
                 "raw-burst|journal-cost|log-grep|log-follow|send-cost|storm [count]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string rook = argv[1];
  const std::string measure = argv[2];
  const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  Home home;
  const std::map<std::string, std::function<int()>> measures = {
      {"send", [&] { return measure_send(rook, count); }},
      {"alarms", [&] { return measure_alarms(rook, count, false, false); }},
      {"alarms-silent", [&] { return measure_alarms(rook, count, true, false); }},
      {"alarms-sync", [&] { return measure_alarms(rook, count, false, true); }},
      {"alarms-silent-sync", [&] { return measure_alarms(rook, count, true, true); }},
      {"alarm-burst", [&] { return measure_alarm_burst(rook, count); }},
      {"sleep-floor", [&] { return measure_sleep_floor(count); }},
      {"burst", [&] { return measure_burst(rook, count); }},
      {"burst-stored", [&] { return measure_burst_stored(rook, count); }},
      {"socket-burst", [&] { return measure_socket_burst(rook, count); }},
      {"raw-burst", [&] { return measure_raw_burst(count); }},
      {"journal-cost", [&] { return measure_journal_cost(rook, count); }},
      {"log-grep", [&] { return measure_log_grep(rook, count); }},
      {"log-follow", [&] { return measure_log_follow(rook, count); }},
      {"storm", [&] { return measure_storm(rook, count); }},
      {"send-cost",
       [&] {
         const fs::path floor = fs::path(argv[0]).parent_path() / "bench_lookup_floor";
         return measure_send_cost(rook, floor.string(), count);
       }},
  };
  auto it = measures.find(measure);
  if (it == measures.end()) {
    std::fprintf(stderr, "unknown measure %s\n", measure.c_str());
    return 2;
  }
  return it->second();
}
