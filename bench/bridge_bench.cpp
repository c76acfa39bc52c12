// Measures perches on two machines through one local NATS server, each machine a home with its
// own bridge:
//  - baseline: a raw publish-then-consume loop with the same client library (msgs/s), and one
//    message's publish -> fetch round trip;
//  - throughput: messages/s from sends on m1 to event blocks on m2 (through both bridges);
//  - latency: from starting `rook send b@m2` to the event block of `rook poll b` on m2.
// Usage: bench_bridge <path to rook> [messages] [sends]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bridge/bridge.h"
#include "bridge/nats_link.h"
#include "bridge/wire.h"
#include "common/platform.h"

namespace fs = std::filesystem;
using namespace kiv::bench;
using namespace std::chrono_literals;

namespace {

const char* const NATS_SERVER = "/usr/sbin/nats-server";

void use_home(const fs::path& root) {
  kiv::set_env("KIV_HOME", (root / "kiv").string());
  kiv::set_env("USERPROFILE", root.string());
  kiv::set_env("HOME", root.string());
}

kiv::NatsLink connect(const std::string& url) {
  kiv::BridgeSettings s;
  s.server = url;
  for (int i = 0; i < 100; ++i) {
    auto link = kiv::NatsLink::connect(s, kiv::NatsLink::Mode::kOneShot, 5000ms);
    if (link) return std::move(*link);
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "no server at %s\n", url.c_str());
  std::exit(1);
}

void rate(const char* what, int n, Clock::time_point from, Clock::time_point to) {
  std::printf("%-34s n=%d  %.0f msgs/s\n", what, n, n / (ms_between(from, to) / 1000.0));
}

void baseline(const std::string& url, int messages, int rounds) {
  kiv::NatsLink link = connect(url);
  if (!link.ensure_stream("rawbench") || !link.subscribe("rawbench")) std::exit(1);
  const std::string subject = kiv::message_subject("rawbench", "rawsource");
  auto consume = [&](int n) {
    for (int got = 0; got < n;) {
      auto batch = link.fetch(256, 5000ms);
      if (!batch || batch->empty()) std::exit(1);
      for (auto& m : *batch) (void)m.ack();
      got += static_cast<int>(batch->size());
    }
  };
  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    if (!link.publish(subject, kiv::new_message_id(), "raw " + std::to_string(i))) std::exit(1);
  }
  consume(messages);
  rate("baseline publish+consume", messages, start, Clock::now());
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!link.publish(subject, kiv::new_message_id(), "ping")) std::exit(1);
    consume(1);
    ms.push_back(ms_between(t0, Clock::now()));
  }
  report("baseline publish -> fetch", ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rook> [messages] [sends]\n", argv[0]);
    return 2;
  }
  const std::string rook = argv[1];
  const int messages = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int sends = argc > 3 ? std::atoi(argv[3]) : 30;

  char tmpl[] = "/tmp/kiv-bridge-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  uint16_t port = 0;
  {
    auto s = kiv::listen_tcp({"127.0.0.1", 0}, 1);
    if (!s) return 1;
    port = kiv::local_address(*s)->port;
  }
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  pid_t server = spawn({NATS_SERVER, "-a", "127.0.0.1", "-p", std::to_string(port), "-js", "-sd",
                        (root / "nats").string()},
                       -1);
  baseline(url, messages, sends);

  use_home(root / "m1");
  pid_t bridge1 = spawn({rook, "bridge", "--server", url, "--machine", "m1"}, -1);
  use_home(root / "m2");
  pid_t bridge2 = spawn({rook, "bridge", "--server", url, "--machine", "m2"}, -1);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  pid_t poller = spawn({rook, "poll", "b", "--force", "--interval-ms", "500"}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  LineWatcher lines(pipe_fds[0]);
  std::this_thread::sleep_for(2s);  // bridges connected, listener bound

  use_home(root / "m1");
  std::vector<double> send_ms;
  for (int i = 0; i < sends; ++i) {
    const std::string body = "latency-" + std::to_string(i);
    auto start = Clock::now();
    pid_t sender = spawn({rook, "send", "b@m2", body, "--from", "a"}, -1);
    auto arrived = lines.wait_for(">" + body + "</EVENT>");
    reap(sender);
    send_ms.push_back(ms_between(start, arrived));
  }
  report("rook send b@m2 -> event block", send_ms);

  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    if (kiv::send_remote({"b", "m2"}, "a", "burst-" + std::to_string(i)) != 0) return 1;
  }
  auto last = lines.wait_for(">burst-" + std::to_string(messages - 1) + "</EVENT>");
  rate("m1 sends -> m2 event blocks", messages, start, last);

  for (pid_t pid : {poller, bridge1, bridge2, server}) {
    ::kill(pid, SIGTERM);
    reap(pid);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
