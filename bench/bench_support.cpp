/*
 * Starts child programs, timestamps the lines they print and summarises the timings. A caller
 * gives `spawn` the write end of a pipe and a `LineWatcher` the read end. The watcher's thread
 * appends to `seen_` under `mu_`, where `wait_for` and `count` search it.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace kiv::bench {

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  // The argv pointers refer into this copy, so it must stay alive and unchanged until
  // `posix_spawn` returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  int devnull = ::open("/dev/null", O_WRONLY);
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

LineWatcher::LineWatcher(int fd) {
  reader_ = std::thread([this, fd] {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
      // Taken before locking, so waiting for `mu_` adds no delay; lines completed by one read
      // share this time.
      auto at = Clock::now();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(mu_);
      // A partial line stays in `buf` until a later read brings its newline.
      while ((nl = buf.find('\n')) != std::string::npos) {
        seen_.emplace_back(buf.substr(0, nl), at);
        buf.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
  });
}

// End of file needs every copy of the write end closed, the parent's included.
LineWatcher::~LineWatcher() { reader_.join(); }

Clock::time_point LineWatcher::wait_for(const std::string& needle) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Rescans from the oldest line, so one that arrived before the call still matches.
    for (const auto& [text, at] : seen_) {
      if (text.find(needle) != std::string::npos) return at;
    }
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

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    // Rounds to the nearest rank: 30 values give index 15 for the median and 29 for p99. `ms` must
    // not be empty.
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-34s n=%zu  median %.2f ms  p99 %.2f ms  max %.2f ms\n", what, ms.size(), pct(0.5),
              pct(0.99), ms.back());
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace kiv::bench
