// Measures, against a real `rook poll` child:
//  - direct delivery: from starting `rook send` to the event block on the receiver's stdout;
//  - alarm lateness: from the start of each alarm's epoch second to its alarm event block, which
//    the loop prints right after storing the TIMED PULSE row (an upper bound for the row).
// Usage: bench_poll_latency <path to rook> [sends] [alarms]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/platform.h"
#include "rook/new_alarm.h"

namespace fs = std::filesystem;
using namespace kiv::bench;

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

  LineWatcher lines(pipe_fds[0]);

  std::this_thread::sleep_for(std::chrono::seconds(1));  // listener bound

  std::vector<double> send_ms;
  for (int i = 0; i < sends; ++i) {
    const std::string body = "latency-" + std::to_string(i);
    auto start = Clock::now();
    pid_t sender = spawn({rook, "send", perch, body, "--from", "bench"}, -1);
    auto arrived = lines.wait_for(">" + body + "</EVENT>");
    reap(sender);
    send_ms.push_back(ms_between(start, arrived));
  }
  report("rook send -> event block", send_ms);

  const int64_t first = kiv::alarm_now_secs() + 2;
  for (int i = 0; i < alarms; ++i) {
    kiv::new_alarm(perch, first + i, "lateness-" + std::to_string(first + i));
  }
  std::vector<double> late_ms;
  for (int i = 0; i < alarms; ++i) {
    const int64_t epoch = first + i;
    auto arrived = lines.wait_for("lateness-" + std::to_string(epoch) + "</EVENT>");
    auto due = Clock::time_point(std::chrono::seconds(epoch));
    late_ms.push_back(ms_between(due, arrived));
  }
  report("alarm lateness", late_ms);

  std::error_code ec;
  fs::remove(home / "kiv" / "rookery" / perch / "ready", ec);  // ends the loop
  reap(poller);
  fs::remove_all(home, ec);
  return 0;
}
