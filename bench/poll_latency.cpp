// Measures, against a real `rook poll` child:
//  - direct delivery: from starting `rook send` to the event block on the receiver's stdout;
//  - alarm lateness: from the start of each alarm's epoch second to its alarm event block, which
//    the loop prints right after storing the TIMED PULSE row (an upper bound for the row).
// Usage: bench_poll_latency <path to rook> [sends] [alarms]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "common/text.h"
#include "rook/new_alarm.h"

extern char** environ;

namespace {

using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Lines the child printed, with the wall-clock time each arrived.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> seen;
};

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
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

Clock::time_point wait_for(Lines& lines, const std::string& needle) {
  std::unique_lock lock(lines.mu);
  for (;;) {
    for (const auto& [text, at] : lines.seen) {
      if (text.find(needle) != std::string::npos) return at;
    }
    if (lines.cv.wait_for(lock, std::chrono::seconds(10)) == std::cv_status::timeout) {
      std::fprintf(stderr, "timed out waiting for %s\n", needle.c_str());
      std::exit(1);
    }
  }
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-28s n=%zu  median %.1f ms  p99 %.1f ms  max %.1f ms\n", what, ms.size(), pct(0.5),
              pct(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rook> [sends] [alarms]\n", argv[0]);
    return 2;
  }
  const std::string rook = argv[1];
  const int sends = argc > 2 ? std::atoi(argv[2]) : 50;
  const int alarms = argc > 3 ? std::atoi(argv[3]) : 50;

  char tmpl[] = "/tmp/kiv-latency-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  kiv::set_env("KIV_HOME", (home / "kiv").string());
  kiv::set_env("USERPROFILE", home.string());
  kiv::set_env("HOME", home.string());

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const std::string perch = "latency-bench";
  pid_t poller = spawn({rook, "poll", perch, "--force", "--interval-ms", "500"}, pipe_fds[1]);
  ::close(pipe_fds[1]);

  Lines lines;
  std::thread reader([&] {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
      auto at = Clock::now();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(lines.mu);
      while ((nl = buf.find('\n')) != std::string::npos) {
        lines.seen.emplace_back(buf.substr(0, nl), at);
        buf.erase(0, nl + 1);
      }
      lines.cv.notify_all();
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));  // listener bound

  std::vector<double> send_ms;
  for (int i = 0; i < sends; ++i) {
    const std::string body = "latency-" + std::to_string(i);
    auto start = Clock::now();
    pid_t sender = spawn({rook, "send", perch, body, "--from", "bench"}, -1);
    auto arrived = wait_for(lines, ">" + body + "</EVENT>");
    int status;
    ::waitpid(sender, &status, 0);
    send_ms.push_back(std::chrono::duration<double, std::milli>(arrived - start).count());
  }
  report("rook send -> event block", send_ms);

  const int64_t first = kiv::alarm_now_secs() + 2;
  for (int i = 0; i < alarms; ++i) {
    kiv::new_alarm(perch, first + i, "lateness-" + std::to_string(first + i));
  }
  std::vector<double> late_ms;
  for (int i = 0; i < alarms; ++i) {
    const int64_t epoch = first + i;
    auto arrived = wait_for(lines, "lateness-" + std::to_string(epoch) + "</EVENT>");
    auto due = Clock::time_point(std::chrono::seconds(epoch));
    late_ms.push_back(std::chrono::duration<double, std::milli>(arrived - due).count());
  }
  report("alarm lateness", late_ms);

  std::error_code ec;
  fs::remove(home / "kiv" / "rookery" / perch / "ready", ec);  // ends the loop
  int status;
  ::waitpid(poller, &status, 0);
  reader.join();
  fs::remove_all(home, ec);
  return 0;
}
