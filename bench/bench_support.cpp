/*
 * Starts the real programs as child processes, timestamps the lines they print and turns the times
 * into printed figures. Children inherit this process's environment, so a Home has to be built
 * before anything that should live in it is spawned. For the two line readers, a background thread
 * takes output from a pipe and stores each line with its arrival time under a mutex, while callers
 * sleep on a condition variable until the line or count they want is there. Those threads end at
 * end of file, so a child must be gone before its reader is joined.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/registry.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "journal/journal.h"

extern char** environ;

namespace kiv::bench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  // posix_spawn takes mutable char pointers, so argv points into `copy`, which must stay alive and
  // unresized until the call returns.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_WRONLY);
  posix_spawn_file_actions_adddup2(&fa, stdout_fd >= 0 ? stdout_fd : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

Child reap_within(pid_t pid, std::chrono::milliseconds bound) {
  Child c{pid};
  // A failed spawn hands over -1, which wait4 would take to mean any child of this process.
  if (pid < 0) return c;
  const auto until = Steady::now() + bound;
  for (;;) {
    pid_t r = ::wait4(pid, &c.status, WNOHANG, &c.usage);
    if (r == pid || r < 0) return c;
    if (Steady::now() >= until) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &c.status, 0, &c.usage);
      return c;
    }
    std::this_thread::sleep_for(1ms);
  }
}

double cpu_ms(const Child& c) {
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(c.usage.ru_utime) + ms(c.usage.ru_stime);
}

Home::Home() {
  char tmpl[] = "/tmp/kiv-bench-XXXXXX";
  dir = ::mkdtemp(tmpl);
  set_env("KIV_HOME", (dir / "kiv").string());
  set_env("USERPROFILE", dir.string());
  set_env("HOME", dir.string());
}

Home::~Home() {
  // The error code overload reports a failed removal through `ec` instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void put(const std::string& name, double value) { std::printf("%s %.3f\n", name.c_str(), value); }

void put_spread(const std::string& name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Picks the nearest rank in the sorted samples without interpolating. With 20 samples p99 gives
  // 0.99 * 19 + 0.5 = 19.31, so index 19, which is also the maximum; the median gives index 10.
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))];
  };
  put(name + "_median", pct(0.5));
  put(name + "_p99", pct(0.99));
  put(name + "_max", ms.back());
  put(name + "_n", static_cast<double>(ms.size()));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return values[values.size() / 2];
}

double per_second(double n, Clock::time_point start, Clock::time_point last) {
  // 500 items over 250 ms give 2000. The test on n also keeps `last` out of the sum when nothing
  // arrived and it holds no real time.
  return n > 0 ? n / (ms_between(start, last) / 1000.0) : 0.0;
}

SyncLoad::SyncLoad(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string file = (dir / "sync-load").string();
  // The path and the block are allocated before the fork, because in the child another thread's
  // copy of the heap lock could stay held forever.
  std::vector<char> block(1 << 20, 'x');
  pid_ = ::fork();
  if (pid_ != 0) return;
  // The child only makes system calls: it was forked from a process with threads.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) ::_exit(1);
  for (std::size_t written = 0;; written += block.size()) {
    // True after 64 blocks; truncating and seeking back to 0 keeps the file from growing past 64
    // MiB.
    if (written >= (std::size_t{64} << 20)) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) ::_exit(1);
      written = 0;
    }
    if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
    ::fsync(fd);
  }
}

SyncLoad::~SyncLoad() {
  // With -1 from a failed fork, kill would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void fill_journal(int64_t records, int64_t span_ms) {
  Result<Database> db = open_journal(journal_path());
  if (!db) std::exit(1);
  auto stmt = db->prepare(
      "INSERT INTO records (time_ms, perch, sender, via, body, printed_ms) VALUES (?1, ?2, ?3, "
      "'direct', ?4, ?1)");
  // One transaction holds all the inserts, so they are not committed one by one.
  if (!stmt || !db->exec("BEGIN")) std::exit(1);
  const int64_t now = unix_now_ms();
  for (int64_t i = 0; i < records; ++i) {
    // Multiplying before dividing keeps the spacing even, and the product must fit in 64 bits.
    // Four records over 1000 ms land at 1000, 750, 500 and 250 ms before now.
    const int64_t t = now - span_ms + span_ms * i / records;
    const std::string body = "message " + std::to_string(i) + " about the build of the service " +
                             (i % GREP_EVERY == 0 ? "with a deadline " : "and nothing more ") +
                             "in its usual length";
    (void)stmt->reset();
    (void)stmt->bind(1, t);
    (void)stmt->bind(2, "perch-" + std::to_string(i % 40));
    (void)stmt->bind(3, "sender-" + std::to_string(i % 37));
    (void)stmt->bind(4, body);
    if (!stmt->step()) std::exit(1);
  }
  if (!db->exec("COMMIT")) std::exit(1);
  // Has to follow COMMIT, since SQLite cannot checkpoint while this connection's write transaction
  // is open.
  if (!db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::exit(1);
}

Poller::Poller(const std::string& rook, int interval_ms, PerchId perch) : perch_(std::move(perch)) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_ =
      spawn({rook, "poll", perch_.str(), "--force", "--interval-ms", std::to_string(interval_ms)},
            fds[1]);
  ::close(fds[1]);
  if (pid_ < 0) {
    std::fprintf(stderr, "cannot start %s\n", rook.c_str());
    std::exit(1);
  }
  // Started last, once every member the thread uses has been constructed.
  reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
}

Poller::~Poller() { stop(); }

SocketAddress Poller::address() {
  const auto until = Steady::now() + 10s;
  while (Steady::now() < until) {
    if (auto text = lookup_address(perch_, rookery_dir())) {
      if (auto a = parse_socket_address(*text)) return *a;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "rook poll never registered its listener\n");
  std::exit(1);
}

std::optional<Clock::time_point> Poller::wait_for(const std::string& needle,
                                                  Steady::time_point until) {
  std::unique_lock lock(mu_);
  // `seen_` only grows, so each wake resumes where the last scan stopped. Starting at 0 lets a
  // line that arrived before the call match.
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < seen_.size(); ++scanned) {
      if (seen_[scanned].first.find(needle) != std::string::npos) return seen_[scanned].second;
    }
    // A timeout ends the wait only when no unscanned line is left, so one that came in at the
    // deadline is still looked at.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && scanned == seen_.size()) {
      return std::nullopt;
    }
  }
}

std::pair<std::size_t, Clock::time_point> Poller::wait_events(std::size_t n,
                                                              Steady::duration quiet) {
  std::unique_lock lock(mu_);
  // `n` is compared with the total since the poller started, not since this call.
  std::size_t seen = events_;
  auto quiet_until = Steady::now() + quiet;
  while (events_ < n) {
    const bool timed_out = cv_.wait_until(lock, quiet_until) == std::cv_status::timeout;
    // Only a new event restarts the quiet period; other lines and spurious wakes leave it running.
    // With 2 s of quiet and events at 1 s and 2.5 s, the wait ends at 4.5 s.
    if (events_ != seen) {
      seen = events_;
      quiet_until = Steady::now() + quiet;
    } else if (timed_out) {
      break;
    }
  }
  return {events_, last_event_};
}

std::vector<std::string> Poller::lines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : seen_) out.push_back(l.first);
  return out;
}

void Poller::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop().
  if (pid_ < 0) return;
  std::error_code ec;
  fs::remove(ready_file_path(perch_), ec);
  reap_within(pid_, 30s);
  pid_ = -1;
  // Joined after the child is reaped, because the reader returns only once the pipe's write end is
  // closed.
  reader_.join();
}

void Poller::read_lines(int fd) {
  std::string buf;
  std::size_t scanned = 0;  // bytes of `buf` known to hold no line end: a long line is not
                            // searched again for every piece of it that arrives
  std::vector<char> chunk(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
    // Taken before the lock, so waiting for the mutex does not inflate it. Lines completed by the
    // same read share this time.
    const auto at = Clock::now();
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    std::size_t start = 0, nl;
    // If "ab" is held and "c\nd" arrives, the search starts at 2, finds the line end at 3 and
    // stores "abc"; "d" stays with `scanned` at 1.
    while ((nl = buf.find('\n', std::max(start, scanned))) != std::string::npos) {
      std::string line = buf.substr(start, nl - start);
      if (line.starts_with("<EVENT ")) {
        ++events_;
        last_event_ = at;
      }
      seen_.emplace_back(std::move(line), at);
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    cv_.notify_all();
  }
  ::close(fd);
}

LineWatcher::LineWatcher(int fd) {
  reader_ = std::thread([this, fd] {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    // The thread owns `fd` and closes it after end of file or a read error.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
      auto at = Clock::now();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(mu_);
      while ((nl = buf.find('\n')) != std::string::npos) {
        seen_.emplace_back(buf.substr(0, nl), at);
        buf.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
  });
}

LineWatcher::~LineWatcher() { reader_.join(); }

Clock::time_point LineWatcher::wait_for(const std::string& needle) {
  std::unique_lock lock(mu_);
  for (;;) {
    for (const auto& [text, at] : seen_) {
      if (text.find(needle) != std::string::npos) return at;
    }
    // The 60 s start again at each wake, so they bound the silence between reads rather than the
    // whole wait.
    if (cv_.wait_for(lock, std::chrono::seconds(60)) == std::cv_status::timeout) {
      std::fprintf(stderr, "timed out waiting for %s\n", needle.c_str());
      std::exit(1);
    }
  }
}

std::size_t LineWatcher::count(const std::string& needle) {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& l) {
    return l.first.find(needle) != std::string::npos;
  }));
}

// `ms` must hold at least one sample, as the index and back() need one. It is sorted as a copy,
// leaving the caller's order alone.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-34s n=%zu  median %.2f ms  p99 %.2f ms  max %.2f ms\n", what, ms.size(), pct(0.5),
              pct(0.99), ms.back());
}

// Keeps fractions, so 1500 microseconds give 1.5, and is negative when `to` is earlier. Both are
// wall-clock times, so a clock adjustment between them shows in the result.
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace kiv::bench
