// Shared by the measuring tools that drive the real programs: starting a child, watching the
// lines it prints, a private home, a live `rook poll`, and reporting timings. POSIX only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/perch_id.h"
#include "platform/platform.h"

namespace kiv::bench {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// Starts `args` (args[0] a path) with our environment, its standard output on `stdout_fd`
// (/dev/null when negative) and its standard error on /dev/null. -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd);

// Waits for `pid` to end.
void reap(pid_t pid);

// How a child ended and what it used.
struct Child {
  pid_t pid = -1;
  rusage usage{};
  int status = 0;
};

// Waits for `pid` no longer than `bound`, then kills it; its exit status and resource usage.
Child reap_within(pid_t pid, std::chrono::milliseconds bound);

// CPU (user + system) of a reaped child, in ms.
double cpu_ms(const Child& c);

// A private home for the run (KIV_HOME, HOME and USERPROFILE in a fresh directory), removed at
// the end.
struct Home {
  std::filesystem::path dir;
  Home();
  ~Home();
};

// Prints one "name value" line on standard output.
void put(const std::string& name, double value);

// Prints name_median, name_p99, name_max and name_n of `ms` (which must not be empty).
void put_spread(const std::string& name, std::vector<double> ms);

// The median of `values` (which must not be empty).
double median(std::vector<double> values);

// `n` items from `start` to the last one at `last`; 0 when none arrived.
double per_second(double n, Clock::time_point start, Clock::time_point last);

// Another process that writes and syncs files in `dir` until destroyed: 1 MiB at a time,
// each followed by fsync, the file started over every 64 MiB.
class SyncLoad {
 public:
  explicit SyncLoad(const std::filesystem::path& dir);
  ~SyncLoad();
  SyncLoad(const SyncLoad&) = delete;
  SyncLoad& operator=(const SyncLoad&) = delete;

 private:
  pid_t pid_ = -1;
};

// One journal body in this many holds the word "deadline".
constexpr int64_t GREP_EVERY = 1000;

// Fills the home's journal with `records` records spread evenly over `span_ms` up to now, as
// poll loops would have written them, and leaves it folded back as an idle writer does. Exits
// the program when the journal cannot be written.
void fill_journal(int64_t records, int64_t span_ms);

// A `rook poll <perch> --force` child and the lines of its standard output, each with its
// arrival time.
class Poller {
 public:
  Poller(const std::string& rook, int interval_ms, PerchId perch);
  ~Poller();  // stop()

  pid_t pid() const { return pid_; }

  // The listener's address once the loop has registered it; exits the program after 10 s.
  SocketAddress address();

  // The arrival time of the first line holding `needle`, or nullopt once `until` has passed.
  std::optional<Clock::time_point> wait_for(const std::string& needle, Steady::time_point until);

  // Waits until `n` event blocks have arrived or no new one came for `quiet`; returns how many
  // arrived and when the last of them did.
  std::pair<std::size_t, Clock::time_point> wait_events(std::size_t n, Steady::duration quiet);

  std::vector<std::string> lines();

  // Ends the loop by removing its ready file; kills it when it has not ended 30 s later.
  void stop();

 private:
  void read_lines(int fd);

  PerchId perch_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
  std::size_t events_ = 0;
  Clock::time_point last_event_{};
};

// The lines a child prints on a pipe, each with the wall-clock time it arrived.
class LineWatcher {
 public:
  // Starts reading the read end `fd` until end of file.
  explicit LineWatcher(int fd);
  ~LineWatcher();  // joins the reader: close the writer (end the child) first

  // The time of the first line holding `needle`; exits the process after 60 s without one.
  Clock::time_point wait_for(const std::string& needle);

  // Lines seen so far that hold `needle`.
  std::size_t count(const std::string& needle);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
  std::thread reader_;
};

// One line: what, count, median, p99 and max of `ms`.
void report(const char* what, std::vector<double> ms);

double ms_between(Clock::time_point from, Clock::time_point to);

}  // namespace kiv::bench
