// Shared by the measuring tools that drive the real programs: starting a child, watching the
// lines it prints, and reporting timings. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::bench {

using Clock = std::chrono::system_clock;

// Starts `args` (args[0] a path) with our environment, its standard output on `stdout_fd`
// (inherited when negative) and its standard error on /dev/null. -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd);

// Waits for `pid` to end.
void reap(pid_t pid);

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
