// Measures how kiv's costs grow with the work: each figure at several sizes beside a floor
// measured in the same run, the two alternating round by round. Prints one "name value" line
// per figure, for scripts/bench.sh to put into its table.
//
//   alarm-add R        `rook alarm` adding one alarm to a file of 1,000, 10,000 and 100,000;
//                      floor: bench_alarm_floor (read, parse, append, write, rename, sync)
//   alarm-pending R    lateness of one firing with that many alarms pending (floor: the
//                      sleep-floor measure of bench_poll_latency)
//   alarm-startup R    that many alarms due when `rook poll` starts: start to all printed
//   drain R            that many rows queued when `rook poll` starts: start to the last block;
//                      floor: `sqlite3` reading the same rows
//   big-frame R        a 16 MiB frame to its printed block; floor: the same bytes written and
//                      read over a raw loopback connection
//   log-print R        `rook log` printing 1,000 to 1,000,000 records (wall and peak RSS);
//                      floor: `sqlite3` running the same query
//
// R is the number of rounds at each size (fewer at the largest where a round is long). Every
// wait is bounded; a round that ran into its bound counts in a "missed" line.
// Usage: bench_scale <path to rook> <measure> [rounds] [largest size]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/protocol.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "io/files.h"
#include "io/sqlite_db.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"

namespace {

using kiv::bench::Child;
using kiv::bench::Clock;
using kiv::bench::Home;
using kiv::bench::median;
using kiv::bench::ms_between;
using kiv::bench::Poller;
using kiv::bench::put;
using kiv::bench::reap_within;
using kiv::bench::spawn;
using kiv::bench::Steady;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const kiv::PerchId PERCH = *kiv::PerchId::parse("scale-perch");
const std::string SQLITE3 = "/usr/bin/sqlite3";

std::vector<int64_t> g_sizes = {1'000, 10'000, 100'000};

// Rounds at `size`: all of them below the largest size, a third (at least one) at it.
int rounds_at(int64_t size, int rounds) {
  return size == g_sizes.back() && g_sizes.size() > 1 ? std::max(1, rounds / 3) : rounds;
}

std::string sized(const std::string& name, int64_t size, const std::string& unit) {
  return name + "_" + std::to_string(size) + "_" + unit;
}

// What a child printed, read to its end, and how it ran.
struct Run {
  double wall_ms = 0;
  Child child;
  std::size_t bytes = 0;
};

// Runs `args` with its standard output on a pipe that is read (and counted) to its end.
Run run_reading(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  Run run;
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t pid = spawn(args, fds[1]);
  ::close(fds[1]);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
    run.bytes += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  run.child = reap_within(pid, bound);
  run.wall_ms = ms_between(start, Clock::now());
  return run;
}

bool exited_zero(const Child& c) { return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0; }

// ---- Alarms ------------------------------------------------------------------------------

// An alarm file of `n` alarms as `rook alarm` writes them, due a day from now and later.
void write_alarm_file(const fs::path& file, int64_t n, int64_t first_epoch) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int64_t i = 0; i < n; ++i) {
    const std::string message = "pending alarm " + std::to_string(i) + " about the nightly build";
    list.push_back({{"epoch", first_epoch + i}, {"message", message}, {"purpose", message}});
  }
  if (!kiv::replace_file(file, fs::path(file.string() + ".tmp"), list.dump(2))) std::exit(1);
}

int measure_alarm_add(const std::string& rook, const std::string& floor, int rounds) {
  for (int64_t n : g_sizes) {
    Home home;
    const fs::path file = kiv::alarm_path(PERCH);
    write_alarm_file(file, n, kiv::unix_now_secs() + 86'400);
    std::vector<double> kiv_ms, floor_ms;
    int failed = 0;
    for (int r = 0; r < rounds_at(n, rounds); ++r) {
      for (int k = 0; k < 2; ++k) {
        const bool ours = (r + k) % 2 == 0;
        const auto start = Clock::now();
        const Child c =
            ours ? reap_within(
                       spawn({rook, "alarm", PERCH.str(), "+86400", "added " + std::to_string(r)},
                             -1),
                       120s)
                 : reap_within(spawn({floor, file.string()}, -1), 120s);
        const double ms = ms_between(start, Clock::now());
        failed += exited_zero(c) ? 0 : 1;
        (ours ? kiv_ms : floor_ms).push_back(ms);
      }
    }
    put(sized("alarm_add", n, "ms"), median(kiv_ms));
    put(sized("alarm_add_floor", n, "ms"), median(floor_ms));
    put(sized("alarm_add_failed", n, "runs"), failed);
  }
  return 0;
}

int measure_alarm_pending(const std::string& rook, int rounds) {
  for (int64_t n : g_sizes) {
    Home home;
    write_alarm_file(kiv::alarm_path(PERCH), n, kiv::unix_now_secs() + 86'400);
    Poller poller(rook, 500, PERCH);
    poller.address();
    // How long an alarm takes to add here, so that each is set far enough ahead for the loop
    // to have read it again before it falls due: the firing is measured, not the reading.
    auto timed_add = [&](int64_t epoch, const std::string& message) {
      const auto start = Steady::now();
      if (!kiv::new_alarm(PERCH, epoch, message)) std::exit(1);
      return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    };
    const auto add_cost = timed_add(kiv::unix_now_secs() + 2 * 86'400, "warm-up");
    std::vector<double> ms;
    int missed = 0;
    for (int r = 0; r < rounds_at(n, rounds); ++r) {
      const auto margin = 2s + 3 * add_cost;
      const int64_t epoch = std::chrono::duration_cast<std::chrono::seconds>(
                                (Clock::now() + margin).time_since_epoch())
                                .count() +
                            1;
      const std::string message = "pending-" + std::to_string(n) + "-" + std::to_string(r);
      timed_add(epoch, message);
      const auto due = Clock::time_point(std::chrono::seconds(epoch));
      auto at = poller.wait_for(message + "</EVENT>", Steady::now() + margin + 120s);
      if (!at) {
        ++missed;
        at = Clock::now();
      }
      ms.push_back(ms_between(due, *at));
    }
    put(sized("alarm_pending", n, "ms"), median(ms));
    put(sized("alarm_pending_max", n, "ms"), *std::max_element(ms.begin(), ms.end()));
    put(sized("alarm_pending_missed", n, "rounds"), missed);
  }
  return 0;
}

// Starts `rook poll` and waits for `n` event blocks: the ms from the start to the last, or
// nullopt when fewer came within the bound.
std::optional<double> ms_to_all_printed(const std::string& rook, int64_t n) {
  const auto start = Clock::now();
  Poller poller(rook, 500, PERCH);
  const auto [printed, last] = poller.wait_events(static_cast<std::size_t>(n), 60s);
  if (printed < static_cast<std::size_t>(n)) return std::nullopt;
  return ms_between(start, last);
}

int measure_alarm_startup(const std::string& rook, int rounds) {
  for (int64_t n : g_sizes) {
    std::vector<double> per_alarm_us;
    int missed = 0;
    for (int r = 0; r < rounds_at(n, rounds); ++r) {
      Home home;
      write_alarm_file(kiv::alarm_path(PERCH), n, kiv::unix_now_secs() - n - 10);
      const std::optional<double> ms = ms_to_all_printed(rook, n);
      if (!ms) {
        ++missed;
        continue;
      }
      per_alarm_us.push_back(*ms * 1000.0 / static_cast<double>(n));
    }
    if (!per_alarm_us.empty()) put(sized("alarm_startup", n, "us"), median(per_alarm_us));
    put(sized("alarm_startup_missed", n, "rounds"), missed);
  }
  return 0;
}

// ---- The start-up drain ------------------------------------------------------------------

// The spool and journal files of PERCH, as a sender falling back to the spool leaves them:
// `n` rows waiting, each with its record.
void queue_rows(int64_t n) {
  const fs::path rookery = kiv::rookery_dir();
  std::vector<kiv::NewMessage> messages;
  for (int64_t i = 0; i < n; ++i) {
    messages.push_back({"sender-" + std::to_string(i % 37),
                        "queued message " + std::to_string(i) + " about the build of the service"});
  }
  std::vector<kiv::SpoolRowRef> rows;
  if (!kiv::enqueue_messages(PERCH, rookery, messages, &rows)) std::exit(1);
  std::vector<kiv::JournalEntry> entries;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    entries.push_back(kiv::JournalEntry{kiv::JournalEntry::Event::sender_stored, PERCH,
                                        messages[i].sender, messages[i].body, kiv::Route::spool,
                                        rows[i], kiv::FrameOrigin{}});
  }
  kiv::JournalWriter writer(kiv::journal_path());
  if (!writer.write(entries).front()) std::exit(1);
  writer.close();
}

// Folds the database's log back and removes it, so that the file alone holds everything.
void fold_back(const fs::path& db_file) {
  {
    kiv::Result<kiv::Database> db = kiv::Database::open(db_file, 5000);
    if (!db || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::exit(1);
  }
  std::error_code ec;
  fs::remove(db_file.string() + "-wal", ec);
  fs::remove(db_file.string() + "-shm", ec);
}

int measure_drain(const std::string& rook, int rounds) {
  for (int64_t n : g_sizes) {
    Home home;
    queue_rows(n);
    const fs::path spool = kiv::rookery_dir() / PERCH.str() / "spool.db";
    const fs::path journal = kiv::journal_path();
    fold_back(spool);
    fold_back(journal);
    const fs::path saved = home.dir / "saved";
    fs::create_directories(saved);
    fs::copy_file(spool, saved / "spool.db");
    fs::copy_file(journal, saved / "journal.db");
    auto restore = [&] {
      for (const auto& [from, to] :
           {std::pair{saved / "spool.db", spool}, {saved / "journal.db", journal}}) {
        std::error_code ec;
        fs::remove(to.string() + "-wal", ec);
        fs::remove(to.string() + "-shm", ec);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      }
    };
    const std::string select =
        "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
    std::vector<double> kiv_ms, floor_ms;
    int missed = 0;
    for (int r = 0; r < rounds_at(n, rounds); ++r) {
      for (int k = 0; k < 2; ++k) {
        restore();
        if ((r + k) % 2 == 0) {
          const std::optional<double> ms = ms_to_all_printed(rook, n);
          if (!ms) {
            ++missed;
            continue;
          }
          kiv_ms.push_back(*ms);
        } else {
          const Run run = run_reading({SQLITE3, spool.string(), select}, 120s);
          if (!exited_zero(run.child)) std::exit(1);
          floor_ms.push_back(run.wall_ms);
        }
      }
    }
    if (!kiv_ms.empty()) put(sized("drain", n, "ms"), median(kiv_ms));
    put(sized("drain_floor", n, "ms"), median(floor_ms));
    put(sized("drain_missed", n, "rounds"), missed);
  }
  return 0;
}

// ---- Large frames ------------------------------------------------------------------------

// Text as a large message may hold it: lines of words with a few characters to escape and a
// few outside ASCII.
std::string big_body(std::size_t size, const std::string& tail) {
  const std::string line =
      "Build log: step 42 of <target> finished & \"cached\"; naïve résumé of the output.\n";
  std::string body;
  body.reserve(size);
  while (body.size() + line.size() + tail.size() <= size) body += line;
  body.append(size - body.size() - tail.size(), 'x');
  return body + tail;
}

int measure_big_frame(const std::string& rook, int rounds) {
  Home home;
  const std::string sender = "bench";
  // The largest frame a reader takes: the sender line and the final newline included.
  const std::size_t body_size = kiv::MAX_MESSAGE_BYTES - kiv::payload_size(sender, "");
  Poller poller(rook, 500, PERCH);
  const kiv::SocketAddress to = poller.address();
  std::this_thread::sleep_for(300ms);
  std::vector<double> kiv_ms, floor_ms;
  int missed = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string tail = " end-" + std::to_string(r);
    const std::string body = big_body(body_size, tail);
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        const auto start = Clock::now();
        auto conn = kiv::connect_tcp(to, 2s);
        if (!conn) std::exit(1);
        {
          kiv::SocketStream out(*conn, Steady::now() + 30s);
          if (!kiv::write_message(out, sender, body)) std::exit(1);
        }
        kiv::shutdown_send(*conn);
        const auto at = poller.wait_for(tail + "</EVENT>", Steady::now() + 60s);
        if (!at) {
          ++missed;
          continue;
        }
        kiv_ms.push_back(ms_between(start, *at));
      } else {
        // The same bytes through a raw connection: written by one side, read whole by the other.
        auto server = kiv::listen_tcp({"127.0.0.1", 0}, 4);
        if (!server) std::exit(1);
        const kiv::SocketAddress raw_to = kiv::local_address(*server).value();
        const std::string frame =
            kiv::length_prefix(static_cast<uint32_t>(kiv::MAX_MESSAGE_BYTES)) +
            kiv::compose_payload(sender, body);
        std::atomic<bool> whole{false};
        const auto start = Clock::now();
        Clock::time_point done{};
        std::thread reader([&] {
          if (!kiv::wait_readable(*server, 10'000).value_or(false)) return;
          auto conn = kiv::accept_connection(*server);
          if (!conn) return;
          std::vector<char> buf(1 << 20);
          std::size_t got = 0;
          while (got < frame.size()) {
            kiv::IoResult n = kiv::socket_recv(*conn, buf.data(), buf.size(), 10'000);
            if (!n || *n == 0) return;
            got += *n;
          }
          done = Clock::now();
          whole = true;
        });
        auto conn = kiv::connect_tcp(raw_to, 2s);
        if (!conn) std::exit(1);
        kiv::SocketStream out(*conn, Steady::now() + 30s);
        if (!kiv::write_all(out, frame)) std::exit(1);
        reader.join();
        if (!whole) std::exit(1);
        floor_ms.push_back(ms_between(start, done));
      }
    }
  }
  if (!kiv_ms.empty()) put("big_frame_ms", median(kiv_ms));
  put("big_frame_floor_ms", median(floor_ms));
  put("big_frame_missed", missed);
  return 0;
}

// ---- rook log ----------------------------------------------------------------------------

int measure_log_print(const std::string& rook, int rounds) {
  std::vector<int64_t> sizes = g_sizes;
  sizes.push_back(g_sizes.back() * 10);
  for (int64_t n : sizes) {
    Home home;
    kiv::bench::fill_journal(n, 86'400'000);
    const std::string query =
        "SELECT id, time_ms, perch, sender, via, body, printed_ms, repeats FROM records WHERE 1 "
        "ORDER BY time_ms, id";
    std::vector<double> kiv_ms, floor_ms, rss_mib;
    int failed = 0;
    const int at_size = n == sizes.back() ? std::max(1, rounds / 3) : rounds;
    for (int r = 0; r < at_size; ++r) {
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) {
          const Run run = run_reading({rook, "log"}, 300s);
          failed += exited_zero(run.child) ? 0 : 1;
          kiv_ms.push_back(run.wall_ms);
          rss_mib.push_back(static_cast<double>(run.child.usage.ru_maxrss) / 1024.0);
        } else {
          const Run run = run_reading({SQLITE3, kiv::journal_path().string(), query}, 300s);
          if (!exited_zero(run.child)) std::exit(1);
          floor_ms.push_back(run.wall_ms);
        }
      }
    }
    put(sized("log_print", n, "ms"), median(kiv_ms));
    put(sized("log_print_floor", n, "ms"), median(floor_ms));
    put(sized("log_print_rss", n, "mib"), *std::max_element(rss_mib.begin(), rss_mib.end()));
    put(sized("log_print_failed", n, "runs"), failed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <rook> alarm-add|alarm-pending|alarm-startup|drain|big-frame|log-print "
                 "[rounds] [largest size]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string rook = argv[1];
  const std::string measure = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (argc > 4) {
    const int64_t largest = std::max<int64_t>(1, std::atoll(argv[4]));
    std::erase_if(g_sizes, [&](int64_t s) { return s > largest; });
    if (g_sizes.empty()) g_sizes.push_back(largest);
  }
  Home home;
  const fs::path dir = fs::path(argv[0]).parent_path();
  const std::map<std::string, std::function<int()>> measures = {
      {"alarm-add",
       [&] { return measure_alarm_add(rook, (dir / "bench_alarm_floor").string(), rounds); }},
      {"alarm-pending", [&] { return measure_alarm_pending(rook, rounds); }},
      {"alarm-startup", [&] { return measure_alarm_startup(rook, rounds); }},
      {"drain", [&] { return measure_drain(rook, rounds); }},
      {"big-frame", [&] { return measure_big_frame(rook, rounds); }},
      {"log-print", [&] { return measure_log_print(rook, rounds); }},
  };
  auto it = measures.find(measure);
  if (it == measures.end()) {
    std::fprintf(stderr, "unknown measure %s\n", measure.c_str());
    return 2;
  }
  return it->second();
}
